// SPDX-License-Identifier: MIT
#include "page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "printed.h"
#include "tables.h"

namespace torve_coverage {

namespace {

// Viridis at nine even steps, darkest first: its lightness grows evenly, so
// identities keep their order in greyscale and for every colour vision.
constexpr uint32_t Viridis[9] = {0x440154, 0x472d7b, 0x3b528b, 0x2c728e, 0x21918c,
                                 0x28ae80, 0x5ec962, 0xaddc30, 0xfde725};

// The page's style. Text is never below 11 px; drawings stretch to the
// column's width, and on a narrow screen the labels go above their tracks.
constexpr const char* Style =
    "*{box-sizing:border-box}\n"
    "body{font:15px/1.45 sans-serif;margin:0 auto;max-width:1400px;padding:0 12px 40px;"
    "color:#1a1a1a;overflow-wrap:anywhere}\n"
    "h1{font-size:24px;margin:16px 0 8px}h2{font-size:19px;margin:30px 0 8px;"
    "border-bottom:1px solid #bbb}\n"
    "h3{font-size:16px;margin:0 0 2px}\n"
    "a{color:#1d4f91}\n"
    ".note{background:#fff5d6;border:1px solid #d9c27a;padding:6px 10px}\n"
    ".sum{border:2px solid #253494;padding:8px 12px;margin:12px 0}\n"
    ".sum .big{font-size:19px;margin:0 0 6px}\n"
    "ul.names{list-style:none;padding:0;margin:2px 0 8px;display:flex;flex-wrap:wrap;"
    "gap:2px 14px}\n"
    ".files,.facts,.small{font-size:13px;color:#333}\n"
    ".key{display:flex;flex-wrap:wrap;gap:4px 18px;font-size:13px;margin:6px 0;"
    "align-items:center}\n"
    ".sw{display:inline-block;width:22px;height:12px;vertical-align:middle;margin-right:5px;"
    "border:1px solid #555}\n"
    ".g{fill:#253494;background:#253494}.c{fill:#74a9cf;background:#74a9cf}.u{fill:#eeeeee;"
    "background:#eeeeee}\n"
    ".thick{display:inline-block;width:26px;height:12px;vertical-align:middle;margin-right:5px;"
    "background:#21918c;border:1px solid #222}\n"
    ".thin{display:inline-block;width:26px;height:4px;vertical-align:middle;margin-right:5px;"
    "background:#21918c;border:1px solid #222}\n"
    ".grad{display:inline-block;width:120px;height:12px;vertical-align:middle;margin:0 5px;"
    "border:1px solid #555;"
    "background:linear-gradient(90deg,#440154,#3b528b,#21918c,#5ec962,#fde725)}\n"
    ".ov{columns:3 340px;column-gap:22px;margin:6px 0}\n"
    "a.o{display:grid;grid-template-columns:minmax(0,10em) minmax(0,1fr) 4.2em;gap:6px;"
    "align-items:center;height:15px;font-size:11px;line-height:15px;color:#1a1a1a;"
    "text-decoration:none;break-inside:avoid}\n"
    "a.o:hover{background:#eef}\n"
    ".on{overflow:hidden;white-space:nowrap;text-overflow:ellipsis}.ox{text-align:right;"
    "white-space:nowrap}\n"
    "svg{display:block;width:100%}\n"
    "svg.os{height:9px;background:#eeeeee}\n"
    ".scroll{overflow-x:auto;max-width:100%}\n"
    "table{border-collapse:collapse;margin:6px 0;font-size:13px;overflow-wrap:normal}"
    "td.qn{overflow-wrap:anywhere;min-width:9em}td,th{border:1px solid #ccc;padding:2px 6px;"
    "text-align:left;vertical-align:top}\n"
    "td.n{text-align:right;white-space:nowrap}th.n{text-align:right}\n"
    "section.q{margin:26px 0 0;padding-top:6px;border-top:1px solid #ddd;break-inside:avoid}\n"
    ".top{font-size:13px;margin-left:8px}\n"
    ".chart{margin:6px 0;break-inside:avoid}\n"
    ".row{display:grid;grid-template-columns:12em minmax(0,1fr);gap:8px;align-items:center;"
    "min-height:16px}\n"
    ".lab{font-size:12px;line-height:1.25;text-align:right;overflow-wrap:anywhere}\n"
    ".trk{position:relative}\n"
    ".ruler{height:18px;font-size:11px}.ruler span{position:absolute;top:0;"
    "transform:translateX(-50%);white-space:nowrap}\n"
    ".ruler svg{position:absolute;bottom:0;height:5px}\n"
    "svg.st{height:14px;background:#eeeeee;margin:2px 0}\n"
    ".depth{display:flex;justify-content:flex-end;gap:6px;align-items:stretch}"
    ".depth .ax{display:flex;flex-direction:column;justify-content:space-between;"
    "font-size:11px;line-height:1;white-space:nowrap;min-width:2em;text-align:right}\n"
    "svg.dp{height:40px;background:#f7f7f7;border-bottom:1px solid #888}\n"
    ".dg{fill:#253494}.dc{fill:#74a9cf}\n"
    "svg.ch{height:12px}svg.ch rect{stroke:#1a1a1a;stroke-width:1px;"
    "vector-effect:non-scaling-stroke}\n"
    ".iv{display:inline-block;min-width:3.3em;padding:0 3px;margin-left:4px;border-radius:2px;"
    "font-size:11px;text-align:center}\n"
    ".dropped{font-size:11px;color:#7a1f00}\n"
    "@media (max-width:600px){body{font-size:14px}.row{grid-template-columns:minmax(0,1fr);"
    "gap:1px}.lab{text-align:left}.depth{justify-content:space-between}\n"
    "table{font-size:12px}td,th{padding:2px 3px}td.qn{min-width:7em}th{hyphens:manual}"
    ".sumt td:first-child,.sumt th:first-child{display:none}}\n"
    "@media print{body{max-width:none;font-size:12px}.top,.files{display:none}a{color:#1a1a1a;"
    "text-decoration:none}\n"
    "h2,h3{break-after:avoid}section.q,.chart,tr,a.o{break-inside:avoid}"
    ".sum{break-inside:avoid}\n"
    "*{-webkit-print-color-adjust:exact;print-color-adjust:exact}}\n";

// Returns six lowercase digits with no "#": callers put that in front, and white_text_on reads the
// digits in pairs from position 0. The mask drops anything above 24 bits, so the text and its
// terminator fit in the 8 bytes.
std::string hex_colour(uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "%06x", rgb & 0xffffff);
  return text;
}

/// Whether white text contrasts more than black with the colour (RRGGBB),
/// by their relative luminance: white on the dark end of the scale, black on
/// the light end, each at least 4.5:1 where the other is not.
bool white_text_on(const std::string& rgb) {
  // Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted by how
  // bright the eye sees it.
  double luminance = 0;
  const double weights[3] = {0.2126, 0.7152, 0.0722};
  for (int k = 0; k < 3; ++k) {
    // Takes two hex digits per channel, so `rgb` must be at least six hex digits; std::stoi throws
    // on text that does not start with a digit it can read.
    const double c = std::stoi(rgb.substr(static_cast<size_t>(2 * k), 2), nullptr, 16) / 255.0;
    luminance += weights[k] * (c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  }
  // Compares the contrast of white on the colour with that of the colour on black. The two are
  // equal at a luminance of about 0.179. The darkest stop, 440154, has about 0.02 and so takes
  // white text.
  return (1.05 / (luminance + 0.05)) > ((luminance + 0.05) / 0.05);
}

/// A percentage with one decimal of `part` in `whole`, rounded half up.
std::string share_text(int64_t part, int64_t whole) {
  // A query without residues has a whole of 0; this keeps the division below from failing and
  // shows it as 0.0%.
  if (whole <= 0) return "0.0%";
  // Integer arithmetic rounds to the nearest permille, halves upward, for a part that is not
  // negative. 1 of 16 is 62.5 permille: (2000 + 16) / 32 = 63, which is 6.3%.
  return permille_text((part * 2000 + whole) / (2 * whole)) + "%";
}

/// The position of residue boundary `position` (from 0) in percent of `length`.
std::string percent_x(int64_t position, size_t length) {
  // Gives the number without a percent sign, which the caller adds. Boundary 49 of 300 gives
  // "16.33"; a length of 0 is taken as 1 so that nothing is divided by zero.
  char text[16];
  std::snprintf(
      text, sizeof text, "%.2f",
      100.0 * static_cast<double>(position) / static_cast<double>(std::max<size_t>(length, 1)));
  return text;
}

/// A ruler step from 1, 2, 5 times a power of ten, so that at most `most` steps fit.
int64_t ruler_step(size_t length, int64_t most) {
  // Tries 1, 2, 5, 10, 20, 50 and so on and returns the first that fits. For 300 residues and at
  // most 6 steps, 20 gives 15 and 50 gives 6, so the answer is 50. The quotient falls to 0 in the
  // end, so the loop stops for a `most` of 0 or more.
  int64_t step = 1;
  for (;;) {
    for (int64_t f : {1, 2, 5}) {
      // The division rounds down, which is the number of multiples of the step from 1 up to the
      // length: 349 residues still take a step of 50, with marks at 50 to 300.
      if (static_cast<int64_t>(length) / (step * f) <= most) return step * f;
    }
    step *= 10;
  }
}

// The name is plain text, not yet escaped, so whoever writes it into the page must pass it through
// xml_text. Numbers shown to the reader start at 1: index 2 without a label becomes "record 3 (no
// label)".
std::string query_name(const Run& run, size_t q) {
  const std::string& label = run.queries[q].label;
  return label.empty() ? "record " + std::to_string(q + 1) + " (no label)" : label;
}

// The target "#q" plus the number from 1 must match the id that query_section gives its section;
// overview builds the same target by hand, so the three have to change together.
std::string query_link(const Run& run, size_t q) {
  return "<a href=\"#q" + std::to_string(q + 1) + "\">" + xml_text(query_name(run, q)) + "</a>";
}

/// "1 template", "2 templates".
std::string counted(size_t n, const char* one, const char* many) {
  // Both forms may carry a verb as well, as in "query has" and "queries have", so that a whole
  // phrase agrees with the number. Zero takes the plural.
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

/// The strip of states as rectangles in residue units (viewBox width = length).
std::string state_rects(const std::vector<Segment>& segments, bool with_ranges) {
  // Segments count residues from 1 and include both ends, while the drawing counts boundaries from
  // 0. Segment 11-20 therefore becomes x 10 and width 10.
  std::string out;
  for (const Segment& s : segments) {
    // Without ranges the uncovered stretches are left to the grey background that the style gives
    // the small strip, which saves a rectangle for each. With ranges they are written too, so that
    // each segment carries its data-range.
    if (s.state == Segment::Uncovered && !with_ranges) continue;
    const char* cls = s.state == Segment::Guided ? "g" : s.state == Segment::Covered ? "c" : "u";
    out += "<rect class=\"";
    out += cls;
    out += "\" x=\"" + std::to_string(s.start - 1) + "\" y=\"0\" width=\"" +
           std::to_string(s.end - s.start + 1) + "\" height=\"1\"";
    if (with_ranges)
      out += " data-range=\"" + std::to_string(s.start) + "-" + std::to_string(s.end) + "\"";
    out += "/>";
  }
  return out;
}

// The swatches use the same classes g, c and u as the rectangles of state_rects. The style sets
// both fill and background for them, so one rule colours the SVG shapes and these HTML boxes
// alike.
void key(std::string& out) {
  out +=
      "<div class=\"key\"><span><span class=\"sw g\"></span>guided: aligned to a template residue "
      "with restraints</span><span><span class=\"sw c\"></span>covered only: aligned to a "
      "template, "
      "no restraint there</span><span><span class=\"sw u\"></span>not covered</span></div>\n";
}

// Explains the bars of chain_row. The gradient in the style repeats every second colour of the
// Viridis table (entries 0, 2, 4, 6 and 8), so a change to that table must be made there too.
void chain_key(std::string& out) {
  out +=
      "<div class=\"key\"><span><span class=\"thick\"></span>the chain guides these "
      "residues</span><span><span class=\"thin\"></span>it covers them only</span><span>identity "
      "0%<span class=\"grad\"></span>100% (value printed beside each chain)</span></div>\n";
}

std::string template_state(const Run& run, const RunTemplate& t) {
  if (t.kept) {
    return t.restraint_lines == 0
               ? "kept, no restraint line left"
               : "kept, " + std::to_string(t.restraint_lines) + " restraint lines";
  }
  // The more exact reasons come first. The partner count is given only when the cutoff is known,
  // that is not negative; otherwise the plain sentence at the end is used.
  if (t.dropped == "no_restraints") return "dropped: no restraint line with any template";
  if (t.dropped == "filter" && run.partner_cutoff >= 0) {
    return "dropped by the filter: restraints with " +
           counted(static_cast<size_t>(t.partners), "template", "templates") + ", fewer than the " +
           std::to_string(run.partner_cutoff) + " it needed";
  }
  return "dropped by the filter";
}

/// One chain's row: label (linked name, identity, slices) and its bar.
void chain_row(std::string& out, const Run& run, const QueryCoverage& c, const ChainRow& row,
               const PageSettings& settings) {
  // The length comes from the depth profile, and the loop below reads row.state at each index
  // under it, so both must have one entry per residue.
  const size_t n = c.depth.size();
  // The same colour fills the bar and backs the identity label; the text on the label is then made
  // light or dark to stay readable.
  const std::string colour = identity_colour(row.best_identity_permille);
  const bool dark = white_text_on(colour);
  // An empty link means that no address can be formed for this chain; the name is then written as
  // plain text.
  const std::string link = structure_link(settings.structure_url, row.chain);
  out += "<div class=\"row\" data-chain=\"" + xml_text(row.chain) + "\"><div class=\"lab\">";
  out += link.empty() ? xml_text(row.chain)
                      : "<a href=\"" + xml_text(link) + "\">" + xml_text(row.chain) + "</a>";
  if (row.hits.size() > 1) out += " (" + std::to_string(row.hits.size()) + " slices)";
  out += "<span class=\"iv\" style=\"background:#" + colour +
         ";color:" + (dark ? "#ffffff" : "#1a1a1a") + "\">" +
         permille_text(row.best_identity_permille) + "%</span>";
  if (!row.any_kept) out += " <span class=\"dropped\">dropped</span>";
  out += "</div><div class=\"trk\"><svg class=\"ch\" style=\"fill:#" + colour +
         "\" viewBox=\"0 0 " + std::to_string(n) +
         " 10\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"" + xml_text(row.chain) +
         "\">";
  // Runs of one state: thick where guided, thin where covered only.
  size_t i = 0;
  // Joins neighbouring residues of equal state into one rectangle. States 0 0 2 2 2 1 give a thick
  // one at x 2 with width 3 (data-g "3-5") and a thin one at x 5 with width 1 (data-c "6-6"); `j`
  // is the boundary after the run and also the number of its last residue.
  while (i < n) {
    size_t j = i + 1;
    while (j < n && row.state[j] == row.state[i]) ++j;
    // State 0 draws nothing but still moves on. Of the states above it, 2 is guided and anything
    // else is drawn as covered only.
    if (row.state[i] > 0) {
      const bool guided = row.state[i] == 2;
      // Both heights are centred on y 5 of a viewBox 10 units high: 0.5 to 9.5 when thick, 3.5 to
      // 6.5 when thin. The half unit left at the edges gives the outline some room.
      out += "<rect x=\"" + std::to_string(i) + "\" y=\"" + (guided ? "0.5" : "3.5") +
             "\" width=\"" + std::to_string(j - i) + "\" height=\"" + (guided ? "9" : "3") +
             "\" data-" + (guided ? "g" : "c") + "=\"" + std::to_string(i + 1) + "-" +
             std::to_string(j) + "\"/>";
    }
    i = j;
  }
  out += "</svg></div></div>\n";
  (void)run;
}

/// The depth profile: covering templates per residue, light, with the
/// guiding ones over them, dark; its scale beside it.
void depth_row(std::string& out, const QueryCoverage& c) {
  const size_t n = c.depth.size();
  // The maximum of an empty range is its end, which must not be read, hence the test for 0
  // residues.
  const int32_t deepest = n == 0 ? 0 : *std::max_element(c.depth.begin(), c.depth.end());
  // The scale is at least 1 even where no template covers the query, because an SVG whose viewBox
  // has no height is not drawn. The aria-label still gives the true maximum, 0.
  const int32_t top = std::max(deepest, 1);
  out +=
      "<div class=\"row\"><div class=\"lab depth\"><span>templates per residue<br/><span "
      "class=\"sw g\"></span>guiding <span class=\"sw c\"></span>covering</span><span "
      "class=\"ax\"><span>" +
      std::to_string(top) +
      "</span><span>0</span></span></div><div class=\"trk\"><svg "
      "class=\"dp\" viewBox=\"0 0 " +
      std::to_string(n) + " " + std::to_string(top) +
      "\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"templates per residue, up to " +
      std::to_string(deepest) + "\">";
  // The covering layer is written first because SVG paints later shapes over earlier ones; in the
  // other order the light area would hide the guiding one.
  for (int layer = 0; layer < 2; ++layer) {
    const std::vector<int32_t>& values = layer == 0 ? c.depth : c.guiding;
    std::string d;
    size_t i = 0;
    while (i < n) {
      size_t j = i + 1;
      while (j < n && values[j] == values[i]) ++j;
      if (values[i] > 0) {
        // SVG's y axis points down, so a column of height v reaches up to `top` - v. With a top of
        // 5, a depth of 3 over residues 11 to 20 gives "M10 5V2H20V5Z".
        d += "M" + std::to_string(i) + " " + std::to_string(top) + "V" +
             std::to_string(top - values[i]) + "H" + std::to_string(j) + "V" + std::to_string(top) +
             "Z";
      }
      i = j;
    }
    // A layer without a positive value adds no path element.
    if (!d.empty())
      out += std::string("<path class=\"") + (layer ? "dg" : "dc") + "\" d=\"" + d + "\"/>";
  }
  out += "</svg></div></div>\n";
}

void ruler_row(std::string& out, size_t n) {
  // At most 6 numbers and at most 30 tick marks, whatever the length. 300 residues get a number
  // every 50 and a tick every 10.
  const int64_t label = ruler_step(n, 6), tick = ruler_step(n, 30);
  out += "<div class=\"row\"><div class=\"lab small\">residue</div><div class=\"trk ruler\">";
  // Starts at the first multiple of the step, not at residue 1. The numbers are HTML text and not
  // part of the SVG, since the drawing is stretched sideways and would distort them.
  for (int64_t p = label; p <= static_cast<int64_t>(n); p += label) {
    out += "<span style=\"left:" + percent_x(p - 1, n) + "%\">" + std::to_string(p) + "</span>";
  }
  out +=
      "<svg viewBox=\"0 0 " + std::to_string(n) +
      " 5\" preserveAspectRatio=\"none\"><path "
      "stroke=\"#555\" stroke-width=\"1\" vector-effect=\"non-scaling-stroke\" fill=\"none\" d=\"";
  for (int64_t p = tick; p <= static_cast<int64_t>(n); p += tick) {
    // Adding ".5" to the text of p - 1 puts the tick in the middle of the residue: residue 10 is
    // at 9.5. Ticks at multiples of the label step take the full height of 5 units, the others the
    // lower half.
    out += "M" + std::to_string(p - 1) + ".5 " + (p % label == 0 ? "0" : "2.5") + "V5";
  }
  out += "\"/></svg></div></div>\n";
}

/// The query's section: heading, facts, chart and the table of its chains.
void query_section(std::string& out, const Run& run, size_t q, const QueryCoverage& c,
                   const PageSettings& settings) {
  const size_t n = c.depth.size();
  // Hits on the same chain are merged into one row here; the order of these rows decides which
  // ones are drawn when there are more than the limit.
  const std::vector<ChainRow> rows = chain_rows(run, c);
  out += "<section class=\"q\" id=\"q" + std::to_string(q + 1) + "\"><h3>" + std::to_string(q + 1) +
         ". " + xml_text(query_name(run, q)) + "</h3>\n<p class=\"facts\">" + std::to_string(n) +
         " residues; guided " + std::to_string(c.guided) + " (" +
         share_text(c.guided, static_cast<int64_t>(n)) + "), covered " + std::to_string(c.covered) +
         " (" + share_text(c.covered, static_cast<int64_t>(n)) + "); " +
         counted(c.hits.size(), "template", "templates") + " on " +
         counted(rows.size(), "chain", "chains");
  // An end of 0 means that there is no such stretch. Where no residue is guided it is left out
  // here, as "guided 0" already says so.
  if (c.unguided_end > 0 && c.guided > 0) {
    out += "; longest unguided stretch " + std::to_string(c.unguided_start) + "-" +
           std::to_string(c.unguided_end);
  }
  if (run.queries[q].left_out > 0) {
    out += "; " + counted(static_cast<size_t>(run.queries[q].left_out), "character", "characters") +
           " of its sequence that " + (run.queries[q].left_out == 1 ? "is" : "are") +
           " no residue (gap, stop sign, digit, space) not counted";
  }
  out += "<a class=\"top\" href=\"#top\">top</a></p>\n";
  // The heading and its id are already written, so links to an empty query still arrive. Stopping
  // here also avoids drawings with a viewBox of zero width; the section must be closed before
  // returning.
  if (n == 0) {
    out += "<p>It has no residue.</p></section>\n";
    return;
  }
  out += "<div class=\"chart\" data-query=\"" + std::to_string(q + 1) + "\" data-length=\"" +
         std::to_string(n) + "\">\n";
  ruler_row(out, n);
  out +=
      "<div class=\"row\"><div class=\"lab\">guided / covered</div><div class=\"trk\"><svg "
      "class=\"st\" viewBox=\"0 0 " +
      std::to_string(n) + " 1\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"guided " +
      std::to_string(c.guided) + " of " + std::to_string(n) + "\">" +
      state_rects(c.segments, true) + "</svg></div></div>\n";
  depth_row(out, c);
  // One limit for both the bars and the table below, so the two list the same chains. With 30 rows
  // and a limit of 25, 25 are shown and the text counts "5 more chains".
  const size_t drawn = std::min(rows.size(), settings.bars_per_query);
  for (size_t r = 0; r < drawn; ++r) chain_row(out, run, c, rows[r], settings);
  if (drawn < rows.size()) {
    out += "<p class=\"small\">and " + counted(rows.size() - drawn, "more chain", "more chains") +
           ", not drawn (all are in hits.tsv)</p>\n";
  }
  out += "</div>\n";
  if (drawn > 0) {
    out +=
        "<div class=\"scroll\"><table class=\"hits\"><tr><th>chain</th><th>templates (hit "
        "range on the chain)</th><th>query residues</th><th class=\"n\">identity</th><th "
        "class=\"n\">guided</th><th>state</th></tr>";
    for (size_t r = 0; r < drawn; ++r) {
      const ChainRow& row = rows[r];
      // Each cell gathers all slices of the chain: the hit ranges on the chain and the residues of
      // the query are joined in the same order, so the k-th entries of the two cells belong
      // together.
      std::string slices, ranges, states;
      int64_t kept = 0, lines = 0;
      for (size_t k = 0; k < row.hits.size(); ++k) {
        // Two steps of lookup: the row holds indexes into the hits of this query, and each hit
        // holds the index of its template in the run.
        const TemplateHit& h = c.hits[row.hits[k]];
        const RunTemplate& t = run.templates[static_cast<size_t>(h.template_index)];
        const std::string sep = k ? "; " : "";
        slices += sep + hit_range_text(t);
        ranges += sep + std::to_string(h.query_start) + "-" + std::to_string(h.query_end);
        if (t.kept) {
          ++kept;
          lines += t.restraint_lines;
        } else {
          const std::string state = template_state(run, t);
          // A reason already in the text is not added again, so three slices dropped for the same
          // reason show it once.
          if (states.find(state) == std::string::npos)
            states += (states.empty() ? "" : "; ") + state;
        }
      }
      // The kept slices go before the reasons for the dropped ones. Two kept slices with 120 and
      // 80 lines and a dropped one give "2 kept, 200 restraint lines; " and then the reason; a
      // chain with a single slice shows no count.
      if (kept > 0) {
        states = (row.hits.size() > 1 ? std::to_string(kept) + " kept, " : std::string("kept, ")) +
                 std::to_string(lines) + " restraint lines" + (states.empty() ? "" : "; ") + states;
      }
      out += "<tr><td>" + xml_text(row.chain) + "</td><td>" + xml_text(slices) + "</td><td>" +
             ranges + "</td><td class=\"n\">" + permille_text(row.best_identity_permille) +
             "%</td><td class=\"n\">" + std::to_string(row.guided) + " of " +
             std::to_string(row.covered) + "</td><td>" + xml_text(states) + "</td></tr>";
    }
    out += "</table></div>\n";
  }
  out += "</section>\n";
}

}  // namespace

// Replaces the markup characters in one pass over the text from torve::escaped_text, so the "&" of
// an inserted entity is not escaped a second time. The single quote is left as it is: attributes
// that hold this text must be written in double quotes, as on this page.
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

// Fills the pattern from a chain name made of a four-character code starting with a digit and up
// to eight more letters or digits. A name of another form gives an empty string, which callers
// take as "no link". The result is not escaped; callers do that before writing it into an
// attribute.
std::string structure_link(std::string_view pattern, std::string_view chain) {
  if (pattern.empty() || chain.size() < 4 || chain.size() > 12) return "";
  // Tests the ASCII ranges directly, since std::isalnum depends on the locale and is undefined for
  // negative char values.
  auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  if (chain[0] < '0' || chain[0] > '9') return "";
  for (char c : chain)
    if (!alnum(c)) return "";
  // For "1abcA" these are "1abc" and "A". A name of just four characters leaves the second part
  // empty, so {chain} is then replaced by nothing.
  const std::string_view pdb = chain.substr(0, 4), name = chain.substr(4);
  std::string out;
  // Reads the pattern once from left to right and copies what is not a placeholder, so inserted
  // text is never searched again. "x/{pdb}_{chain}" with "1abcA" gives "x/1abc_A". A substr that
  // runs past the end is just shorter and does not match.
  for (size_t k = 0; k < pattern.size();) {
    if (pattern.substr(k, 5) == "{pdb}") {
      out += pdb;
      k += 5;
    } else if (pattern.substr(k, 7) == "{chain}") {
      out += name;
      k += 7;
    } else {
      out += pattern[k++];
    }
  }
  return out;
}

std::string identity_colour(int32_t permille) {
  // Maps 0 to 1000 permille onto the eight gaps between the nine colours; values outside are held
  // at the ends.
  const double x = std::clamp(permille, 0, 1000) / 1000.0 * 8;
  // Capped at 7 because the loop reads entry k + 1. At 1000 permille k is 7 and the fraction 1,
  // which gives exactly the last colour.
  const int k = std::min(static_cast<int>(x), 7);
  const double f = x - k;
  uint32_t rgb = 0;
  // Blends red, green and blue one by one between the two neighbours. At 300 permille x is 2.4, so
  // the colour lies 0.4 of the way from 3b528b to 2c728e, which gives 355f8c.
  for (int shift = 16; shift >= 0; shift -= 8) {
    const double a = (Viridis[k] >> shift) & 255, b = (Viridis[k + 1] >> shift) & 255;
    rgb |= static_cast<uint32_t>(std::lround(a + (b - a) * f)) << shift;
  }
  return hex_colour(rgb);
}

namespace {

/// The page's head and title, and the note of a run without a record.
void page_head(std::string& out, const Run& run, const PageSettings& settings) {
  // The path is escaped here once, and the finished title is then used as it is in both the title
  // element and the heading.
  const std::string title = "Structure coverage of " + xml_text(settings.queries_path);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"/><meta "
      "name=\"viewport\" content=\"width=device-width, initial-scale=1\"/><title>" +
      title + "</title><style>";
  out += Style;
  // The id "top" is the target of the link at the end of each query's facts. The body opened here
  // stays open until coverage_page closes it.
  out += "</style></head><body>\n<h1 id=\"top\">" + title + "</h1>\n";

  // The text of counted_with follows "listing" directly, so it has to bring its own leading space
  // or punctuation.
  if (!run.has_record) {
    out += "<p class=\"note\" id=\"no-record\">This run has no record (" +
           xml_text(settings.record_path) +
           "): an older torve_client made it. Which templates the filter dropped, and their "
           "partners, are counted again from the listing" +
           xml_text(settings.counted_with) + ".</p>\n";
  }
}

/// The first question: is each query guided? The count, and the lists of the
/// queries without a template and of those with templates but no guided residue.
void guided_summary(std::string& out, const Run& run, const std::vector<QueryCoverage>& coverage) {
  // Totals over all queries, so the percentage weighs each residue equally and long queries count
  // for more than short ones.
  int64_t guided_queries = 0, guided = 0, residues = 0;
  std::vector<size_t> without, unguided;
  for (size_t q = 0; q < coverage.size(); ++q) {
    if (coverage[q].guided > 0) ++guided_queries;
    // The two lists exclude each other: the first takes queries without a hit, the second those
    // with hits but no guided residue.
    if (coverage[q].hits.empty()) without.push_back(q);
    if (!coverage[q].hits.empty() && coverage[q].guided == 0) unguided.push_back(q);
    guided += coverage[q].guided;
    residues += static_cast<int64_t>(coverage[q].depth.size());
  }
  out += "<div class=\"sum\" id=\"summary\"><p class=\"big\"><b>" + std::to_string(guided_queries) +
         " of " + counted(coverage.size(), "query", "queries") + " guided</b> by structure (" +
         std::to_string(guided) + " of " + std::to_string(residues) + " residues, " +
         share_text(guided, residues) + ").</p>\n";
  // Writes into `out` through the captured reference, so it must be called where the list belongs
  // in the page.
  auto name_list = [&](const std::vector<size_t>& list, const char* id) {
    out += std::string("<ul class=\"names\" id=\"") + id + "\">";
    for (size_t q : list) out += "<li>" + query_link(run, q) + "</li>";
    out += "</ul>\n";
  };
  // An empty list is replaced by a sentence, so the ids "no-template" and "no-guided" are in the
  // page only when there is a query to name.
  if (without.empty()) {
    out += "<p>No query is without a template.</p>\n";
  } else {
    out += "<p><b>" + counted(without.size(), "query has", "queries have") +
           " no template</b>, so structure guides none of " +
           (without.size() == 1 ? "its" : "their") + " residues:</p>\n";
    name_list(without, "no-template");
  }
  if (unguided.empty()) {
    out += "<p>No query with templates is left without a guided residue.</p>\n";
  } else {
    out += "<p><b>" + counted(unguided.size(), "query has", "queries have") +
           " templates but no guided residue</b> (its templates were dropped by the filter or "
           "carry no restraint where they align):</p>\n";
    name_list(unguided, "no-guided");
  }
  out +=
      "</div>\n<p class=\"files\">Tables beside this page: <a "
      "href=\"coverage.tsv\">coverage.tsv</a> "
      "(per query), <a href=\"templates.tsv\">templates.tsv</a> (per template, kept and "
      "dropped), <a href=\"hits.tsv\">hits.tsv</a> (per query and template), <a "
      "href=\"coverage.features\">coverage.features</a> (the guided and covered stretches for an "
      "alignment viewer such as Jalview).</p>\n";
}

/// The number of templates the filter dropped, and of those without a known sequence.
struct DroppedCount {
  // The order of the two fields matters: dropped_templates unpacks the struct by position, not by
  // name.
  int64_t dropped = 0;
  // A part of `dropped`, not an addition to it: kept templates without a known sequence are not
  // counted.
  int64_t unknown = 0;
};

DroppedCount dropped_count(const Run& run) {
  DroppedCount n;
  for (const RunTemplate& t : run.templates) {
    n.dropped += t.kept ? 0 : 1;
    n.unknown += !t.kept && !t.sequence_known ? 1 : 0;
  }
  return n;
}

/// What the run did: templates kept and dropped, its settings, and how coverage is estimated.
void run_summary(std::string& out, const Run& run, const PageSettings& settings) {
  const int64_t dropped = dropped_count(run).dropped;
  // With neither a record nor a listing the count of dropped templates has no basis, so words
  // stand in place of a number that would look exact. dropped_templates makes the same
  // distinction.
  out += "<p class=\"small\">" + std::to_string(run.kept) + " templates kept, " +
         (run.has_record || run.listing_read ? std::to_string(dropped)
                                             : std::string("an unknown number of")) +
         " dropped by the filter; " + std::to_string(run.restraint_lines) + " restraint lines.";
  if (run.has_record) {
    const torve::RecordedRun& r = run.record;
    out += " The run (torve_client " + xml_text(r.version) +
           (r.finished.empty() ? "" : ", finished " + xml_text(r.finished)) +
           (r.service_url.empty() ? "" : ", service " + xml_text(r.service_url)) +
           ") had these settings:";
    // Each setting is shown as it would be typed, with a leading dash; one with an empty value
    // appears as its name alone.
    for (const auto& [name, value] : r.settings_shown) {
      out += " <code>-" + xml_text(name) + (value.empty() ? "" : " " + xml_text(value)) + "</code>";
    }
    out += ".";
  }
  const int64_t residues_in_all = template_residues(run);
  std::string rule;
  // A minimum score above 0 takes precedence, and the limit on chance hits is then not mentioned.
  // In the other case the score needed depends on the query's length, so the text gives the one
  // for 300 residues as an example.
  if (settings.threshold.min_score > 0) {
    rule = "hits scoring at least " + std::to_string(settings.threshold.min_score);
  } else {
    rule = "hits expected by chance at most " + torve::shortest_decimal(settings.threshold.evalue) +
           " times among the " + std::to_string(residues_in_all) +
           " template residues (for a 300-residue query a score of at least " +
           std::to_string(hit_score(settings.threshold, 300, residues_in_all)) + ")";
  }
  out +=
      " Coverage is this program's own estimate, not the aligner's: each query is aligned "
      "locally with each template's sequence (Smith-Waterman, BLOSUM62, a gap of k residues "
      "costing 11 + k; " +
      rule + "). Residues are numbered as the aligner reads them: letters only.</p>\n";
}

/// The overview: one thin row per query, least guided first.
void overview(std::string& out, const Run& run, const std::vector<QueryCoverage>& coverage) {
  // Sorts indexes and leaves the coverage list as it is, so names and "#q" links still follow the
  // input numbering.
  std::vector<size_t> order(coverage.size());
  for (size_t q = 0; q < order.size(); ++q) order[q] = q;
  auto share = [&](int64_t part, size_t q) {
    const auto n = static_cast<int64_t>(coverage[q].depth.size());
    // A query without residues counts as 0. Dividing 0 by 0 would give NaN, which compares false
    // with everything and would break the ordering the sort relies on.
    return n == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(n);
  };
  // The guided share decides, then the covered share, both ascending: 0% guided and 10% covered
  // comes before 0% guided and 60% covered. The stable sort leaves full ties in input order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const double ga = share(coverage[a].guided, a), gb = share(coverage[b].guided, b);
    if (ga != gb) return ga < gb;
    return share(coverage[a].covered, a) < share(coverage[b].covered, b);
  });
  out += "<h2 id=\"overview\">Overview, least guided first</h2>\n";
  key(out);
  out += "<div class=\"ov\">";
  for (size_t q : order) {
    const QueryCoverage& c = coverage[q];
    // The viewBox below is at least 1 wide even for a query without residues, which still gets its
    // row here.
    const size_t n = c.depth.size();
    out += "<a class=\"o\" href=\"#q" + std::to_string(q + 1) + "\"><span class=\"on\">" +
           xml_text(query_name(run, q)) + "</span><svg class=\"os\" viewBox=\"0 0 " +
           std::to_string(std::max<size_t>(n, 1)) + " 1\" preserveAspectRatio=\"none\">" +
           state_rects(c.segments, false) + "</svg><span class=\"ox\">" +
           share_text(c.guided, static_cast<int64_t>(n)) + "</span></a>";
  }
  out += "</div>\n";
}

/// The summary table, in input order.
void summary_table(std::string& out, const Run& run, const std::vector<QueryCoverage>& coverage) {
  // The &#173; marks are soft hyphens: they let the narrow number columns break their headings and
  // stay invisible otherwise. The class "sumt" lets the style hide the number column on a narrow
  // screen.
  out +=
      "<h2 id=\"table\">Summary table</h2>\n<div class=\"scroll\"><table class=\"sumt\"><tr><th "
      "class=\"n\">#</th><th>query</th><th class=\"n\">res&#173;idues</th><th "
      "class=\"n\">guid&#173;ed</th><th class=\"n\">cov&#173;ered</th><th "
      "class=\"n\">tem&#173;plates</th><th class=\"n\">best iden&#173;tity</th><th>longest "
      "un&#173;guided</th></tr>";
  for (size_t q = 0; q < coverage.size(); ++q) {
    const QueryCoverage& c = coverage[q];
    const auto n = static_cast<int64_t>(c.depth.size());
    // Starts at -1 so that a query without hits, shown as "-", differs from one whose best
    // identity is 0.
    int32_t best = -1;
    for (const TemplateHit& h : c.hits) best = std::max(best, h.identity_permille());
    out +=
        "<tr><td class=\"n\">" + std::to_string(q + 1) + "</td><td class=\"qn\">" +
        query_link(run, q) + "</td><td class=\"n\">" + std::to_string(n) + "</td><td class=\"n\">" +
        share_text(c.guided, n) + "</td><td class=\"n\">" + share_text(c.covered, n) +
        "</td><td class=\"n\">" + std::to_string(c.hits.size()) + "</td><td class=\"n\">" +
        (best >= 0 ? permille_text(best) + "%" : "-") + "</td><td>" +
        (c.unguided_end > 0 ? std::to_string(c.unguided_start) + "-" +
                                  std::to_string(c.unguided_end) + (c.guided == 0 ? " (all)" : "")
                            : "-") +
        "</td></tr>";
  }
  out += "</table></div>\n";
}

/// The templates the filter dropped, and why.
void dropped_templates(std::string& out, const Run& run, const PageSettings& settings) {
  const auto [dropped, dropped_unknown] = dropped_count(run);
  out += "<h2 id=\"dropped\">Templates dropped by the filter</h2>\n";
  // Three cases: the dropped templates are not known, none was dropped, or they are listed. The
  // first must be tested before the second, since a count of 0 proves nothing when no source was
  // read.
  if (!run.has_record && !run.listing_read) {
    out +=
        "<p>Neither a run record nor an alignment listing was read, so the dropped templates "
        "are not known.</p>\n";
  } else if (dropped == 0) {
    out += "<p>The filter dropped no template.</p>\n";
  } else {
    // Negative counts are shown as 0 in this sentence.
    out += "<p>The filter keeps a template when it has restraints with at least " +
           torve::shortest_decimal(run.filter_percent) + "% of the " +
           std::to_string(std::max<int64_t>(run.templates_with_restraints, 0)) +
           " templates that have any (" + std::to_string(std::max<int64_t>(run.partner_cutoff, 0)) +
           " partners). These did not; they may still cover queries, but guide none.";
    const double scale = run.record.settings.restraints.equivalence_scale;
    if (run.has_record && scale <= 0) {
      out += " With <code>-scale " + torve::shortest_decimal(scale) +
             "</code> the run writes no restraint line at all.";
    }
    // Coverage comes from aligning sequences, so a template without one cannot cover a residue;
    // the sentence tells the reader why it is absent from the charts.
    if (dropped_unknown > 0) {
      out += " " + counted(static_cast<size_t>(dropped_unknown), "of them has", "of them have") +
             " no sequence here (no alignment listing was read), so " +
             (dropped_unknown == 1 ? "it covers" : "they cover") + " nothing on this page.";
    }
    out +=
        "</p>\n<div class=\"scroll\"><table><tr><th>template</th><th class=\"n\">residues</th><th "
        "class=\"n\">partners</th><th class=\"n\">share</th><th>why</th></tr>";
    // Goes through indexes sorted by id, so the run's own list keeps its order; hits refer to
    // templates by their place in it.
    for (size_t k : templates_by_id(run)) {
      const RunTemplate& t = run.templates[k];
      if (t.kept) continue;
      // A negative share or partner count means that there is no value, shown as "-" and so kept
      // apart from a real 0.
      const int64_t s = partner_share_permille(run, t);
      // The link is formed from the chain, while the text shown is the template's id, so several
      // slices of a chain may link to the same place.
      const std::string link = structure_link(settings.structure_url, t.chain);
      out += "<tr><td>" +
             (link.empty() ? xml_text(t.id)
                           : "<a href=\"" + xml_text(link) + "\">" + xml_text(t.id) + "</a>") +
             "</td><td class=\"n\">" +
             (t.sequence_known ? std::to_string(t.sequence.size()) : std::string("-")) +
             "</td><td class=\"n\">" + (t.partners >= 0 ? std::to_string(t.partners) : "-") +
             "</td><td class=\"n\">" + (s >= 0 ? permille_text(s) + "%" : "-") + "</td><td>" +
             xml_text(template_state(run, t)) + "</td></tr>";
    }
    out += "</table></div>\n";
  }
}

/// The kept templates left without a restraint line.
void silent_templates(std::string& out, const Run& run) {
  // Counted before anything is written, because the sentence opens with the number and is left out
  // altogether when it is 0.
  int64_t silent = 0;
  for (const RunTemplate& t : run.templates) silent += (t.kept && t.restraint_lines == 0) ? 1 : 0;
  if (silent > 0) {
    out += "<p>" +
           counted(static_cast<size_t>(silent), "kept template has", "kept templates have") +
           " no restraint line left (all their partners were dropped): ";
    // Puts the comma before each id but the first, so the list ends cleanly before the full stop.
    bool first = true;
    for (size_t k : templates_by_id(run)) {
      const RunTemplate& t = run.templates[k];
      if (!t.kept || t.restraint_lines > 0) continue;
      out += (first ? "" : ", ") + xml_text(t.id);
      first = false;
    }
    out += ".</p>\n";
  }
}

/// One section per query, after the note on chains in several slices.
void query_sections(std::string& out, const Run& run, const std::vector<QueryCoverage>& coverage,
                    const PageSettings& settings) {
  out +=
      "<p class=\"small\">A chain can stand for several templates: the chain search may find "
      "it with several hit ranges, and each range is a template of its own (a slice). Each "
      "query shows one row per chain, its slices merged.</p>\n";

  out += "<h2 id=\"queries\">Queries</h2>\n";
  // The colour key is written again, as in the overview, so that it stands near the charts it
  // explains.
  key(out);
  chain_key(out);
  // Each query gets a section, even one without hits or residues, because the name lists, the
  // overview and the summary table link to it by number. `coverage` must hold the queries in the
  // order of run.queries, since one index serves both.
  for (size_t q = 0; q < coverage.size(); ++q) query_section(out, run, q, coverage[q], settings);
}

}  // namespace

std::string coverage_page(const Run& run, const std::vector<QueryCoverage>& coverage,
                          const PageSettings& settings) {
  // Builds the whole page in one string to which each helper appends its part; nothing is written
  // to disk here. Entry q of `coverage` must belong to query q of the run.
  std::string out;
  // Reserves 1 MiB at the start so that the many small appends seldom have to move the text; a
  // larger page still grows as needed.
  out.reserve(1 << 20);
  // Must come first, as it opens the document and its body. The helpers after it close the
  // elements they open, so their order is the reading order of the page.
  page_head(out, run, settings);
  guided_summary(out, run, coverage);
  run_summary(out, run, settings);
  overview(out, run, coverage);
  summary_table(out, run, coverage);
  dropped_templates(out, run, settings);
  // Has no heading of its own and so reads as the end of the section on dropped templates; it
  // should stay directly after it.
  silent_templates(out, run);
  query_sections(out, run, coverage, settings);
  out += "</body></html>\n";
  return out;
}

}  // namespace torve_coverage
