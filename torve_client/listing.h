// SPDX-License-Identifier: MIT
// The debug alignment listing: the six-line entry of an alignment, whole or
// laid out blank for the combining phase to fill in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "records.h"

namespace torve {

/// The six-line listing entry of an alignment, each line ended by '\n'.
std::string format_listing_entry(const RESTAlignment& alignment);

/// The first line of an entry, read back: "Query <id1> Template <id2>",
/// optionally followed by " lowsimilarity", the mark of an alignment flagged
/// LOWSIMILARITY (for a pair of templates: no domain alignment joined them).
/// False for any other line.
struct ListingHeader {
  std::string_view id1, id2;
  bool unjoined = false;
};
bool parse_listing_header(std::string_view line, ListingHeader& out);

/// The five laid-out lines of an entry after its first, in order: the query's
/// residues and secondary structure, the template's, the equivalence digits.
inline constexpr size_t ListingLaidOutLines = 5;
/// The text of laid-out line `k` (0 to 4) of an entry: what follows its
/// 16-character label. False when the line does not begin with that label.
bool listing_line_text(std::string_view line, size_t k, std::string_view& text);

/// Where append_blank_listing_entry put the three laid-out lines that carry
/// the alignment: offsets in the string, each line `columns` long.
struct ListingEntryLines {
  size_t query = 0;
  size_t templ = 0;
  size_t equivalence = 0;
};

/// Appends the listing entry of an alignment of `columns` columns with its
/// laid-out lines still blank (query and template all '-', equivalences all
/// '0', secondary structure all ' '), for the caller to fill in place: the
/// combining phase writes each pair's entry straight from the aligned columns.
ListingEntryLines append_blank_listing_entry(std::string& out, std::string_view id1,
                                             std::string_view id2, bool unjoined, size_t columns);

/// The bytes that the entry of an alignment of `columns` columns between
/// structures named by `id1_bytes` and `id2_bytes` takes in the listing file,
/// with the empty line that follows it there: the one measure of the layout,
/// for the size of a run before it writes.
int64_t listing_entry_bytes(size_t id1_bytes, size_t id2_bytes, bool unjoined, int64_t columns);

}  // namespace torve
