// SPDX-License-Identifier: MIT
// The text outputs: coverage.tsv (one row per query), templates.tsv (one row
// per template, kept and dropped), hits.tsv (one row per query and covering
// template) and coverage.features (the covered and guided stretches as a
// Jalview sequence-feature file). Each is made whole in memory, in a fixed
// order with fixed number formats, so the same run gives the same bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "coverage.h"
#include "run_files.h"

namespace torve_coverage {

/// The colours (RRGGBB) of guided and merely covered residues, in the page
/// and the feature file: dark and light, so that they differ in greyscale.
inline constexpr std::string_view GuidedColour = "253494";
inline constexpr std::string_view CoveredColour = "74a9cf";

/// Why the filter dropped a template: "filter", "no_restraints", "unknown";
/// "-" for a kept one.
std::string dropped_why(const RunTemplate& t);

/// A percentage with one decimal from tenths of a percent ("87.3").
std::string permille_text(int64_t permille);

/// The template's partner share in tenths of a percent, rounded half up; -1
/// when unknown.
int64_t partner_share_permille(const Run& run, const RunTemplate& t);

/// A template's hit range on its chain as "start-end", or "-".
std::string hit_range_text(const RunTemplate& t);

/// The name an alignment viewer gives a FASTA record: its label up to the
/// first white space.
std::string viewer_name(std::string_view label);

std::string coverage_tsv(const Run& run, const std::vector<QueryCoverage>& coverage);
std::string templates_tsv(const Run& run);
std::string hits_tsv(const Run& run, const std::vector<QueryCoverage>& coverage);
std::string features_file(const Run& run, const std::vector<QueryCoverage>& coverage);

/// Template positions in the order the tables list them: by id, byte by byte.
std::vector<size_t> templates_by_id(const Run& run);

}  // namespace torve_coverage
