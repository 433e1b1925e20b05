// SPDX-License-Identifier: MIT
// SHA-256 of files, of lengths around the block and padding boundaries,
// compared with the system's sha256sum.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "file_checksum.h"
#include "sha256.h"
#include "test_util.h"

using namespace torve_test;

// Hashes each generated file through file_sha256, then checks the digest against sha256_hex of the
// same bytes in memory and against the external tool.
TEST(Sha256, FilesAgreeWithSha256sum) {
  TempDir dir;
  std::string text;
  uint32_t x = 12345;
  // Padding adds at least 9 bytes: 55 + 9 = 64 fills one block, 56 needs a second; 119 and 120 do
  // likewise at two.
  for (size_t length : {size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65}, size_t{119},
                        size_t{120}, size_t{128}, size_t{(1 << 20) + 17}}) {
    text.resize(length);
    for (char& c : text) {
      // Unsigned wraparound from a fixed seed repeats the same bytes every run.
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 24);
    }
    write_file(dir.file("f"), text);
    int64_t bytes = -1;
    std::string hex;
    ASSERT_TRUE(torve::file_sha256(dir.file("f"), bytes, hex, torve::system_env()));
    EXPECT_EQ(bytes, static_cast<int64_t>(length));
    EXPECT_EQ(hex, torve::sha256_hex(text));
    const RunResult sum = run_program("/usr/bin/sha256sum", {dir.file("f")});
    ASSERT_EQ(sum.status, 0) << sum.err;
    // The file name follows the 64 hex digits.
    EXPECT_EQ(sum.out.substr(0, 64), hex) << length;
  }
  int64_t bytes = 0;
  std::string hex;
  EXPECT_FALSE(torve::file_sha256(dir.file("missing"), bytes, hex, torve::system_env()));
}
