// SPDX-License-Identifier: MIT
// coverage.html: one self-contained page (inline SVG and CSS, no script, no
// outside file) that shows, for each query, a residue ruler, a strip of its
// guided, covered and uncovered stretches over a depth profile, and one bar
// per covering template (the best ones, with the count of the rest), coloured
// by identity and titled with the template, ranges and identity; the queries
// without template and the dropped templates come first. The page is
// well-formed XML, and every number in it has a fixed format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coverage.h"
#include "run_files.h"

namespace torve_coverage {

/// The drawing's fixed geometry, in SVG user units: the track of residues
/// 1..length runs from TrackLeft to TrackLeft + TrackWidth in every query's
/// drawing, whatever its length, so no page needs a sideways scroll.
inline constexpr double DrawingWidth = 980;
inline constexpr double TrackLeft = 170;
inline constexpr double TrackWidth = 790;

struct PageSettings {
  std::string queries_path;  ///< as the page names it
  HitThreshold threshold;
  double filter_percent = 22.5;
  size_t bars_per_query = 10;
};

std::string coverage_page(const Run& run, const std::vector<QueryCoverage>& coverage,
                          const PageSettings& settings);

/// Text made safe for XML: control characters written as escaped_text does,
/// then &, <, > and double quotes as entities.
std::string xml_text(std::string_view text);

}  // namespace torve_coverage
