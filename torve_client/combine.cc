#include "combine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "engine.h"
#include "engine_internal.h"
#include "ordered_pool.h"

namespace torve {

namespace {

// Background score of every pair of letters, weighted once per run:
// s / BLOSUM62Max * 9.999 * alpha for positive table scores, 0 otherwise.
struct Background {
  std::array<std::array<double, 256>, 256> score{};
  explicit Background(double alpha) {
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        double s = blosum62(static_cast<unsigned char>(a), static_cast<unsigned char>(b));
        score[a][b] = s > 0 ? s / BLOSUM62Max * 9.999 * alpha : 0.0;
      }
    }
  }
};

struct Override {
  uint32_t row;
  uint32_t col;
  double value;
};

// Background rows of one pair: for every distinct letter of A, its background
// scores against all of B, so that a row of the matrix without structural
// equivalences is lent to the aligner as it is, and any other row is one copy
// instead of a table lookup per cell. Built per pair in about
// (letters of A) x N steps. Rows are AlignRowPadding doubles apart, with as
// many before the first, as the aligner's row lending asks.
struct LetterRows {
  std::array<uint32_t, 256> slot{};  // row of each letter of A in `rows`
  std::vector<double> rows;
  size_t stride = 0;

  const double* row(unsigned char letter) const {
    return rows.data() + AlignRowPadding + slot[letter] * stride;
  }

  void build(const Background& background, std::string_view a, std::string_view b) {
    constexpr uint32_t None = ~0u;
    slot.fill(None);
    uint32_t count = 0;
    for (char c : a) {
      uint32_t& s = slot[static_cast<unsigned char>(c)];
      if (s == None) s = count++;
    }
    stride = b.size() + AlignRowPadding;
    const size_t size = AlignRowPadding + count * stride;
    if (rows.size() < size) rows.resize(size);
    for (int letter = 0; letter < 256; ++letter) {
      if (slot[letter] == None) continue;
      const auto& table = background.score[letter];
      double* out = rows.data() + AlignRowPadding + slot[letter] * stride;
      for (size_t j = 0; j < b.size(); ++j) out[j] = table[static_cast<unsigned char>(b[j])];
    }
  }
};

// Scores of one pair's equivalence matrix, made row by row: the background of
// the two letters, overwritten by the structural equivalences of that row in
// visiting order (so the last one wins).
struct PairScores {
  const Background* background;
  std::string_view a;
  std::string_view b;
  const std::vector<Override>* overrides;  // grouped by row, visiting order kept
  const std::vector<uint32_t>* row_begin;  // overrides of row i: [row_begin[i], row_begin[i+1])
  const LetterRows* letter_rows;

  // The background row itself when no structural equivalence falls in row i.
  const double* row_data(size_t i) const {
    if ((*row_begin)[i] != (*row_begin)[i + 1]) return nullptr;
    return letter_rows->row(static_cast<unsigned char>(a[i]));
  }

  void fill_row(size_t i, double* out) const {
    std::copy_n(letter_rows->row(static_cast<unsigned char>(a[i])), b.size(), out);
    for (uint32_t k = (*row_begin)[i]; k < (*row_begin)[i + 1]; ++k) {
      out[(*overrides)[k].col] = (*overrides)[k].value;
    }
  }

  double cell(size_t i, size_t j) const {
    for (uint32_t k = (*row_begin)[i + 1]; k > (*row_begin)[i]; --k) {
      if ((*overrides)[k - 1].col == j) return (*overrides)[k - 1].value;
    }
    return background->score[static_cast<unsigned char>(a[i])][static_cast<unsigned char>(b[j])];
  }
};

// Per-thread buffers reused from pair to pair.
struct PairWorkspace {
  AlignWorkspace align;
  AlignResult result;
  std::vector<Override> visited;
  std::vector<Override> grouped;
  std::vector<uint32_t> row_begin;
  LetterRows letter_rows;
  RESTAlignment record;
};

