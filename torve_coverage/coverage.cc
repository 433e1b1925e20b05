// SPDX-License-Identifier: MIT
#include "coverage.h"

#include <algorithm>
#include <utility>

#include "local_align.h"
#include "ordered_pool.h"

namespace torve_coverage {

namespace {

// Aligns queries against a run's templates and turns the alignments into per-residue counts, hit
// lists and per-chain rows. compute_coverage encodes the templates once and hands the queries to a
// pool of workers, which share those codes read-only. For a query, cover_query keeps the
// alignments that reach its score threshold, and record_hit adds each traced one to the depth and
// guiding counts. Those counts must be complete before summarise derives totals and segments from
// them. chain_rows works afterwards on a finished result and relies on its hits being sorted best
// first.
struct EncodedTemplates {
  std::vector<std::vector<int8_t>> residues;
};

/// Walks the hit's path, counting its columns and identities and adding its
/// paired query residues to the query's depths.
TemplateHit record_hit(const LocalHit& local, size_t template_index, const RunTemplate& t,
                       const std::string& query, QueryCoverage& out) {
  TemplateHit hit;
  hit.template_index = static_cast<int32_t>(template_index);
  hit.score = local.score;
  // LocalHit counts from 0 and TemplateHit from 1, both with ends included, so a begin of 4 and an
  // end of 9 become 5 and 10.
  hit.query_start = local.query_begin + 1;
  hit.query_end = local.query_end + 1;
  hit.template_start = local.template_begin + 1;
  hit.template_end = local.template_end + 1;
  hit.path = local.path;
  auto q = static_cast<size_t>(local.query_begin);
  auto r = static_cast<size_t>(local.template_begin);
  for (uint32_t op : local.path) {
    // The low four bits hold the operation and the rest the run length: 0x52 is 5 template
    // residues against a gap.
    const uint32_t length = op >> 4;
    hit.columns += static_cast<int32_t>(length);
    switch (op & 0xf) {
      case 0:  // pairs
        for (uint32_t k = 0; k < length; ++k, ++q, ++r) {
          if (q >= query.size() || r >= t.sequence.size()) break;
          ++hit.aligned;
          ++out.depth[q];
          // Clearing bit 0x20 folds ASCII case, so 'a' and 'A' count as identical.
          if ((query[q] & ~0x20) == (t.sequence[r] & ~0x20)) ++hit.identical;
          if (t.kept && t.restrained[r]) {
            ++hit.guided;
            ++out.guiding[q];
          }
        }
        break;
      case 1: q += length; break;  // query residues against a gap
      case 2: r += length; break;  // template residues against a gap
      default: break;
    }
  }
  return hit;
}

// Expects both count vectors at the query's length and the totals still at zero, since it adds to
// them in a single pass.
void summarise(QueryCoverage& c) {
  const auto n = static_cast<int32_t>(c.depth.size());
  int32_t run_start = -1;  // first residue of the unguided run under way, from 0
  int32_t best_length = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (c.depth[i] > 0) ++c.covered;
    if (c.guiding[i] > 0) {
      ++c.guided;
      run_start = -1;
    } else {
      if (run_start < 0) run_start = i;
      // Strictly longer, so the first of equal runs stays: guiding counts 1 0 0 1 0 0 give 2 to 3,
      // and the later run at 5 to 6 does not replace it.
      if (i - run_start + 1 > best_length) {
        best_length = i - run_start + 1;
        c.unguided_start = run_start + 1;
        c.unguided_end = i + 1;
      }
    }
    // Guided is tested first because a guided residue also has a depth above 0.
    const Segment::State state = c.guiding[i] > 0 ? Segment::Guided
                                 : c.depth[i] > 0 ? Segment::Covered
                                                  : Segment::Uncovered;
    if (!c.segments.empty() && c.segments.back().state == state) {
      c.segments.back().end = i + 1;
    } else {
      c.segments.push_back({i + 1, i + 1, state});
    }
  }
}

QueryCoverage cover_query(const std::string& query, const EncodedTemplates& templates,
                          const Run& run, const HitThreshold& threshold, int64_t residues) {
  const int32_t min_score = hit_score(threshold, static_cast<int64_t>(query.size()), residues);
  QueryCoverage c;
  c.depth.assign(query.size(), 0);
  c.guiding.assign(query.size(), 0);
  QueryProfile profile(encode_residues(query));
  LocalHit local;
  for (size_t k = 0; k < templates.residues.size(); ++k) {
    // Skipping by `continue` keeps k valid as an index into both the encoded templates and
    // run.templates.
    if (!run.templates[k].sequence_known) continue;
    if (profile.align(templates.residues[k], min_score, local)) {
      // An empty path marks a hit that was not traced. It must not reach record_hit: a saturated
      // score leaves the positions in `local` from an earlier template.
      if (local.path.empty()) {
        ++c.untraced;
        continue;
      }
      c.hits.push_back(record_hit(local, k, run.templates[k], query, c));
      c.hits.back().evalue =
          expected_chance_hits(local.score, static_cast<int64_t>(query.size()), residues);
    }
  }
  // Hits were added in template order, and the stable sort keeps that order among equal scores.
  std::stable_sort(c.hits.begin(), c.hits.end(),
                   [](const TemplateHit& a, const TemplateHit& b) { return a.score > b.score; });
  summarise(c);
  return c;
}

}  // namespace

