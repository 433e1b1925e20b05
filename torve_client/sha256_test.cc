// SPDX-License-Identifier: MIT
// SHA-256: the published test vectors and every split of a message into two
// pieces. Files compared with the system's sha256sum are in
// tests/sha256_runs_test.cc.
#include <gtest/gtest.h>

#include <string>

#include "sha256.h"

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