// Collects the structural equivalences of pair (A, B) in visiting order;
// returns whether any domain alignment joined the two templates.
bool collect_overrides(const ZIRKInput& A, const ZIRKInput& B,
                       const DomainAlignments& domain_alignments, std::vector<Override>& out) {
  out.clear();
  bool found_any = false;
  const int64_t len_a = static_cast<int64_t>(A.Sequence.size());
  const int64_t len_b = static_cast<int64_t>(B.Sequence.size());
  std::string key;
  for (const RESTDomain& domain_a : A.Domains) {
    for (const RESTDomain& domain_b : B.Domains) {
      key.assign(domain_a.DomainID).append("_").append(domain_b.DomainID);
      bool reversed = false;
      StoredAlignment stored = domain_alignments.find(key);
      if (!stored.data) {
        key.assign(domain_b.DomainID).append("_").append(domain_a.DomainID);
        stored = domain_alignments.find(key);
        if (!stored.data) continue;
        reversed = true;
      }
      found_any = true;
      const ResidueNumberList& numbers_a = domain_a.ResidueNumberInts;
      const ResidueNumberList& numbers_b = domain_b.ResidueNumberInts;
      stored.for_each_column([&](uint32_t index_a, uint32_t index_b, unsigned char c) {
        if (c < '0' || c > '9') {
          fatal("Equivalence character '" + escaped_text(std::string(1, static_cast<char>(c))) +
                "' of the alignment " + escaped_text(key) + " is not a decimal digit.");
        }
        const uint32_t ia = reversed ? index_b : index_a;
        const uint32_t ib = reversed ? index_a : index_b;
        // Residues beyond a domain's numbers cannot be placed (only possible when
        // identifiers are ambiguous); they are skipped like out-of-range numbers.
        if (ia >= numbers_a.size() || ib >= numbers_b.size()) return;
        const int64_t row = numbers_a[ia] - A.Start;
        const int64_t col = numbers_b[ib] - B.Start;
        if (row < 0 || row >= len_a || col < 0 || col >= len_b) return;
        out.push_back(
            {static_cast<uint32_t>(row), static_cast<uint32_t>(col), static_cast<double>(c - '0')});
      });
    }
  }
  return found_any;
}

// Groups the overrides by row with a stable counting sort.
void group_by_row(const std::vector<Override>& visited, size_t rows, std::vector<Override>& grouped,
                  std::vector<uint32_t>& row_begin) {
  row_begin.assign(rows + 2, 0);
  for (const Override& o : visited) ++row_begin[o.row + 2];
  for (size_t i = 2; i < row_begin.size(); ++i) row_begin[i] += row_begin[i - 1];
  grouped.resize(visited.size());
  for (const Override& o : visited) grouped[row_begin[o.row + 1]++] = o;
  row_begin.pop_back();
}

// The first character of the decimal form of the score truncated toward zero
// to a 64-bit integer. Values that do not fit (and NaN) convert to the most
// negative integer, as the x86-64 conversion does.
char equivalence_character(double score) {
  if (score >= 0 && score < 10) return static_cast<char>('0' + static_cast<int>(score));
  const double t = std::trunc(score);
  if (!(t > -9223372036854775808.0 && t < 9223372036854775808.0)) return '-';
  const int64_t value = static_cast<int64_t>(t);
  return std::to_string(value)[0];
}

// What one pair of templates contributes to the output files, or the failure
// that ended its computation.
struct PairOutput {
  std::string listing;
  std::string hat3;
  int64_t restraint_lines = 0;  ///< lines of `hat3`, counted on the worker
  bool joined = false;          ///< a domain alignment tied the two templates
  int64_t first_index = -1;     ///< Hat3Index of the two templates
  int64_t second_index = -1;
  bool failed = false;
  FatalError error;
};

// Everything the pairs share; read-only while the pairs are computed.
struct CombineContext {
  const std::vector<ZIRKInput>* templates;
  const DomainAlignments* alignments;
  const Background* background;
  Hat3Settings hat3_settings;
};

