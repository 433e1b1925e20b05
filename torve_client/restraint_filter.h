// SPDX-License-Identifier: MIT
// The restraint filter: drops the templates tied to too few others, renumbers
// the restraint file and rewrites the template sequence file, with the partner
// counts that the combining phase gathered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "restraint_lines.h"

namespace torve {

/// What the filter did: templates it read and kept, restraint lines it kept,
/// and the record numbers of the templates it dropped, in file order.
struct FilterOutcome {
  size_t templates = 0;
  size_t kept = 0;
  int64_t restraint_lines = 0;
  std::vector<size_t> dropped;
};

/// Drops templates tied to fewer than the cutoff of others, renumbers the
/// restraint lines, adds "||<partners>" to the labels, and rewrites both files,
/// with the partner counts that the combining phase gathered while it wrote
/// the restraint file (`counts.partners` has one entry per record of the
/// sequence file). The renumbered lines go first to a file named after
/// `hat3_path` with "_cleaned" appended, which then replaces it; when every
/// template with restraints stays under its own number the restraint file is
/// left as it is. The restraint file is read at most once, to rewrite it, and
/// must be exactly as the restraint writer made it.
FilterOutcome filter_sequences_and_hat3(const std::string& sequence_file_path,
                                        const std::string& hat3_path,
                                        double minimum_alignment_percent,
                                        const RestraintCounts& counts);

}  // namespace torve
