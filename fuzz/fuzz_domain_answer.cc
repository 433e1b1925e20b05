// SPDX-License-Identifier: MIT
// A whole domain answer of one chain, as get_chain_domains reads it, under
// small bounds so that every bound is reached. The first eight bytes choose the
// bounds and the template's hit range; the rest is the answer. A refusal (or
// a FatalError) is the normal rejection. A finding is a crash, a sanitizer report (a sum of
// received numbers that leaves the 64-bit range, above all), or a result
// beyond the bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "fuzz_util.h"
#include "service.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  torve_fuzz::quiet_stdout();
  return 0;
}

namespace {

int64_t read_int16(const uint8_t* data) {
  int16_t value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t Header = 8;
  if (size < Header) return 0;
  torve::AnswerBounds bounds;
  bounds.chain_residues = 1 + data[0] * 4;  // 1 to 1021
  bounds.chain_domains = 1 + data[1] % 64;
  torve::ZIRKInput input;
  input.PDBID = "c1";
  // Any range, also one reversed or reaching beyond the chain bound.
  input.Start = read_int16(data + 2);
  input.End = read_int16(data + 4);
  const bool downloaded = data[6] & 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + Header, size - Header);
  try {
    const auto checked = torve::checked_chain_domains(body, input, downloaded, bounds);
    if (!checked.value) {
      if (checked.refusal.empty()) abort();  // a refusal always says why
      return 0;
    }
    const std::vector<torve::RESTDomain>& kept = *checked.value;
    if (static_cast<int64_t>(kept.size()) > bounds.chain_domains) abort();
    int64_t claimed = 0;
    for (const torve::RESTDomain& d : kept) {
      const torve::ResidueNumberList& numbers = d.ResidueNumberInts;
      claimed += numbers.total;
      if (numbers.largest() > bounds.chain_residues) abort();
      if (!numbers.any_within(input.Start, input.End)) abort();
      // What the combining phase computes of each number: its row.
      for (size_t i = 0; i < numbers.size(); i += 1 + numbers.size() / 16) {
        const int64_t row = numbers[i] - input.Start;
        if (row > bounds.chain_residues - input.Start) abort();
      }
    }
    if (claimed > bounds.chain_residues) abort();
  } catch (const torve::FatalError& e) {
    if (e.message.empty()) abort();
  }
  return 0;
}
