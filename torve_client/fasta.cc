#include "fasta.h"

#include <string>

#include "text.h"

namespace torve {

std::vector<FASTASequence> parse_fasta_text(std::string_view text) {
  std::vector<FASTASequence> records;
  std::string buffer;
  std::string label;
  for_each_line(text, [&](std::string_view raw) {
    std::string_view line = trim_space(raw);
    if (line.empty()) return;
    if (line[0] == '>') {
      if (!buffer.empty()) records.push_back({label, buffer});
      buffer.clear();
      label.assign(line.substr(1));
    } else {
      buffer += line;
    }
  });
  if (!buffer.empty()) records.push_back({label, buffer});
  return records;
}

std::vector<FASTASequence> ParseFASTA(const std::string& path) {
  return parse_fasta_text(read_whole_file(path));
}

std::string replace_non_standard_residues(std::string_view sequence) {
  std::string out(sequence);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'U' || c == 'J' || c == 'O') c = 'X';
  }
  return out;
}

}  // namespace torve
