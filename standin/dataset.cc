// SPDX-License-Identifier: MIT
#include "dataset.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "text.h"

namespace standin {

namespace {

namespace dom = simdjson::dom;

// ---------------------------------------------------------------------------
// Record decoding. Each record kind is a table of its field names and JSON
// types; the fields the stand-in keeps point at their place in its struct.

enum class Kind { Integer, Text, Flag, Integers };

// One row of a decoding table. A row whose member pointers are both null has its JSON type checked
// and its value dropped; a text row passes nullptr for the integer slot to reach the text one.
template <class R>
struct Field {
  const char* name;
  Kind kind;
  int64_t R::*integer = nullptr;
  std::string R::*text = nullptr;
};

// Length is checked for type but not kept: load_dataset measures the chain by the size of its
// Sequence.
const Field<ChainRecord> ChainFields[] = {
    {"StatusCode", Kind::Integer, &ChainRecord::status},       {"StatusMessage", Kind::Text},
    {"PDBID", Kind::Text, nullptr, &ChainRecord::id},          {"DepositionDate", Kind::Text},
    {"Sequence", Kind::Text, nullptr, &ChainRecord::sequence}, {"Length", Kind::Integer},
};

const Field<DomainRecord> DomainFields[] = {
    {"StatusCode", Kind::Integer, &DomainRecord::status},
    {"StatusMessage", Kind::Text},
    {"DomainID", Kind::Text, nullptr, &DomainRecord::domain_id},
    {"PDBID", Kind::Text, nullptr, &DomainRecord::chain_id},
    {"Length", Kind::Integer},
    {"Sequence", Kind::Text},
    {"Segments", Kind::Text},
    {"ResidueNumbers", Kind::Text, nullptr, &DomainRecord::residue_numbers},
    {"Start", Kind::Integer},
    {"End", Kind::Integer},
    {"SliceStart", Kind::Integer},
    {"SliceEnd", Kind::Integer},
    {"ResidueNumberInts", Kind::Integers},
};

// StatusCode has no target here, so load_dataset indexes alignments whatever their status.
const Field<AlignmentRecord> AlignmentFields[] = {
    {"StatusCode", Kind::Integer},
    {"StatusMessage", Kind::Text},
    {"SCORE", Kind::Integer},
    {"ID1", Kind::Text, nullptr, &AlignmentRecord::id1},
    {"ID2", Kind::Text, nullptr, &AlignmentRecord::id2},
    {"PRIMS1", Kind::Text},
    {"SECOS1", Kind::Text},
    {"PRIMS2", Kind::Text},
    {"SECOS2", Kind::Text},
    {"EQUIVALENCE", Kind::Text},
    {"LOWSIMILARITY", Kind::Flag},
};

// Folds only the letters A to Z, so "pdbid" matches "PDBID", while bytes outside ASCII must be
// equal.
bool same_key(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(key[i]) != fold(name[i])) return false;
  }
  return true;
}

const char* describe(dom::element_type type) {
  switch (type) {
    case dom::element_type::ARRAY: return "an array";
    case dom::element_type::OBJECT: return "an object";
    case dom::element_type::INT64: return "an integer";
    // simdjson reports UINT64 only for integers too large for int64_t, such as
    // 9223372036854775808; smaller positive ones come as INT64.
    case dom::element_type::UINT64: return "an integer out of 64-bit range";
    case dom::element_type::DOUBLE: return "a number with a fraction or exponent";
    case dom::element_type::STRING: return "a string";
    case dom::element_type::BOOL: return "a boolean";
    case dom::element_type::NULL_VALUE: return "null";
  }
  return "a value";
}

/// Checks a value against its field's type; returns the problem, empty if none.
std::string check_type(dom::element value, Kind kind) {
  const dom::element_type type = value.type();
  const char* wanted = nullptr;
  switch (kind) {
    case Kind::Integer:
      if (type == dom::element_type::INT64) return "";
      // The value is an integer, so "where an integer is wanted" would mislead; the range problem
      // is returned alone. A number written 1.0 is a DOUBLE and takes the general message below.
      if (type == dom::element_type::UINT64) return describe(type);
      wanted = "an integer";
      break;
    case Kind::Text:
      if (type == dom::element_type::STRING) return "";
      wanted = "a string";
      break;
    case Kind::Flag:
      if (type == dom::element_type::BOOL) return "";
      wanted = "a boolean";
      break;
    case Kind::Integers:
      if (type == dom::element_type::ARRAY) {
        for (dom::element item : dom::array(value)) {
          // A null inside the list is refused here, although decode accepts null for the field as
          // a whole.
          if (item.type() != dom::element_type::INT64) {
            return std::string(describe(item.type())) + " in a list of integers";
          }
        }
        return "";
      }
      wanted = "a list of integers";
      break;
  }
  return std::string(describe(type)) + " where " + wanted + " is wanted";
}

