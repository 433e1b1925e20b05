// The combining phase: for every pair of templates, the equivalence matrix of
// BLOSUM62 background and structural equivalences, aligned, and written as a
// listing entry and restraint lines. Pairs are computed in parallel and
// written in pair order, so the files do not depend on the thread count.
#pragma once

#include <string>
#include <vector>

#include "alignments.h"
#include "records.h"
#include "report.h"
#include "restraints.h"

namespace torve {

/// Builds and aligns the equivalence matrix of every pair of templates and writes
/// the listing entries and restraint lines in pair order.
void combine_domain_alignments(const std::vector<ZIRKInput>& zirk_inputs,
                               const DomainAlignments& domain_alignments, double blosum_alpha,
                               const Hat3Settings& hat3_settings, OutputFile& hat3_output_file,
                               OutputFile& alignments_output_file);

}  // namespace torve
