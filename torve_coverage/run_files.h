// SPDX-License-Identifier: MIT
// Reading a finished run of torve_client: the user's sequences, the kept
// templates at the head of the merged sequence file, the restraint file (which
// template residues carry restraints) and, when there is one, the alignment
// listing (every template's sequence, the dropped ones included, and how many
// partners each had before the filter). Every file is checked as it is read;
// the restraint file and the listing are streamed, never held whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fasta.h"

namespace torve_coverage {

/// Where the run's files are, and the client settings that decided which
/// template pairs got restraint lines (its -threshold, -length, -filter).
struct RunPaths {
  std::string queries;     ///< the user's FASTA file (-i)
  std::string sequences;   ///< the merged sequence file (-sequences)
  std::string hat3;        ///< the restraint file (-hat3)
  std::string alignments;  ///< the listing (-alignments); empty: none
  double digit_threshold = 1.0;
  int64_t minimum_segment_length = 5;
  double filter_percent = 22.5;
};

/// One template of the run.
struct RunTemplate {
  std::string id;  ///< chain||start||end, as in the listing
  std::string sequence;
  int64_t hit_start = 0;  ///< hit range on the chain, from 1 (0 when the id has none)
  int64_t hit_end = 0;
  bool kept = false;      ///< in the final sequence and restraint files
  int64_t partners = -1;  ///< templates it had restraint lines with before the filter; -1 unknown
  int64_t restraint_lines = 0;      ///< lines of the final restraint file that name it
  std::vector<uint8_t> restrained;  ///< per residue: 1 when at least one restraint line names it
};

struct Run {
  std::vector<torve::FASTASequence> queries;
  /// Kept templates first, in the order of the sequence file (so the position
  /// of a kept template is its index in the restraint file), then the dropped
  /// ones in the listing's order.
  std::vector<RunTemplate> templates;
  int64_t kept = 0;
  bool listing_read = false;
  /// Templates with at least one restraint line before the filter, and the
  /// filter's cutoff in partners; -1 when there was no listing to count them.
  int64_t templates_with_restraints = -1;
  int64_t partner_cutoff = -1;
  std::vector<std::string> warnings;  ///< for standard error
};

/// Reads and checks the run's files; a missing or malformed file ends the
/// program through torve::fatal with a message naming the file and line.
Run read_run(const RunPaths& paths);

}  // namespace torve_coverage
