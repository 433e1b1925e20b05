// SPDX-License-Identifier: MIT
// Forms of the client's operations that only the tests and the benchmarks use:
// the restraint lines of one pair written straight to a file, the reader of
// the sequence file the client writes, the filter on files (with the partner
// counts read from the restraint file instead of handed over), the
// downloaded alignments looked up by their key text, and the readers of
// residue numbers and of a search answer that end the run with their refusal.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alignments.h"
#include "fasta.h"
#include "options.h"
#include "output_file.h"
#include "report.h"
#include "restraint_filter.h"
#include "restraint_lines.h"
#include "service.h"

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

/// Reads back a sequence file in the form the client writes: two lines per
/// record, a header line (">label") first, then the sequence; a last header
/// without a following line gives an empty sequence. A line where a header
/// belongs that is blank or does not start with '>' ends the run.
std::vector<torve::FASTASequence> read_sequence_records(const std::string& sequence_file_path);

/// The filter on files, as a run does it with its temporary files: the
/// template records read from the sequence file, the renumbered restraint
/// lines (written beside the restraint file with "_cleaned" appended) moved
/// onto it, and the kept records written back to the sequence file.
torve::FilterOutcome filter_files(const std::string& sequence_file_path,
                                  const std::string& hat3_path, double minimum_alignment_percent,
                                  const torve::RestraintCounts& counts);

/// filter_files with the partner counts taken from the restraint file.
torve::FilterOutcome filter_sequences_and_hat3(const std::string& sequence_file_path,
                                               const std::string& hat3_path,
                                               double minimum_alignment_percent);

/// Residue numbers read by read_residue_numbers; a refused text ends the run
/// with its message.
torve::ResidueNumberList parse_residue_numbers(std::string_view residue_numbers,
                                               const torve::AnswerBounds& bounds = {});

/// A search answer read by checked_search_results (held to no query count);
/// a refused answer ends the run with its message.
std::vector<torve::ZIRKInput> read_search_results(std::string_view stream, size_t reserve);

/// Every alignment of the store by its key text.
std::unordered_map<std::string, torve::StoredAlignment> alignments_by_key(
    const torve::DomainAlignments& alignments);

}  // namespace torve_test
