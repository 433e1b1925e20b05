// SPDX-License-Identifier: MIT
// SHA-256 of bytes in memory, as lower-case hexadecimal: the checksums of the
// run record (a whole file's is file_checksum's file_sha256, read through an
// Env). Uses the processor's SHA instructions where it has them; the same
// digest either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace torve {

/// An incremental SHA-256: add bytes in any pieces, then take the digest once.
class Sha256 {
 public:
  Sha256();
  void add(std::string_view bytes);
  /// The digest as 64 lower-case hexadecimal digits; the object is spent after.
  std::string hex_digest();

 private:
  void blocks(const unsigned char* data, size_t count);
  uint32_t state_[8];
  unsigned char pending_[64];
  size_t pending_size_ = 0;
  uint64_t total_ = 0;
};

/// The SHA-256 of `bytes` in hexadecimal.
std::string sha256_hex(std::string_view bytes);

}  // namespace torve
