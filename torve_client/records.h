// SPDX-License-Identifier: MIT
// The service's records (search hits, domains, chains, alignments) and the
// client's record of one template, with their JSON decoding (one object per
// line, keys matched without regard to case). No HTTP here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "report.h"

namespace torve {

/// The service's status codes: a record that holds what was asked for, and an
/// alignment of two domains too dissimilar to be used. Any other code reports
/// an error.
constexpr int64_t StatusValid = -1;
constexpr int64_t StatusLowSimilarity = 17;

/// One template hit of the chain search.
struct RESTSearch {
  int64_t StatusCode = 0;
  std::string StatusMessage;
  std::string ID;
  int64_t Start = 0;
  int64_t End = 0;
  static constexpr auto fields() {
    return std::make_tuple(field("StatusCode", &RESTSearch::StatusCode),
                           field("StatusMessage", &RESTSearch::StatusMessage),
                           field("ID", &RESTSearch::ID), field("Start", &RESTSearch::Start),
                           field("End", &RESTSearch::End));
  }
  bool operator==(const RESTSearch&) const = default;
};

/// A domain's residue numbers, kept as runs of consecutive numbers: entry n
/// is the chain position of the domain's n-th residue, as in an expanded list,
/// while the memory taken stays proportional to the ranges received, however
/// many residues they claim.
struct ResidueNumberList {
  struct Run {
    int64_t first = 0;           ///< the run's first number
    int64_t entries_before = 0;  ///< entries of the runs before this one
    bool operator==(const Run&) const = default;
  };
  std::vector<Run> runs;
  int64_t total = 0;  ///< number of entries

