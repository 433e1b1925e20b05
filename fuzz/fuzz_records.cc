// SPDX-License-Identifier: MIT
// Decoding of the service's records. The first byte picks the reader:
// 0 search, 1 domain (and its residue ranges), 2 chain, 3 alignment (and the
// status rules of the download), 4 a whole chain search answer. A decoding
// failure, a refusal or a FatalError is the normal way to reject input; only crashes and
// sanitizer reports are findings.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_util.h"
#include "service.h"
#include "templates.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  torve_fuzz::quiet_stdout();
  return 0;
}

namespace {

template <class R>
void decode(std::string_view json) {
  R record;
  std::string error;
  if (!torve::decode_record(json, record, error)) {
    if (error.empty()) abort();  // a rejection always says why
    return;
  }
  (void)torve::printed(record);
  if constexpr (std::is_same_v<R, torve::RESTDomain>) {
    torve::ResidueNumberList numbers;
    (void)torve::read_residue_numbers(record.ResidueNumbers, torve::AnswerBounds{}, numbers);
  }
  if constexpr (std::is_same_v<R, torve::RESTAlignment>) {
    // Other statuses only add a warning line on standard error.
    if (record.StatusCode == -1 || record.StatusCode == 17) {
      torve::RESTAlignment a = torve::parse_domain_alignment(json);
      if (a.StatusCode != record.StatusCode) abort();
      if (a.PRIMS1.size() != record.PRIMS1.size()) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 5) {
      case 0: decode<torve::RESTSearch>(json); break;
      case 1: decode<torve::RESTDomain>(json); break;
      case 2: decode<torve::RESTChain>(json); break;
      case 3: decode<torve::RESTAlignment>(json); break;
      case 4: {
        const auto found = torve::checked_search_results(json, 10, -1, {}, nullptr);
        if (!found.value && found.refusal.empty()) abort();  // a refusal always says why
        break;
      }
    }
  } catch (const torve::FatalError&) {
  }
  return 0;
}
