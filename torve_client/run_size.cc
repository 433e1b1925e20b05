// SPDX-License-Identifier: MIT
#include "run_size.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "fasta.h"
#include "listing.h"
#include "report.h"
#include "restraint_lines.h"
#include "text.h"

namespace torve {

namespace {

// Sums of received lengths are taken in 128 bits (a local template list is
// not bounded) and shown saturated at the largest 64-bit value.
using Wide = unsigned __int128;

int64_t saturated(Wide v) {
  constexpr auto Largest = static_cast<Wide>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(v > Largest ? Largest : v);
}

int64_t saturated_sum(int64_t a, int64_t b) {
  return saturated(static_cast<Wide>(a) + static_cast<Wide>(b));
}

// What the templates add up to, each on its own: names, records, entries,
// domains, and the lengths of their sequences (sorted).
struct TemplateSums {
  std::vector<int64_t> lengths;  ///< sorted, shortest first
  Wide id_bytes = 0;
  Wide template_records = 0;  ///< bytes of their records in the sequence file
  Wide template_entries = 0;  ///< bytes of their own entries in the listing
  Wide domains = 0;
  Wide domains_squared = 0;
};

TemplateSums template_sums(const std::vector<ZIRKInput>& zirk_inputs) {
  TemplateSums sums;
  sums.lengths.reserve(zirk_inputs.size());
  for (const ZIRKInput& t : zirk_inputs) {
    const auto d = static_cast<Wide>(t.Domains.size());
    sums.domains += d;
    sums.domains_squared += d * d;
    const auto length = static_cast<int64_t>(t.Sequence.size());
    sums.lengths.push_back(length);
    sums.id_bytes += t.FullID.size();
    sums.template_records +=
        static_cast<Wide>(fasta_record_bytes(template_record_label(t.FullID), t.Sequence));
    // A template's own entry: its self alignment, as long as its sequence.
    sums.template_entries +=
        static_cast<Wide>(listing_entry_bytes(t.FullID.size(), t.FullID.size(), false, length));
  }
  std::sort(sums.lengths.begin(), sums.lengths.end());
  return sums;
}

// The pairs of `n` templates.
Wide pair_count(int64_t n) {
  return n > 1 ? static_cast<Wide>(n) * static_cast<Wide>(n - 1) / 2 : 0;
}

// Sums over the sequence lengths, and over the lengths weighted by the number
// of pairs in which each is the longer or the shorter one.
struct LengthSums {
  Wide sum = 0;
  Wide sum_of_squares = 0;
  Wide sum_of_longer = 0;
  Wide sum_of_shorter = 0;
};

LengthSums length_sums(const std::vector<int64_t>& sorted_lengths) {
  // Sorted by length, the k-th template is the longer one of its pairs with
  // the k before it and the shorter one of those with the n-1-k after it.
  const auto n = static_cast<int64_t>(sorted_lengths.size());
  LengthSums sums;
  for (int64_t k = 0; k < n; ++k) {
    const auto l = static_cast<Wide>(sorted_lengths[static_cast<size_t>(k)]);
    sums.sum += l;
    sums.sum_of_squares += l * l;
    sums.sum_of_longer += l * static_cast<Wide>(k);
    sums.sum_of_shorter += l * static_cast<Wide>(n - 1 - k);
  }
  return sums;
}

// The least and the most bytes of the listing's pair entries of `n`
// templates: a fixed part, the two names, five bytes per column and the
// low-similarity mark, all from the listing's own measure.
struct PairEntryBytes {
  Wide least;
  Wide most;
};

PairEntryBytes pair_entry_bytes(int64_t n, Wide id_bytes, const LengthSums& lengths) {
  const Wide pairs = pair_count(n);
  const Wide fixed = static_cast<Wide>(listing_entry_bytes(0, 0, false, 0));
  const Wide per_column = static_cast<Wide>(listing_entry_bytes(0, 0, false, 1)) - fixed;
  const Wide mark = static_cast<Wide>(listing_entry_bytes(0, 0, true, 0)) - fixed;
  // Every template is named in its n-1 pairs.
  const Wide names = n > 1 ? id_bytes * static_cast<Wide>(n - 1) : 0;
  const Wide least = pairs * fixed + names + per_column * lengths.sum_of_longer;
  // At most as many columns as both templates have: each in n-1 pairs.
  const Wide both = n > 1 ? lengths.sum * static_cast<Wide>(n - 1) : 0;
  const Wide most = pairs * (fixed + mark) + names + per_column * both;
  return {least, most};
}

}  // namespace

int64_t RunSize::output_bytes_least() const {
  return saturated_sum(listing_bytes_least, sequence_bytes_least);
}

int64_t RunSize::output_bytes_most() const {
  return saturated_sum(saturated_sum(listing_bytes_most, restraint_bytes_most),
                       sequence_bytes_most);
}

RunSize run_size(const std::vector<ZIRKInput>& zirk_inputs,
                 const std::vector<int64_t>& user_record_bytes, const Hat3Settings& settings) {
  const auto n = static_cast<int64_t>(zirk_inputs.size());
  const TemplateSums templates = template_sums(zirk_inputs);
  Wide user_records = 0;
  for (int64_t bytes : user_record_bytes) user_records += static_cast<Wide>(bytes);
  const LengthSums lengths = length_sums(templates.lengths);
  const Wide pairs = pair_count(n);
  const PairEntryBytes pair_entries = pair_entry_bytes(n, templates.id_bytes, lengths);
  const int64_t longest = templates.lengths.empty() ? 0 : templates.lengths.back();
  const Wide sum = lengths.sum;
  const Wide domains = templates.domains;

  RunSize size;
  size.template_pairs = saturated(pairs);
  // (sum^2 - sum of squares) / 2 would need more than 128 bits only past
  // 2^64 residues; such a list is refused by the bound either way.
  size.matrix_cells = sum > (Wide{1} << 63) ? std::numeric_limits<int64_t>::max()
                                            : saturated((sum * sum - lengths.sum_of_squares) / 2);
  size.domain_lookups = saturated((domains * domains - templates.domains_squared) / 2);
  size.listing_bytes_least = saturated(templates.template_entries + pair_entries.least);
  size.listing_bytes_most = saturated(templates.template_entries + pair_entries.most);
  size.restraint_bytes_most = saturated(
      lengths.sum_of_shorter * static_cast<Wide>(longest_restraint_line(n, longest, settings)));
  size.sequence_bytes_least = saturated(user_records);
  size.sequence_bytes_most = saturated(user_records + templates.template_records);
  return size;
}

std::string apply_work_bounds_from_environment(WorkBounds& applied, const Env& env) {
  WorkBounds bounds;
  std::string problem = whole_number_from_environment(
      MaxMatrixCellsVariable, 1, MaxMatrixCellsBound, bounds.matrix_cells, "", env);
  if (problem.empty()) {
    problem = whole_number_from_environment(MaxListingBytesVariable, 1, MaxListingBytesBound,
                                            bounds.listing_bytes, "", env);
  }
  if (problem.empty()) applied = bounds;
  return problem;
}

void check_work_bounds(const RunSize& size, int64_t templates, const WorkBounds& bounds) {
  const std::string run = "The " + std::to_string(templates) + " templates make " +
                          std::to_string(size.template_pairs) + " template pairs";
  if (size.matrix_cells > bounds.matrix_cells) {
    fatal(run + ", whose equivalence matrices hold " + std::to_string(size.matrix_cells) +
          " cells together, more than the " + std::to_string(bounds.matrix_cells) +
          " matrix cells a run may combine (" + MaxMatrixCellsVariable +
          " can raise the bound); nothing was combined.");
  }
  if (size.domain_lookups > bounds.matrix_cells) {
    fatal(run + ", whose domains make " + std::to_string(size.domain_lookups) +
          " domain pairs to look up, more than the " + std::to_string(bounds.matrix_cells) +
          " matrix cells a run may combine (" + MaxMatrixCellsVariable +
          " can raise the bound); nothing was combined.");
  }
  if (size.listing_bytes_least > bounds.listing_bytes) {
    fatal(run + ", whose alignment listing would take at least " +
          std::to_string(size.listing_bytes_least) + " bytes, more than the " +
          std::to_string(bounds.listing_bytes) + " bytes a run may write to it (" +
          MaxListingBytesVariable + " can raise the bound); nothing was combined.");
  }
}

std::string disk_space(int64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* Units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000;
  size_t unit = 0;
  // 999.96 kB shows as 1.0 MB, not 1000.0 kB.
  while (value >= 999.95 && unit + 1 < std::size(Units)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, Units[unit]);
  return text;
}

}  // namespace torve
