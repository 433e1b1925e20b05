// SPDX-License-Identifier: MIT
// Shared pieces of the fuzz harnesses: a scratch directory on a memory file
// system when there is one, and the console made quiet.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace torve_fuzz {

/// A directory of this process for the files a harness writes.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    std::string pattern =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm/torve_fuzz.XXXXXX" : "/tmp/torve_fuzz.XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    return pattern;
  }();
  return dir;
}

inline void write_bytes(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) abort();
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) abort();
  std::fclose(f);
}

/// Progress lines of the client go to standard output; libFuzzer reports on
/// standard error, which stays as it is.
inline void quiet_stdout() {
  int fd = open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    dup2(fd, 1);
    close(fd);
  }
}

}  // namespace torve_fuzz
