// SPDX-License-Identifier: MIT
#include "fasta.h"

#include <string>

#include "text.h"

namespace torve {

std::vector<FASTASequence> parse_fasta_text(std::string_view text, UnlabelledRecord* unlabelled) {
  std::vector<FASTASequence> records;
  std::string buffer;
  std::string label;
  int64_t line_number = 0;
  int64_t record_line = 0;  // the current record's header line, or its first line before any header
  bool header_seen = false;
  auto finish_record = [&] {
    if (buffer.empty()) return;
    if (label.empty() && unlabelled && unlabelled->line == 0) {
      unlabelled->line = record_line;
      unlabelled->before_first_header = !header_seen;
    }
    records.push_back({label, buffer});
  };
  for_each_line(text, [&](std::string_view raw) {
    ++line_number;
    std::string_view line = trim_space(raw);
    if (line.empty()) return;
    if (line[0] == '>') {
      finish_record();
      buffer.clear();
      label.assign(line.substr(1));
      record_line = line_number;
      header_seen = true;
    } else {
      if (record_line == 0) record_line = line_number;
      buffer += line;
    }
  });
  finish_record();
  return records;
}

std::vector<FASTASequence> ParseFASTA(const std::string& path, UnlabelledRecord* unlabelled) {
  return parse_fasta_text(read_whole_file(path), unlabelled);
}

std::string unlabelled_record_warning(const std::string& path, const UnlabelledRecord& at) {
  return path + " does not look like FASTA: line " + std::to_string(at.line) +
         (at.before_first_header
              ? " comes before any header line, so it is read as a sequence without a label"
              : " is a header line without a label") +
         " (FASTA records start with a line \">label\")";
}

std::string replace_non_standard_residues(std::string_view sequence) {
  std::string out(sequence);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'U' || c == 'J' || c == 'O') c = 'X';
  }
  return out;
}

std::string template_record_label(std::string_view full_id) {
  std::string label(TemplateLabelPrefix);
  label += full_id;
  return label;
}

void append_fasta_record(std::string& out, std::string_view label, std::string_view sequence) {
  out += '>';
  out += label;
  out += '\n';
  out += sequence;
  out += '\n';
}

}  // namespace torve