  size_t size() const { return static_cast<size_t>(total); }
  bool empty() const { return total == 0; }
  /// Entry i (i < size()).
  int64_t operator[](size_t i) const {
    const auto index = static_cast<int64_t>(i);
    if (runs.size() == 1) return runs[0].first + index;
    auto after = std::upper_bound(runs.begin(), runs.end(), index,
                                  [](int64_t v, const Run& r) { return v < r.entries_before; });
    const Run& run = *(after - 1);
    return run.first + (index - run.entries_before);
  }
  /// The last number of run r. The sums here never pass a number that was
  /// appended, so they stay within 64 bits whatever the numbers.
  int64_t run_last(size_t r) const {
    const int64_t end = r + 1 < runs.size() ? runs[r + 1].entries_before : total;
    return runs[r].first + (end - runs[r].entries_before - 1);
  }
  /// Appends first, first + 1, ..., last (nothing when last < first). The
  /// caller keeps last - first and the total far below 2^63.
  void append_range(int64_t first, int64_t last) {
    if (last < first) return;
    const bool continues = !runs.empty() && run_last(runs.size() - 1) < first &&
                           run_last(runs.size() - 1) + 1 == first;
    if (!continues) runs.push_back({first, total});
    total += last - first + 1;
  }
  void push_back(int64_t number) { append_range(number, number); }
  /// Whether some entry lies in [low, high].
  bool any_within(int64_t low, int64_t high) const {
    for (size_t r = 0; r < runs.size(); ++r) {
      if (runs[r].first <= high && low <= run_last(r)) return true;
    }
    return false;
  }
  /// The largest entry (the smallest 64-bit integer when there is none).
  int64_t largest() const {
    int64_t most = std::numeric_limits<int64_t>::min();
    for (size_t r = 0; r < runs.size(); ++r) most = std::max(most, run_last(r));
    return most;
  }
  std::vector<int64_t> expanded() const {
    std::vector<int64_t> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
    return out;
  }
  bool operator==(const ResidueNumberList&) const = default;
};

/// Printed like the list of its entries.
inline void append_printed(std::string& out, const ResidueNumberList& numbers) {
  append_printed(out, numbers.expanded());
}

/// One structural domain of a chain.
struct RESTDomain {
  int64_t StatusCode = 0;
  std::string StatusMessage;
  std::string DomainID;
  std::string PDBID;
  int64_t Length = 0;
  std::string Sequence;
  std::string Segments;
  std::string ResidueNumbers;
  int64_t Start = 0;
  int64_t End = 0;
  int64_t SliceStart = 0;
  int64_t SliceEnd = 0;
  ResidueNumberList ResidueNumberInts;
  static constexpr auto fields() {
    return std::make_tuple(
        field("StatusCode", &RESTDomain::StatusCode),
        field("StatusMessage", &RESTDomain::StatusMessage),
        field("DomainID", &RESTDomain::DomainID), field("PDBID", &RESTDomain::PDBID),
        field("Length", &RESTDomain::Length), field("Sequence", &RESTDomain::Sequence),
        field("Segments", &RESTDomain::Segments),
        field("ResidueNumbers", &RESTDomain::ResidueNumbers), field("Start", &RESTDomain::Start),
        field("End", &RESTDomain::End), field("SliceStart", &RESTDomain::SliceStart),
        field("SliceEnd", &RESTDomain::SliceEnd),
        field("ResidueNumberInts", &RESTDomain::ResidueNumberInts));
  }
  bool operator==(const RESTDomain&) const = default;
};

/// One protein chain.
struct RESTChain {
  int64_t StatusCode = 0;
  std::string StatusMessage;
  std::string PDBID;
  std::string DepositionDate;
  std::string Sequence;
  int64_t Length = 0;
  static constexpr auto fields() {
    return std::make_tuple(
        field("StatusCode", &RESTChain::StatusCode),
        field("StatusMessage", &RESTChain::StatusMessage), field("PDBID", &RESTChain::PDBID),
        field("DepositionDate", &RESTChain::DepositionDate),
        field("Sequence", &RESTChain::Sequence), field("Length", &RESTChain::Length));
  }
  bool operator==(const RESTChain&) const = default;
};

/// One alignment of two structures; the five column texts are parallel.
struct RESTAlignment {
  int64_t StatusCode = 0;
  std::string StatusMessage;
  int64_t SCORE = 0;
  std::string ID1;
  std::string ID2;
  std::string PRIMS1;
  std::string SECOS1;
  std::string PRIMS2;
  std::string SECOS2;
  std::string EQUIVALENCE;
  bool LOWSIMILARITY = false;
  static constexpr auto fields() {
    return std::make_tuple(
        field("StatusCode", &RESTAlignment::StatusCode),
        field("StatusMessage", &RESTAlignment::StatusMessage),
        field("SCORE", &RESTAlignment::SCORE), field("ID1", &RESTAlignment::ID1),
        field("ID2", &RESTAlignment::ID2), field("PRIMS1", &RESTAlignment::PRIMS1),
        field("SECOS1", &RESTAlignment::SECOS1), field("PRIMS2", &RESTAlignment::PRIMS2),
        field("SECOS2", &RESTAlignment::SECOS2), field("EQUIVALENCE", &RESTAlignment::EQUIVALENCE),
        field("LOWSIMILARITY", &RESTAlignment::LOWSIMILARITY));
  }
  bool operator==(const RESTAlignment&) const = default;
};

/// The client's record of one selected template.
struct ZIRKInput {
  std::string PDBID;
  std::string FullID;
  int64_t Hat3Index = 0;
  int64_t Start = 0;
  int64_t End = 0;
  std::string Sequence;
  std::vector<RESTDomain> Domains;
  static constexpr auto fields() {
    return std::make_tuple(field("PDBID", &ZIRKInput::PDBID), field("FullID", &ZIRKInput::FullID),
                           field("Hat3Index", &ZIRKInput::Hat3Index),
                           field("Start", &ZIRKInput::Start), field("End", &ZIRKInput::End),
                           field("Sequence", &ZIRKInput::Sequence),
                           field("Domains", &ZIRKInput::Domains));
  }
  bool operator==(const ZIRKInput&) const = default;
};

/// A template's `FullID`: "<chain>||<start>||<end>", its chain identifier and
/// hit range; every file of the run names templates by it.
std::string template_full_id(std::string_view chain, int64_t start, int64_t end);
/// Reads a `FullID` back; false unless it has that form with a range of whole
/// numbers from 1, start at most end.
bool parse_template_full_id(std::string_view id, std::string_view& chain, int64_t& start,
                            int64_t& end);

// ---------------------------------------------------------------------------
// JSON decoding of one record per line.

/// Decodes one JSON object into a record: keys matched without regard to ASCII
/// case, unknown keys ignored, absent or null keys leave the zero value. Returns
/// false with `error` set on anything else (wrong type, fraction for an integer,
/// trailing text, empty line, not one object).
bool decode_record(std::string_view json, RESTSearch& out, std::string& error);
bool decode_record(std::string_view json, RESTDomain& out, std::string& error);
bool decode_record(std::string_view json, RESTChain& out, std::string& error);
bool decode_record(std::string_view json, RESTAlignment& out, std::string& error);

/// Decodes or ends the run with the decoder's message.
template <class R>
R decode_or_fail(std::string_view json) {
  R record;
  std::string error;
  if (!decode_record(json, record, error)) fatal(error);
  return record;
}

}  // namespace torve
