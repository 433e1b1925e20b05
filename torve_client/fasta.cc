// SPDX-License-Identifier: MIT
#include "fasta.h"

#include <algorithm>
#include <map>
#include <string>

#include "text.h"

namespace torve {

// Reads FASTA text into records and builds the warning lines for input that is not what it seems.
// Text goes line by line through parse_fasta_text, and ParseFASTA only adds the reading of the
// file. A record is closed when the next header or the end of the text arrives, so its label and
// letters gather in shared locals until then. input_warnings takes the finished records with the
// headers that had no sequence and reports on both without changing them. The remaining functions
// prepare output: residue clean-up, template labels and the record layout.
std::vector<FASTASequence> parse_fasta_text(std::string_view text, UnlabelledRecord* unlabelled,
                                            std::vector<EmptyRecord>* empty) {
  std::vector<FASTASequence> records;
  std::string buffer;
  std::string label;
  int64_t line_number = 0;
  int64_t record_line = 0;  // the current record's header line, or its first line before any header
  bool header_seen = false;
  auto finish_record = [&] {
    // An empty buffer means either a header without sequence or, when no header has been seen,
    // nothing at all. The first header of a normal file also comes through here, and header_seen
    // keeps that call from reporting an empty record.
    if (buffer.empty()) {
      if (empty && header_seen) empty->push_back({record_line, label});
      return;
    }
    if (label.empty() && unlabelled && unlabelled->line == 0) {
      unlabelled->line = record_line;
      unlabelled->before_first_header = !header_seen;
    }
    records.push_back({label, buffer});
  };
  for_each_line(text, [&](std::string_view raw) {
    ++line_number;
    // Trimming before the '>' test lets an indented header count as one, and it also drops the
    // '\r' of CRLF files. Spaces inside a line stay, as do those right after '>'.
    std::string_view line = trim_space(raw);
    if (line.empty()) return;
    if (line[0] == '>') {
      // Closes the previous record while label, record_line and header_seen still describe it; the
      // lines below overwrite all three.
      finish_record();
      buffer.clear();
      label.assign(line.substr(1));
      record_line = line_number;
      header_seen = true;
    } else {
      // Only text before any header gets here with 0, since a header sets its own line number.
      // Later lines must not move it.
      if (record_line == 0) record_line = line_number;
      buffer += line;
    }
  });
  // No header follows the last record, so it is closed here.
  finish_record();
  return records;
}

// The text that read_whole_file returns lives until the call ends, and the records hold their own
// copies of it. Headers without sequence are not collected on this path.
std::vector<FASTASequence> ParseFASTA(const std::string& path, const Env& env,
                                      UnlabelledRecord* unlabelled) {
  return parse_fasta_text(read_whole_file(path, env), unlabelled);
}

std::string unlabelled_record_warning(const std::string& path, const UnlabelledRecord& at) {
  return path + " does not look like FASTA: line " + std::to_string(at.line) +
         (at.before_first_header
              ? " comes before any header line, so it is read as a sequence without a label"
              : " is a header line without a label") +
         " (FASTA records start with a line \">label\")";
}

namespace {

// Warnings that name records show at most this many, then how many more.
constexpr size_t NamedLimit = 20;

/// "record <n> (<label>)", the way the warnings name a record (n from 1).
std::string record_name(size_t index, const std::string& label) {
  std::string name = "record " + std::to_string(index + 1);
  // An unlabelled record is named by its number alone, as in "record 2".
  if (!label.empty()) name += " " + quoted_text(label, 60);
  return name;
}

/// Names separated by ", ", at most NamedLimit, then ", and N more".
std::string listed_names(const std::vector<std::string>& names) {
  std::string text;
  for (size_t k = 0; k < names.size() && k < NamedLimit; ++k) {
    if (k) text += ", ";
    text += names[k];
  }
  // With 23 names the loop above writes 20 and this adds ", and 3 more"; with exactly 20 nothing
  // is added.
  if (names.size() > NamedLimit)
    text += ", and " + std::to_string(names.size() - NamedLimit) + " more";
  return text;
}

/// "<n> <one>" or "<n> <many>".
std::string counted(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

/// The kinds of character in a sequence.
struct CharacterCounts {
  int64_t letters = 0, nucleotides = 0, gaps = 0, stops = 0, digits = 0, spaces = 0, other = 0;
  int64_t not_residues() const { return gaps + stops + digits + spaces + other; }
};

// Puts each byte in one class at most. Nucleotide letters are counted within letters as well, so
// the two can be compared as a share, and not_residues() leaves both out.
CharacterCounts character_counts(std::string_view sequence) {
  CharacterCounts n;
  for (const char ch : sequence) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_letter(c)) {
      ++n.letters;
      // Clearing bit 0x20 turns 'a' (0x61) into 'A' (0x41). This holds only because c is already
      // known to be an ASCII letter.
      const char upper = static_cast<char>(c & ~0x20);
      if (upper == 'A' || upper == 'C' || upper == 'G' || upper == 'T' || upper == 'U' ||
          upper == 'N') {
        ++n.nucleotides;
      }
    } else if (c == '-' || c == '.') {
      ++n.gaps;
    } else if (c == '*') {
      ++n.stops;
    } else if (c >= '0' && c <= '9') {
      ++n.digits;
    } else if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') {
      ++n.spaces;
    } else if ((c & 0xc0) != 0x80) {
      ++n.other;  // a character of its own (a UTF-8 sequence counts once)
    }
  }
  return n;
}

