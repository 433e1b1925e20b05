// SPDX-License-Identifier: MIT
// The restraint filter: drops the templates tied to too few others and
// renumbers the restraint file, with the partner counts that the combining
// phase gathered; it returns the template records it kept. It reads the
// restraint file back through the `Env` it is handed and writes the cleaned
// one through the file it is handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "env.h"
#include "fasta.h"
#include "output_file.h"
#include "restraint_lines.h"

namespace torve {

/// What the filter did: templates it was given and kept, restraint lines it
/// kept, the record numbers of the templates it dropped (in template order),
/// the kept template records themselves, and whether it wrote the renumbered
/// restraint lines.
struct FilterOutcome {
  size_t templates = 0;
  size_t kept = 0;
  int64_t restraint_lines = 0;
  std::vector<size_t> dropped;
  /// The surviving templates in their new order, each label extended by
  /// "||<partners>" (the count in the unfiltered restraint file).
  std::vector<FASTASequence> kept_records;
  /// The renumbered lines are in the cleaned file, which is to replace the
  /// restraint file; false when no line changes and the file stays as it is.
  bool rewritten = false;
  /// The templates with at least one restraint line, and the partners each
  /// needed to be kept: the integer part of that count times the percentage
  /// over 100.
  int64_t with_restraints = 0;
  int64_t cutoff = 0;
};

/// The fewest partners a template needs to be kept: `percent` of the
/// templates with restraints, `with_restraints`, truncated toward zero. Kept
/// as a double, which compares with a count as the integer would for every
/// representable cutoff and stays defined for any percent.
double partner_cutoff(int64_t with_restraints, double percent);

/// A template's partner share in percent, 100 × (partners + 1) ÷
/// `with_restraints`: its share of the templates with restraints, itself
/// counted. A template with partners is kept exactly when its share is above
/// the filter's percent. -1 for a template without partners (it has none).
double partner_share(int64_t partners, int64_t with_restraints);

/// A kept template's label: its record's label, "||" and its partner count
/// in the unfiltered restraint file.
void append_partner_count(std::string& label, int64_t partners);
/// Splits a kept template's label into its record's label and its partner
/// count; false when it does not end with "||" and a whole number from 0.
bool split_partner_count(std::string_view label, std::string_view& record_label, int64_t& partners);

/// Drops the templates tied to fewer than the cutoff of others and renumbers
/// the restraint lines between the others, with the partner counts that the
/// combining phase gathered while it wrote the restraint file
/// (`counts.partners` has one entry per template record, in Hat3Index order).
/// The renumbered lines go to the file that `open_cleaned` creates (the
/// run's outputs hand it out); when every template
/// with restraints stays under its own number nothing is written. The
/// restraint file at `hat3_path` is read at most once (through `env`), to
/// rewrite it, and must be exactly as the restraint writer made it. The
/// filter writes no sequence file: it returns the records it kept.
FilterOutcome filter_templates_and_hat3(std::vector<FASTASequence> template_records,
                                        const std::string& hat3_path,
                                        const OpenOutput& open_cleaned,
                                        double minimum_alignment_percent,
                                        const RestraintCounts& counts, const Env& env);

}  // namespace torve
