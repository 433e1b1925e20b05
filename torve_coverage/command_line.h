// SPDX-License-Identifier: MIT
// The coverage program's command line: its options, declared in the client's option table
// (option_table), their defaults, the usage text, and the complaints about a command line it
// cannot read, which end the program with status 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "page.h"
#include "run_files.h"

namespace torve_coverage {

// The most chance hits a hit may be expected to have. Chosen on the bundled
// sample, whose queries' real template hits are known (see the manual page);
// as an expectation it holds for runs of any size, where a fixed score would
// let chance hits in as the templates grow in number.
constexpr double DefaultEvalue = 1e-3;
constexpr size_t DefaultBars = 10;
constexpr unsigned MaxThreads = 64;

/// The settings of the command line.
struct Options {
  RunPaths paths;
  bool queries_given = false, sequences_given = false, alignments_given = false;
  /// The run's restraint and filter settings given for a run without a record,
  /// each as "-name value", in command-line order.
  std::vector<std::string> run_settings_given;
  std::string output_dir;
  double evalue = DefaultEvalue;
  int64_t min_score = 0;
  int64_t bars = DefaultBars;
  int64_t threads = 0;
  std::string structure_url = DefaultStructureUrl;
  bool help = false, version = false;
};

/// The summary of the options, for -help and after every complaint.
extern const char* const Usage;

/// Ends the program for a command line it cannot use: "torve_coverage: <message>"
/// and the usage text on standard error, status 2.
[[noreturn]] void usage_error(const std::string& message);

/// Reads the command line (without the program name): -name value or -name=value
/// (two hyphens read as one); -help, -h and -version are switched on by their names
/// alone. A word that is not an option, an unknown option, a missing value or a value
/// the option does not take ends the program through usage_error.
Options parse_command_line(const std::vector<std::string>& args);

}  // namespace torve_coverage
