// SPDX-License-Identifier: MIT
// The local template list file, read through select_templates as the run does.
// FatalError is the normal rejection; the result must be sorted and distinct.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_util.h"
#include "templates.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  torve_fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = torve_fuzz::scratch_dir() + "/list.txt";
  torve_fuzz::write_bytes(path, std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    torve::Service unused;
    std::vector<torve::ZIRKInput> templates =
        torve::select_templates({}, path, unused, torve::system_env());
    for (size_t i = 1; i < templates.size(); ++i) {
      if (!(templates[i - 1].FullID < templates[i].FullID)) abort();
    }
  } catch (const torve::FatalError& e) {
    if (e.message.empty()) abort();
  }
  return 0;
}
