// Sequence files: the FASTA reader and the residue clean-up of service
// sequences.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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

/// Reads the FASTA file at `path` (lines of any length); open and read failures end the run.
std::vector<FASTASequence> ParseFASTA(const std::string& path);

/// The records of FASTA text already in memory.
std::vector<FASTASequence> parse_fasta_text(std::string_view text);

/// Upper case, then U, J and O turned into X; nothing else changes.
std::string replace_non_standard_residues(std::string_view sequence);

}  // namespace torve
