// SPDX-License-Identifier: MIT
// The option parser: the input is split at NUL bytes into command-line words.
// A rejection is exit status 2 with a complaint; nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"
#include "report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(word);
  try {
    torve::ParsedOptions parsed = torve::parse_options(args);
    if (parsed.exit_status != -1 && parsed.exit_status != 2) abort();
    if (parsed.exit_status == 2 && parsed.error_output.empty()) abort();
  } catch (const torve::FatalError& e) {
    if (e.message.empty()) abort();
  }
  return 0;
}
