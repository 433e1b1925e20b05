// SPDX-License-Identifier: MIT
#include "page.h"

#include <algorithm>
#include <cstdio>

#include "report.h"
#include "tables.h"

namespace torve_coverage {

namespace {

// Identity classes of the bars, lowest first: below 30, 50, 70 and 90 percent, and above.
constexpr int32_t IdentityBounds[4] = {300, 500, 700, 900};
constexpr const char* IdentityNames[5] = {"below 30%", "30 to 50%", "50 to 70%", "70 to 90%",
                                          "90% and more"};

// Lists longer than this are folded (an HTML details element, no script).
constexpr int64_t FoldedListAbove = 20;

constexpr double RulerHeight = 22;
constexpr double StripTop = 26, StripHeight = 10;
constexpr double DepthTop = 38, DepthHeight = 26;
constexpr double BarsTop = 72, BarPitch = 13, BarHeight = 10, MarkHeight = 3;

// The page's style: colours of the states and identity classes, the layout.
constexpr const char* Style =
    R"(body{font:14px/1.4 sans-serif;margin:0 auto;max-width:1000px;padding:0 10px;color:#222}
h1{font-size:22px}h2{font-size:18px;margin-top:28px;border-bottom:1px solid #ccc}
h3{font-size:15px;margin:22px 0 2px;word-break:break-all}
p.m{margin:0 0 4px;color:#555}
table{border-collapse:collapse;margin:6px 0}td,th{border:1px solid #ddd;padding:2px 6px;text-align:left}
td.n{text-align:right}
svg{display:block;width:100%;height:auto}
svg text{font:10px sans-serif;fill:#333}
.bg{fill:#f4f4f4}.u{fill:#e4e4e4}.c{fill:#a6dba0}.g{fill:#1b7837}.t{stroke:#888;stroke-width:1;fill:none}
.i0{fill:#4575b4}.i1{fill:#91bfdb}.i2{fill:#fee090}.i3{fill:#fc8d59}.i4{fill:#d73027}
.k{stroke:#1b7837;stroke-width:3;fill:none}.d{fill-opacity:.35;stroke:#222;stroke-width:1;stroke-dasharray:4,2}
.note{background:#fff8e0;border:1px solid #e8d9a0;padding:6px 10px}
)";

/// A coordinate with one decimal, without a trailing ".0".
std::string number(double value) {
  char buffer[32];
  int n = std::snprintf(buffer, sizeof buffer, "%.1f", value);
  if (n >= 2 && buffer[n - 2] == '.' && buffer[n - 1] == '0') n -= 2;
  if (n == 2 && buffer[0] == '-' && buffer[1] == '0') return "0";
  return std::string(buffer, static_cast<size_t>(n));
}

int identity_class(int32_t permille) {
  int k = 0;
  while (k < 4 && permille >= IdentityBounds[k]) ++k;
  return k;
}

/// x of the left edge of residue `position` (from 1) in a query of `length` residues.
double residue_x(int64_t position, size_t length) {
  return TrackLeft + static_cast<double>(position - 1) * TrackWidth / static_cast<double>(length);
}

void rect(std::string& out, const char* cls, double x, double y, double w, double h,
          const char* extra = "") {
  out += "<rect class=\"";
  out += cls;
  out += "\" x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(w) +
         "\" height=\"" + number(h) + "\"";
  out += extra;
  out += "/>";
}

/// A ruler step from 1, 2, 5 times a power of ten, so that at most `most` steps fit.
int64_t ruler_step(size_t length, int64_t most) {
  int64_t step = 1;
  for (;;) {
    for (int64_t f : {1, 2, 5}) {
      if (static_cast<int64_t>(length) / (step * f) <= most) return step * f;
    }
    step *= 10;
  }
}

void ruler(std::string& out, size_t length) {
  const int64_t tick = ruler_step(length, 40), label = ruler_step(length, 8);
  const double y = RulerHeight - 2;
  out += "<path class=\"t\" d=\"M" + number(TrackLeft) + " " + number(y) + "H" +
         number(TrackLeft + TrackWidth);
  for (int64_t p = tick; p <= static_cast<int64_t>(length); p += tick) {
    const double x = residue_x(p, length) + TrackWidth / static_cast<double>(length) / 2;
    out += "M" + number(x) + " " + number(y) + "v" + (p % label == 0 ? "-6" : "-3");
  }
  out += "\"/>";
  out += "<text x=\"" + number(TrackLeft - 6) + "\" y=\"" + number(y) +
         "\" text-anchor=\"end\">residue</text>";
  for (int64_t p = label; p <= static_cast<int64_t>(length); p += label) {
    const double x = residue_x(p, length) + TrackWidth / static_cast<double>(length) / 2;
    out += "<text x=\"" + number(x) + "\" y=\"" + number(y - 8) + "\" text-anchor=\"middle\">" +
           std::to_string(p) + "</text>";
  }
}

/// The strip of states and the depth profile below it.
void strips(std::string& out, const QueryCoverage& c) {
  const size_t n = c.depth.size();
  out += "<text x=\"" + number(TrackLeft - 6) + "\" y=\"" + number(StripTop + 9) +
         "\" text-anchor=\"end\">guided / covered</text>";
  for (const Segment& s : c.segments) {
    const char* cls = s.state == Segment::Guided ? "g" : s.state == Segment::Covered ? "c" : "u";
    rect(out, cls, residue_x(s.start, n), StripTop, residue_x(s.end + 1, n) - residue_x(s.start, n),
         StripHeight,
         (" data-range=\"" + std::to_string(s.start) + "-" + std::to_string(s.end) + "\"").c_str());
  }
  const int32_t deepest = n == 0 ? 0 : *std::max_element(c.depth.begin(), c.depth.end());
  out += "<text x=\"" + number(TrackLeft - 6) + "\" y=\"" + number(DepthTop + DepthHeight - 2) +
         "\" text-anchor=\"end\">templates per residue (up to " + std::to_string(deepest) +
         ")</text>";
  rect(out, "bg", TrackLeft, DepthTop, TrackWidth, DepthHeight);
  if (deepest == 0) return;
  // The profile as two outlines, one of guided and one of merely covered
  // residues: a box per run of equal depth.
  std::string areas[2];
  const std::string base = number(DepthTop + DepthHeight);
  size_t i = 0;
  while (i < n) {
    size_t j = i + 1;
    const bool guided = c.guiding[i] > 0;
    while (j < n && c.depth[j] == c.depth[i] && (c.guiding[j] > 0) == guided) ++j;
    if (c.depth[i] > 0) {
      const double h = std::max(2.0, DepthHeight * c.depth[i] / deepest);
      std::string& area = areas[guided];
      area += 'M';
      area += number(residue_x(static_cast<int64_t>(i) + 1, n));
      area += ' ';
      area += base;
      area += 'V';
      area += number(DepthTop + DepthHeight - h);
      area += 'H';
      area += number(residue_x(static_cast<int64_t>(j) + 1, n));
      area += 'V';
      area += base;
      area += 'Z';
    }
    i = j;
  }
  for (int guided = 0; guided < 2; ++guided) {
    if (!areas[guided].empty())
      out +=
          std::string("<path class=\"") + (guided ? "g" : "c") + "\" d=\"" + areas[guided] + "\"/>";
  }
}

std::string template_state(const RunTemplate& t) {
  if (!t.kept) return "dropped by the filter, so it guides nothing";
  if (t.restraint_lines == 0) return "kept, but no restraint line names it";
  return "kept, " + std::to_string(t.restraint_lines) + " restraint lines";
}

/// Opens the bar's group (title, label, bar); the caller closes it after the marks.
void bar(std::string& out, const TemplateHit& h, const RunTemplate& t, size_t row, size_t n) {
  const double y = BarsTop + static_cast<double>(row) * BarPitch;
  const double x = residue_x(h.query_start, n), w = residue_x(h.query_end + 1, n) - x;
  out += "<g><title>" + xml_text(t.id) + ": query " + std::to_string(h.query_start) + "-" +
         std::to_string(h.query_end) + ", template " + std::to_string(h.template_start) + "-" +
         std::to_string(h.template_end) + ", identity " + permille_text(h.identity_permille()) +
         "%, score " + std::to_string(h.score) + ", " + std::to_string(h.guided) + " of " +
         std::to_string(h.aligned) + " aligned residues guided; " + template_state(t) + "</title>";
  std::string label = t.id.size() > 30 ? t.id.substr(0, 29) + "\xe2\x80\xa6" : t.id;
  out += "<text x=\"" + number(TrackLeft - 6) + "\" y=\"" + number(y + BarHeight - 1) +
         "\" text-anchor=\"end\">" + xml_text(label) + "</text>";
  const std::string cls =
      "i" + std::to_string(identity_class(h.identity_permille())) + (t.kept ? "" : " d");
  rect(out, cls.c_str(), x, y, w, BarHeight,
       (" data-query=\"" + std::to_string(h.query_start) + "-" + std::to_string(h.query_end) + "\"")
           .c_str());
}

/// Marks under each drawn bar where that template guides the query: drawn
/// from the template's own pairs, so they show which template guides what.
void guide_marks(std::string& out, const TemplateHit& h, const RunTemplate& t, size_t row,
                 size_t n) {
  if (!t.kept || h.guided == 0) return;
  const std::string y =
      number(BarsTop + static_cast<double>(row) * BarPitch + BarHeight - MarkHeight / 2);
  auto q = static_cast<int64_t>(h.query_start - 1);
  auto r = static_cast<size_t>(h.template_start - 1);
  int64_t run_start = -1;
  std::string d;
  auto close = [&](int64_t end) {
    if (run_start < 0) return;
    d += "M" + number(residue_x(run_start + 1, n)) + " " + y + "H" + number(residue_x(end + 1, n));
    run_start = -1;
  };
  for (uint32_t op : h.path) {
    const uint32_t length = op >> 4;
    switch (op & 0xf) {
      case 0:
        for (uint32_t k = 0; k < length && r < t.restrained.size(); ++k, ++q, ++r) {
          if (t.restrained[r]) {
            if (run_start < 0) run_start = q;
          } else {
            close(q);
          }
        }
        break;
      case 1:
        close(q);
        q += length;
        break;
      case 2: r += length; break;
      default: break;
    }
  }
  close(q);
  if (!d.empty()) out += "<path class=\"k\" d=\"" + d + "\"/>";
}

void legend(std::string& out) {
  out += "<svg viewBox=\"0 0 980 50\" role=\"img\" aria-label=\"legend\">";
  double x = 0;
  auto item = [&](const char* cls, const std::string& text, double width) {
    rect(out, cls, x, 8, 16, 10);
    out += "<text x=\"" + number(x + 20) + "\" y=\"17\">" + xml_text(text) + "</text>";
    x += width;
  };
  item("g", "guided (aligned to a template residue with restraints)", 330);
  item("c", "covered only (template without restraints there)", 300);
  item("u", "not covered", 120);
  out += "<text x=\"0\" y=\"42\">bar identity:</text>";
  x = 75;
  for (int k = 0; k < 5; ++k) {
    rect(out, ("i" + std::to_string(k)).c_str(), x, 33, 16, 10);
    out += "<text x=\"" + number(x + 20) + "\" y=\"42\">" + IdentityNames[k] + "</text>";
    x += 105;
  }
  rect(out, "i2 d", x + 10, 33, 16, 10);
  out += "<text x=\"" + number(x + 30) + "\" y=\"42\">dropped template</text>";
  out += "<path class=\"k\" d=\"M" + number(x + 140) + " 40H" + number(x + 156) + "\"/>";
  out += "<text x=\"" + number(x + 160) + "\" y=\"42\">guides here</text>";
  out += "</svg>";
}

/// "1 template", "2 templates".
std::string templates_count(size_t n) {
  return std::to_string(n) + (n == 1 ? " template" : " templates");
}

std::string query_name(const Run& run, size_t q) {
  const std::string& label = run.queries[q].Label;
  return label.empty() ? "record " + std::to_string(q + 1) + " (no label)" : label;
}

}  // namespace

std::string xml_text(std::string_view text) {
  std::string out;
  for (char c : torve::escaped_text(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string coverage_page(const Run& run, const std::vector<QueryCoverage>& coverage,
                          const PageSettings& settings) {
  std::string out;
  out.reserve(1 << 20);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"/><title>Structure coverage "
      "of " +
      xml_text(settings.queries_path) + "</title><style>";
  out += Style;
  out += "</style></head><body>\n<h1>Structure coverage of " + xml_text(settings.queries_path) +
         "</h1>\n";

  int64_t with_guidance = 0, guided = 0, residues = 0;
  std::vector<size_t> without;
  for (size_t q = 0; q < coverage.size(); ++q) {
    if (coverage[q].guided > 0) ++with_guidance;
    if (coverage[q].hits.empty()) without.push_back(q);
    guided += coverage[q].guided;
    residues += static_cast<int64_t>(coverage[q].depth.size());
  }
  int64_t dropped = 0;
  for (const RunTemplate& t : run.templates) dropped += t.kept ? 0 : 1;
  out += "<p>" + std::to_string(coverage.size()) + " queries, " + std::to_string(with_guidance) +
         " of them with guided residues; " + std::to_string(guided) + " of " +
         std::to_string(residues) + " residues guided in all. " + std::to_string(run.kept) +
         " templates kept" +
         (run.listing_read ? ", " + std::to_string(dropped) + " dropped by the filter" : "") +
         ".</p>\n";
  const int64_t residues_in_all = template_residues(run);
  std::string rule;
  if (settings.threshold.min_score > 0) {
    rule = "hits scoring at least " + std::to_string(settings.threshold.min_score);
  } else {
    rule = "hits expected to occur by chance at most " +
           torve::shortest_decimal(settings.threshold.evalue) + " times among the " +
           std::to_string(residues_in_all) +
           " template residues, which for a 300-residue query means a score of at least " +
           std::to_string(hit_score(settings.threshold, 300, residues_in_all));
  }
  out +=
      "<p class=\"note\">Coverage here is this program's own estimate, not the aligner's: each "
      "query is "
      "aligned locally against each template's sequence (Smith-Waterman, BLOSUM62, a gap of k "
      "residues "
      "costing 11 + k; " +
      rule +
      "). A query residue is <b>covered</b> when such an alignment pairs it with a template "
      "residue, and "
      "<b>guided</b> when that template residue carries at least one restraint line. The aligner "
      "makes its "
      "own alignment and may place residues differently.</p>\n";
  legend(out);
  out += "\n";

  out += "<h2 id=\"without\">Queries without any template</h2>\n";
  if (without.empty()) {
    out += "<p>Every query has at least one template.</p>\n";
  } else {
    out += "<p>" + std::to_string(without.size()) +
           " queries have no template at all, so structure guides none of their residues:</p><ul>";
    for (size_t q : without)
      out += "<li><a href=\"#q" + std::to_string(q + 1) + "\">" + xml_text(query_name(run, q)) +
             "</a></li>";
    out += "</ul>\n";
  }

  out += "<h2 id=\"dropped\">Templates dropped by the filter</h2>\n";
  if (!run.listing_read) {
    out += "<p>No alignment listing was read, so the dropped templates are not known.</p>\n";
  } else if (dropped == 0) {
    out += "<p>The filter dropped no template.</p>\n";
  } else {
    out += "<p>The filter keeps a template when it has restraints with at least " +
           torve::shortest_decimal(settings.filter_percent) + "% of the " +
           std::to_string(run.templates_with_restraints) + " templates that have any (" +
           std::to_string(run.partner_cutoff) +
           " partners). These did not; they still cover queries, but guide none:</p>\n";
    // A long list folds away, so that the queries stay near the top.
    if (dropped > FoldedListAbove)
      out += "<details><summary>" + std::to_string(dropped) + " templates</summary>";
    out +=
        "<table><tr><th>template</th><th>length</th><th>partners</th><th>share</th><th>why</th></"
        "tr>";
    for (size_t k : templates_by_id(run)) {
      const RunTemplate& t = run.templates[k];
      if (t.kept) continue;
      const int64_t share = partner_share_permille(run, t);
      out +=
          "<tr><td>" + xml_text(t.id) + "</td><td class=\"n\">" +
          std::to_string(t.sequence.size()) + "</td><td class=\"n\">" + std::to_string(t.partners) +
          "</td><td class=\"n\">" + (share >= 0 ? permille_text(share) + "%" : "-") + "</td><td>" +
          (t.partners == 0 ? "no restraint line with any template"
                           : "restraints with " + templates_count(static_cast<size_t>(t.partners)) +
                                 ", fewer than " + std::to_string(run.partner_cutoff)) +
          "</td></tr>";
    }
    out += "</table>";
    if (dropped > FoldedListAbove) out += "</details>";
    out += "\n";
  }
  int64_t silent = 0;
  for (const RunTemplate& t : run.templates) silent += (t.kept && t.restraint_lines == 0) ? 1 : 0;
  if (silent > 0) {
    out += "<p>" + std::to_string(silent) +
           " kept templates have no restraint line left (all their partners were dropped): ";
    bool first = true;
    for (size_t k : templates_by_id(run)) {
      const RunTemplate& t = run.templates[k];
      if (!t.kept || t.restraint_lines > 0) continue;
      out += (first ? "" : ", ") + xml_text(t.id);
      first = false;
    }
    out += ".</p>\n";
  }

  out += "<h2 id=\"queries\">Queries</h2>\n";
  for (size_t q = 0; q < coverage.size(); ++q) {
    const QueryCoverage& c = coverage[q];
    const size_t n = c.depth.size();
    out += "<h3 id=\"q" + std::to_string(q + 1) + "\">" + std::to_string(q + 1) + ". " +
           xml_text(query_name(run, q)) + "</h3>\n<p class=\"m\">" + std::to_string(n) +
           " residues, " + std::to_string(c.covered) + " covered, " + std::to_string(c.guided) +
           " guided, " + templates_count(c.hits.size());
    if (c.unguided_end > 0 && c.guided > 0) {
      out += "; longest unguided stretch " + std::to_string(c.unguided_start) + "-" +
             std::to_string(c.unguided_end);
    }
    out += "</p>\n";
    const size_t drawn = std::min(c.hits.size(), settings.bars_per_query);
    const double height =
        BarsTop + static_cast<double>(drawn) * BarPitch + (drawn < c.hits.size() ? 14 : 2);
    out += "<svg viewBox=\"0 0 " + number(DrawingWidth) + " " + number(height) +
           "\" data-length=\"" + std::to_string(n) + "\" data-query=\"" + std::to_string(q + 1) +
           "\">";
    ruler(out, n);
    strips(out, c);
    for (size_t row = 0; row < drawn; ++row) {
      const TemplateHit& h = c.hits[row];
      const RunTemplate& t = run.templates[static_cast<size_t>(h.template_index)];
      bar(out, h, t, row, n);
      guide_marks(out, h, t, row, n);
      out += "</g>";
    }
    if (drawn < c.hits.size()) {
      out += "<text x=\"" + number(TrackLeft) + "\" y=\"" + number(height - 3) + "\">and " +
             std::to_string(c.hits.size() - drawn) +
             (c.hits.size() - drawn == 1 ? " more template" : " more templates") +
             ", not drawn (all are listed in coverage.tsv)</text>";
    }
    out += "</svg>\n";
  }
  out += "</body></html>\n";
  return out;
}

}  // namespace torve_coverage