// Builds and aligns the equivalence matrix of templates x and y and formats
// the pair's listing entry and restraint lines.
void compute_pair(const CombineContext& ctx, size_t x, size_t y, PairWorkspace& ws,
                  PairOutput& out) {
  const ZIRKInput& A = (*ctx.templates)[x];
  const ZIRKInput& B = (*ctx.templates)[y];
  const bool joined = collect_overrides(A, B, *ctx.alignments, ws.visited);
  group_by_row(ws.visited, A.Sequence.size(), ws.grouped, ws.row_begin);
  ws.letter_rows.build(*ctx.background, A.Sequence, B.Sequence);
  PairScores scores{ctx.background, A.Sequence,    B.Sequence,
                    &ws.grouped,    &ws.row_begin, &ws.letter_rows};
  align_scores(ws.align, A.Sequence.size(), B.Sequence.size(), scores, ws.result);

  RESTAlignment& r = ws.record;
  const size_t L = ws.result.columns.size();
  r.ID1 = A.FullID;
  r.ID2 = B.FullID;
  r.PRIMS1.assign(L, '-');
  r.PRIMS2.assign(L, '-');
  r.SECOS1.assign(L, ' ');
  r.SECOS2.assign(L, ' ');
  r.EQUIVALENCE.assign(L, '0');
  r.LOWSIMILARITY = !joined;
  for (size_t c = 0; c < L; ++c) {
    const AlignedColumn& col = ws.result.columns[c];
    if (col.a != -1 && col.b != -1) r.EQUIVALENCE[c] = equivalence_character(col.score);
    if (col.a != -1) r.PRIMS1[c] = A.Sequence[static_cast<size_t>(col.a)];
    if (col.b != -1) r.PRIMS2[c] = B.Sequence[static_cast<size_t>(col.b)];
  }
  out.listing = format_alignment_legacy(r);
  out.listing += '\n';
  out.hat3.clear();
  out.joined = joined;
  out.first_index = A.Hat3Index;
  out.second_index = B.Hat3Index;
  if (joined) {
    format_alignment_hat3(out.hat3, A.Hat3Index, B.Hat3Index, r.PRIMS1, r.PRIMS2, r.EQUIVALENCE,
                          ctx.hat3_settings);
  }
}

// Pairs in visiting order: pair k is (x, y) with x < y, x the outer loop.
struct PairCursor {
  size_t x = 0;
  size_t y = 1;
  void next(size_t n) {
    if (++y >= n) {
      ++x;
      y = x + 1;
    }
  }
};

}  // namespace

CombineOutcome combine_domain_alignments(const std::vector<ZIRKInput>& zirk_inputs,
                                         const DomainAlignments& domain_alignments,
                                         double blosum_alpha, const Hat3Settings& hat3_settings,
                                         OutputFile& hat3_output_file,
                                         OutputFile& alignments_output_file) {
  CombineOutcome outcome;
  std::vector<int64_t>& partners = outcome.restraints.partners;
  partners.assign(zirk_inputs.size(), 0);
  const Background background(blosum_alpha);
  const CombineContext ctx{&zirk_inputs, &domain_alignments, &background, hat3_settings};
  const size_t n = zirk_inputs.size();
  const int64_t number_of_pairs = static_cast<int64_t>(n * (n > 0 ? n - 1 : 0) / 2);

  // Writes pair k's output in pair order; a failed pair ends the run here, so
  // the files hold exactly the pairs before it, whatever the thread count.
  auto emit = [&](int64_t k, PairOutput& out) {
    if (k % AlignmentLimit == 0) {
      say(progress_line("Combining domain alignments", k * 100 / number_of_pairs));
    }
    if (out.failed) throw out.error;
    write_output(alignments_output_file, out.listing);
    write_output(hat3_output_file, out.hat3);
    outcome.joined_pairs += out.joined ? 1 : 0;
    outcome.restraint_lines += out.restraint_lines;
    if (out.restraint_lines > 0) {
      // The pair's lines are one block: each of the two templates gains a partner.
      for (int64_t index : {out.first_index, out.second_index}) {
        if (index >= 0 && static_cast<uint64_t>(index) < partners.size()) {
          ++partners[static_cast<size_t>(index)];
        }
      }
    }
  };

  // Each worker reuses its buffers from pair to pair; a pair that fails keeps
  // its error, which emit raises in pair order.
  auto compute = [&](PairWorkspace& ws, const PairCursor& pair, PairOutput& out) {
    out.failed = false;
    try {
      compute_pair(ctx, pair.x, pair.y, ws, out);
      out.restraint_lines = std::count(out.hat3.begin(), out.hat3.end(), '\n');
    } catch (const FatalError& error) {
      out.failed = true;
      out.error = error;
    }
  };
  PairCursor cursor;
  auto take = [&] {
    const PairCursor pair = cursor;
    cursor.next(n);
    return pair;
  };
  const size_t threads =
      std::min<size_t>(usable_processors(), static_cast<size_t>(number_of_pairs));
  run_ordered<PairWorkspace, PairOutput>(threads, number_of_pairs, take, compute, emit);
  say(progress_line("Combining domain alignments", 100));
  outcome.pairs = number_of_pairs;
  outcome.restraints.lines = outcome.restraint_lines;
  return outcome;
}

}  // namespace torve
