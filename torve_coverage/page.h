// SPDX-License-Identifier: MIT
// coverage.html: one self-contained page (inline SVG and CSS, no script, no
// outside file) that answers first whether structure guides each query: at
// the top how many queries are guided and which have no template or no
// guided residue; an overview with one thin row per query, least guided
// first; a summary table; then for each query a ruler, the strip of its
// guided, covered and uncovered residues, the number of guiding and covering
// templates per residue on a scale, and one row per template chain (its
// slices merged), thick where it guides and thin where it only covers,
// coloured by identity on a continuous scale with the value printed and
// linked to the structure's entry. Drawings are in residue units and
// stretch with the page; all text is HTML, so it keeps its size on a narrow
// screen and in print. The page is well-formed XML, and every number in it
// has a fixed format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coverage.h"
#include "run_files.h"

namespace torve_coverage {

/// The address of a chain's structure entry: `{pdb}` stands for the entry's
/// four-character code, `{chain}` for the chain's name after it.
inline constexpr const char* DefaultStructureUrl = "https://www.rcsb.org/structure/{pdb}";

struct PageSettings {
  std::string queries_path;  ///< as the page names it
  HitThreshold threshold;
  size_t bars_per_query = 10;                       ///< chain rows drawn per query
  std::string structure_url = DefaultStructureUrl;  ///< "" for no links
  std::string record_path;                          ///< where the run's record is (or would be)
  /// Settings of a run without a record, as the page says it counted with them.
  std::string counted_with;
};

std::string coverage_page(const Run& run, const std::vector<QueryCoverage>& coverage,
                          const PageSettings& settings);

/// Text made safe for XML: control characters written as escaped_text does,
/// then &, <, > and double quotes as entities.
std::string xml_text(std::string_view text);

/// The address of `chain`'s structure entry by `pattern`, or "" when the
/// chain's name does not begin with a four-character entry code or the
/// pattern is empty.
std::string structure_link(std::string_view pattern, std::string_view chain);

/// The colour (RRGGBB) of an identity from 0 to 1000 tenths of a percent, on
/// a scale that grows darker to lighter evenly (viridis).
std::string identity_colour(int32_t permille);

}  // namespace torve_coverage
