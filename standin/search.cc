// SPDX-License-Identifier: MIT
#include "search.h"

#include <ssw.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "text.h"

namespace standin {

namespace {

// Aligns FASTA queries against the dataset's chains with libssw and writes the best hits as JSON
// lines. make_blosum62 turns the table below into a flat score matrix and a map from characters to
// its rows; encode uses that map to turn sequences into row numbers, for chains once in
// make_search_index and for queries during search. The matrix travels inside the index, so queries
// and chains are encoded alike. search only reads the index and keeps its working data local.
const char* const Blosum62Text =
    R"(   A  R  N  D  C  Q  E  G  H  I  L  K  M  F  P  S  T  W  Y  V  B  J  Z  X  *
A  4 -1 -2 -2  0 -1 -1  0 -2 -1 -1 -1 -1 -2 -1  1  0 -3 -2  0 -2 -1 -1 -1 -4
R -1  5  0 -2 -3  1  0 -2  0 -3 -2  2 -1 -3 -2 -1 -1 -3 -2 -3 -1 -2  0 -1 -4
N -2  0  6  1 -3  0  0  0  1 -3 -3  0 -2 -3 -2  1  0 -4 -2 -3  4 -3  0 -1 -4
D -2 -2  1  6 -3  0  2 -1 -1 -3 -4 -1 -3 -3 -1  0 -1 -4 -3 -3  4 -3  1 -1 -4
C  0 -3 -3 -3  9 -3 -4 -3 -3 -1 -1 -3 -1 -2 -3 -1 -1 -2 -2 -1 -3 -1 -3 -1 -4
Q -1  1  0  0 -3  5  2 -2  0 -3 -2  1  0 -3 -1  0 -1 -2 -1 -2  0 -2  4 -1 -4
E -1  0  0  2 -4  2  5 -2  0 -3 -3  1 -2 -3 -1  0 -1 -3 -2 -2  1 -3  4 -1 -4
G  0 -2  0 -1 -3 -2 -2  6 -2 -4 -4 -2 -3 -3 -2  0 -2 -2 -3 -3 -1 -4 -2 -1 -4
H -2  0  1 -1 -3  0  0 -2  8 -3 -3 -1 -2 -1 -2 -1 -2 -2  2 -3  0 -3  0 -1 -4
I -1 -3 -3 -3 -1 -3 -3 -4 -3  4  2 -3  1  0 -3 -2 -1 -3 -1  3 -3  3 -3 -1 -4
L -1 -2 -3 -4 -1 -2 -3 -4 -3  2  4 -2  2  0 -3 -2 -1 -2 -1  1 -4  3 -3 -1 -4
K -1  2  0 -1 -3  1  1 -2 -1 -3 -2  5 -1 -3 -1  0 -1 -3 -2 -2  0 -3  1 -1 -4
M -1 -1 -2 -3 -1  0 -2 -3 -2  1  2 -1  5  0 -2 -1 -1 -1 -1  1 -3  2 -1 -1 -4
F -2 -3 -3 -3 -2 -3 -3 -3 -1  0  0 -3  0  6 -4 -2 -2  1  3 -1 -3  0 -3 -1 -4
P -1 -2 -2 -1 -3 -1 -1 -2 -2 -3 -3 -1 -2 -4  7 -1 -1 -4 -3 -2 -2 -3 -1 -1 -4
S  1 -1  1  0 -1  0  0  0 -1 -2 -2  0 -1 -2 -1  4  1 -3 -2 -2  0 -2  0 -1 -4
T  0 -1  0 -1 -1 -1 -1 -2 -2 -1 -1 -1 -1 -2 -1  1  5 -2 -2  0 -1 -1 -1 -1 -4
W -3 -3 -4 -4 -2 -2 -3 -2 -2 -3 -2 -3 -1  1 -4 -3 -2 11  2 -3 -4 -2 -2 -1 -4
Y -2 -2 -2 -3 -2 -1 -2 -3  2 -1 -1 -2 -1  3 -3 -2 -2  2  7 -1 -3 -1 -2 -1 -4
V  0 -3 -3 -3 -1 -2 -2 -3 -3  3  1 -2  1 -1 -2 -2  0 -3 -1  4 -3  2 -2 -1 -4
B -2 -1  4  4 -3  0  1 -1  0 -3 -4  0 -3 -3 -2  0 -1 -4 -3 -3  4 -3  0 -1 -4
J -1 -2 -3 -3 -1 -2 -3 -4 -3  3  3 -3  2  0 -3 -2 -1 -2 -1  2 -3  3 -3 -1 -4
Z -1  0  0  1 -3  4  4 -2  0 -3 -3  1 -1 -3 -1  0 -1 -2 -2 -2  0 -3  4 -1 -4
X -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -4
* -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4  1
)";

// A gap of length k costs 11 + k: libssw charges the opening weight for the
// first gap position and the extension weight for each further one.
constexpr uint8_t GapOpen = 12;
constexpr uint8_t GapExtend = 1;
constexpr int MinimumHitScore = 60;

// Gives one code per input byte, so alignment positions are sequence positions. The cast matters
// because a byte above 127 may be a negative char and would index before the table.
std::vector<int8_t> encode(const ScoringMatrix& m, std::string_view sequence) {
  std::vector<int8_t> codes(sequence.size());
  for (size_t i = 0; i < sequence.size(); ++i)
    codes[i] = m.code[static_cast<unsigned char>(sequence[i])];
  return codes;
}

/// The sequences of the FASTA records, in order: each record's trimmed
/// non-blank lines joined; records without residues are left out.
std::vector<std::string> fasta_sequences(std::string_view fasta) {
  std::vector<std::string> sequences;
  std::string current;
  for_each_line(fasta, [&](std::string_view raw) {
    std::string_view line = trim_space(raw);
    if (line.empty()) return;
    if (line[0] == '>') {
      if (!current.empty()) sequences.push_back(std::move(current));
      current.clear();
    } else {
      current += line;
    }
  });
  if (!current.empty()) sequences.push_back(std::move(current));
  return sequences;
}

// chain is an index into SearchIndex::ids, and start and end are the residue range counted from 1,
// both ends included.
struct Hit {
  int score;
  size_t chain;
  int64_t start;
  int64_t end;
};

}  // namespace