/// "holds <n> characters that are not residue letters: <counts by kind>".
std::string not_residues_text(const CharacterCounts& n) {
  std::string kinds;
  // Kinds with a count of zero are left out, and the comma goes in only once something precedes
  // it.
  auto add = [&](int64_t count, const char* one, const char* many) {
    if (count == 0) return;
    if (!kinds.empty()) kinds += ", ";
    kinds += counted(count, one, many);
  };
  add(n.gaps, "gap ('-', '.')", "gaps ('-', '.')");
  add(n.stops, "stop sign ('*')", "stop signs ('*')");
  add(n.digits, "digit", "digits");
  add(n.spaces, "space", "spaces");
  add(n.other, "other character", "other characters");
  return "holds " + counted(n.not_residues(), "character", "characters") +
         " that are not residue letters: " + kinds;
}

/// The names shared by two or more records, in the order of their first
/// record: "'<name>' (records 1, 4 and 9)".
std::vector<std::string> shared_names(const std::vector<FASTASequence>& records) {
  // The keys are views into the labels of `records`, which outlive the map. Unlabelled records are
  // skipped, so they never count as sharing a name.
  std::map<std::string_view, std::vector<size_t>> by_label;
  for (size_t k = 0; k < records.size(); ++k) {
    if (!records[k].Label.empty()) by_label[records[k].Label].push_back(k);
  }
  std::vector<const std::vector<size_t>*> shared;
  for (const auto& [label, indexes] : by_label) {
    if (indexes.size() > 1) shared.push_back(&indexes);
  }
  // The map yields labels in alphabetical order; this puts them back in file order. A record has
  // one label, so no two groups have the same first index.
  std::sort(shared.begin(), shared.end(),
            [](const auto* a, const auto* b) { return a->front() < b->front(); });
  std::vector<std::string> groups;
  for (const std::vector<size_t>* indexes : shared) {
    std::string group = quoted_text(records[indexes->front()].Label, 60) + " (records ";
    for (size_t i = 0; i < indexes->size(); ++i) {
      // Joins as "1, 3 and 5", or "2 and 4" for a pair.
      if (i) group += i + 1 == indexes->size() ? " and " : ", ";
      group += std::to_string((*indexes)[i] + 1);
    }
    groups.push_back(group + ")");
  }
  return groups;
}

}  // namespace

