// SPDX-License-Identifier: MIT
#include "combine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aligner.h"
#include "aligner_internal.h"
#include "blosum.h"
#include "listing.h"
#include "ordered_pool.h"
#include "output_file.h"
#include "progress.h"
#include "text.h"

namespace torve {

namespace {

// The highest background score before the weight: just below 10, so that a
// background value alone never makes the equivalence digit 10.
constexpr double BackgroundCap = 9.999;

// Background score of every pair of letters, weighted once per run:
// s / BLOSUM62Max * BackgroundCap * alpha for positive table scores, 0 otherwise.
struct Background {
  std::array<std::array<double, 256>, 256> score{};
  explicit Background(double alpha) {
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        double s = blosum62(static_cast<unsigned char>(a), static_cast<unsigned char>(b));
        score[a][b] = s > 0 ? s / BLOSUM62Max * BackgroundCap * alpha : 0.0;
      }
    }
  }
};

struct Override {
  uint32_t row;
  uint32_t col;
  double value;
};

// Bytes the background rows of one pair may take. Every letter of an ordinary
// pair has its row (25 letters of 2,000 residues take 0.4 MB); against a very
// long B (20 rows of 100,000 residues take 16 MB) the commonest letters of A
// keep theirs and the rows of the others are computed as they are asked for.
constexpr size_t LetterRowsBudget = size_t{16} << 20;

// Background rows of one pair: for every distinct letter of A (within
// LetterRowsBudget), its background scores against all of B, so that every
// row of the matrix is lent to the aligner as it is (structural equivalences
// go with it as patches) instead of a table lookup per cell. Built per pair in
// about (letters of A) x N steps. Rows are AlignRowPadding doubles apart, with
// as many before the first, as the aligner's row lending asks.
struct LetterRows {
  static constexpr uint32_t None = ~0u;
  std::array<uint32_t, 256> slot{};  // row of each letter of A in `rows`, or None
  std::vector<double> rows;
  size_t stride = 0;

  /// The row of `letter`, or nullptr when it has none.
  const double* row(unsigned char letter) const {
    return slot[letter] == None ? nullptr : rows.data() + AlignRowPadding + slot[letter] * stride;
  }

  void build(const Background& background, std::string_view a, std::string_view b) {
    slot.fill(None);
    uint32_t count = 0;
    for (char c : a) {
      uint32_t& s = slot[static_cast<unsigned char>(c)];
      if (s == None) s = count++;
    }
    stride = b.size() + AlignRowPadding;
    const size_t fit = (LetterRowsBudget / sizeof(double) - AlignRowPadding) / stride;
    if (count > fit) {
      // Rows for the commonest letters only, the more common first.
      std::array<size_t, 256> uses{};
      for (char c : a) ++uses[static_cast<unsigned char>(c)];
      std::array<uint8_t, 256> letters;
      for (int k = 0; k < 256; ++k) letters[k] = static_cast<uint8_t>(k);
      std::stable_sort(letters.begin(), letters.end(),
                       [&](uint8_t x, uint8_t y) { return uses[x] > uses[y]; });
      slot.fill(None);
      count = 0;
      for (size_t k = 0; k < fit && uses[letters[k]] > 0; ++k) slot[letters[k]] = count++;
    }
    const size_t size = AlignRowPadding + count * stride;
    // Grown at its exact size, the old rows freed first: they are rebuilt anyway.
    if (rows.capacity() < size) {
      std::vector<double>().swap(rows);
      rows.reserve(size);
    }
    if (rows.size() < size) rows.resize(size);
    for (int letter = 0; letter < 256; ++letter) {
      if (slot[letter] == None) continue;
      const auto& table = background.score[letter];
      double* out = rows.data() + AlignRowPadding + slot[letter] * stride;
      for (size_t j = 0; j < b.size(); ++j) out[j] = table[static_cast<unsigned char>(b[j])];
    }
  }
};