/// One parser and one padded copy of the line, reused for every line.
struct LineParser {
  dom::parser parser;
  std::string buffer;
};

LineParser& line_parser() {
  // A simdjson document lives in its parser's memory and lasts only until that parser's next
  // parse, so threads must not share one.
  thread_local LineParser parser;
  return parser;
}

// Walks the members of the object and looks each up in the table. When a key is repeated, also in
// another case, the last value that is not null wins: {"PDBID":"a","pdbid":"b"} yields "b". The
// record is built locally, so a rejected line leaves `out` untouched.
template <class R, size_t N>
bool decode(std::string_view line, const Field<R> (&fields)[N], const char* kind, R& out,
            std::string& error) {
  auto reject = [&](const std::string& why) {
    constexpr size_t Shown = 200;
    error = std::string("cannot decode ") + kind + ": " + why + " in \"" +
            std::string(line.substr(0, Shown)) + (line.size() > Shown ? "...\"" : "\"");
    return false;
  };
  if (line.empty()) return reject("empty line, not a JSON object");
  LineParser& p = line_parser();
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input, so the buffer must
  // extend that far beyond the line. It grows but does not shrink, which spares an allocation for
  // most lines.
  if (p.buffer.size() < line.size() + simdjson::SIMDJSON_PADDING)
    p.buffer.resize(line.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(p.buffer.data(), line.data(), line.size());
  dom::element document;
  // The false argument tells the parser that the padding is already there, so it makes no copy of
  // its own.
  if (auto e = p.parser.parse(p.buffer.data(), line.size(), false).get(document)) {
    return reject(simdjson::error_message(e));
  }
  dom::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS) return reject("not a JSON object");
  R record{};
  for (dom::key_value_pair member : object) {
    for (const Field<R>& field : fields) {
      if (!same_key(member.key, field.name)) continue;
      // Must come before check_type, which would refuse null for every kind. The field keeps its
      // default or an earlier value.
      if (member.value.is_null()) break;
      std::string problem = check_type(member.value, field.kind);
      if (!problem.empty()) return reject("field \"" + std::string(field.name) + "\": " + problem);
      if (field.integer) record.*field.integer = int64_t(member.value);
      // The text is copied because the view points into the parser's memory, which the next line
      // overwrites.
      if (field.text) record.*field.text = std::string(std::string_view(member.value));
      break;
    }
  }
  out = std::move(record);
  return true;
}

}  // namespace

bool decode_chain(std::string_view line, ChainRecord& out, std::string& error) {
  return decode(line, ChainFields, "RESTChain", out, error);
}
bool decode_domain(std::string_view line, DomainRecord& out, std::string& error) {
  return decode(line, DomainFields, "RESTDomain", out, error);
}
bool decode_alignment(std::string_view line, AlignmentRecord& out, std::string& error) {
  return decode(line, AlignmentFields, "RESTAlignment", out, error);
}

// ---------------------------------------------------------------------------
// Residue ranges.

namespace {

/// Calls `take(first, last)` for each range "first-last" of `ranges` (ranges
/// separated by "; ") that holds a number, in order; fails on a number that
/// does not parse and on ranges that hold too many numbers together.
template <class Take>
void for_each_residue_range(std::string_view ranges, Take take) {
  // No chain comes near this many residues; more would only exhaust memory.
  constexpr int64_t MostNumbers = 1'000'000;
  // Numbers taken so far over all ranges together, so many short ranges meet the same limit as one
  // long one.
  int64_t count = 0;
  std::string error;
  size_t start = 0;
  for (;;) {
    const size_t separator = ranges.find("; ", start);
    const std::string_view range = ranges.substr(
        start, separator == std::string_view::npos ? std::string_view::npos : separator - start);
    // "a-b": the text before the first '-' and the text between it and the next.
    const size_t dash = range.find('-');
    const std::string_view first_text = range.substr(0, dash);
    // A lone "7" has no dash and serves as both ends. Of "12-15-9" only 12 and 15 are read;
    // without a second dash the computed length is huge and substr cuts it at the end.
    const std::string_view last_text =
        dash == std::string_view::npos
            ? range
            : range.substr(dash + 1, range.find('-', dash + 1) - (dash + 1));
    int64_t first = 0;
    int64_t last = 0;
    if (!parse_int64(first_text, first, error) || !parse_int64(last_text, last, error)) fail(error);
    // A reversed range such as "9-4" is skipped and does not count towards the limit, but both its
    // ends must still parse.
    if (last >= first) {
      // Compared as unsigned: the difference of two 64-bit numbers may not fit one.
      const uint64_t span = static_cast<uint64_t>(last) - static_cast<uint64_t>(first);
      // span is one less than the numbers in the range, hence >=. With 999,998 already counted,
      // "1-2" has span 1 and fills the limit exactly, while "1-3" has span 2 and is refused. As
      // count cannot pass MostNumbers, the subtraction is never negative.
      if (span >= static_cast<uint64_t>(MostNumbers - count)) {
        fail("residue range \"" + std::string(range) + "\" is too long");
      }
      count += static_cast<int64_t>(span) + 1;
      take(first, last);
    }
    if (separator == std::string_view::npos) break;
    start = separator + 2;
  }
}

}  // namespace

