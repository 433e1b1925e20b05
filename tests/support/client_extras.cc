// SPDX-License-Identifier: MIT
#include "client_extras.h"

#include <vector>

#include "fasta.h"
#include "output_file.h"
#include "text.h"

namespace torve_test {

void output_alignment_hat3(torve::OutputFile& hat3_file, int64_t query_index,
                           int64_t template_index, std::string_view query, std::string_view templ,
                           std::string_view equivalence_string,
                           const torve::Hat3Settings& settings) {
  std::string lines;
  torve::format_alignment_hat3(lines, query_index, template_index, query, templ, equivalence_string,
                               settings);
  if (!lines.empty()) torve::write_output(hat3_file, lines);
}

torve::RestraintCounts count_restraints(const std::string& hat3_path, size_t records) {
  torve::RestraintCounts counts;
  counts.partners.assign(records, 0);
  int64_t previous_first = -1;
  int64_t previous_second = -1;
  torve::for_each_file_line(hat3_path, [&](std::string_view line) {
    const std::vector<std::string_view> fields = torve::split_fields(line);
    if (fields.size() < 2) return;
    int64_t first = -1;
    int64_t second = -1;
    std::string error;
    if (!torve::parse_int64(fields[0], first, error) ||
        !torve::parse_int64(fields[1], second, error)) {
      return;
    }
    if (first < 0 || second < 0 || static_cast<size_t>(first) >= records ||
        static_cast<size_t>(second) >= records) {
      return;
    }
    ++counts.lines;
    if (first == previous_first && second == previous_second) return;
    ++counts.partners[static_cast<size_t>(first)];
    ++counts.partners[static_cast<size_t>(second)];
    previous_first = first;
    previous_second = second;
  });
  return counts;
}

torve::FilterOutcome filter_sequences_and_hat3(const std::string& sequence_file_path,
                                               const std::string& hat3_path,
                                               double minimum_alignment_percent) {
  const size_t records = torve::read_sequence_records(sequence_file_path).size();
  return torve::filter_sequences_and_hat3(sequence_file_path, hat3_path, minimum_alignment_percent,
                                          count_restraints(hat3_path, records));
}

std::unordered_map<std::string, torve::StoredAlignment> alignments_by_key(
    const torve::DomainAlignments& alignments) {
  std::unordered_map<std::string, torve::StoredAlignment> by_key;
  alignments.for_each([&](std::string_view key, torve::StoredAlignment stored) {
    by_key.emplace(std::string(key), stored);
  });
  return by_key;
}

}  // namespace torve_test
