// SPDX-License-Identifier: MIT
// Coverage of each query by the run's templates: every query aligned locally
// against every template (on several threads, results in query order); a
// query residue is covered by a template when the alignment pairs it with a
// residue of that template, and guided when that template residue carries at
// least one restraint line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run_files.h"

namespace torve_coverage {

/// One template that covers a query. Positions count from 1, ends included.
struct TemplateHit {
  int32_t template_index = 0;  ///< into Run::templates
  int32_t score = 0;
  int32_t query_start = 0, query_end = 0;
  int32_t template_start = 0, template_end = 0;
  int32_t columns = 0;         ///< alignment columns, gaps included
  int32_t identical = 0;       ///< columns with the same letter on both sides
  int32_t aligned = 0;         ///< query residues paired with a template residue
  int32_t guided = 0;          ///< of those, paired with a restrained template residue
  double evalue = 0;           ///< expected chance hits at this score
  std::vector<uint32_t> path;  ///< the alignment path from the two starts, as LocalHit holds it
  /// Identity in tenths of a percent, rounded half up.
  int32_t identity_permille() const {
    return columns == 0 ? 0
                        : static_cast<int32_t>((int64_t{identical} * 2000 + columns) /
                                               (2 * int64_t{columns}));
  }
};

/// A run of query residues in one state. Positions from 1, ends included.
struct Segment {
  int32_t start = 0, end = 0;
  enum State : uint8_t { Uncovered, Covered, Guided } state = Uncovered;
};

struct QueryCoverage {
  std::vector<TemplateHit> hits;  ///< best first: higher score, then template order
  std::vector<int32_t> depth;     ///< per residue: templates covering it
  std::vector<int32_t> guiding;   ///< per residue: templates guiding it
  int64_t covered = 0;            ///< residues with depth > 0
  int64_t guided = 0;             ///< residues with guiding > 0
  int32_t unguided_start = 0,
          unguided_end = 0;       ///< the longest run without guidance (first of equals); 0 0: none
  std::vector<Segment> segments;  ///< the whole query, in order, as runs of one state
  int64_t untraced = 0;           ///< hits too long to trace, left out
};

/// What makes a local alignment a hit: an expected number of chance hits at
/// most `evalue` for the query's length and all template residues, or, when
/// `min_score` is above 0, that score.
struct HitThreshold {
  double evalue = 1e-3;
  int32_t min_score = 0;
};

/// The lowest score that counts as a hit for a query of `query_length`.
int32_t hit_score(const HitThreshold& threshold, int64_t query_length, int64_t template_residues);

/// All residues of the run's templates, the search space's second side.
int64_t template_residues(const Run& run);

/// Aligns every query against every template with `threads` workers (at
/// least 1); the result does not depend on their number.
std::vector<QueryCoverage> compute_coverage(const Run& run, const HitThreshold& threshold,
                                            unsigned threads);

/// The hits of one chain on a query, its slices (templates of several hit
/// ranges on that chain) merged into one row.
struct ChainRow {
  std::string chain;
  std::vector<size_t> hits;  ///< into QueryCoverage::hits, best first
  int32_t best_identity_permille = 0;
  bool any_kept = false;
  /// Per query residue: 0 not paired by this chain, 1 covered, 2 guided.
  std::vector<uint8_t> state;
  int64_t covered = 0, guided = 0;
};

/// The query's hits by chain, in the order of each chain's best hit.
std::vector<ChainRow> chain_rows(const Run& run, const QueryCoverage& c);

}  // namespace torve_coverage
