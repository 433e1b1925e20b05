// SPDX-License-Identifier: MIT
// The filter reads back the template sequence file and the restraint file.
// Input: one byte of filter percentage, then the sequence file, a NUL byte,
// and the restraint file. FatalError is the normal rejection; on success the
// restraint file must only name records of the rewritten sequence file.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_util.h"
#include "restraints.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const double percent = static_cast<double>(data[0] % 128);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t split = rest.find('\0');
  std::string_view sequences = rest.substr(0, split);
  std::string_view hat3 =
      split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
  const std::string dir = torve_fuzz::scratch_dir();
  const std::string seq_path = dir + "/seq.fa";
  const std::string hat3_path = dir + "/hat3";
  torve_fuzz::write_bytes(seq_path, sequences);
  torve_fuzz::write_bytes(hat3_path, hat3);
  try {
    torve::filter_sequences_and_hat3(seq_path, hat3_path, percent);
  } catch (const torve::FatalError& e) {
    if (e.message.empty()) abort();
    return 0;
  }
  // Every surviving restraint line names records of the rewritten file.
  size_t records = 0;
  torve::for_each_line(torve::read_whole_file(seq_path), [&](std::string_view) { ++records; });
  records /= 2;
  torve::for_each_line(torve::read_whole_file(hat3_path), [&](std::string_view line) {
    std::vector<std::string_view> fields = torve::split_fields(line);
    if (fields.size() < 2) abort();
    for (int f = 0; f < 2; ++f) {
      int64_t index = -1;
      std::string error;
      if (!torve::parse_int64(fields[f], index, error)) abort();
      if (index < 0 || static_cast<size_t>(index) >= records) abort();
    }
  });
  return 0;
}
