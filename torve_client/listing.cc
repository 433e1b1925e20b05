// SPDX-License-Identifier: MIT
#include "listing.h"

#include <cstring>

namespace torve {

namespace {

// The start of the first line, and what precedes each of the five laid-out lines.
constexpr std::string_view QueryLabel = "Query ";
constexpr std::string_view TemplateLabel = " Template ";
constexpr std::string_view UnjoinedMark = " lowsimilarity";
constexpr std::string_view PrimaryQueryLabel = "\nQUERY           ";
constexpr std::string_view SecondaryQueryLabel = "\nQUERY           ";
constexpr std::string_view PrimaryTemplateLabel = "\nTEMPL           ";
constexpr std::string_view SecondaryTemplateLabel = "\nTEMPL           ";
constexpr std::string_view EquivalenceLabel = "\nEquivalence     ";

void append_first_line(std::string& out, std::string_view id1, std::string_view id2,
                       bool unjoined) {
  out += QueryLabel;
  out += id1;
  out += TemplateLabel;
  out += id2;
  if (unjoined) out += UnjoinedMark;
}

// The labels of the five laid-out lines, as each begins.
constexpr std::string_view LaidOutLabels[ListingLaidOutLines] = {
    PrimaryQueryLabel.substr(1), SecondaryQueryLabel.substr(1), PrimaryTemplateLabel.substr(1),
    SecondaryTemplateLabel.substr(1), EquivalenceLabel.substr(1)};

}  // namespace

bool parse_listing_header(std::string_view line, ListingHeader& out) {
  if (line.substr(0, QueryLabel.size()) != QueryLabel) return false;
  std::string_view rest = line.substr(QueryLabel.size());
  out.unjoined = rest.size() >= UnjoinedMark.size() &&
                 rest.substr(rest.size() - UnjoinedMark.size()) == UnjoinedMark;
  if (out.unjoined) rest.remove_suffix(UnjoinedMark.size());
  // Identifiers hold no space (the service's chain identifiers are checked
  // for that), so the separator is the one " Template " in the line.
  const size_t at = rest.find(TemplateLabel);
  if (at == std::string_view::npos || at == 0) return false;
  out.id1 = rest.substr(0, at);
  out.id2 = rest.substr(at + TemplateLabel.size());
  return !out.id2.empty() && out.id1.find(' ') == std::string_view::npos &&
         out.id2.find(' ') == std::string_view::npos;
}

bool listing_line_text(std::string_view line, size_t k, std::string_view& text) {
  if (k >= ListingLaidOutLines) return false;
  const std::string_view label = LaidOutLabels[k];
  if (line.substr(0, label.size()) != label) return false;
  text = line.substr(label.size());
  return true;
}

std::string format_listing_entry(const RESTAlignment& alignment) {
  std::string text;
  text.reserve(96 + 5 * alignment.PRIMS1.size());
  append_first_line(text, alignment.ID1, alignment.ID2, alignment.LOWSIMILARITY);
  text += PrimaryQueryLabel;
  text += alignment.PRIMS1;
  text += SecondaryQueryLabel;
  text += alignment.SECOS1;
  text += PrimaryTemplateLabel;
  text += alignment.PRIMS2;
  text += SecondaryTemplateLabel;
  text += alignment.SECOS2;
  text += EquivalenceLabel;
  text += alignment.EQUIVALENCE;
  text += '\n';
  return text;
}

ListingEntryLines append_blank_listing_entry(std::string& out, std::string_view id1,
                                             std::string_view id2, bool unjoined, size_t columns) {
  append_first_line(out, id1, id2, unjoined);
  size_t at = out.size();
  out.resize(at + 5 * (PrimaryQueryLabel.size() + columns) + 1);
  char* const text = out.data();
  // Each laid-out line after its label, filled with `fill`; returns its offset.
  auto line = [&](std::string_view label, char fill) {
    std::memcpy(text + at, label.data(), label.size());
    at += label.size();
    std::memset(text + at, fill, columns);
    const size_t start = at;
    at += columns;
    return start;
  };
  ListingEntryLines lines;
  lines.query = line(PrimaryQueryLabel, '-');
  line(SecondaryQueryLabel, ' ');
  lines.templ = line(PrimaryTemplateLabel, '-');
  line(SecondaryTemplateLabel, ' ');
  lines.equivalence = line(EquivalenceLabel, '0');
  text[at] = '\n';
  return lines;
}

int64_t listing_entry_bytes(size_t id1_bytes, size_t id2_bytes, bool unjoined, int64_t columns) {
  const auto label = static_cast<int64_t>(PrimaryQueryLabel.size());
  const auto first_line =
      static_cast<int64_t>(QueryLabel.size() + id1_bytes + TemplateLabel.size() + id2_bytes) +
      (unjoined ? static_cast<int64_t>(UnjoinedMark.size()) : 0);
  // The first line, five laid-out lines after their line breaks, the entry's
  // last line break and the empty line after it.
  return first_line + 5 * (label + columns) + 2;
}

}  // namespace torve
