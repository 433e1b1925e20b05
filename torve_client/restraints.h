// SPDX-License-Identifier: MIT
// Restraint output: the "hat3" restraint lines of one pair of templates, the
// filter that drops weakly tied templates and renumbers both files, and the
// six-line entries of the debug alignment listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "records.h"
#include "report.h"

namespace torve {

/// Appends to `out` the restraint lines of one pair ("%d %d 1 %0.5f %d %d %d %d k\n"
/// each) and returns how many; appends nothing when no column is selected. A
/// non-digit in `equivalence_string` ends the run. Columns with a gap on either
/// side never get a line.
int64_t format_alignment_hat3(std::string& out, int64_t query_index, int64_t template_index,
                              std::string_view query, std::string_view templ,
                              std::string_view equivalence_string, const Hat3Settings& settings);

/// Average of the values above 0 in the window index-lookaround..index+lookaround
/// (cut at both ends); the value itself when lookaround is 0.
double average_over_window(const std::vector<double>& equivalences, size_t index,
                           int64_t lookaround);

/// What the filter did: templates it read and kept, restraint lines it kept,
/// and the record numbers of the templates it dropped, in file order.
struct FilterOutcome {
  size_t templates = 0;
  size_t kept = 0;
  int64_t restraint_lines = 0;
  std::vector<size_t> dropped;
};

/// What the filter needs to know of a restraint file: for every sequence
/// index, the number of blocks of lines (pairs of templates) it is part of, and
/// the number of lines. The combining phase gathers them while it writes.
struct RestraintCounts {
  std::vector<int64_t> partners;
  int64_t lines = 0;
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

/// The six-line listing entry of an alignment, each line ended by '\n'.
std::string format_alignment_legacy(const RESTAlignment& alignment);

/// Where append_blank_listing_entry put the three laid-out lines that carry
/// the alignment: offsets in the string, each line `columns` long.
struct ListingEntryLines {
  size_t query = 0;
  size_t templ = 0;
  size_t equivalence = 0;
};

/// Appends the listing entry of an alignment of `columns` columns with its
/// laid-out lines still blank (query and template all '-', equivalences all
/// '0', secondary structure all ' '), for the caller to fill in place: the
/// combining phase writes each pair's entry straight from the aligned columns.
ListingEntryLines append_blank_listing_entry(std::string& out, std::string_view id1,
                                             std::string_view id2, bool low_similarity,
                                             size_t columns);

}  // namespace torve
