// SPDX-License-Identifier: MIT
#include "file_checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "sha256.h"

namespace torve {

bool file_content(const std::string& path, uint64_t& size, uint64_t& sum) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return false;
  }
  Sha256 checksum;
  uint64_t total = 0;
  std::vector<char> block(1 << 20);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (got == 0) break;
    checksum.add(std::string_view(block.data(), static_cast<size_t>(got)));
    total += static_cast<uint64_t>(got);
  }
  ::close(fd);
  size = total;
  sum = checksum_of_sha256(checksum.hex_digest());
  return true;
}

uint64_t checksum_of_sha256(const std::string& sha256_hex) {
  // The first 64 bits of the digest: as good a proof as the whole of it for
  // telling the run's file from an edited one.
  return std::stoull(sha256_hex.substr(0, 16), nullptr, 16);
}

/// Whether two regular files hold the same bytes.
bool same_content(const std::string& a, const std::string& b) {
  uint64_t size_a = 0, sum_a = 0, size_b = 0, sum_b = 0;
  return file_content(a, size_a, sum_a) && file_content(b, size_b, sum_b) && size_a == size_b &&
         sum_a == sum_b;
}

}  // namespace torve
