// SPDX-License-Identifier: MIT
// Local alignment of a query against a template: vector Smith-Waterman
// (libssw) with BLOSUM62 and affine gaps (a gap of k residues costs 11 + k),
// the alignment path kept only for hits that reach the significance score.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace torve_coverage {

/// The cost of opening a gap as libssw counts it (the first gap residue) and
/// of each further one: a gap of k residues costs 11 + k.
inline constexpr int LocalGapOpen = 12;
inline constexpr int LocalGapExtend = 1;

/// Karlin-Altschul statistics of these scores (BLOSUM62, gaps 11 + k): the
/// expected number of chance hits scoring S or more of a query of m residues
/// against N template residues in all is K m N exp(-lambda S).
inline constexpr double Lambda = 0.267;
inline constexpr double KarlinK = 0.041;

/// The expected number of chance hits at `score`.
double expected_chance_hits(int32_t score, int64_t query_length, int64_t template_residues);

/// The lowest score whose expected number of chance hits is at most
/// `evalue` (at least 1).
int32_t score_for_evalue(double evalue, int64_t query_length, int64_t template_residues);

/// Residues as rows of the substitution table; any letter it lacks scores as X.
std::vector<int8_t> encode_residues(std::string_view sequence);

/// One significant local alignment. Positions count from 0, ends included.
struct LocalHit {
  int32_t score = 0;
  int32_t query_begin = 0, query_end = 0;
  int32_t template_begin = 0, template_end = 0;
  /// The path from the two begins: runs of aligned pairs (M), query residues
  /// against a gap (I) and template residues against a gap (D), as
  /// (length << 4) | op with op 0, 1, 2.
  std::vector<uint32_t> path;
};

/// A query prepared once for aligning against many templates.
class QueryProfile {
 public:
  explicit QueryProfile(const std::vector<int8_t>& query);
  ~QueryProfile();
  QueryProfile(const QueryProfile&) = delete;
  QueryProfile& operator=(const QueryProfile&) = delete;

  /// Aligns against `templ`; true, with `hit` filled, when the best local
  /// score reaches `min_score` (at least 1). The path is traced here, not
  /// by libssw, whose own trace fails on some long pairs. A hit too long to
  /// place comes back without a path: a score of 32767 or more (libssw's
  /// 16-bit scores stop there) or ranges spanning more than 2^26 cells.
  bool align(const std::vector<int8_t>& templ, int32_t min_score, LocalHit& hit) const;

 private:
  void* profile_ = nullptr;
  std::vector<int8_t> query_;
  int32_t length_ = 0;
};

}  // namespace torve_coverage
