// The downloaded domain alignments as the combining phase keeps them, keyed by
// their two domain identifiers; filled by the download (templates) and read by
// the combining phase (combine).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace torve {

/// Largest number of domain pairs per download request, and the interval of the
/// combining phase's progress lines.
inline constexpr int64_t AlignmentLimit = 10000;

/// What the combining phase keeps of one downloaded alignment: for every column
/// with residues on both sides, the ordinal residue numbers and the digit
/// (0xFF for a character that is not a digit, reported when the pair is combined).
struct StoredAlignment {
  struct Pair {
    uint32_t index_a;
    uint32_t index_b;
    uint8_t digit;
    unsigned char character;
  };
  std::vector<Pair> pairs;
  uint32_t residues_a = 0;  ///< residues of the first side
  uint32_t residues_b = 0;  ///< residues of the second side
};

/// The downloaded alignments keyed by "ID1_ID2" of each record.
using DomainAlignments = std::unordered_map<std::string, StoredAlignment>;

}  // namespace torve
