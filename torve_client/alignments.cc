// SPDX-License-Identifier: MIT
#include "alignments.h"

#include <cstring>
#include <functional>

namespace torve {

namespace {

// Blocks of this size hold the records; a larger record gets a block of its own.
constexpr size_t BlockSize = 256 * 1024;

void put_varint(std::vector<uint8_t>& out, uint32_t value) {
  // Low seven bits go first, and the high bit marks that more bytes follow: 300 is written as 0xAC
  // 0x02.
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

uint64_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// The key of a record (its text precedes the encoded columns).
std::string_view record_key(const uint8_t* record) {
  const uint8_t* p = record;
  const uint32_t length = alignments_detail::read_varint(p);
  return {reinterpret_cast<const char*>(p), length};
}

const uint8_t* record_columns(const uint8_t* record) {
  const uint8_t* p = record;
  const uint32_t length = alignments_detail::read_varint(p);
  return p + length;
}

uint32_t record_count(const uint8_t* record) {
  const uint8_t* p = record_columns(record);
  return alignments_detail::read_varint(p);
}

// The slot of `key`: the one holding it, or the empty slot where it belongs.
size_t probe(const std::vector<DomainAlignments::Slot>& slots, uint64_t hash,
             std::string_view key) {
  // The mask stands in for a modulo only because the slot count is a power of two. The loop ends
  // because insert_or_assign grows the index before probing, so an empty slot is always left.
  const size_t mask = slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const DomainAlignments::Slot& s = slots[i];
    if (!s.record || (s.hash == hash && record_key(s.record) == key)) return i;
  }
}

}  // namespace

void AlignmentEncoder::clear() {
  runs.clear();
  digits.clear();
  others.clear();
  count = 0;
  next_a = 0;
  next_b = 0;
}

void AlignmentEncoder::add(uint32_t index_a, uint32_t index_b, unsigned char character) {
  // The count test matters for a first column at (0, 0): it matches the initial next_a and next_b,
  // but there is no run yet to extend.
  if (count > 0 && index_a == next_a && index_b == next_b) {
    ++runs.back();
  } else {
    // Columns (1, 2) and (3, 9) give the runs 1, 2, 1 and 1, 6, 1. An index below next_a or next_b
    // would wrap around, as the subtraction is unsigned.
    runs.push_back(index_a - next_a);
    runs.push_back(index_b - next_b);
    runs.push_back(1);
  }
  uint8_t nibble = 0xF;
  if (character >= '0' && character <= '9') {
    nibble = static_cast<uint8_t>(character - '0');
  } else {
    others.push_back(static_cast<char>(character));
  }
  // An even column opens a byte with its high half zero, so the odd one can be OR-ed in: '1' then
  // '2' gives 0x21.
  if (count % 2 == 0) {
    digits.push_back(nibble);
  } else {
    digits.back() = static_cast<uint8_t>(digits.back() | (nibble << 4));
  }
  ++count;
  next_a = index_a + 1;
  next_b = index_b + 1;
}

StoredAlignment DomainAlignments::insert_or_assign(std::string_view key,
                                                   const AlignmentEncoder& columns) {
  // Encode the record.
  thread_local std::vector<uint8_t> record;
  record.clear();
  put_varint(record, static_cast<uint32_t>(key.size()));
  record.insert(record.end(), key.begin(), key.end());
  put_varint(record, columns.count);
  put_varint(record, static_cast<uint32_t>(columns.runs.size() / 3));
  for (uint32_t v : columns.runs) put_varint(record, v);
  record.insert(record.end(), columns.digits.begin(), columns.digits.end());
  record.insert(record.end(), columns.others.begin(), columns.others.end());

  // Place it in a block.
  uint8_t* place = nullptr;
  // Large records leave the open block untouched, so at most 64 KiB is given up at its end when a
  // small record no longer fits.
  if (record.size() > BlockSize / 4) {
    blocks.push_back(std::make_unique_for_overwrite<uint8_t[]>(record.size()));
    block_sizes.push_back(record.size());
    place = blocks.back().get();
  } else {
    if (open_left < record.size()) {
      blocks.push_back(std::make_unique_for_overwrite<uint8_t[]>(BlockSize));
      block_sizes.push_back(BlockSize);
      open = blocks.back().get();
      open_left = BlockSize;
    }
    place = open;
    open += record.size();
    open_left -= record.size();
  }
  std::memcpy(place, record.data(), record.size());

  // Index it: grow at three quarters full.
  if ((entries + 1) * 4 > slots.size() * 3) {
    std::vector<Slot> old = std::move(slots);
    slots.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    const size_t mask = slots.size() - 1;
    for (const Slot& s : old) {
      if (!s.record) continue;
      // The keys in the old index are distinct, so the stored hash is enough to find a free slot
      // and no text is compared.
      size_t i = s.hash & mask;
      while (slots[i].record) i = (i + 1) & mask;
      slots[i] = s;
    }
  }
  const uint64_t hash = key_hash(key);
  Slot& slot = slots[probe(slots, hash, key)];
  if (slot.record) {
    // The count must be read before the slot is pointed at the new record; the old bytes stay in
    // their block.
    column_total -= record_count(slot.record);
  } else {
    ++entries;
  }
  slot.hash = hash;
  slot.record = place;
  column_total += columns.count;
  return StoredAlignment{record_columns(place)};
}

size_t DomainAlignments::memory_bytes() const {
  // Blocks count at full size, including unused tails and replaced records.
  size_t total = slots.capacity() * sizeof(Slot);
  for (size_t s : block_sizes) total += s;
  return total;
}

}  // namespace torve
