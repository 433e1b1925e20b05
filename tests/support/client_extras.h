// SPDX-License-Identifier: MIT
// Forms of the client's operations that only the tests and the benchmarks use:
// the restraint lines of one pair written straight to a file, the filter with
// the partner counts read from the restraint file instead of handed over, and
// the downloaded alignments looked up by their key text.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "alignments.h"
#include "options.h"
#include "output_file.h"
#include "report.h"
#include "restraint_filter.h"
#include "restraint_lines.h"

namespace torve_test {

/// Writes the lines of format_alignment_hat3 to the restraint file in one write.
void output_alignment_hat3(torve::OutputFile& hat3_file, int64_t query_index,
                           int64_t template_index, std::string_view query, std::string_view templ,
                           std::string_view equivalence_string,
                           const torve::Hat3Settings& settings);

/// The partner counts of a restraint file in the writer's own form (the lines
/// of one pair form one block and count once), for a sequence file of
/// `records` records.
torve::RestraintCounts count_restraints(const std::string& hat3_path, size_t records);

/// The filter with the partner counts taken from the restraint file.
torve::FilterOutcome filter_sequences_and_hat3(const std::string& sequence_file_path,
                                               const std::string& hat3_path,
                                               double minimum_alignment_percent);

/// Every alignment of the store by its key text.
std::unordered_map<std::string, torve::StoredAlignment> alignments_by_key(
    const torve::DomainAlignments& alignments);

}  // namespace torve_test
