// SPDX-License-Identifier: MIT
#include "file_checksum.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "sha256.h"

namespace torve {

namespace {

/// Reads `fd` to its end into `digest`, counting the bytes into `bytes`, and
/// closes it; false with errno set when a read fails.
bool digest_and_close(int fd, Sha256& digest, uint64_t& bytes, const Env& env) {
  std::vector<char> block(size_t{1} << 20);
  bytes = 0;
  for (;;) {
    const ssize_t got = env.read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int saved = errno;
      env.close(fd);
      errno = saved;
      return false;
    }
    if (got == 0) break;
    digest.add(std::string_view(block.data(), static_cast<size_t>(got)));
    bytes += static_cast<uint64_t>(got);
  }
  env.close(fd);
  return true;
}

}  // namespace

bool file_content(const std::string& path, uint64_t& size, uint64_t& sum, const Env& env) {
  const int fd = env.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (env.fstat(fd, st) != 0 || !S_ISREG(st.st_mode)) {
    env.close(fd);
    errno = EINVAL;
    return false;
  }
  Sha256 checksum;
  uint64_t total = 0;
  if (!digest_and_close(fd, checksum, total, env)) return false;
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
bool same_content(const std::string& a, const std::string& b, const Env& env) {
  uint64_t size_a = 0, sum_a = 0, size_b = 0, sum_b = 0;
  return file_content(a, size_a, sum_a, env) && file_content(b, size_b, sum_b, env) &&
         size_a == size_b && sum_a == sum_b;
}

bool file_sha256(const std::string& path, int64_t& bytes, std::string& hex, const Env& env) {
  const int fd = env.open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Sha256 digest;
  uint64_t total = 0;
  if (!digest_and_close(fd, digest, total, env)) return false;
  bytes = static_cast<int64_t>(total);
  hex = digest.hex_digest();
  return true;
}

}  // namespace torve
