// SPDX-License-Identifier: MIT
// The combining phase: for every pair of templates, the equivalence matrix of
// BLOSUM62 background and structural equivalences, aligned, and written as a
// listing entry and restraint lines. Pairs are computed in parallel and
// written in pair order, so the files do not depend on the thread count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aligner.h"
#include "alignments.h"
#include "output_file.h"
#include "records.h"
#include "report.h"
#include "restraint_lines.h"

namespace torve {

/// The interval, in template pairs, of the combining phase's progress lines
/// (the same number as the download's AlignmentLimit, but its own setting).
inline constexpr int64_t CombineProgressStep = 10000;

/// What the combining phase wrote: template pairs, those joined by a domain
/// alignment, and restraint lines, with each template's partner count (the
/// pairs it has restraint lines in) for the filter.
struct CombineOutcome {
  int64_t pairs = 0;
  int64_t joined_pairs = 0;
  int64_t restraint_lines = 0;
  RestraintCounts partner_counts;  ///< by Hat3Index, for the filter
};

/// Builds and aligns the equivalence matrix of every pair of templates and writes
/// the listing entries and restraint lines in pair order, on `threads` worker
/// threads (0: one per usable processor; never more than there are pairs),
/// each aligning within `align_memory` bytes of traceback.
CombineOutcome combine_domain_alignments(const std::vector<ZIRKInput>& zirk_inputs,
                                         const DomainAlignments& domain_alignments,
                                         double blosum_alpha, const Hat3Settings& hat3_settings,
                                         OutputFile& hat3_output_file,
                                         OutputFile& alignments_output_file, size_t threads = 0,
                                         size_t align_memory = AlignMemoryBudget);

/// The download as the combining under it needs to know it: the requests it
/// sends, and which pairs of domains (x < y, in request order) the answer
/// store answered (null or empty: none).
struct DownloadShape {
  int64_t requests = 0;
  const std::vector<bool>* answered = nullptr;
};

/// The combining phase while the download is still under way: each pair of
/// templates is combined as soon as the requests that asked for all of its
/// pairs of domains were answered, and written in pair order; its progress
/// lines wait until the download is over. An answer that holds an alignment
/// another request (or none) asked for could replace one already used: then
/// the files are cut back and the pairs are combined after the download, so
/// the files and the console never depend on when the answers came.
struct OverlappedCombine;

/// Begins the combining under the download of `domain_ids` (the run's distinct
/// domain ids, in download order), with `alignments_so_far` what the store gave
/// before the first request. Null when it cannot begin (fewer than two
/// templates, no request, a file that cannot be cut back, no thread): then
/// the combining follows the download as usual. `threads` and `align_memory`
/// as for combine_domain_alignments: the combining's workers, beside the
/// download's thread, which only waits for answers and hands them over.
std::shared_ptr<OverlappedCombine> begin_overlapped_combine(
    const std::vector<ZIRKInput>& zirk_inputs, const std::vector<std::string>& domain_ids,
    const DomainAlignments& alignments_so_far, const DownloadShape& shape, double blosum_alpha,
    const Hat3Settings& hat3_settings, OutputFile& hat3_output_file,
    OutputFile& alignments_output_file, size_t threads = 0,
    size_t align_memory = AlignMemoryBudget);

/// Request `index` of the download was answered, and kept `kept`.
void overlapped_request_done(OverlappedCombine& overlap, int64_t index,
                             const std::vector<KeptAlignment>& kept);

/// The download is over and `domain_alignments` complete: the console lines
/// of the pairs written so far, the rest of the pairs, and what
/// combine_domain_alignments returns. A failure of a pair ends the run here.
CombineOutcome finish_overlapped_combine(OverlappedCombine& overlap,
                                         const DomainAlignments& domain_alignments);

/// The environment variable that turns the combining under the download off
/// ("0") or on ("1", the default).
inline constexpr const char* OverlapVariable = "TORVE_ZIRK_OVERLAP";

/// Sets `on` from TORVE_ZIRK_OVERLAP in `env`, if set; returns a message when its value
/// is not the whole number 0 or 1 (whole_number_from_environment), and then
/// leaves `on` as it was.
std::string overlap_from_environment(bool& on, const Env& env);

/// Called (when set) each time the combining under the download has written
/// a pair, with the pairs written so far: tests wait on it.
extern void (*overlap_pair_written_probe)(int64_t pairs_written);

}  // namespace torve
