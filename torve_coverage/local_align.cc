// SPDX-License-Identifier: MIT
#include "local_align.h"

#include <ssw.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "blosum.h"

namespace torve_coverage {

namespace {

// The client's BLOSUM62 table as libssw takes it: its 22 letters, then one
// code for any other character, which scores 0 against everything there.
constexpr std::string_view Letters = "ARNDCQEGHILKMFPSTWYVBZ";
constexpr auto LetterCount = static_cast<int32_t>(Letters.size()) + 1;
constexpr int8_t OtherCode = static_cast<int8_t>(Letters.size());

std::array<int8_t, LetterCount * LetterCount> make_scores() {
  std::array<int8_t, LetterCount * LetterCount> scores{};
  for (int32_t a = 0; a < LetterCount; ++a) {
    for (int32_t b = 0; b < LetterCount; ++b) {
      const auto x = static_cast<unsigned char>(a < OtherCode ? Letters[a] : '?');
      const auto y = static_cast<unsigned char>(b < OtherCode ? Letters[b] : '?');
      scores[a * LetterCount + b] = static_cast<int8_t>(torve::blosum62(x, y));
    }
  }
  return scores;
}

// Made on first use, not at start-up: the client's table is itself built at
// start-up, in an order between the two files that nothing fixes.
const std::array<int8_t, LetterCount * LetterCount>& blosum62_scores() {
  static const std::array<int8_t, LetterCount* LetterCount> scores = make_scores();
  return scores;
}

std::array<int8_t, 256> make_codes() {
  std::array<int8_t, 256> codes{};
  codes.fill(OtherCode);
  for (size_t i = 0; i < Letters.size(); ++i) {
    auto upper = static_cast<unsigned char>(Letters[i]);
    codes[upper] = static_cast<int8_t>(i);
    codes[upper - 'A' + 'a'] = static_cast<int8_t>(i);
  }
  return codes;
}

const std::array<int8_t, 256> Codes = make_codes();

// libssw's flag bit 5 (0x08): the begins of the best alignment as well as its ends.
constexpr uint8_t WithBegins = 0x08;
// libssw looks for a second best alignment only with a mask of 15 or more; it
// is not used here, 15 is its cheapest setting.
constexpr int32_t SuboptimalMask = 15;
// The largest rectangle (query range times template range) whose path is
// traced here, one byte per cell; far beyond two chains of 2,000 residues.
constexpr size_t MaxTracedCells = size_t{1} << 26;
constexpr int32_t SaturatedScore = 32767;

// Trace directions, one byte per cell: where the best pair, query-gap and
// template-gap scores of the cell come from.
constexpr uint8_t PairFromPair = 0, PairFromQueryGap = 1, PairFromTemplateGap = 2;
constexpr uint8_t QueryGapOpened = 0, QueryGapExtended = 4;
constexpr uint8_t TemplateGapOpened = 0, TemplateGapExtended = 8;

/// The path of the best global alignment of query[qb..qe] and templ[tb..te]
/// (ends included) with the same scores as libssw's local one, which begins
/// and ends with a pair there, so its score is the local score. Returns it as
/// runs of (length << 4 | op): op 0 pairs, 1 query residues against a gap, 2
/// template residues against a gap.
std::vector<uint32_t> trace_path(const int8_t* query, int32_t qb, int32_t qe, const int8_t* templ,
                                 int32_t tb, int32_t te) {
  const size_t m = static_cast<size_t>(qe - qb) + 1, n = static_cast<size_t>(te - tb) + 1;
  constexpr int NegInf = -(1 << 28);
  const int8_t* const scores = blosum62_scores().data();
  std::vector<uint8_t> trace((m + 1) * (n + 1), 0);
  // Row j of: H best ending in a pair, Q best ending with a query residue
  // against a gap (down a column), T best ending with a template residue
  // against a gap (along a row).
  std::vector<int> h_prev(n + 1), h_cur(n + 1), q_gap(n + 1), t_gap_row(n + 1);
  h_prev[0] = 0;
  for (size_t j = 1; j <= n; ++j) {
    h_prev[j] = -(LocalGapOpen + static_cast<int>(j - 1) * LocalGapExtend);
    q_gap[j] = NegInf;
    trace[j] = PairFromTemplateGap | (j > 1 ? TemplateGapExtended : TemplateGapOpened);
  }
  q_gap[0] = NegInf;
  for (size_t i = 1; i <= m; ++i) {
    h_cur[0] = -(LocalGapOpen + static_cast<int>(i - 1) * LocalGapExtend);
    trace[i * (n + 1)] = PairFromQueryGap | (i > 1 ? QueryGapExtended : QueryGapOpened);
    int t_gap = NegInf;
    const int8_t a = query[qb + static_cast<int32_t>(i) - 1];
    for (size_t j = 1; j <= n; ++j) {
      uint8_t bits = 0;
      // A query residue against a gap: from the cell above.
      const int q_open = h_prev[j] - LocalGapOpen, q_extend = q_gap[j] - LocalGapExtend;
      if (q_extend > q_open) bits |= QueryGapExtended;
      q_gap[j] = std::max(q_open, q_extend);
      // A template residue against a gap: from the cell to the left.
      const int t_open = h_cur[j - 1] - LocalGapOpen, t_extend = t_gap - LocalGapExtend;
      if (t_extend > t_open) bits |= TemplateGapExtended;
      t_gap = std::max(t_open, t_extend);
      int best = h_prev[j - 1] + scores[a * LetterCount + templ[tb + static_cast<int32_t>(j) - 1]];
      uint8_t from = PairFromPair;
      if (q_gap[j] > best) best = q_gap[j], from = PairFromQueryGap;
      if (t_gap > best) best = t_gap, from = PairFromTemplateGap;
      h_cur[j] = best;
      trace[i * (n + 1) + j] = static_cast<uint8_t>(bits | from);
    }
    std::swap(h_prev, h_cur);
  }
  // Back from the corner; the state says which of the three scores we follow.
  std::vector<uint32_t> reversed;
  auto add = [&](uint32_t op) {
    if (!reversed.empty() && (reversed.back() & 0xf) == op) {
      reversed.back() += 1u << 4;
    } else {
      reversed.push_back((1u << 4) | op);
    }
  };
  size_t i = m, j = n;
  int state = trace[i * (n + 1) + j] & 3;  // 0 pair, 1 query gap, 2 template gap
  while (i > 0 || j > 0) {
    const uint8_t cell = trace[i * (n + 1) + j];
    if (i == 0) state = 2;
    if (j == 0) state = 1;
    if (state == 0) {
      add(0);
      --i, --j;
      if (i > 0 || j > 0) state = trace[i * (n + 1) + j] & 3;
    } else if (state == 1) {
      add(1);
      const bool extended = i > 1 && (j == 0 || (cell & QueryGapExtended));
      --i;
      state = extended ? 1 : (i > 0 || j > 0 ? trace[i * (n + 1) + j] & 3 : 0);
    } else {
      add(2);
      const bool extended = j > 1 && (i == 0 || (cell & TemplateGapExtended));
      --j;
      state = extended ? 2 : (i > 0 || j > 0 ? trace[i * (n + 1) + j] & 3 : 0);
    }
  }
  return {reversed.rbegin(), reversed.rend()};
}

}  // namespace

double expected_chance_hits(int32_t score, int64_t query_length, int64_t template_residues) {
  return KarlinK * static_cast<double>(query_length) * static_cast<double>(template_residues) *
         std::exp(-Lambda * score);
}

int32_t score_for_evalue(double evalue, int64_t query_length, int64_t template_residues) {
  const double space = KarlinK * static_cast<double>(std::max<int64_t>(query_length, 1)) *
                       static_cast<double>(std::max<int64_t>(template_residues, 1));
  const double score = std::ceil(std::log(space / evalue) / Lambda);
  return static_cast<int32_t>(std::clamp(score, 1.0, 65535.0));
}

std::vector<int8_t> encode_residues(std::string_view sequence) {
  std::vector<int8_t> codes(sequence.size());
  for (size_t i = 0; i < sequence.size(); ++i)
    codes[i] = Codes[static_cast<unsigned char>(sequence[i])];
  return codes;
}

QueryProfile::QueryProfile(const std::vector<int8_t>& query)
    : query_(query), length_(static_cast<int32_t>(query.size())) {
  // Score size 2: bytes first, words when a score passes 255. The profile
  // keeps a pointer to the residues it was made from: our own copy.
  if (length_ > 0)
    profile_ = ssw_init(query_.data(), length_, blosum62_scores().data(), LetterCount, 2);
}

QueryProfile::~QueryProfile() {
  if (profile_) init_destroy(static_cast<s_profile*>(profile_));
}

bool QueryProfile::align(const std::vector<int8_t>& templ, int32_t min_score, LocalHit& hit) const {
  if (!profile_ || templ.empty()) return false;
  if (min_score < 1) min_score = 1;
  const auto* profile = static_cast<const s_profile*>(profile_);
  const auto length = static_cast<int32_t>(templ.size());
  // The score and the ends first; the begins, which cost a second pass, only
  // for the few pairs that reach the significance score.
  s_align* result = ssw_align(profile, templ.data(), length, LocalGapOpen, LocalGapExtend, 0, 0, 0,
                              SuboptimalMask);
  if (!result) return false;
  const bool significant = result->score1 >= min_score;
  // libssw's 16-bit scores stop at 32767: such a hit's ends are not its own.
  const bool saturated = result->score1 >= SaturatedScore;
  align_destroy(result);
  if (!significant) return false;
  if (saturated) {
    hit.score = SaturatedScore;
    hit.path.clear();  // left out: the caller reports it
    return true;
  }
  result = ssw_align(profile, templ.data(), length, LocalGapOpen, LocalGapExtend, WithBegins, 0, 0,
                     SuboptimalMask);
  if (!result) return false;
  const bool placed = result->read_begin1 >= 0 && result->ref_begin1 >= 0 &&
                      result->read_begin1 <= result->read_end1 &&
                      result->ref_begin1 <= result->ref_end1 && result->read_end1 < length_ &&
                      result->ref_end1 < length;
  if (placed) {
    hit.score = result->score1;
    hit.query_begin = result->read_begin1;
    hit.query_end = result->read_end1;
    hit.template_begin = result->ref_begin1;
    hit.template_end = result->ref_end1;
  }
  align_destroy(result);
  if (!placed) return false;
  const auto cells = static_cast<size_t>(hit.query_end - hit.query_begin + 2) *
                     static_cast<size_t>(hit.template_end - hit.template_begin + 2);
  if (cells > MaxTracedCells) {
    hit.path.clear();  // too long to trace: the caller reports it
    return true;
  }
  hit.path = trace_path(query_.data(), hit.query_begin, hit.query_end, templ.data(),
                        hit.template_begin, hit.template_end);
  return true;
}

}  // namespace torve_coverage
