// SPDX-License-Identifier: MIT
// The size of a run before its combining phase: the work of combining (matrix
// cells summed over template pairs) and the disk space of its output files,
// estimated from the files' layouts, with the bounds that keep a small answer
// from multiplying either beyond any real run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "records.h"

namespace torve {

class Env;

/// What the combining phase of a run will do and write, known once every
/// template has its sequence. Sums saturate at the largest 64-bit value.
struct RunSize {
  int64_t template_pairs = 0;
  /// len_a x len_b summed over the template pairs: the cells of their
  /// equivalence matrices, which the combining phase fills and aligns.
  int64_t matrix_cells = 0;
  /// |domains_a| x |domains_b| summed over the template pairs: the domain
  /// pairs the combining phase looks up, each costing about as much as a few
  /// cells; they count against the cell bound too.
  int64_t domain_lookups = 0;
  /// The listing's bytes at least and at most: a pair's alignment has as many
  /// columns as its longer template at least and as both together at most,
  /// and is flagged low-similarity or not.
  int64_t listing_bytes_least = 0;
  int64_t listing_bytes_most = 0;
  /// The restraint file's bytes at most: a line for every residue of the
  /// shorter template of every pair (none can be written with a scale of 0 or less).
  int64_t restraint_bytes_most = 0;
  /// The sequence file's bytes with the user's sequences alone (the filter
  /// may drop every template) and with every template kept.
  int64_t sequence_bytes_least = 0;
  int64_t sequence_bytes_most = 0;

  int64_t output_bytes_least() const;
  int64_t output_bytes_most() const;
};

/// The size of a run of `zirk_inputs` (with their sequences set) for the
/// user's sequences, whose records in the sequence file take
/// `user_record_bytes`, with `settings` for the restraint lines. Takes time in
/// n log n of the templates, whatever their lengths.
RunSize run_size(const std::vector<ZIRKInput>& zirk_inputs,
                 const std::vector<int64_t>& user_record_bytes, const Hat3Settings& settings);

/// How much a run may combine and write. Each default lies far above the
/// largest real run (750 queries against 3,750 templates of about 300
/// residues: 6.3e11 cells and about 11 GB of listing), so that only a flood of
/// templates or of long chains meets one.
struct WorkBounds {
  /// 1e13 cells, 16 times the largest real run: at about 2e9 cells a second
  /// of processor time, some 1.4 processor-hours.
  int64_t matrix_cells = 10'000'000'000'000;
  /// 200 GB of listing at least, 18 times the largest real run.
  int64_t listing_bytes = 200'000'000'000;
};

/// The environment variables that raise (or lower) the work bounds, and the
/// largest value each may take.
inline constexpr const char* MaxMatrixCellsVariable = "TORVE_ZIRK_MAX_MATRIX_CELLS";
inline constexpr const char* MaxListingBytesVariable = "TORVE_ZIRK_MAX_LISTING_BYTES";
inline constexpr int64_t MaxMatrixCellsBound = 1'000'000'000'000'000'000;
inline constexpr int64_t MaxListingBytesBound = 1'000'000'000'000'000;

/// Sets `bounds` to their defaults and to what the two variables of `env`
/// name, if set. Returns the message of the first value that is not a whole number from
/// 1 to its largest (whole_number_from_environment), and then leaves every
/// bound as it was.
std::string apply_work_bounds_from_environment(WorkBounds& bounds, const Env& env);

/// Ends the run when `size` passes `bounds`, with a message naming the bound
/// and the variable that raises it.
void check_work_bounds(const RunSize& size, int64_t templates, const WorkBounds& bounds);

/// Bytes for a person: "950 bytes", "9.5 kB", "810.6 kB", "1.5 MB", "6.0 GB", "1.2 TB".
std::string disk_space(int64_t bytes);

}  // namespace torve