std::vector<int64_t> expand_residue_ranges(std::string_view ranges) {
  std::vector<int64_t> numbers;
  for_each_residue_range(ranges, [&](int64_t first, int64_t last) {
    // The end is tested after the push and before the increment: a condition n <= last would
    // overflow n when last is the largest int64_t.
    for (int64_t n = first;; ++n) {
      numbers.push_back(n);
      if (n == last) break;
    }
  });
  return numbers;
}

// ---------------------------------------------------------------------------
// Loading.

namespace {

/// Calls `take(where, line, record)` for each line of a dataset file, `where`
/// being "PATH:N"; a line that does not decode fails.
template <class R, class Decode, class Take>
void read_records(const std::string& path, Decode decode_line, Take take) {
  // The lines are views into this string, so `take` must copy whatever it keeps beyond the call.
  const std::string text = read_text_file(path);
  size_t number = 0;
  std::string error;
  for_each_line(text, [&](std::string_view line) {
    const std::string where = path + ":" + std::to_string(++number);
    R record;
    if (!decode_line(line, record, error)) fail(where + ": " + error);
    take(where, line, record);
  });
}

}  // namespace

// Chains are read first because each domain with status -1 is checked against the chain lengths
// gathered from them. Lines are stored as text; the decoded records serve only for the checks, the
// index keys and the search lists.
Dataset load_dataset(const std::string& dir) {
  Dataset data;
  std::unordered_map<std::string, size_t> chain_length;

  read_records<ChainRecord>(
      dir + "/chains.jsonl", decode_chain,
      [&](const std::string& where, std::string_view line, ChainRecord& chain) {
        // Applies to chains of any status. Lines without a PDBID share the empty id, so a second
        // one of them fails too.
        if (data.chain_lines.count(chain.id))
          fail(where + ": chain " + chain.id + " appears twice");
        data.chain_lines.emplace(chain.id, std::string(line));
        // Must run before the sequence is moved away below. Lengths are noted for every status, so
        // a domain may name a chain that is left out of the search lists.
        chain_length[chain.id] = chain.sequence.size();
        if (chain.status == -1) {
          // Both lists grow together, so one index gives a chain's id and its sequence.
          data.search_ids.push_back(chain.id);
          data.search_sequences.push_back(std::move(chain.sequence));
        }
      });

  read_records<DomainRecord>(
      dir + "/domains.jsonl", decode_domain,
      [&](const std::string& where, std::string_view line, DomainRecord& domain) {
        // Domains with another status skip the checks and are still stored.
        if (domain.status == -1) {
          const std::string what = where + ": domain " + domain.domain_id;
          auto chain = chain_length.find(domain.chain_id);
          if (chain == chain_length.end())
            fail(what + " names the unknown chain " + domain.chain_id);
          // The first residue outside the chain, in the order of the ranges,
          // found without listing the residues.
          const auto length = static_cast<int64_t>(chain->second);
          bool found = false;
          int64_t outside = 0;
          try {
            for_each_residue_range(domain.residue_numbers, [&](int64_t first, int64_t last) {
              // After the first hit the remaining ranges are still parsed, so a malformed one
              // later in the text fails with its own message instead.
              if (found || (first >= 1 && last <= length)) return;
              found = true;
              // For a chain of length 100, "0-5" reports 0, "95-105" reports max(95, 101) = 101
              // and "150-160" reports 150.
              outside = first < 1 ? first : std::max(first, length + 1);
            });
          } catch (const std::exception& error) {
            // Adds the file, line and domain, which the range reader does not know.
            fail(what + ": " + error.what());
          }
          if (found) {
            fail(what + ": residue " + std::to_string(outside) + " lies outside chain " +
                 domain.chain_id + " of length " + std::to_string(length));
          }
        }
        data.domain_lines[domain.chain_id].emplace_back(line);
      });

  read_records<AlignmentRecord>(
      dir + "/alignments.jsonl", decode_alignment,
      [&](const std::string&, std::string_view line, AlignmentRecord& alignment) {
        // The key depends on order: A_B and B_A are separate entries.
        data.alignment_lines[alignment.id1 + "_" + alignment.id2].emplace_back(line);
      });
  return data;
}

}  // namespace standin
