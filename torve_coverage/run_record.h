// SPDX-License-Identifier: MIT
// The run's record read back: what torve_client wrote beside its outputs
// (hat3.run.json for the restraint file hat3) about the settings in force,
// the files it wrote and what the filter made of every template. The program
// takes these from the record instead of being told them again.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace torve_coverage {

/// One template as the record lists it, in the run's template order.
struct RecordTemplate {
  std::string label;  ///< its id, "<chain>||<start>||<end>"
  std::string chain;
  int64_t start = 0, end = 0;
  int64_t index = 0;         ///< its number before the filter
  int64_t partners = 0;      ///< other templates it had restraint lines with, before the filter
  int64_t final_index = -1;  ///< its number in the final files; -1 when dropped
  std::string dropped;       ///< "" (kept), "filter" or "no_restraints"
  double share = -1;         ///< its partners in percent of the templates with restraints; -1 unknown
};

/// A file the run wrote or read, as recorded.
struct RecordFile {
  std::string path;
  int64_t bytes = -1;  ///< -1 when not recorded
};

struct RunRecord {
  std::string path;  ///< where it was read
  std::string version, started, finished, service_url;
  bool offline = false;
  /// Every setting in force as the record gives it, name and value as text,
  /// in the record's order (for showing).
  std::vector<std::pair<std::string, std::string>> settings;
  double filter = 22.5, threshold = 1, scale = 1;
  int64_t length = 5, lookaround = 0;
  std::string input_kind;  ///< "fasta" or "templates"; "" when not recorded
  RecordFile input, hat3, sequences, alignments;
  int64_t restraint_lines = -1;  ///< lines of the final restraint file
  int64_t templates_with_restraints = -1, filter_cutoff = -1;
  std::vector<RecordTemplate> templates;
};

/// The record's name for the restraint file at `hat3_path`.
std::string record_path_for(const std::string& hat3_path);

/// Reads the record at `path`; a file that is not a run record, or of a
/// later record version than this program knows, ends the program with a
/// message naming it.
RunRecord read_run_record(const std::string& path);

/// Where a path the run recorded lies now: as recorded when absolute;
/// otherwise relative to the run's folder, found by taking the recorded
/// restraint file's folder off the folder of the restraint file at
/// `hat3_path` (the one the record lies beside); when they do not match,
/// the recorded file's name beside that restraint file.
std::string recorded_path_now(const std::string& recorded, const std::string& recorded_hat3,
                              const std::string& hat3_path);

}  // namespace torve_coverage
