// SPDX-License-Identifier: MIT
// Sequence files: the FASTA reader (of a file read through the `Env` the
// caller hands in, or of text) and the residue clean-up of service sequences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "env.h"
#include "report.h"
#include "text.h"

namespace torve {

/// One FASTA entry: the header without '>' (trimmed before the '>' is removed)
/// and the trimmed non-blank lines up to the next header, joined.
struct FASTASequence {
  std::string Label;
  std::string Sequence;
  static constexpr auto fields() {
    return std::make_tuple(field("Label", &FASTASequence::Label),
                           field("Sequence", &FASTASequence::Sequence));
  }
  bool operator==(const FASTASequence&) const = default;
};

/// Where FASTA text first gives a record no label, which the reader accepts but
/// which suggests a file that is not FASTA: sequence text before the first
/// header line, or a header line without a label that sequence text follows.
struct UnlabelledRecord {
  int64_t line = 0;  ///< that text's or that header's line, from 1; 0: every record has a label
  bool before_first_header = false;
};

/// A header line that no sequence text follows: the reader leaves no record
/// for it.
struct EmptyRecord {
  int64_t line = 0;  ///< the header's line, from 1
  std::string label;
};

/// Reads the FASTA file at `path` (lines of any length) through `env`; open
/// and read failures end the run. Fills `unlabelled` when given.
std::vector<FASTASequence> ParseFASTA(const std::string& path, const Env& env,
                                      UnlabelledRecord* unlabelled = nullptr);

/// The records of FASTA text already in memory. Fills `unlabelled` and
/// `empty` (every header without sequence text, in file order) when given.
std::vector<FASTASequence> parse_fasta_text(std::string_view text,
                                            UnlabelledRecord* unlabelled = nullptr,
                                            std::vector<EmptyRecord>* empty = nullptr);

/// Share of a record's letters that are A, C, G, T, U or N (either case) from
/// which it looks like a nucleotide sequence, and the fewest letters it needs
/// for that (a short peptide may be made of those letters alone).
inline constexpr double NucleotideShare = 0.9;
inline constexpr int64_t NucleotideMinimumLetters = 10;

/// The warnings about the input file at `path` that the reader took in as
/// FASTA but that is not what it seems, one line each (without the program's
/// prefix): no sequence at all; records that look like nucleotides; records
/// holding characters that are not residue letters (digits, white space,
/// gaps '-' and '.', '*' and anything else that is not an ASCII letter), with
/// how many of each; headers without sequence, which are left out; names
/// shared by two or more records. The records are read as they are either way.
std::vector<std::string> input_warnings(const std::string& path,
                                        const std::vector<FASTASequence>& records,
                                        const std::vector<EmptyRecord>& empty);

/// The warning for the file at `path` whose record at `at` has no label.
std::string unlabelled_record_warning(const std::string& path, const UnlabelledRecord& at);

/// Appends one record as every sequence file of the client holds it:
/// ">label", then the sequence on one line.
void append_fasta_record(std::string& out, std::string_view label, std::string_view sequence);

/// The bytes of the record that append_fasta_record makes.
inline int64_t fasta_record_bytes(std::string_view label, std::string_view sequence) {
  return static_cast<int64_t>(label.size() + sequence.size()) + 3;
}

/// The label of a template's record in the sequence file: "ZIRK_" and its
/// `FullID`; the filter appends its partner count to the kept ones.
inline constexpr std::string_view TemplateLabelPrefix = "ZIRK_";
std::string template_record_label(std::string_view full_id);

/// Upper case, then U, J and O turned into X; nothing else changes.
std::string replace_non_standard_residues(std::string_view sequence);

}  // namespace torve