// The warnings come out in a fixed order: no sequence, nucleotides, odd characters, empty headers,
// shared names. Record numbers are positions in `records`, so a header without sequence does not
// use one up, while `empty` is reported by line number.
std::vector<std::string> input_warnings(const std::string& path,
                                        const std::vector<FASTASequence>& records,
                                        const std::vector<EmptyRecord>& empty) {
  std::vector<std::string> warnings;
  const std::string file = escaped_text(path);
  if (records.empty()) {
    warnings.push_back(file + " holds no sequence" +
                       (empty.empty() ? "" : " (only header lines without sequence lines)") +
                       "; the run goes on without query sequences");
  }

  std::vector<std::string> nucleotide;
  std::vector<std::string> odd;
  for (size_t k = 0; k < records.size(); ++k) {
    const CharacterCounts n = character_counts(records[k].Sequence);
    // The share is taken over letters only, so gaps and digits don't dilute it. With 20 letters,
    // 18 nucleotides are enough (0.9 * 20 = 18); with 21 letters they are not.
    if (n.letters >= NucleotideMinimumLetters &&
        static_cast<double>(n.nucleotides) >= NucleotideShare * static_cast<double>(n.letters)) {
      nucleotide.push_back(record_name(k, records[k].Label));
    }
    if (n.not_residues() > 0)
      odd.push_back(record_name(k, records[k].Label) + " " + not_residues_text(n));
  }
  if (!nucleotide.empty()) {
    warnings.push_back(
        file + ": " + std::to_string(nucleotide.size()) + " of " +
        counted(static_cast<int64_t>(records.size()), "sequence looks", "sequences look") +
        " like nucleotides, not protein (at least " +
        std::to_string(static_cast<int>(NucleotideShare * 100)) +
        "% of the letters are A, C, G, T, U or N): " + listed_names(nucleotide) +
        "; the chain search and the aligner compare protein sequences");
  }
  // Each of these records gets a line of its own because the counts differ; past NamedLimit, one
  // closing line gives the number left.
  for (size_t k = 0; k < odd.size() && k < NamedLimit; ++k) {
    warnings.push_back(file + " " + odd[k] +
                       "; they reach the chain search and the aligner's file as they are");
  }
  if (odd.size() > NamedLimit) {
    warnings.push_back(file + ": " + std::to_string(odd.size() - NamedLimit) +
                       " more records hold characters that are not residue letters");
  }
  if (!empty.empty()) {
    std::vector<std::string> names;
    for (const EmptyRecord& e : empty) {
      names.push_back("line " + std::to_string(e.line) +
                      (e.label.empty() ? " (no label)" : " " + quoted_text(e.label, 60)));
    }
    warnings.push_back(file + ": " +
                       counted(static_cast<int64_t>(empty.size()), "header has", "headers have") +
                       " no sequence and " + (empty.size() == 1 ? "is" : "are") +
                       " left out: " + listed_names(names));
  }
  const std::vector<std::string> groups = shared_names(records);
  if (!groups.empty()) {
    warnings.push_back(file + ": " +
                       counted(static_cast<int64_t>(groups.size()), "name is", "names are") +
                       " shared by two or more sequences: " + listed_names(groups) +
                       "; the aligner's file holds each of them under that one name");
  }
  return warnings;
}

std::string replace_non_standard_residues(std::string_view sequence) {
  std::string out(sequence);
  for (char& c : out) {
    // Upper case has to come first, so that 'u', 'j' and 'o' are caught by the test below. Each
    // letter is replaced in place, so the length and positions stay the same.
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

// Adds three bytes besides the label and sequence: '>' and two line ends. fasta_record_bytes
// counts on exactly that, so the two must change together.
void append_fasta_record(std::string& out, std::string_view label, std::string_view sequence) {
  out += '>';
  out += label;
  out += '\n';
  out += sequence;
  out += '\n';
}

}  // namespace torve
