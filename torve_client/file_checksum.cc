// SPDX-License-Identifier: MIT
#include "file_checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace torve {

namespace {

constexpr uint64_t P1 = 0x9E3779B185EBCA87ULL, P2 = 0xC2B2AE3D27D4EB4FULL,
                   P3 = 0x165667B19E3779F9ULL, P4 = 0x85EBCA77C2B2AE63ULL,
                   P5 = 0x27D4EB2F165667C5ULL;

uint64_t rotate(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
uint64_t word64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian machines only, as the program's platforms are
}
uint64_t mix(uint64_t acc, uint64_t input) { return rotate(acc + input * P2, 31) * P1; }

struct Checksum {
  uint64_t v[4] = {P1 + P2, P2, 0, 0 - P1};
  unsigned char buffer[32];
  size_t buffered = 0;
  uint64_t total = 0;

  void add(const unsigned char* p, size_t n) {
    total += n;
    if (buffered > 0) {
      const size_t take = std::min(n, sizeof buffer - buffered);
      std::memcpy(buffer + buffered, p, take);
      buffered += take;
      p += take;
      n -= take;
      if (buffered < sizeof buffer) return;
      stripe(buffer);
      buffered = 0;
    }
    for (; n >= 32; p += 32, n -= 32) stripe(p);
    std::memcpy(buffer, p, n);
    buffered = n;
  }
  void stripe(const unsigned char* p) {
    for (int i = 0; i < 4; ++i) v[i] = mix(v[i], word64(p + 8 * i));
  }
  uint64_t value() const {
    uint64_t h;
    if (total >= 32) {
      h = rotate(v[0], 1) + rotate(v[1], 7) + rotate(v[2], 12) + rotate(v[3], 18);
      for (uint64_t lane : v) h = (h ^ mix(0, lane)) * P1 + P4;
    } else {
      h = P5;
    }
    h += total;
    const unsigned char* p = buffer;
    size_t n = buffered;
    for (; n >= 8; p += 8, n -= 8) h = rotate(h ^ mix(0, word64(p)), 27) * P1 + P4;
    if (n >= 4) {
      uint32_t w;
      std::memcpy(&w, p, 4);
      h = rotate(h ^ (static_cast<uint64_t>(w) * P1), 23) * P2 + P3;
      p += 4;
      n -= 4;
    }
    for (; n > 0; ++p, --n) h = rotate(h ^ (*p * P5), 11) * P1;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
  }
};

}  // namespace

bool file_content(const std::string& path, uint64_t& size, uint64_t& sum) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return false;
  }
  Checksum checksum;
  std::vector<unsigned char> block(1 << 20);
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
    checksum.add(block.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  size = checksum.total;
  sum = checksum.value();
  return true;
}

/// Whether two regular files hold the same bytes.
bool same_content(const std::string& a, const std::string& b) {
  uint64_t size_a = 0, sum_a = 0, size_b = 0, sum_b = 0;
  return file_content(a, size_a, sum_a) && file_content(b, size_b, sum_b) && size_a == size_b &&
         sum_a == sum_b;
}

}  // namespace torve
