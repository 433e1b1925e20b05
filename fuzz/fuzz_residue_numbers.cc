// SPDX-License-Identifier: MIT
// Residue-number ranges ("12-15; 20-21") as a domain record carries them.
// A refusal is the normal rejection; crashes, sanitizer reports and
// unbounded memory are findings.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    torve::ResidueNumberList numbers;
    (void)torve::read_residue_numbers(text, torve::AnswerBounds{}, numbers);
  } catch (const torve::FatalError& e) {
    if (e.message.empty()) abort();
  }
  return 0;
}