// Scores of one pair's equivalence matrix, row by row: every row is the
// background row of its letter, lent as it is, with the structural
// equivalences that fall in it as patches (the last one visited wins a cell).
struct PairScores {
  const Background* background;
  std::string_view a;
  std::string_view b;
  const std::vector<RowPatch>* patches;    // row by row, each row's list ended
  const std::vector<uint32_t>* row_begin;  // patches of row i from row_begin[i]
  const LetterRows* letter_rows;

  const double* row_data(size_t i) const {
    return letter_rows->row(static_cast<unsigned char>(a[i]));
  }
  bool patched;  // false: no row has a patch, row_begin is not made
  const RowPatch* row_patches(size_t i) const {
    return patched ? patches->data() + (*row_begin)[i] : NoRowPatches;
  }

  void fill_row(size_t i, double* out) const {
    if (const double* row = row_data(i)) {
      std::copy_n(row, b.size(), out);
    } else {
      const auto& table = background->score[static_cast<unsigned char>(a[i])];
      for (size_t j = 0; j < b.size(); ++j) out[j] = table[static_cast<unsigned char>(b[j])];
    }
    for (const RowPatch* p = row_patches(i); p->column != RowPatchEnd; ++p) {
      out[p->column] = p->value;
    }
  }

  double cell(size_t i, size_t j) const {
    for (const RowPatch* p = row_patches(i); p->column != RowPatchEnd; ++p) {
      if (p->column == static_cast<int64_t>(j)) return p->value;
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
  std::vector<uint32_t> group_begin;
  std::vector<RowPatch> patches;
  std::vector<uint32_t> row_begin;
  LetterRows letter_rows;
};

// Alignments by pairs of domain numbers: open addressing on (number of ID1)
// << 32 | (number of ID2); made once and only read afterwards.
struct PairTable {
  std::vector<uint64_t> keys;
  std::vector<const uint8_t*> values;  // null: empty slot
  uint64_t mask = 0;

  static uint64_t key_of(uint32_t a, uint32_t b) { return uint64_t{a} << 32 | b; }
  size_t slot_of(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 20) & mask;
  }

  StoredAlignment find(uint64_t key) const {
    if (values.empty()) return {};
    for (size_t i = slot_of(key);; i = (i + 1) & mask) {
      if (!values[i]) return {};
      if (keys[i] == key) return {values[i]};
    }
  }

  /// The table of `found`, in which a later entry of a key replaces an earlier one.
  explicit PairTable(const std::vector<std::pair<uint64_t, const uint8_t*>>& found = {}) {
    size_t capacity = 16;
    while (capacity * 3 < found.size() * 4) capacity *= 2;
    mask = capacity - 1;
    keys.assign(capacity, 0);
    values.assign(capacity, nullptr);
    for (const auto& [key, record] : found) {
      size_t i = slot_of(key);
      while (values[i] && keys[i] != key) i = (i + 1) & mask;
      keys[i] = key;
      values[i] = record;
    }
  }
};

// The stored alignments by pairs of domain numbers instead of text keys,
// resolved before the pairs are combined. Every distinct domain identifier of
// the templates gets a number, in first-seen order (templates in order, each
// one's domains in list order); the alignment stored under the text "ID1_ID2"
// is found under the numbers of ID1 and ID2. (A key with more than one "_" may
// be read as several such pairs; each is entered, so a lookup by numbers finds
// exactly what the lookup of the joined text would.) While the download runs,
// each request's alignments have a table of their own, and a pair of domains
// is looked up in the table of the request that asked for it (`table_of`).
struct DomainPairs {
  std::vector<uint32_t> first_domain;  // template t: numbers domains[first_domain[t] ..]
  std::vector<uint32_t> domains;       // domain numbers, template by template, in list order
  std::unordered_map<std::string_view, uint32_t> number;
  PairTable all;  // every alignment; under the download, those kept before it
  std::function<const PairTable*(uint32_t a, uint32_t b)> table_of;  // null: `all`

  StoredAlignment find(uint32_t a, uint32_t b) const {
    const PairTable* table = table_of ? table_of(a, b) : &all;
    return table->find(PairTable::key_of(a, b));
  }

