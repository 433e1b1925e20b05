// SPDX-License-Identifier: MIT
// Restraint lines: the "hat3" lines of one pair of templates, made from the
// pair's aligned sequences and equivalence digits with the restraint settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace torve {

/// Appends to `out` the restraint lines of one pair ("%d %d 1 %0.5f %d %d %d %d k\n"
/// each) and returns how many; appends nothing when no column is selected. A
/// non-digit in `equivalence_string` ends the run. Columns with a gap on either
/// side never get a line.
int64_t format_alignment_hat3(std::string& out, int64_t query_index, int64_t template_index,
                              std::string_view query, std::string_view templ,
                              std::string_view equivalence_string, const Hat3Settings& settings);

/// The most bytes that one restraint line can take in a run of `sequences`
/// templates whose longest sequence has `longest` residues, with `settings`
/// (0 when no line can be written: a scale of 0 or less): the one measure of
/// the line's layout, for the size of a run before it writes.
int64_t longest_restraint_line(int64_t sequences, int64_t longest, const Hat3Settings& settings);

/// Average of the values above 0 in the window index-lookaround..index+lookaround
/// (cut at both ends); the value itself when lookaround is 0.
double average_over_window(const std::vector<double>& equivalences, size_t index,
                           int64_t lookaround);

/// One restraint line as the writer makes it: "%d %d 1 %0.5f %d %d %d %d k",
/// one residue pair of two different sequences.
struct RestraintLine {
  int64_t first = 0;           ///< field 1: the first sequence index
  int64_t second = 0;          ///< field 2: the second sequence index
  double score = 0;            ///< field 4
  int64_t first_residue = 0;   ///< fields 5 and 6, from 0
  int64_t second_residue = 0;  ///< fields 7 and 8, from 0
};

/// Reads a line in the writer's form (nine fields separated by single spaces,
/// no line end): false with `why` set for any line that no run can write (a
/// field missing or too many, the third not 1 or the last not k, an index or
/// position that is not a whole number from 0, a score that is negative or
/// not a finite number with five decimals, the two sequences the same, or
/// fields 5 and 6 or 7 and 8 that differ).
bool parse_restraint_line(std::string_view line, RestraintLine& out, std::string& why);

/// What the filter needs to know of a restraint file: for every sequence
/// index, the number of blocks of lines (pairs of templates) it is part of, and
/// the number of lines. The combining phase gathers them while it writes.
struct RestraintCounts {
  std::vector<int64_t> partners;
  int64_t lines = 0;
};

}  // namespace torve
