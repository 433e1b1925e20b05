// SPDX-License-Identifier: MIT
// The combining phase: for every pair of templates, the equivalence matrix of
// BLOSUM62 background and structural equivalences, aligned, and written as a
// listing entry and restraint lines. Pairs are computed in parallel and
// written in pair order, so the files do not depend on the thread count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "alignments.h"
#include "output_file.h"
#include "records.h"
#include "report.h"
#include "restraint_lines.h"

namespace torve {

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
/// the listing entries and restraint lines in pair order.
CombineOutcome combine_domain_alignments(const std::vector<ZIRKInput>& zirk_inputs,
                                         const DomainAlignments& domain_alignments,
                                         double blosum_alpha, const Hat3Settings& hat3_settings,
                                         OutputFile& hat3_output_file,
                                         OutputFile& alignments_output_file);

}  // namespace torve
