// SPDX-License-Identifier: MIT
// The run record: what one run did, as one JSON object beside its outputs
// ("<restraint file>.run.json"), so that the companion program and people can
// read which settings, service, input and answers made the outputs, and which
// templates were kept or dropped and why. It is written only by a run that
// succeeds, as a member of the all-or-nothing output set. The driver gathers
// the facts; this unit holds them and writes the text (run_record_reader
// names the file, holds the entries both sides share and reads it back). The
// files it looks at and reads (the template list, the outputs as written) and
// the environment it lists are reached through the `Env` the driver hands in.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "combine.h"
#include "env.h"
#include "fasta.h"
#include "options.h"
#include "output_file.h"
#include "records.h"
#include "restraint_filter.h"
#include "run_record_reader.h"
#include "service.h"

namespace torve {

/// Everything the record says.
struct RunRecord {
  std::string version;  ///< VersionNumber as the banner prints it
  std::time_t started = 0;
  std::time_t finished = 0;
  std::string service_url;  ///< without user name and password
  bool offline = false;     ///< every answer from the store alone (TORVE_ZIRK_OFFLINE)
  Settings settings;        ///< in effect; its URL is shown without credentials
  std::vector<std::pair<std::string, std::string>> environment;
  std::string input_kind;  ///< "fasta" or "templates"
  RecordedFile input;
  int64_t input_sequences = 0;
  bool template_list_known = false;  ///< the template list, when -i is the input beside it
  RecordedFile template_list;
  RecordedFile hat3;
  RecordedFile sequences;
  RecordedFile alignments;
  RecordedCounts counts;
  std::vector<RecordedTemplate> templates;
  ServiceCounts requests;
  std::string search_body_sha256;  ///< empty (null) when no chain search was made
  std::vector<std::string> chains;
  std::vector<std::string> domain_ids;
};

/// Fills what the run did into `record`, once the filter is done: the
/// settings in effect, the environment, the service without credentials, the
/// input (whose size and checksum the caller set when it read -i), the
/// counts of every phase, the templates, the requests and the answers used.
/// The outputs and the times are the caller's.
void fill_run_record(RunRecord& record, const Settings& settings,
                     const std::vector<FASTASequence>& sequences, int64_t hits,
                     const std::vector<ZIRKInput>& zirk_inputs,
                     const std::vector<std::string>& domain_ids, int64_t alignments_held,
                     const CombineOutcome& combined, const FilterOutcome& filtered,
                     const ServiceCounts& requests, const Env& env);

/// The templates as the record lists them (Hat3Index order), from the run's
/// templates, the partner counts the combining phase gathered (one per
/// template) and what the filter made of them.
std::vector<RecordedTemplate> recorded_templates(const std::vector<ZIRKInput>& zirk_inputs,
                                                 const std::vector<int64_t>& partners,
                                                 const FilterOutcome& filtered);

/// An output as the record shows it: `shown` is the user's path, `written`
/// the file as written (its temporary name), `out` the closed file. A regular
/// file has the checksum taken while it was written (checksum_output) when
/// that took all its bytes, else it is read back for its size and checksum (a
/// failure ends the run); anything else gets the bytes written to it and no
/// checksum.
RecordedFile recorded_output(const std::string& shown, const std::string& written,
                             const OutputFile& out, const Env& env);

/// The environment settings the program reads that are set, name and value
/// as given, in a fixed order.
std::vector<std::pair<std::string, std::string>> recorded_environment(const Env& env);

/// The record as JSON text: keys in a fixed order, two-space indentation, a
/// line break at the end; strings escaped as JSON needs (control characters
/// as \uXXXX, bytes that are not UTF-8 as U+FFFD); reals in their shortest
/// form that reads back to the same value.
std::string run_record_json(const RunRecord& record);

/// An instant as "YYYY-MM-DDThh:mm:ssZ", in UTC.
std::string utc_timestamp(std::time_t t);

}  // namespace torve
