// SPDX-License-Identifier: MIT
// The downloaded domain alignments as the combining phase keeps them, keyed by
// their two domain identifiers; filled by the download (templates) and read by
// the combining phase (combine). Kept compact: runs of consecutive residue
// pairs and 4-bit digits in shared blocks, under a flat hash index.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace torve {

/// Largest number of domain pairs per download request.
inline constexpr int64_t AlignmentLimit = 10000;

/// The paired columns of one alignment (columns with residues on both sides)
/// while they are being collected: ordinal residue numbers on each side and the
/// equivalence character, in column order.
struct AlignmentEncoder {
  /// Forgets the columns added so far.
  void clear();
  /// Adds the next paired column; both indices must be above the previous ones.
  void add(uint32_t index_a, uint32_t index_b, unsigned char character);

  // Runs of columns whose indices both go up by one: (skip on A, skip on B,
  // length), the skips counted from the end of the run before.
  std::vector<uint32_t> runs;
  std::vector<uint8_t> digits;  ///< two per byte, low half first; 0xF = see `others`
  std::string others;           ///< the characters that are not digits, in order
  uint32_t count = 0;           ///< paired columns
  uint32_t next_a = 0;          ///< index after the last column on A
  uint32_t next_b = 0;          ///< index after the last column on B
};

/// One stored alignment, as DomainAlignments::for_each hands it out.
struct StoredAlignment {
  const uint8_t* data = nullptr;  ///< the encoded record (past its key)

  /// Calls f(index_a, index_b, character) for every paired column in column order.
  template <class F>
  void for_each_column(F&& f) const;
};

/// One alignment as the download kept it, under its key "ID1_ID2".
struct KeptAlignment {
  std::string key;
  StoredAlignment alignment;
};

/// The alignments keyed by the text "ID1_ID2" of each record. A later record
/// with the same text replaces the earlier one.
struct DomainAlignments {
  /// Keeps the collected columns under `key`, replacing an alignment kept under
  /// the same text before, and returns the kept record. A record stays where it
  /// is (also once replaced) for as long as the alignments live, so that a
  /// reader on another thread can hold it while later ones are kept.
  StoredAlignment insert_or_assign(std::string_view key, const AlignmentEncoder& columns);
  /// Calls f(key, alignment) for every alignment kept (not those replaced).
  template <class F>
  void for_each(F&& f) const;

  size_t size() const { return entries; }
  bool empty() const { return entries == 0; }
  /// Bytes held: the blocks and the index.
  size_t memory_bytes() const;
  /// Paired columns of the alignments kept (not those replaced).
  uint64_t paired_columns() const { return column_total; }

  struct Slot {
    uint64_t hash = 0;
    const uint8_t* record = nullptr;  ///< null: empty slot
  };
  std::vector<Slot> slots;  ///< open addressing, linear probing, a power of two
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  std::vector<size_t> block_sizes;
  uint8_t* open = nullptr;  ///< free space of the block that takes small records
  size_t open_left = 0;
  size_t entries = 0;
  uint64_t column_total = 0;
};

// ---------------------------------------------------------------------------
// Decoding (inline: the combining phase's inner loop).

namespace alignments_detail {
inline uint32_t read_varint(const uint8_t*& p) {
  uint32_t value = 0;
  int shift = 0;
  for (;;) {
    const uint8_t byte = *p++;
    value |= static_cast<uint32_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return value;
    shift += 7;
  }
}
}  // namespace alignments_detail

// Record layout: count of paired columns, count of runs, (skip a, skip b,
// length) per run, all varints; then the digits, two per byte; then the
// characters that are not digits.
template <class F>
void StoredAlignment::for_each_column(F&& f) const {
  using alignments_detail::read_varint;
  const uint8_t* p = data;
  const uint32_t count = read_varint(p);
  uint32_t run_count = read_varint(p);
  const uint8_t* runs = p;
  for (uint32_t r = 0; r < run_count; ++r) {
    read_varint(p);
    read_varint(p);
    read_varint(p);
  }
  const uint8_t* digits = p;
  const char* others = reinterpret_cast<const char*>(digits + (count + 1) / 2);
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t k = 0;
  for (; run_count > 0; --run_count) {
    a += read_varint(runs);
    b += read_varint(runs);
    const uint32_t length = read_varint(runs);
    for (uint32_t i = 0; i < length; ++i, ++k) {
      const uint8_t nibble = (digits[k >> 1] >> ((k & 1) * 4)) & 0xF;
      const unsigned char c = nibble < 10 ? static_cast<unsigned char>('0' + nibble)
                                          : static_cast<unsigned char>(*others++);
      f(a + i, b + i, c);
    }
    a += length;
    b += length;
  }
}

template <class F>
void DomainAlignments::for_each(F&& f) const {
  for (const Slot& slot : slots) {
    if (!slot.record) continue;
    const uint8_t* p = slot.record;
    const uint32_t length = alignments_detail::read_varint(p);
    f(std::string_view(reinterpret_cast<const char*>(p), length), StoredAlignment{p + length});
  }
}

}  // namespace torve
