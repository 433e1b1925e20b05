// SPDX-License-Identifier: MIT
// The run record's layout as both sides share it (its name, version, path,
// and the file, template and count entries the writer fills), and the one
// reader of a record that torve_coverage and torve_store use: the record
// read and checked, the files it names found where they lie now and proved
// to be the run's by size and SHA-256, every file looked at and read through
// the `Env` the caller hands in. Unknown keys are accepted; another "record"
// or a later "record_version" is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "env.h"
#include "options.h"

namespace torve {

/// The record's fixed name and the version of its layout.
inline constexpr std::string_view RunRecordName = "torve-run-record";
inline constexpr int64_t RunRecordVersion = 1;

/// The largest record read: far above the record of the largest run (a run
/// of 1,500 templates writes 0.5 MB).
inline constexpr int64_t MaxRunRecordBytes = int64_t{1} << 30;

/// The path of the record of a run whose restraint file is `hat3_path`.
std::string run_record_path(std::string_view hat3_path);

/// One file of the run as the record shows it: the path as the user gave it,
/// its size and checksum. `sha256` is empty (null in the record) for a file
/// that is not a regular one: an output then has the bytes the run wrote to
/// it, an input that cannot be read again has none (-1, null).
struct RecordedFile {
  std::string path;
  int64_t bytes = -1;
  std::string sha256;
};

/// One template, in Hat3Index order, with what the filter made of it.
struct RecordedTemplate {
  std::string label;  ///< as the sequence file and the listing name it: "<chain>||<start>||<end>"
  std::string chain;
  int64_t start = 0;
  int64_t end = 0;
  int64_t index = 0;
  std::vector<std::string> domains;
  int64_t partners = 0;      ///< other templates it has restraint lines with, before the filter
  int64_t final_index = -1;  ///< its index after the filter; -1 when dropped
  std::string dropped;       ///< "", "filter" or "no_restraints"
  /// 100 × (partners + 1) ÷ templates with restraints: its share of them,
  /// itself counted, which the filter keeps above -filter.
  double share = 0;
  bool share_known = false;  ///< false for a template without restraints
};

/// The counts of every phase.
struct RecordedCounts {
  int64_t queries = 0;
  int64_t hits = 0;
  int64_t templates = 0;
  int64_t templates_kept = 0;
  int64_t templates_dropped = 0;
  int64_t domains = 0;
  int64_t domain_pairs = 0;
  int64_t alignments = 0;
  int64_t template_pairs = 0;
  int64_t pairs_joined = 0;
  int64_t restraint_lines = 0;
  int64_t templates_with_restraints = 0;  ///< the filter's m
  int64_t filter_cutoff = 0;              ///< partners a template needed to be kept
};

/// A record as read back: everything its readers use.
struct RecordedRun {
  std::string path;  ///< where it was read
  std::string version;
  std::string started;  ///< as written, "YYYY-MM-DDThh:mm:ssZ"
  std::string finished;
  std::string service_url;
  bool offline = false;
  /// Every setting as the record gives it, name and value as text (a real in
  /// its shortest form, true or false, "" for null), in the record's order.
  std::vector<std::pair<std::string, std::string>> settings_shown;
  /// The settings of the run: the paths, the URL, the restraint, filter and
  /// BLOSUM settings.
  Settings settings;
  std::string input_kind;  ///< "fasta" or "templates"
  RecordedFile input;
  int64_t input_sequences = 0;
  bool template_list_known = false;
  RecordedFile template_list;
  RecordedFile hat3;
  RecordedFile sequences;
  RecordedFile alignments;
  RecordedCounts counts;
  std::vector<RecordedTemplate> templates;
  std::string search_body_sha256;  ///< lower-case hex; empty when the run made no chain search
  std::vector<std::string> chains;
  std::vector<std::string> domain_ids;  ///< in the download's pairing order
};

/// Reads and checks the record at `path`. A file that cannot be read, is not
/// one JSON object, names another "record", has a later "record_version"
/// than RunRecordVersion, lacks a field, or contradicts itself (templates out
/// of order, kept and final_index disagreeing, counts that are not its
/// templates') ends the run through `fatal`, naming the record and the field.
/// Keys it does not know are accepted. The record is looked at and read
/// through `env`.
RecordedRun read_run_record(const std::string& path, const Env& env);

/// The record from its JSON `text`, as read_run_record checks it; `path`
/// names it in messages.
RecordedRun run_record_from_text(const std::string& text, const std::string& path);

/// Where a path the run recorded lies now: as recorded when absolute;
/// otherwise relative to the run's folder, found by taking the recorded
/// restraint file's folder off the folder of the restraint file at
/// `hat3_path` (the one the record lies beside); when they do not match, the
/// recorded file's name beside that restraint file.
std::string recorded_path_now(const std::string& recorded, const std::string& recorded_hat3,
                              const std::string& hat3_path);

/// Proves that the file at `path` is the one the record's entry `recorded`
/// describes: the same size, then the same SHA-256 (read here with the
/// client's own SHA-256, `file_sha256`). An entry without a checksum (a file
/// that was not a regular one) is not checked. A file that differs ends the
/// run, naming it, both values and the record; `role` says what the file was
/// to the run ("the run read", "the run wrote"). The file is looked at and
/// read through `env`.
void check_recorded_file(const std::string& path, const RecordedFile& recorded,
                         const RecordedRun& record, std::string_view role, const Env& env);

}  // namespace torve