  /// Calls f(a, b) for every reading of `key` as "ID1_ID2" of two numbered domains.
  template <class F>
  void for_each_reading(std::string_view key, F&& f) const {
    for (size_t cut = key.find('_'); cut != std::string_view::npos; cut = key.find('_', cut + 1)) {
      const auto a = number.find(key.substr(0, cut));
      if (a == number.end()) continue;
      const auto b = number.find(key.substr(cut + 1));
      if (b == number.end()) continue;
      f(a->second, b->second);
    }
  }

  /// The entries of `alignments`, by numbers.
  std::vector<std::pair<uint64_t, const uint8_t*>> entries_of(
      const DomainAlignments& alignments) const {
    std::vector<std::pair<uint64_t, const uint8_t*>> found;
    alignments.for_each([&](std::string_view key, StoredAlignment stored) {
      for_each_reading(key, [&](uint32_t a, uint32_t b) {
        found.emplace_back(PairTable::key_of(a, b), stored.data);
      });
    });
    return found;
  }

  DomainPairs(const std::vector<ZIRKInput>& templates, const DomainAlignments& alignments) {
    first_domain.reserve(templates.size() + 1);
    for (const ZIRKInput& t : templates) {
      first_domain.push_back(static_cast<uint32_t>(domains.size()));
      for (const RESTDomain& d : t.Domains) {
        const uint32_t next = static_cast<uint32_t>(number.size());
        domains.push_back(number.emplace(d.DomainID, next).first->second);
      }
    }
    first_domain.push_back(static_cast<uint32_t>(domains.size()));
    all = PairTable(entries_of(alignments));
  }
};

// Ends the run for a character of a stored alignment that is not a digit; out
// of line, so that the walk over the columns stays small.
[[noreturn, gnu::cold, gnu::noinline]] void fail_non_digit(const RESTDomain& first,
                                                           const RESTDomain& second,
                                                           unsigned char c) {
  const std::string key = first.DomainID + "_" + second.DomainID;
  fatal("Equivalence character '" + escaped_text(std::string(1, static_cast<char>(c))) +
        "' of the alignment " + escaped_text(key) + " is not a decimal digit.");
}

// Collects the structural equivalences of templates x and y in visiting
// order; returns whether any domain alignment joined the two templates.
bool collect_overrides(const std::vector<ZIRKInput>& templates, size_t x, size_t y,
                       const DomainPairs& pairs, std::vector<Override>& out) {
  const ZIRKInput& A = templates[x];
  const ZIRKInput& B = templates[y];
  out.clear();
  bool found_any = false;
  const int64_t len_a = static_cast<int64_t>(A.Sequence.size());
  const int64_t len_b = static_cast<int64_t>(B.Sequence.size());
  const uint32_t* numbers_of_a = pairs.domains.data() + pairs.first_domain[x];
  const uint32_t* numbers_of_b = pairs.domains.data() + pairs.first_domain[y];
  for (size_t da = 0; da < A.Domains.size(); ++da) {
    for (size_t db = 0; db < B.Domains.size(); ++db) {
      const RESTDomain& domain_a = A.Domains[da];
      const RESTDomain& domain_b = B.Domains[db];
      bool reversed = false;
      StoredAlignment stored = pairs.find(numbers_of_a[da], numbers_of_b[db]);
      if (!stored.data) {
        stored = pairs.find(numbers_of_b[db], numbers_of_a[da]);
        if (!stored.data) continue;
        reversed = true;
      }
      found_any = true;
      const ResidueNumberList& numbers_a = domain_a.ResidueNumberInts;
      const ResidueNumberList& numbers_b = domain_b.ResidueNumberInts;
      // Inlined into the walk: it runs once per paired column of every pair.
      stored.for_each_column([&](uint32_t index_a, uint32_t index_b,
                                 unsigned char c) __attribute__((always_inline)) {
        if (c < '0' || c > '9') [[unlikely]] {
          fail_non_digit(reversed ? domain_b : domain_a, reversed ? domain_a : domain_b, c);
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

// Turns the overrides, in visiting order, into each row's patches: grouped by
// row with a stable counting sort, then per row in descending column order
// with only the last override of a cell kept, and an end mark after each row.
void make_row_patches(const std::vector<Override>& visited, size_t rows, PairWorkspace& ws) {
  std::vector<uint32_t>& group_begin = ws.group_begin;
  group_begin.assign(rows + 2, 0);
  for (const Override& o : visited) ++group_begin[o.row + 2];
  for (size_t i = 2; i < group_begin.size(); ++i) group_begin[i] += group_begin[i - 1];
  ws.grouped.resize(visited.size());
  for (const Override& o : visited) ws.grouped[group_begin[o.row + 1]++] = o;
  // group_begin[i] .. group_begin[i + 1] are now row i's overrides.

  ws.patches.resize(visited.size() + rows);
  ws.row_begin.resize(rows);
  size_t out = 0;
  for (size_t i = 0; i < rows; ++i) {
    ws.row_begin[i] = static_cast<uint32_t>(out);
    const size_t first = out;
    // Latest first, so that an earlier override of a cell already taken is dropped.
    for (uint32_t k = group_begin[i + 1]; k > group_begin[i]; --k) {
      const Override& o = ws.grouped[k - 1];
      const int64_t column = o.col;
      size_t at = first;
      while (at < out && ws.patches[at].column > column) ++at;
      if (at < out && ws.patches[at].column == column) continue;
      for (size_t m = out; m > at; --m) ws.patches[m] = ws.patches[m - 1];
      ws.patches[at] = {column, o.value};
      ++out;
    }
    ws.patches[out++] = {RowPatchEnd, 0.0};
  }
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

// What one pair of templates contributes to the output files. A pair whose
// computation fails has none: the ordered pool hands its error on in pair order.
struct PairOutput {
  std::string listing;
  std::string hat3;
  int64_t restraint_lines = 0;  ///< lines of `hat3`, counted on the worker
  bool joined = false;          ///< a domain alignment tied the two templates
  int64_t first_index = -1;     ///< Hat3Index of the two templates
  int64_t second_index = -1;
};

// Everything the pairs share; read-only while the pairs are computed.
struct CombineContext {
  const std::vector<ZIRKInput>* templates;
  const DomainPairs* domain_pairs;
  const Background* background;
  Hat3Settings hat3_settings;
  size_t align_memory = AlignMemoryBudget;  ///< a worker's traceback budget
};

// Builds and aligns the equivalence matrix of templates x and y and formats
// the pair's listing entry and restraint lines.
void compute_pair(const CombineContext& ctx, size_t x, size_t y, PairWorkspace& ws,
                  PairOutput& out) {
  const ZIRKInput& A = (*ctx.templates)[x];
  const ZIRKInput& B = (*ctx.templates)[y];
  ws.align.memory_budget = ctx.align_memory;
  const bool joined = collect_overrides(*ctx.templates, x, y, *ctx.domain_pairs, ws.visited);
  // Most pairs of a sparse family have no structural values at all.
  const bool patched = !ws.visited.empty();
  if (patched) make_row_patches(ws.visited, A.Sequence.size(), ws);
  ws.letter_rows.build(*ctx.background, A.Sequence, B.Sequence);
  PairScores scores{ctx.background, A.Sequence,      B.Sequence, &ws.patches,
                    &ws.row_begin,  &ws.letter_rows, patched};
  align_scores(ws.align, A.Sequence.size(), B.Sequence.size(), scores, ws.result);

  // The listing entry straight from the aligned columns; the restraint lines
  // read its laid-out lines in place.
  const std::vector<AlignedColumn>& columns = ws.result.columns;
  const size_t L = columns.size();
  out.listing.clear();
  const ListingEntryLines at =
      append_blank_listing_entry(out.listing, A.FullID, B.FullID, !joined, L);
  out.listing += '\n';
  char* const query = out.listing.data() + at.query;
  char* const templ = out.listing.data() + at.templ;
  char* const equivalence = out.listing.data() + at.equivalence;
  for (size_t c = 0; c < L; ++c) {
    const AlignedColumn& col = columns[c];
    if (col.a != -1) {
      query[c] = A.Sequence[static_cast<size_t>(col.a)];
      if (col.b != -1) equivalence[c] = equivalence_character(col.score);
    }
    if (col.b != -1) templ[c] = B.Sequence[static_cast<size_t>(col.b)];
  }
  out.hat3.clear();
  out.restraint_lines = 0;
  out.joined = joined;
  out.first_index = A.Hat3Index;
  out.second_index = B.Hat3Index;
  if (joined) {
    out.restraint_lines = format_alignment_hat3(
        out.hat3, A.Hat3Index, B.Hat3Index, std::string_view(query, L), std::string_view(templ, L),
        std::string_view(equivalence, L), ctx.hat3_settings);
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

// Writes the pairs' outputs in pair order and counts what they hold.
struct PairWriter {
  OutputFile* hat3;
  OutputFile* listing;
  int64_t number_of_pairs;
  int64_t announced = -1;  ///< the last pair whose progress line was due (progress_before)
  int64_t written = 0;     ///< pairs written
  CombineOutcome outcome;

  PairWriter(OutputFile& hat3_file, OutputFile& listing_file, size_t templates)
      : hat3(&hat3_file), listing(&listing_file) {
    number_of_pairs = static_cast<int64_t>(templates * (templates > 0 ? templates - 1 : 0) / 2);
    outcome.partner_counts.partners.assign(templates, 0);
  }

  /// The progress line printed before pair k, or "" when none is.
  std::string progress_before(int64_t k) {
    announced = k;
    if (k % CombineProgressStep != 0) return "";
    return progress_line("Combining domain alignments", k * 100 / number_of_pairs);
  }

  /// The progress line due before the pair whose computation ended the run:
  /// the ordered pool raises its error before that pair is emitted, but the
  /// console shows the line before it as for any pair. "" when none is due.
  std::string progress_before_failed_pair() {
    return announced < written ? progress_before(written) : "";
  }

  // Writes pair k's output.
  void write(PairOutput& out) {
    write_output(*listing, out.listing);
    write_output(*hat3, out.hat3);
    outcome.joined_pairs += out.joined ? 1 : 0;
    outcome.restraint_lines += out.restraint_lines;
    if (out.restraint_lines > 0) {
      // The pair's lines are one block: each of the two templates gains a partner.
      std::vector<int64_t>& partners = outcome.partner_counts.partners;
      for (int64_t index : {out.first_index, out.second_index}) {
        if (index >= 0 && static_cast<uint64_t>(index) < partners.size()) {
          ++partners[static_cast<size_t>(index)];
        }
      }
    }
    ++written;
  }

  CombineOutcome finished() {
    outcome.pairs = number_of_pairs;
    outcome.partner_counts.lines = outcome.restraint_lines;
    return std::move(outcome);
  }
};

}  // namespace

CombineOutcome combine_domain_alignments(const std::vector<ZIRKInput>& zirk_inputs,
                                         const DomainAlignments& domain_alignments,
                                         double blosum_alpha, const Hat3Settings& hat3_settings,
                                         OutputFile& hat3_output_file,
                                         OutputFile& alignments_output_file, size_t threads,
                                         size_t align_memory) {
  PairWriter writer(hat3_output_file, alignments_output_file, zirk_inputs.size());
  const int64_t number_of_pairs = writer.number_of_pairs;
  live_phase("combining", "template pairs", number_of_pairs);
  const Background background(blosum_alpha);
  const DomainPairs domain_pairs(zirk_inputs, domain_alignments);
  const CombineContext ctx{&zirk_inputs, &domain_pairs, &background, hat3_settings, align_memory};
  const size_t n = zirk_inputs.size();

  auto emit = [&](int64_t k, PairOutput& out) {
    const std::string line = writer.progress_before(k);
    if (!line.empty()) say(line);
    writer.write(out);
    live_done(k + 1);
  };
  // Each worker reuses its buffers from pair to pair; a pair that fails ends
  // the run in pair order, so the files hold exactly the pairs before it,
  // whatever the thread count.
  auto compute = [&](PairWorkspace& ws, const PairCursor& pair, PairOutput& out) {
    compute_pair(ctx, pair.x, pair.y, ws, out);
  };
  PairCursor cursor;
  auto take = [&] {
    const PairCursor pair = cursor;
    cursor.next(n);
    return pair;
  };
  const size_t workers = std::min<size_t>(threads > 0 ? threads : usable_processors(),
                                          static_cast<size_t>(number_of_pairs));
  try {
    run_ordered<PairWorkspace, PairOutput>(workers, number_of_pairs, take, compute, emit);
  } catch (const FatalError&) {
    const std::string line = writer.progress_before_failed_pair();
    if (!line.empty()) say(line);
    throw;
  }
  live_phase_end();
  say(progress_line("Combining domain alignments", 100));
  return writer.finished();
}

// ---------------------------------------------------------------------------
// The combining under the download.

void (*overlap_pair_written_probe)(int64_t pairs_written) = nullptr;

std::string overlap_from_environment(bool& on, const Env& env) {
  int64_t value = on ? 1 : 0;
  const std::string problem = whole_number_from_environment(OverlapVariable, 0, 1, value, "", env);
  if (problem.empty()) on = value == 1;
  return problem;
}

namespace {

// Thrown into the combining's workers when the combining under the download
// is given up.
struct OverlapAbandoned {};

}  // namespace

struct OverlappedCombine {
  const std::vector<ZIRKInput>& templates;
  double blosum_alpha;
  Hat3Settings hat3_settings;
  OutputFile& hat3_file;
  OutputFile& listing_file;
  int64_t hat3_mark = -1;
  int64_t listing_mark = -1;

  Background background;
  DomainPairs domain_pairs;
  CombineContext ctx;
  PairWriter writer;

  // Which request asks for each pair of domains.
  uint64_t domain_count = 0;
  std::vector<bool> answered;         // pairs the store answered (empty: none)
  std::vector<uint64_t> request_end;  // with a store: the pair after each request's last
  int64_t requests = 0;

  // The tables of the requests answered so far: tables[r] is set before
  // `published` passes r, and not changed afterwards.
  std::vector<std::unique_ptr<PairTable>> tables;
  std::atomic<int64_t> published{0};
  std::mutex mutex;
  std::condition_variable arrived;
  bool abandon = false;  // under `mutex`

  // Progress lines wait until the download's last line; under `console`.
  std::mutex console;
  bool deferring = true;
  std::vector<std::string> deferred;
  int64_t written = 0;

  std::thread worker;
  std::exception_ptr failure;  // what ended the combining, once joined
  bool given_up = false;       // the files were cut back: combine after the download
  size_t threads = 0;          // the combining's workers (0: one per usable processor)

  OverlappedCombine(const std::vector<ZIRKInput>& zirk_inputs,
                    const DomainAlignments& alignments_so_far, double alpha,
                    const Hat3Settings& settings, OutputFile& hat3, OutputFile& listing)
      : templates(zirk_inputs),
        blosum_alpha(alpha),
        hat3_settings(settings),
        hat3_file(hat3),
        listing_file(listing),
        background(alpha),
        domain_pairs(zirk_inputs, alignments_so_far),
        ctx{&zirk_inputs, &domain_pairs, &background, settings},
        writer(hat3, listing, zirk_inputs.size()) {}

  ~OverlappedCombine() { stop(); }

  /// The request that asks for domains a and b, or -1 when none does (the
  /// same domain, or a pair the store answered).
  int64_t request_of(uint32_t a, uint32_t b) const {
    if (a == b) return -1;
    const uint64_t i = std::min(a, b);
    const uint64_t j = std::max(a, b);
    const uint64_t index = i * domain_count - i * (i + 1) / 2 + (j - i - 1);
    if (answered.empty()) return static_cast<int64_t>(index / AlignmentLimit);
    if (answered[index]) return -1;
    return std::upper_bound(request_end.begin(), request_end.end(), index) - request_end.begin();
  }

  /// The last request whose answer templates x and y wait for, or -1.
  int64_t last_needed(size_t x, size_t y) const {
    int64_t last = -1;
    const uint32_t* a = domain_pairs.domains.data() + domain_pairs.first_domain[x];
    const uint32_t* a_end = domain_pairs.domains.data() + domain_pairs.first_domain[x + 1];
    const uint32_t* b = domain_pairs.domains.data() + domain_pairs.first_domain[y];
    const uint32_t* b_end = domain_pairs.domains.data() + domain_pairs.first_domain[y + 1];
    for (const uint32_t* p = a; p < a_end; ++p) {
      for (const uint32_t* q = b; q < b_end; ++q) last = std::max(last, request_of(*p, *q));
    }
    return last;
  }

  void wait_for(int64_t request) {
    if (request < published.load(std::memory_order_acquire)) return;
    std::unique_lock lock(mutex);
    arrived.wait(lock,
                 [&] { return abandon || request < published.load(std::memory_order_acquire); });
    if (abandon) throw OverlapAbandoned{};
  }

  void run() {
    const size_t n = templates.size();
    auto compute = [&](PairWorkspace& ws, const PairCursor& pair, PairOutput& out) {
      wait_for(last_needed(pair.x, pair.y));
      compute_pair(ctx, pair.x, pair.y, ws, out);
    };
    auto emit = [&](int64_t k, PairOutput& out) {
      {
        std::lock_guard lock(console);
        const std::string line = writer.progress_before(k);
        if (!line.empty()) {
          if (deferring) {
            deferred.push_back(line);
          } else {
            say(line);
          }
        }
      }
      writer.write(out);
      std::lock_guard lock(console);
      written = k + 1;
      if (!deferring) live_done(written);
      if (overlap_pair_written_probe) overlap_pair_written_probe(written);
    };
    PairCursor cursor;
    auto take = [&] {
      const PairCursor pair = cursor;
      cursor.next(n);
      return pair;
    };
    const int64_t count = writer.number_of_pairs;
    const size_t workers =
        std::min<size_t>(threads > 0 ? threads : usable_processors(), static_cast<size_t>(count));
    try {
      run_ordered<PairWorkspace, PairOutput>(workers, count, take, compute, emit);
    } catch (const FatalError&) {
      failure = std::current_exception();
      std::lock_guard lock(console);
      const std::string line = writer.progress_before_failed_pair();
      if (!line.empty()) {
        if (deferring) {
          deferred.push_back(line);
        } else {
          say(line);
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }

  /// Stops the workers and waits for them.
  void stop() noexcept {
    {
      std::lock_guard lock(mutex);
      abandon = true;
    }
    arrived.notify_all();
    if (worker.joinable()) worker.join();
  }

  /// Gives the combining under the download up: the files are cut back to
  /// where it began, and the pairs are combined once the download is over.
  void give_up() {
    stop();
    given_up = true;
    failure = nullptr;
    cut_output(hat3_file, hat3_mark);
    cut_output(listing_file, listing_mark);
    tables.clear();
  }

  void request_done(int64_t index, const std::vector<KeptAlignment>& kept) {
    if (given_up || index < 0 || index >= requests) return;
    std::vector<std::pair<uint64_t, const uint8_t*>> entries;
    entries.reserve(kept.size());
    bool elsewhere = false;
    for (const KeptAlignment& k : kept) {
      domain_pairs.for_each_reading(k.key, [&](uint32_t a, uint32_t b) {
        // An alignment that another request (or none) asked for may replace
        // one that pairs were already combined with.
        if (request_of(a, b) != index) elsewhere = true;
        entries.emplace_back(PairTable::key_of(a, b), k.alignment.data);
      });
    }
    if (elsewhere) {
      give_up();
      return;
    }
    auto table = std::make_unique<PairTable>(entries);
    {
      std::lock_guard lock(mutex);
      tables[static_cast<size_t>(index)] = std::move(table);
      published.store(index + 1, std::memory_order_release);
    }
    arrived.notify_all();
  }

  CombineOutcome finish(const DomainAlignments& all) {
    if (given_up) {
      return combine_domain_alignments(templates, all, blosum_alpha, hat3_settings, hat3_file,
                                       listing_file, threads, ctx.align_memory);
    }
    {
      // Every request was answered (else the run had ended): no pair waits.
      std::lock_guard lock(mutex);
      published.store(requests, std::memory_order_release);
    }
    arrived.notify_all();
    {
      std::lock_guard lock(console);
      live_phase("combining", "template pairs", writer.number_of_pairs);
      for (const std::string& line : deferred) say(line);
      deferred.clear();
      deferring = false;
      live_done(written);
    }
    if (worker.joinable()) worker.join();
    if (failure) {
      live_phase_end();
      std::rethrow_exception(failure);
    }
    live_phase_end();
    say(progress_line("Combining domain alignments", 100));
    return writer.finished();
  }
};

std::shared_ptr<OverlappedCombine> begin_overlapped_combine(
    const std::vector<ZIRKInput>& zirk_inputs, const std::vector<std::string>& domain_ids,
    const DomainAlignments& alignments_so_far, const DownloadShape& shape, double blosum_alpha,
    const Hat3Settings& hat3_settings, OutputFile& hat3_output_file,
    OutputFile& alignments_output_file, size_t threads, size_t align_memory) {
  if (zirk_inputs.size() < 2 || shape.requests < 1) return nullptr;
  // The files are cut back if the combining under the download is given up.
  const int64_t hat3_mark = output_mark(hat3_output_file);
  const int64_t listing_mark = output_mark(alignments_output_file);
  if (hat3_mark < 0 || listing_mark < 0) return nullptr;
  auto overlap =
      std::make_shared<OverlappedCombine>(zirk_inputs, alignments_so_far, blosum_alpha,
                                          hat3_settings, hat3_output_file, alignments_output_file);
  OverlappedCombine& o = *overlap;
  o.threads = threads;
  o.ctx.align_memory = align_memory;
  o.hat3_mark = hat3_mark;
  o.listing_mark = listing_mark;
  // The domains are numbered as the download lists them.
  const DomainPairs& pairs = o.domain_pairs;
  if (pairs.number.size() != domain_ids.size()) return nullptr;
  for (size_t k = 0; k < domain_ids.size(); ++k) {
    const auto it = pairs.number.find(domain_ids[k]);
    if (it == pairs.number.end() || it->second != k) return nullptr;
  }
  o.domain_count = domain_ids.size();
  o.requests = shape.requests;
  if (shape.answered && !shape.answered->empty()) {
    o.answered = *shape.answered;
    uint64_t asked = 0;
    for (uint64_t index = 0; index < o.answered.size(); ++index) {
      if (o.answered[index]) continue;
      if (++asked % AlignmentLimit == 0) o.request_end.push_back(index + 1);
    }
    if (asked % AlignmentLimit != 0) o.request_end.push_back(o.answered.size());
  }
  // What the store gave before the download must not be a pair that a
  // request asks for, which its answer would replace.
  bool asked_again = false;
  alignments_so_far.for_each([&](std::string_view key, StoredAlignment) {
    pairs.for_each_reading(key, [&](uint32_t a, uint32_t b) {
      if (o.request_of(a, b) >= 0) asked_again = true;
    });
  });
  if (asked_again) return nullptr;
  o.tables.resize(static_cast<size_t>(shape.requests));
  OverlappedCombine* self = &o;
  o.domain_pairs.table_of = [self](uint32_t a, uint32_t b) -> const PairTable* {
    const int64_t r = self->request_of(a, b);
    static const PairTable none;
    if (r < 0) return &self->domain_pairs.all;
    const PairTable* table = self->tables[static_cast<size_t>(r)].get();
    return table ? table : &none;
  };
  try {
    o.worker = std::thread([self] { self->run(); });
  } catch (const std::system_error&) {
    return nullptr;  // no thread to spare: the download comes first
  }
  return overlap;
}

void overlapped_request_done(OverlappedCombine& overlap, int64_t index,
                             const std::vector<KeptAlignment>& kept) {
  overlap.request_done(index, kept);
}

CombineOutcome finish_overlapped_combine(OverlappedCombine& overlap,
                                         const DomainAlignments& domain_alignments) {
  return overlap.finish(domain_alignments);
}

}  // namespace torve
