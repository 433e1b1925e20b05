// SPDX-License-Identifier: MIT
// Template search and download: choosing the templates (chain search or a local
// list, read through the `Env` the caller hands in), completing them with domains and sequences,
// and downloading the alignments of all pairs of their domains, all through the service. When the
// service keeps answers, only what its store lacks is requested, and accepted
// answers are kept.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alignments.h"
#include "env.h"
#include "fasta.h"
#include "records.h"
#include "report.h"
#include "service.h"

namespace torve {

/// Chooses the templates: the list file when given, otherwise the chain search
/// with `sequences`. Distinct by FullID, sorted byte-wise by FullID. `hits`,
/// when given, receives the hits read (search records or list lines),
/// duplicates included. The list file is read through `env`.
std::vector<ZIRKInput> select_templates(const std::vector<FASTASequence>& sequences,
                                        const std::string& template_list_path, Service& service,
                                        const Env& env, int64_t* hits = nullptr);

/// The chain search's request body: one ">label\nsequence\n" entry per
/// sequence, in input order, an empty label replaced by the record's 0-based
/// position.
std::string chain_search_body(const std::vector<FASTASequence>& sequences);

/// Reads search records, one JSON object per line, into sorted distinct
/// templates, or why the answer is refused (`hits` is set only for an
/// accepted one). With `queries` at 0 or more, the answer is held to
/// search_bounds(queries): it is refused at the first line past either bound
/// (a line past the line bound before it is decoded). Hit ranges are held to
/// `bounds`.
Checked<std::vector<ZIRKInput>> checked_search_results(std::string_view stream, size_t reserve,
                                                       int64_t queries, const AnswerBounds& bounds,
                                                       int64_t* hits);

/// Sets Hat3Index and Domains of every template; returns the distinct domain ids in first-seen
/// order. Ends the run at the template whose domains bring the pairs of
/// distinct domains past the service's bounds().domain_pairs.
std::vector<std::string> collect_template_domains(Service& service,
                                                  std::vector<ZIRKInput>& zirk_inputs);

/// Sets every template's Sequence from its chain's self alignment (cut to the
/// hit range when `slice`); returns those alignments, named by FullID, in
/// template order, for the listing. Writes no file.
std::vector<RESTAlignment> fetch_template_sequences(Service& service,
                                                    std::vector<ZIRKInput>& zirk_inputs,
                                                    bool slice);

/// What the download is about to do, known once the store has answered the
/// pairs it holds.
struct DownloadPlan {
  int64_t domain_pairs = 0;  ///< pairs of distinct domain ids
  int64_t stored_pairs = 0;  ///< of them answered by the answer store
  int64_t requests = 0;      ///< requests that the other pairs take
};

/// Hears the download as it goes, so that work can start on what has arrived.
/// Both are called on the download's thread.
struct DownloadWatch {
  /// Before the first request, once the store has answered what it holds: the
  /// plan, which pairs (x < y, in request order) the store answered (empty
  /// without a store), and the alignments kept so far. Their records stay
  /// where they are until the returned alignments go, or until `ends_early`.
  std::function<void(const DownloadPlan&, const std::vector<bool>& answered,
                     const DomainAlignments& so_far)>
      begins;
  /// Request `index` (from 0) was answered and all of its answer taken: the
  /// alignments it kept, in the order they were kept.
  std::function<void(int64_t index, const std::vector<KeptAlignment>& kept)> request_done;
  /// The download ends the run (a failure on its way out), before the
  /// alignments kept so far go: whoever holds their records lets go of them.
  std::function<void()> ends_early;
};

/// Downloads the alignments of every pair of distinct domain ids, in requests of
/// at most AlignmentLimit pairs, keeping status -1 records only. Pairs answered
/// in the store are replayed from it and not requested; the progress lines count
/// the pairs requested. `planned`, when given, hears the plan before the first
/// request; `watch`, when given, hears the plan and each answered request.
DomainAlignments download_domain_alignments(
    Service& service, const std::vector<std::string>& domain_ids,
    const std::unordered_map<std::string, size_t>& residue_counts,
    const std::function<void(const DownloadPlan&)>& planned = {},
    const DownloadWatch* watch = nullptr);

}  // namespace torve
