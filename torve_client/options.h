// SPDX-License-Identifier: MIT
// Command-line options: the run settings, the client's option table with its
// help texts and defaults (some fixed when the program is built), read by the
// single-hyphen reader of option_table, the parser's complaints in its own
// words, and the option summary printed on standard error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace torve {

inline constexpr double VersionNumber = 1.2;
inline constexpr int64_t SequenceLimit = 750;

/// Default -url, fixed when the program is built.
extern const char* const DefaultServiceURL;

/// The settings of the restraint lines (-threshold, -scale, -length,
/// -lookaround): one struct from the command line to the restraint writer.
struct Hat3Settings {
  double equivalence_threshold = 1.0;
  double equivalence_scale = 1.0;
  int64_t minimum_segment_length = 5;
  int64_t equivalence_lookaround = 0;  ///< never negative once the options are checked
};

/// The run settings, one per command-line option.
struct Settings {
  bool help = false;
  std::string input_path;
  std::string zirk_url = DefaultServiceURL;
  std::string template_list_path;
  bool slice = true;
  double filter = 22.5;
  Hat3Settings restraints;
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
  /// The words left unread when parsing stopped at one that is not an option
  /// (that word first); empty when every word was read or "--" ended the options.
  std::vector<std::string> ignored_words;
  /// The text of each option's value as given (the last one of a repeated
  /// option), by option name.
  std::map<std::string, std::string> value_texts;
};

/// A number option's value as messages show it: the text the user gave for
/// option `name`, or, when it was not given, `value` in its shortest decimal form.
std::string value_as_given(const ParsedOptions& parsed, const char* name, double value);

/// Refuses, through the failure path, values that cannot make sense: a
/// negative -lookaround, a value of -alpha, -filter, -threshold or -scale that
/// is not a finite number, and a negative -alpha. The message names the option
/// and its value as given. A -url that cannot work is refused the same way,
/// shown without its user name and password. This is the one place where
/// values are checked, right after parsing.
void check_option_values(const ParsedOptions& parsed);

/// The settings the run uses: the parsed ones with what one option implies for
/// another applied (-structure-only sets -alpha to 0).
Settings settings_in_effect(const Settings& parsed);

/// Parses the command line (without the program name) the way the single-hyphen
/// parser does: -name value, -name=value, on/off options as -name or -name=false,
/// stops at the first non-option, a lone "--" ends the options.
ParsedOptions parse_options(const std::vector<std::string>& args);

/// The option summary: every option, alphabetically, two lines each.
std::string option_summary();

}  // namespace torve
