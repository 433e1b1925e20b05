// SPDX-License-Identifier: MIT
// The FASTA reader on arbitrary bytes: any content is accepted, so the only
// findings are crashes and sanitizer reports. The records must also obey the
// reader's invariants (no empty sequence, no line break in a label or sequence).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fasta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<torve::FASTASequence> records = torve::parse_fasta_text(text);
  for (const torve::FASTASequence& r : records) {
    if (r.Sequence.empty()) abort();
    if (r.Label.find('\n') != std::string::npos || r.Sequence.find('\n') != std::string::npos)
      abort();
    std::string cleaned = torve::replace_non_standard_residues(r.Sequence);
    if (cleaned.size() != r.Sequence.size()) abort();
  }
  return 0;
}
