// Command-line options: the run settings, the option table with its help texts
// and defaults (some fixed when the program is built), the single-hyphen
// parser, and the option summary printed on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torve {

inline constexpr double VersionNumber = 1.2;
inline constexpr int64_t SequenceLimit = 750;

/// Default -url, fixed when the program is built.
extern const char* const DefaultServiceURL;

/// The run settings, one per command-line option.
struct Settings {
  bool help = false;
  std::string input_path;
  std::string zirk_url = DefaultServiceURL;
  std::string template_list_path;
  bool slice = true;
  double filter = 22.5;
  double equivalence_threshold = 1.0;
  double equivalence_scale = 1.0;
  int64_t minimum_segment_length = 5;
  int64_t equivalence_lookaround = 0;
  std::string hat3_output_path = "./hat3";
  std::string alignments_output_path = "./zirk_alignments";
  std::string sequences_output_path = "./zirk_sequences.fa";
  double blosum_alpha = 0.75;
  bool structure_only = false;
};

/// Outcome of option parsing.
struct ParsedOptions {
  Settings settings;
  int exit_status = -1;      ///< -1: go on; otherwise exit with this status
  std::string error_output;  ///< text for standard error when exit_status >= 0
};

/// Parses the command line (without the program name) the way the single-hyphen
/// parser does: -name value, -name=value, on/off options as -name or -name=false,
/// stops at the first non-option, a lone "--" ends the options.
ParsedOptions parse_options(const std::vector<std::string>& args);

/// The option summary: every option, alphabetically, two lines each.
std::string option_summary();

}  // namespace torve
