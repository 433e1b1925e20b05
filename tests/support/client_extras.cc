// SPDX-License-Identifier: MIT
#include "client_extras.h"

#include <cstdio>
#include <vector>

#include "fasta.h"
#include "output_file.h"
#include "templates.h"
#include "text.h"

namespace torve_test {

// Wraps the client's restraint, sequence and answer routines for callers that work on whole files
// or want a bad input to end the run. The filter path starts from the sequence file: its record
// count bounds the indices accepted from the restraint file, the partner counts drawn from there
// go to the filter, and both files are then replaced by the filtered result. The functions share
// no state except the files on disk, so the order of reading and rewriting matters. The remaining
// readers turn a returned refusal into a fatal message.
void output_alignment_hat3(torve::OutputFile& hat3_file, int64_t query_index,
                           int64_t template_index, std::string_view query, std::string_view templ,
                           std::string_view equivalence_string,
                           const torve::Hat3Settings& settings) {
  std::string lines;
  torve::format_alignment_hat3(lines, query_index, template_index, query, templ, equivalence_string,
                               settings);
  if (!lines.empty()) torve::write_output(hat3_file, lines);
}

// Lines with fewer than two fields, unparsable indices or indices outside 0 to records - 1 are
// skipped and leave the remembered pair as it was. With 5 records, the pairs 0 3, 0 3, 0 4 give
// lines = 3, partners[0] = 2, and 1 each for partners[3] and partners[4].
torve::RestraintCounts count_restraints(const std::string& hat3_path, size_t records) {
  torve::RestraintCounts counts;
  counts.partners.assign(records, 0);
  // -1 can't match an accepted index, so the first accepted line is counted as a new pair.
  int64_t previous_first = -1;
  int64_t previous_second = -1;
  torve::for_each_file_line(hat3_path, torve::system_env(), [&](std::string_view line) {
    const std::vector<std::string_view> fields = torve::split_fields(line);
    if (fields.size() < 2) return;
    int64_t first = -1;
    int64_t second = -1;
    std::string error;
    if (!torve::parse_int64(fields[0], first, error) ||
        !torve::parse_int64(fields[1], second, error)) {
      return;
    }
    // The sign tests come first because a negative index cast to size_t would become a huge value.
    if (first < 0 || second < 0 || static_cast<size_t>(first) >= records ||
        static_cast<size_t>(second) >= records) {
      return;
    }
    ++counts.lines;
    // Only the last accepted pair is compared, so a pair that returns after another one, or with
    // its indices swapped, counts again.
    if (first == previous_first && second == previous_second) return;
    ++counts.partners[static_cast<size_t>(first)];
    ++counts.partners[static_cast<size_t>(second)];
    previous_first = first;
    previous_second = second;
  });
  return counts;
}

std::vector<torve::FASTASequence> read_sequence_records(const std::string& sequence_file_path) {
  std::vector<torve::FASTASequence> sequence_data;
  const std::string text = torve::read_whole_file(sequence_file_path, torve::system_env());
  int64_t line_number = 0;
  // Flips after each line, so a sequence wrapped over two lines ends the run at its second line.
  bool want_header = true;
  torve::for_each_line(text, [&](std::string_view raw) {
    ++line_number;
    std::string_view line = torve::trim_space(raw);
    if (want_header) {
      if (line.empty() || line[0] != '>') {
        torve::fatal(torve::shown_path(sequence_file_path) + " line " +
                     std::to_string(line_number) +
                     (line.empty() ? ": blank line where a record header is expected"
                                   : ": a record header must start with \">\""));
      }
      sequence_data.push_back({std::string(line.substr(1)), std::string()});
    } else {
      // A header has already pushed the record that back() refers to. Whatever follows it is taken
      // as the sequence, even a blank line.
      sequence_data.back().Sequence = std::string(line);
    }
    want_header = !want_header;
  });
  return sequence_data;
}

torve::FilterOutcome filter_files(const std::string& sequence_file_path,
                                  const std::string& hat3_path, double minimum_alignment_percent,
                                  const torve::RestraintCounts& counts) {
  torve::FilterOutcome outcome = torve::filter_templates_and_hat3(
      read_sequence_records(sequence_file_path), hat3_path,
      [&] { return torve::create_output(hat3_path + "_cleaned", torve::system_env()); },
      minimum_alignment_percent, counts, torve::system_env());
  if (outcome.rewritten) {
    const std::string cleaned = hat3_path + "_cleaned";
    // A failed rename ends the run before the sequence file is opened for output.
    if (std::rename(cleaned.c_str(), hat3_path.c_str()) != 0) {
      torve::fatal(torve::system_error_text("rename " + cleaned + " to", hat3_path));
    }
  }
  // Opened only now because the filter's input records come from this same path.
  torve::OutputFile sequences = torve::create_output(sequence_file_path, torve::system_env());
  std::string text;
  for (const torve::FASTASequence& r : outcome.kept_records) {
    torve::append_fasta_record(text, r.Label, r.Sequence);
  }
  torve::write_output(sequences, text);
  torve::close_output(sequences);
  return outcome;
}

torve::FilterOutcome filter_sequences_and_hat3(const std::string& sequence_file_path,
                                               const std::string& hat3_path,
                                               double minimum_alignment_percent) {
  // The file is read here just for its record count; filter_files reads it again for the records.
  const size_t records = read_sequence_records(sequence_file_path).size();
  return filter_files(sequence_file_path, hat3_path, minimum_alignment_percent,
                      count_restraints(hat3_path, records));
}

std::unordered_map<std::string, torve::StoredAlignment> alignments_by_key(
    const torve::DomainAlignments& alignments) {
  std::unordered_map<std::string, torve::StoredAlignment> by_key;
  alignments.for_each([&](std::string_view key, torve::StoredAlignment stored) {
    // emplace keeps the first entry if a key comes twice.
    by_key.emplace(std::string(key), stored);
  });
  return by_key;
}

torve::ResidueNumberList parse_residue_numbers(std::string_view residue_numbers,
                                               const torve::AnswerBounds& bounds) {
  torve::ResidueNumberList numbers;
  std::string problem = torve::read_residue_numbers(residue_numbers, bounds, numbers);
  if (!problem.empty()) torve::fatal(std::move(problem));
  return numbers;
}

std::vector<torve::ZIRKInput> read_search_results(std::string_view stream, size_t reserve) {
  torve::Checked<std::vector<torve::ZIRKInput>> found =
      torve::checked_search_results(stream, reserve, -1, {}, nullptr);
  if (!found.value) torve::fatal(std::move(found.refusal));
  return std::move(*found.value);
}

}  // namespace torve_test
