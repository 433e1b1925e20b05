// SPDX-License-Identifier: MIT
// The served dataset: the three JSON-lines files of a dataset directory, each
// line checked to decode as the service's record of its kind, and kept as
// stored for the answers, indexed by chain, by domain's chain and by pair.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace standin {

// The fields of each record the stand-in uses. Decoding checks every field
// of the record's kind, these and the others, for its JSON type.
struct ChainRecord {
  int64_t status = 0;
  std::string id;  ///< PDBID
  std::string sequence;
};

struct DomainRecord {
  int64_t status = 0;
  std::string domain_id;
  std::string chain_id;  ///< PDBID
  std::string residue_numbers;
};

struct AlignmentRecord {
  std::string id1;
  std::string id2;
};

/// Decode one line as a JSON object of the record's kind: keys matched without
/// regard to ASCII case, unknown keys ignored (their values still well-formed),
/// absent or null keys left at zero. On failure return false and set `error`
/// to "cannot decode KIND: WHY in "LINE"".
bool decode_chain(std::string_view line, ChainRecord& out, std::string& error);
bool decode_domain(std::string_view line, DomainRecord& out, std::string& error);
bool decode_alignment(std::string_view line, AlignmentRecord& out, std::string& error);

/// Expands "a-b; c-d" (a single number stands for itself) into a..b, c..d in
/// order; a range whose end lies before its start adds nothing. A piece that is
/// no integer, or more than a million numbers, fails.
std::vector<int64_t> expand_residue_ranges(std::string_view ranges);

struct Dataset {
  std::vector<std::string> search_ids;        ///< chains with status -1, in file order
  std::vector<std::string> search_sequences;  ///< their sequences
  std::unordered_map<std::string, std::string> chain_lines;
  std::unordered_map<std::string, std::vector<std::string>> domain_lines;  ///< by chain
  /// By "ID1_ID2", in file order: a pair may be stored several times.
  std::unordered_map<std::string, std::vector<std::string>> alignment_lines;
};

/// Reads DIR/chains.jsonl, DIR/domains.jsonl and DIR/alignments.jsonl. A missing
/// file, a line that does not decode, a chain given twice, or a domain (status
/// -1) whose residue numbers do not fit its chain or that names an unknown chain
/// fails with a message naming the file and line.
Dataset load_dataset(const std::string& dir);

}  // namespace standin