// Rows are numbered by the order of letters in the heading line, and the letter that begins a row
// is skipped unchecked, so rows and columns must keep the same order. With 25 letters this gives
// 625 scores; A against R is scores[1], which is -1.
ScoringMatrix make_blosum62() {
  ScoringMatrix m;
  std::vector<std::string> rows = split_lines(Blosum62Text);
  for (std::string_view letter : split_fields(rows[0])) m.letters += letter[0];
  const size_t n = m.letters.size();
  for (size_t r = 1; r < rows.size(); ++r) {
    std::vector<std::string_view> fields = split_fields(rows[r]);
    for (size_t c = 1; c <= n; ++c) {
      m.scores.push_back(static_cast<int8_t>(std::stoi(std::string(fields[c]))));
    }
  }
  auto x = static_cast<int8_t>(m.letters.find('X'));
  // Filled before the letters are set, so a character without a row of its own keeps the row of X,
  // 23.
  std::fill(std::begin(m.code), std::end(m.code), x);
  for (size_t i = 0; i < n; ++i) {
    auto upper = static_cast<unsigned char>(m.letters[i]);
    m.code[upper] = static_cast<int8_t>(i);
    m.code[std::tolower(upper)] = static_cast<int8_t>(i);
  }
  return m;
}

// ids and sequences run in parallel: position c names the same chain in both, and search relies on
// it to find the ID of a hit.
SearchIndex make_search_index(std::vector<std::string> ids,
                              const std::vector<std::string>& sequences) {
  SearchIndex index;
  index.matrix = make_blosum62();
  index.ids = std::move(ids);
  index.residues.reserve(sequences.size());
  for (const std::string& sequence : sequences)
    index.residues.push_back(encode(index.matrix, sequence));
  return index;
}

std::string search(const SearchIndex& index, std::string_view fasta, int64_t limit) {
  std::string body;
  const auto n = static_cast<int32_t>(index.matrix.letters.size());
  for (const std::string& query : fasta_sequences(fasta)) {
    std::vector<int8_t> read = encode(index.matrix, query);
    const auto read_length = static_cast<int32_t>(read.size());
    // The profile holds pointers to read and the matrix, not copies, so both must live until
    // init_destroy. The last argument, 2, prepares for 8-bit and 16-bit scores, since the best
    // score is not known beforehand.
    s_profile* profile = ssw_init(read.data(), read_length, index.matrix.scores.data(), n, 2);
    std::vector<Hit> hits;
    for (size_t c = 0; c < index.residues.size(); ++c) {
      const std::vector<int8_t>& ref = index.residues[c];
      if (ref.empty()) continue;
      // Flag 0x08 asks for the beginning of the alignment, which the hit's start needs; no
      // alignment path is requested.
      s_align* result = ssw_align(profile, ref.data(), static_cast<int32_t>(ref.size()), GapOpen,
                                  GapExtend, 0x08, 0, 0, std::max(15, read_length / 2));
      if (result->score1 >= MinimumHitScore) {
        // libssw counts from 0, the answer from 1: positions 0 to 9 become 1 to 10.
        hits.push_back({result->score1, c, result->ref_begin1 + 1, result->ref_end1 + 1});
      }
      align_destroy(result);
    }
    init_destroy(profile);
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Hit& a, const Hit& b) { return a.score > b.score; });
    // The limit counts per query, and 0 gives no lines at all.
    for (size_t k = 0; k < hits.size() && static_cast<int64_t>(k) < limit; ++k) {
      body += R"({"StatusCode":-1,"StatusMessage":"","ID":)" +
              json_string(index.ids[hits[k].chain]) +
              ",\"Start\":" + std::to_string(hits[k].start) +
              ",\"End\":" + std::to_string(hits[k].end) + "}\n";
    }
  }
  return body;
}

}  // namespace standin
