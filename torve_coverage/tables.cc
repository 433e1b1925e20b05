// SPDX-License-Identifier: MIT
#include "tables.h"

#include <algorithm>
#include <cstdio>

#include "report.h"

namespace torve_coverage {

namespace {

/// Text for one table cell: control characters escaped, so that a tab or a
/// line break in a label cannot break the table.
std::string cell(std::string_view text) { return torve::escaped_text(text); }

std::string range_text(int64_t start, int64_t end) {
  return std::to_string(start) + "-" + std::to_string(end);
}

/// How far a template's sequence is shifted along its chain: the hit start
/// less one when the sequence was cut to the hit, 0 when it is the whole chain.
int64_t chain_offset(const RunTemplate& t) {
  // A hit of 21-120 with a sequence of 100 residues was cut, so the shift is 20 and residue 5 is
  // chain residue 25. With 300 residues the lengths differ and the shift is 0. A hit_start of 0 or
  // less means that no range is known.
  if (t.hit_start > 0 && static_cast<int64_t>(t.sequence.size()) == t.hit_end - t.hit_start + 1) {
    return t.hit_start - 1;
  }
  return 0;
}

}  // namespace

// Splits off the last digit: 873 gives "87" and "3". The value has to be zero or more, so
// templates_tsv tests for an unknown share before calling this.
std::string permille_text(int64_t permille) {
  return std::to_string(permille / 10) + "." + std::to_string(permille % 10);
}

int64_t partner_share_permille(const Run& run, const RunTemplate& t) {
  (void)run;
  if (t.share < 0) return -1;
  // The cast cuts off the fraction, so adding a half first rounds: 33.25 percent gives 332.5, then
  // 333, shown as 33.3. Negative shares have returned already.
  return static_cast<int64_t>(t.share * 10 + 0.5);
}

std::string dropped_why(const RunTemplate& t) {
  // Tested first, so a kept template shows "-" whatever its dropped text holds.
  if (t.kept) return "-";
  return t.dropped.empty() ? "unknown" : t.dropped;
}

std::string hit_range_text(const RunTemplate& t) {
  return t.hit_start > 0 ? range_text(t.hit_start, t.hit_end) : "-";
}

std::string viewer_name(std::string_view label) {
  size_t end = 0;
  while (end < label.size() && label[end] != ' ' && label[end] != '\t') ++end;
  // "q1 kinase" gives "q1"; a label that starts with a space or tab gives an empty name.
  return std::string(label.substr(0, end));
}

std::vector<size_t> templates_by_id(const Run& run) {
  std::vector<size_t> order(run.templates.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Ids compare as text, so "T10" comes before "T9". The stable sort leaves equal ids in the run's
  // order, which keeps the output the same from run to run.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return run.templates[a].id < run.templates[b].id; });
  return order;
}

std::string coverage_tsv(const Run& run, const std::vector<QueryCoverage>& coverage) {
  std::string out = "query\tlength\ttemplates\tcovered\tguided\tlongest_unguided\n";
  // Entry q of coverage belongs to query q of the run, so coverage must not be longer than
  // run.queries; hits_tsv and features_file rely on the same pairing.
  for (size_t q = 0; q < coverage.size(); ++q) {
    const QueryCoverage& c = coverage[q];
    out += cell(run.queries[q].label);
    out += '\t';
    out += std::to_string(c.depth.size());
    out += '\t';
    // A query without hits gets "-", so the column is not left empty.
    if (c.hits.empty()) out += '-';
    for (size_t k = 0; k < c.hits.size(); ++k) {
      if (k) out += ',';
      out += cell(run.templates[static_cast<size_t>(c.hits[k].template_index)].id);
    }
    out += '\t' + std::to_string(c.covered) + '\t' + std::to_string(c.guided) + '\t';
    // An end of 0 stands for no unguided stretch.
    out += c.unguided_end > 0 ? range_text(c.unguided_start, c.unguided_end) : "-";
    out += '\n';
  }
  return out;
}

std::string templates_tsv(const Run& run) {
  std::string out =
      "template\tchain\tlength\thit_range\tstatus\tdropped_why\tpartners\tshare\trestraints\n";
  for (size_t k : templates_by_id(run)) {
    const RunTemplate& t = run.templates[k];
    const int64_t share = partner_share_permille(run, t);
    // Unknown lengths, partner counts and shares are written as "-", so that they cannot be
    // mistaken for a real 0.
    out += cell(t.id) + '\t' + cell(t.chain) + '\t' +
           (t.sequence_known ? std::to_string(t.sequence.size()) : "-") + '\t' + hit_range_text(t) +
           '\t' + (t.kept ? "kept" : "dropped") + '\t' + dropped_why(t) + '\t' +
           (t.partners >= 0 ? std::to_string(t.partners) : "-") + '\t' +
           (share >= 0 ? permille_text(share) : "-") + '\t' + std::to_string(t.restraint_lines) +
           '\n';
  }
  return out;
}

std::string hits_tsv(const Run& run, const std::vector<QueryCoverage>& coverage) {
  std::string out =
      "query\ttemplate\tscore\tevalue\tidentity\tquery_range\ttemplate_range\tchain_"
      "range\taligned\tguided\tstatus\n";
  for (size_t q = 0; q < coverage.size(); ++q) {
    const std::string label = cell(run.queries[q].label);
    for (const TemplateHit& h : coverage[q].hits) {
      const RunTemplate& t = run.templates[static_cast<size_t>(h.template_index)];
      // Moves the template range onto the chain: with a shift of 20, template residues 5-40 are
      // written as chain residues 25-60.
      const int64_t offset = chain_offset(t);
      char evalue[32];
      // Two significant digits, so 1.234e-30 becomes 1.2e-30; the buffer has ample room for the
      // longest such number.
      std::snprintf(evalue, sizeof evalue, "%.2g", h.evalue);
      out += label + '\t' + cell(t.id) + '\t' + std::to_string(h.score) + '\t' + evalue + '\t' +
             permille_text(h.identity_permille()) + '\t' + range_text(h.query_start, h.query_end) +
             '\t' + range_text(h.template_start, h.template_end) + '\t' +
             range_text(h.template_start + offset, h.template_end + offset) + '\t' +
             std::to_string(h.aligned) + '\t' + std::to_string(h.guided) + '\t' +
             (t.kept ? "kept" : "dropped") + '\n';
    }
  }
  return out;
}

std::string features_file(const Run& run, const std::vector<QueryCoverage>& coverage) {
  // Colours as the page draws them.
  std::string out = "guided\t" + std::string(GuidedColour) + "\ncovered\t" +
                    std::string(CoveredColour) + "\nSTARTGROUP\ttorve_coverage\n";
  for (size_t q = 0; q < coverage.size(); ++q) {
    // Jalview finds the sequence by this name, so it has to be cut the way the viewer cuts the
    // FASTA label.
    const std::string name = cell(viewer_name(run.queries[q].label));
    for (const Segment& s : coverage[q].segments) {
      // Uncovered stretches get no feature line and so stay uncoloured.
      if (s.state == Segment::Uncovered) continue;
      const bool guided = s.state == Segment::Guided;
      out += guided ? "structure-guided: aligned to template residues with restraints"
                    : "covered by a template, without restraints";
      // The -1 is the sequence index and tells Jalview to go by the name instead. The last column
      // has to equal one of the type names in the colour lines at the top, or the feature loses
      // its colour.
      out += '\t' + name + "\t-1\t" + std::to_string(s.start) + '\t' + std::to_string(s.end) +
             '\t' + (guided ? "guided" : "covered") + '\n';
    }
  }
  out += "ENDGROUP\ttorve_coverage\n";
  return out;
}

}  // namespace torve_coverage
