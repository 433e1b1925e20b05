// SPDX-License-Identifier: MIT
#include "sha256.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace torve {

namespace {

// Input bytes are cut into 64-byte blocks, and each block is mixed into eight 32-bit state words.
// Sha256::add keeps an incomplete block in pending_ until more bytes arrive, and hex_digest pads
// what is left, processes it and prints the state. Both go through Sha256::blocks, which picks the
// SHA-instruction or the portable routine by a flag set at start-up. The two routines take the
// same arguments and update the state in place, so they are interchangeable.
alignas(16) constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: a shift by 32, as n = 0 would cause, is undefined. The callers use 2 to 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void blocks_portable(uint32_t state[8], const unsigned char* data, size_t count) {
  uint32_t w[64];
  for (; count > 0; --count, data += 64) {
    // Words are big-endian: bytes 61 62 63 80 give 0x61626380. The casts come before the shifts
    // because a byte of 0x80 or more, promoted to int, would not fit after a shift by 24.
    for (int i = 0; i < 16; ++i) {
      w[i] = uint32_t(data[4 * i]) << 24 | uint32_t(data[4 * i + 1]) << 16 |
             uint32_t(data[4 * i + 2]) << 8 | uint32_t(data[4 * i + 3]);
    }
    // Each later word depends on four earlier ones; w[16] takes w[0], w[1], w[9] and w[14]. Sums
    // wrap modulo 2^32, as the algorithm requires.
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable is copied onward before it is overwritten, and e takes
      // the old d before d takes c.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The block's result is added to the state it started from, so the next block chains on the
    // sum.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)

bool has_sha_instructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Taken from leaf 1 now, because the next query overwrites c. Bits 9 and 19 are SSSE3 and
  // SSE4.1; bit 29 of b in leaf 7 is SHA.
  const bool ssse3_sse41 = (c & (1u << 9)) && (c & (1u << 19));
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3_sse41 && (b & (1u << 29));
}

// Four rounds of group `g` with the SHA instructions; the message words of
// later groups are scheduled on the way (those past the last group are
// computed but not used).
#define TORVE_SHA_GROUP(g, cur, prev, next)                                                \
  do {                                                                                     \
    __m128i msg =                                                                          \
        _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * (g)))); \
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                   \
    const __m128i shifted = _mm_alignr_epi8(cur, prev, 4);                                 \
    next = _mm_add_epi32(next, shifted);                                                   \
    next = _mm_sha256msg2_epu32(next, cur);                                                \
    msg = _mm_shuffle_epi32(msg, 0x0E);                                                    \
    state0 = _mm_sha256rnds2_epu32(state0, state1, msg);                                   \
    prev = _mm_sha256msg1_epu32(prev, cur);                                                \
  } while (0)

// The target attribute lets this function alone use these instructions without a compiler flag for
// the whole file, so it may be called only after has_sha_instructions returned true. The round
// constants are read with aligned loads, which is why K is aligned to 16 bytes; data and state
// need no such alignment.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_sha(uint32_t state[8],
                                                            const unsigned char* data,
                                                            size_t count) {
  // Reverses the bytes within each 32-bit lane, turning the little-endian load into the big-endian
  // words that the rounds expect.
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  // The round instruction wants the state as the halves ABEF and CDGH rather than in array order,
  // so the words are regrouped once here and put back after the last block.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
  for (; count > 0; --count, data += 64) {
    // Kept for the addition at the end of the block, since the rounds overwrite both halves.
    const __m128i abef = state0;
    const __m128i cdgh = state1;
#define TORVE_SHA_LOAD(i) \
  _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * (i))), mask)
