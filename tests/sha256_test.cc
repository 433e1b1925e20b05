// SPDX-License-Identifier: MIT
// SHA-256: the published test vectors, every split of a message into two
// pieces, and lengths around the block and padding boundaries compared with
// the system's sha256sum.
#include <gtest/gtest.h>

#include <string>

#include "sha256.h"
#include "test_util.h"

using namespace torve_test;

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(torve::sha256_hex(c.text), c.digest) << c.text.size();
    // Any split into two pieces gives the same digest (short texts only).
    for (size_t at = 0; c.text.size() < 100 && at <= c.text.size(); ++at) {
      torve::Sha256 hash;
      hash.add(std::string_view(c.text).substr(0, at));
      hash.add(std::string_view(c.text).substr(at));
      EXPECT_EQ(hash.hex_digest(), c.digest) << at;
    }
  }
}

TEST(Sha256, FilesAgreeWithSha256sum) {
  TempDir dir;
  std::string text;
  uint32_t x = 12345;
  for (size_t length : {size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65}, size_t{119},
                        size_t{120}, size_t{128}, size_t{(1 << 20) + 17}}) {
    text.resize(length);
    for (char& c : text) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 24);
    }
    write_file(dir.file("f"), text);
    int64_t bytes = -1;
    std::string hex;
    ASSERT_TRUE(torve::sha256_of_file(dir.file("f"), bytes, hex));
    EXPECT_EQ(bytes, static_cast<int64_t>(length));
    EXPECT_EQ(hex, torve::sha256_hex(text));
    const RunResult sum = run_program("/usr/bin/sha256sum", {dir.file("f")});
    ASSERT_EQ(sum.status, 0) << sum.err;
    EXPECT_EQ(sum.out.substr(0, 64), hex) << length;
  }
  int64_t bytes = 0;
  std::string hex;
  EXPECT_FALSE(torve::sha256_of_file(dir.file("missing"), bytes, hex));
}