int32_t hit_score(const HitThreshold& threshold, int64_t query_length, int64_t template_residues) {
  if (threshold.min_score > 0) return threshold.min_score;
  // For example, 300 query residues, 100,000 template residues and an E-value of 0.001 give
  // ln(0.041 * 3e7 / 0.001) / 0.267, about 78.4, so a score of 79 is needed.
  return score_for_evalue(threshold.evalue, query_length, template_residues);
}

int64_t template_residues(const Run& run) {
  int64_t n = 0;
  for (const RunTemplate& t : run.templates) n += static_cast<int64_t>(t.sequence.size());
  return n;
}

std::vector<QueryCoverage> compute_coverage(const Run& run, const HitThreshold& threshold,
                                            unsigned threads) {
  const int64_t residues = template_residues(run);
  EncodedTemplates templates;
  // Filled in the order of run.templates, because cover_query uses one index for both.
  templates.residues.reserve(run.templates.size());
  for (const RunTemplate& t : run.templates)
    templates.residues.push_back(encode_residues(t.sequence));
  std::vector<QueryCoverage> result(run.queries.size());
  // The client's ordered pool: a failure goes to the caller in query order.
  struct NoState {};
  size_t next = 0;
  torve::run_ordered<NoState, QueryCoverage>(
      std::min<size_t>(threads, result.size()), static_cast<int64_t>(result.size()),
      [&] { return next++; },
      [&](NoState&, size_t k, QueryCoverage& out) {
        out = cover_query(run.queries[k].residues, templates, run, threshold, residues);
      },
      [&](int64_t k, QueryCoverage& out) { result[static_cast<size_t>(k)] = std::move(out); });
  return result;
}

std::vector<ChainRow> chain_rows(const Run& run, const QueryCoverage& c) {
  std::vector<ChainRow> rows;
  std::vector<size_t> row_of_hit(c.hits.size());
  for (size_t k = 0; k < c.hits.size(); ++k) {
    const TemplateHit& h = c.hits[k];
    const RunTemplate& t = run.templates[static_cast<size_t>(h.template_index)];
    size_t r = 0;
    while (r < rows.size() && rows[r].chain != t.chain) ++r;
    if (r == rows.size()) {
      rows.emplace_back();
      rows.back().chain = t.chain;
      rows.back().state.assign(c.depth.size(), 0);
    }
    // Taken only after a possible emplace_back, which can move the rows and would leave an earlier
    // reference dangling.
    ChainRow& row = rows[r];
    row.hits.push_back(k);
    row.best_identity_permille = std::max(row.best_identity_permille, h.identity_permille());
    row.any_kept = row.any_kept || t.kept;
    // The query residues this slice pairs, and those it guides.
    auto q = static_cast<size_t>(h.query_start - 1);
    auto p = static_cast<size_t>(h.template_start - 1);
    for (uint32_t op : h.path) {
      const uint32_t length = op >> 4;
      switch (op & 0xf) {
        case 0:
          for (uint32_t i = 0; i < length && q < row.state.size() && p < t.sequence.size();
               ++i, ++q, ++p) {
            const uint8_t state = t.kept && t.restrained[p] ? 2 : 1;
            // Slices of a chain may overlap on the query; the maximum keeps a residue guided (2)
            // when another slice merely covers it (1).
            row.state[q] = std::max(row.state[q], state);
          }
          break;
        case 1: q += length; break;
        case 2: p += length; break;
        default: break;
      }
    }
  }
  // Counted from the merged states, so a residue paired by several slices counts once; guided
  // residues are included in covered.
  for (ChainRow& row : rows) {
    for (uint8_t s : row.state) {
      row.covered += s > 0 ? 1 : 0;
      row.guided += s == 2 ? 1 : 0;
    }
  }
  return rows;
}

}  // namespace torve_coverage