#define TORVE_SHA_ROUNDS(g, cur)                                                           \
  do {                                                                                     \
    __m128i msg =                                                                          \
        _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * (g)))); \
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                   \
    msg = _mm_shuffle_epi32(msg, 0x0E);                                                    \
    state0 = _mm_sha256rnds2_epu32(state0, state1, msg);                                   \
  } while (0)
    __m128i m0 = TORVE_SHA_LOAD(0);
    // One call of the round instruction does two rounds with the low two words of msg, so the
    // shuffle brings the upper two down for the second call. The halves swap roles after each
    // call, and two calls restore them.
    TORVE_SHA_ROUNDS(0, m0);
    __m128i m1 = TORVE_SHA_LOAD(1);
    TORVE_SHA_ROUNDS(1, m1);
    // Starts words 16 to 19: each lane now holds w[i-16] plus the small sigma of w[i-15]. Group 3
    // adds the rest.
    m0 = _mm_sha256msg1_epu32(m0, m1);
    __m128i m2 = TORVE_SHA_LOAD(2);
    TORVE_SHA_ROUNDS(2, m2);
    m1 = _mm_sha256msg1_epu32(m1, m2);
    __m128i m3 = TORVE_SHA_LOAD(3);
    // Completes m0 as words 16 to 19, taking w[i-7] from across m2 and m3, and starts words 24 to
    // 27 in m2. Four registers suffice because each is reused once its old words are spent, hence
    // the rotating arguments.
    TORVE_SHA_GROUP(3, m3, m2, m0);
    TORVE_SHA_GROUP(4, m0, m3, m1);
    TORVE_SHA_GROUP(5, m1, m0, m2);
    TORVE_SHA_GROUP(6, m2, m1, m3);
    TORVE_SHA_GROUP(7, m3, m2, m0);
    TORVE_SHA_GROUP(8, m0, m3, m1);
    TORVE_SHA_GROUP(9, m1, m0, m2);
    TORVE_SHA_GROUP(10, m2, m1, m3);
    TORVE_SHA_GROUP(11, m3, m2, m0);
    TORVE_SHA_GROUP(12, m0, m3, m1);
    TORVE_SHA_GROUP(13, m1, m0, m2);
    TORVE_SHA_GROUP(14, m2, m1, m3);
    // m3 holds words 60 to 63, the last ones, so no scheduling is left to do.
    TORVE_SHA_ROUNDS(15, m3);
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  // Undoes the regrouping, so that a to d return to state[0..3] and e to h to state[4..7].
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // ABEF
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

#undef TORVE_SHA_GROUP
#undef TORVE_SHA_LOAD
#undef TORVE_SHA_ROUNDS

// Set during start-up and zero before that, so a hash computed by an earlier static initialiser
// takes the portable path and gets the same digest.
const bool UseShaInstructions = has_sha_instructions();

#endif

}  // namespace

// pending_ stays uninitialised; only its first pending_size_ bytes are ever read.
Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::blocks(const unsigned char* data, size_t count) {
#if defined(__x86_64__)
  if (UseShaInstructions) {
    blocks_sha(state_, data, count);
    return;
  }
#endif
  blocks_portable(state_, data, count);
}

// Between calls pending_size_ is below 64. With 60 bytes pending, adding 100 uses 4 to finish a
// block, hashes 64 directly from the input and keeps 32.
void Sha256::add(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  total_ += n;
  if (pending_size_ > 0) {
    const size_t take = std::min(n, sizeof pending_ - pending_size_);
    std::memcpy(pending_ + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    n -= take;
    // Still short of a block means that the input is used up.
    if (pending_size_ < sizeof pending_) return;
    blocks(pending_, 1);
    pending_size_ = 0;
  }
  if (n >= 64) {
    blocks(p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n > 0) {
    std::memcpy(pending_, p, n);
    pending_size_ = n;
  }
}

// The padding is mixed into state_ itself, so a second call would hash it again and give another
// value.
std::string Sha256::hex_digest() {
  const uint64_t bits = total_ * 8;
  unsigned char tail[128] = {};
  std::memcpy(tail, pending_, pending_size_);
  tail[pending_size_] = 0x80;
  // Padding needs 9 bytes, the 0x80 marker and the 8-byte length: 55 pending bytes fit one block,
  // 56 need two.
  const size_t length = pending_size_ + 9 <= 64 ? 64 : 128;
  // The length is in bits and big-endian: for a 3-byte message the last byte is 24.
  for (int i = 0; i < 8; ++i) tail[length - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  blocks(tail, length / 64);
  static constexpr char Hex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (uint32_t word : state_) {
    // Takes the highest digit first and keeps leading zeros, so each word gives eight digits.
    for (int shift = 28; shift >= 0; shift -= 4) hex += Hex[(word >> shift) & 15];
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.add(bytes);
  return hash.hex_digest();
}

}  // namespace torve
