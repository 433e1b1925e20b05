// SPDX-License-Identifier: MIT
// The chain search: every query of a FASTA text aligned against every
// searchable chain with libssw's Smith-Waterman and the stand-in's own
// BLOSUM62 table, answered as the service's search record lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

struct ScoringMatrix {
  std::string letters;
  std::vector<int8_t> scores;  ///< letters.size() squared, row by row
  int8_t code[256];            ///< letter -> row; anything unknown scores as X
};

/// BLOSUM62 as the NCBI publishes it (with B, J, Z, X and *).
ScoringMatrix make_blosum62();

struct SearchIndex {
  ScoringMatrix matrix;
  std::vector<std::string> ids;               ///< in file order
  std::vector<std::vector<int8_t>> residues;  ///< each chain in matrix rows
};

SearchIndex make_search_index(std::vector<std::string> ids,
                              const std::vector<std::string>& sequences);

/// Aligns every query of `fasta` against every chain and answers, queries in
/// input order, the best `limit` hits scoring at least 60, best first (ties in
/// chain order), one line each: {"StatusCode":-1,"StatusMessage":"","ID":..,
/// "Start":..,"End":..} with the hit's first and last chain residue from 1.
std::string search(const SearchIndex& index, std::string_view fasta, int64_t limit);

}  // namespace standin
