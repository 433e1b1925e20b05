// SPDX-License-Identifier: MIT
// Reading a finished run of torve_client: the user's sequences (numbered by
// their residues alone, as the aligner reads them), the kept templates at the
// head of the merged sequence file, the restraint file (which template
// residues carry restraints, as written) and, when there is one, the
// alignment listing (the sequences of the templates the filter dropped). The
// run's record, when it has one, says which templates were dropped and why;
// for an older run without one the listing's pairs are counted again with
// the client's own restraint and filter rules. Every file is checked as it
// is read, through the `Env` the caller hands in; the restraint file and the
// listing are streamed, never held whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "env.h"
#include "options.h"
#include "run_record_reader.h"

namespace torve_coverage {

/// Where the run's files are, and for a run without a record the client
/// settings that decided which template pairs got restraint lines.
struct RunPaths {
  std::string queries;            ///< the user's FASTA file (-i)
  std::string sequences;          ///< the merged sequence file (-sequences)
  std::string hat3;               ///< the restraint file (-hat3)
  std::string alignments;         ///< the listing (-alignments); empty: none
  torve::Hat3Settings restraint;  ///< the run's -threshold, -scale, -length, -lookaround
  double filter_percent = 22.5;   ///< the run's -filter
};

/// One of the user's sequences.
struct Query {
  std::string label;
  /// Its residues: the letters of its sequence, which is what the aligner
  /// reads; gaps, stop signs, digits and spaces are left out and do not count.
  std::string residues;
  int64_t left_out = 0;  ///< characters of the sequence that are not residues
};

/// One template of the run.
struct RunTemplate {
  std::string id;     ///< chain||start||end, as in the listing
  std::string chain;  ///< its chain identifier
  std::string sequence;
  bool sequence_known = false;  ///< false for a dropped template without a listing entry
  int64_t hit_start = 0;        ///< hit range on the chain, from 1 (0 when the id has none)
  int64_t hit_end = 0;
  bool kept = false;      ///< in the final sequence and restraint files
  int64_t partners = -1;  ///< templates it had restraint lines with before the filter; -1 unknown
  double share = -1;      ///< those partners in percent of the templates with any; -1 unknown
  std::string dropped;    ///< why the filter dropped it: "filter", "no_restraints"; "" unknown
  int64_t restraint_lines = 0;      ///< lines of the final restraint file that name it
  std::vector<uint8_t> restrained;  ///< per residue: 1 when at least one restraint line names it
};

struct Run {
  std::vector<Query> queries;
  /// Kept templates first, in the order of the sequence file (so the position
  /// of a kept template is its index in the restraint file), then the dropped
  /// ones in the record's or the listing's order.
  std::vector<RunTemplate> templates;
  int64_t kept = 0;
  int64_t restraint_lines = 0;  ///< lines of the final restraint file
  bool listing_read = false;
  bool has_record = false;
  torve::RecordedRun record;  ///< when has_record
  /// Templates with at least one restraint line before the filter, and the
  /// filter's cutoff in partners; -1 when not known.
  int64_t templates_with_restraints = -1;
  int64_t partner_cutoff = -1;
  double filter_percent = 22.5;       ///< the run's -filter: the record's or the one given
  std::vector<std::string> warnings;  ///< for standard error
};

/// The residues of a sequence as the aligner reads them (its letters), and
/// how many characters were left out.
std::string residues_of(std::string_view sequence, int64_t& left_out);

/// Reads and checks the run's files, with its record when `record` is given;
/// a missing or malformed file ends the program through torve::fatal with a
/// message naming the file and line. Every file is looked at and read
/// through `env`.
Run read_run(const RunPaths& paths, const torve::RecordedRun* record, const torve::Env& env);

}  // namespace torve_coverage
