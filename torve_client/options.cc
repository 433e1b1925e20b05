// SPDX-License-Identifier: MIT
#include "options.h"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "option_table.h"
#include "report.h"

// The default URL is a build setting (TORVE_DEFAULT_URL in CMakeLists.txt).
#ifndef TORVE_DEFAULT_URL
#error "TORVE_DEFAULT_URL is set by the build"
#endif

namespace torve {

const char* const DefaultServiceURL = TORVE_DEFAULT_URL;

namespace {

using Option = DeclaredOption<Settings>;

/// A restraint setting of Settings as the place of an option's value.
template <auto Member>
auto& restraint(Settings& s) {
  return s.restraints.*Member;
}

// The options in declaration order; the summary lists them alphabetically.
const std::vector<Option>& option_table() {
  static const std::vector<Option> table = {
      Option::on_off("help", field<&Settings::help>, "Display this help message."),
      Option::text("i", field<&Settings::input_path>,
                   "Path to FASTA sequence file. (REQUIRED!) (Limit of " +
                       std::to_string(SequenceLimit) + " sequences)"),
      Option::text("url", field<&Settings::zirk_url>, "URL for ZIRK REST service."),
      Option::text("templates", field<&Settings::template_list_path>,
                   "Path to explicit list of ZIRK templates (Debug-only)."),
      Option::on_off("slice", field<&Settings::slice>,
                     "Slice alignments/sequences according to start/end positions."),
      Option::real(
          "filter", field<&Settings::filter>,
          "Filter sequences/hat3 where sequence is aligned to less than this percentage of "
          "the inputs."),
      Option::real("threshold", restraint<&Hat3Settings::equivalence_threshold>,
                   "Only use equivalence values >= this value for hat3."),
      Option::real("scale", restraint<&Hat3Settings::equivalence_scale>,
                   "Multiply equivalence values by this value before outputting to hat3."),
      Option::integer("length", restraint<&Hat3Settings::minimum_segment_length>,
                      "Only use equivalences when the number of consecutive residues >= the "
                      "threshold are >= this length."),
      Option::integer("lookaround", restraint<&Hat3Settings::equivalence_lookaround>,
                      "Output the average of this many surrounding values instead of raw "
                      "equivalence. (default 0)"),
      Option::text("hat3", field<&Settings::hat3_output_path>, "Output path for hat3 file."),
      Option::text("alignments", field<&Settings::alignments_output_path>,
                   "Output path for raw alignments for debug purposes."),
      Option::text("sequences", field<&Settings::sequences_output_path>,
                   "Output path for template sequences for debug purposes."),
      Option::real("alpha", field<&Settings::blosum_alpha>,
                   "Background sequence BLOSUM multiplier."),
      Option::on_off("structure-only", field<&Settings::structure_only>,
                     "Output alignments with only residues which exist in the structure. Sets "
                     "BLOSUM Alpha to 0.0"),
  };
  return table;
}

// The client's option values: on/off words, integer literals with a base
// prefix and underscores, and reals in strtod's forms (NaN and infinities are
// read here and refused by check_option_values, with the value as given).
constexpr OptionForms ClientForms{OptionForms::Switches::Words, NumberForm::Literal,
                                  OptionForms::Reals::Literal};

// The complaint about a command line, in the parser's own words.
std::string complaint_of(const OptionsRead& read) {
  switch (read.fault) {
    case OptionFault::BadSyntax: return "bad flag syntax: " + read.word;
    case OptionFault::Unknown: return "flag provided but not defined: -" + read.name;
    case OptionFault::NoValue: return "flag needs an argument: -" + read.name;
    case OptionFault::BadValue:
      if (read.option->kind == OptionKind::Switch) {
        return "invalid boolean value " + quoted_text(read.value) + " for -" + read.name +
               ": parse error";
      }
      return "invalid value " + quoted_text(read.value) + " for flag -" + read.name + ": " +
             (read.why == NumberProblem::Range ? "value out of range" : "parse error");
    case OptionFault::None: break;
  }
  return "";
}

// Why a URL cannot serve as the service's base URL: its scheme is not http or
// https (or it has none), it has a query or fragment (the first '?' or '#'
// starts one, wherever it stands), or it does not end with "/".
enum class BaseURLProblem { None, Scheme, QueryOrFragment, NoFinalSlash };

BaseURLProblem base_url_problem(std::string_view url) {
  if (!is_http_url(url)) return BaseURLProblem::Scheme;
  if (url.find_first_of("?#") != std::string_view::npos) return BaseURLProblem::QueryOrFragment;
  if (url.back() != '/') return BaseURLProblem::NoFinalSlash;
  return BaseURLProblem::None;
}

constexpr std::string_view UsageHeading = "Usage of torve_client:\n";

}  // namespace

std::string option_summary() { return torve::option_summary(option_table(), Settings{}); }

ParsedOptions parse_options(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  const OptionsRead read = read_options(option_table(), ClientForms, args, parsed.settings);
  for (const auto& [name, text] : read.values) parsed.value_texts[name] = text;
  if (read.fault == OptionFault::None) {
    // Words after "--" are dropped without a word, as the parser always did.
    if (!read.ended_by_marker) parsed.ignored_words = read.rest;
    return parsed;
  }
  parsed.exit_status = 2;
  // -h is no option of the table, but asks for the summary without a complaint.
  if (read.fault == OptionFault::Unknown && read.name == "h") {
    parsed.error_output = std::string(UsageHeading) + option_summary();
  } else {
    parsed.error_output = complaint_of(read) + "\n" + std::string(UsageHeading) + option_summary();
  }
  return parsed;
}

std::string value_as_given(const ParsedOptions& parsed, const char* name, double value) {
  auto it = parsed.value_texts.find(name);
  return it == parsed.value_texts.end() ? shortest_decimal(value) : it->second;
}

void check_option_values(const ParsedOptions& parsed) {
  const Settings& s = parsed.settings;
  // A negative window would average over nothing and write NaN restraints.
  if (s.restraints.equivalence_lookaround < 0) {
    fatal("Option -lookaround must not be negative (got " +
          std::to_string(s.restraints.equivalence_lookaround) + ").");
  }
  // NaN and infinities would end up in the restraint values or the cutoff
  // without a word; a negative background turns into minus signs where digits
  // belong and fails only at the end of the run.
  const struct {
    const char* name;
    double value;
  } reals[] = {{"alpha", s.blosum_alpha},
               {"filter", s.filter},
               {"threshold", s.restraints.equivalence_threshold},
               {"scale", s.restraints.equivalence_scale}};
  for (const auto& r : reals) {
    if (!std::isfinite(r.value)) {
      fatal(std::string("Option -") + r.name + " must be a finite number (got " +
            value_as_given(parsed, r.name, r.value) + ").");
    }
  }
  if (s.blosum_alpha < 0) {
    fatal("Option -alpha must not be negative (got " +
          value_as_given(parsed, "alpha", s.blosum_alpha) + ").");
  }
  // Only http and https are sent, and every endpoint is appended to the base
  // URL as it stands (behind a query or fragment it would name no endpoint):
  // any other base URL would fail each request twelve times over before the
  // run gave up.
  const BaseURLProblem problem = base_url_problem(s.zirk_url);
  if (problem != BaseURLProblem::None) {
    const char* what = problem == BaseURLProblem::Scheme ? "must be an http or https URL"
                       : problem == BaseURLProblem::QueryOrFragment
                           ? "must not have a query or fragment"
                           : "must end with \"/\"";
    // A '?' or '#' that the user meant as part of a password ends the host
    // part for every URL parser.
    const bool credentials =
        problem == BaseURLProblem::QueryOrFragment && s.zirk_url.find('@') != std::string::npos;
    fatal("Option -url " + std::string(what) + " (got " +
          escaped_text(url_without_credentials(s.zirk_url)) + ")" +
          (problem == BaseURLProblem::Scheme ? "" : ", since the endpoints are appended to it") +
          "; a base URL looks like https://host/zirk/REST1.0/" +
          (credentials ? " (a \"?\" or \"#\" in a user name or password is written %3F or %23)"
                       : ""));
  }
}

Settings settings_in_effect(const Settings& parsed) {
  Settings s = parsed;
  // Overrides an explicit -alpha as well: "-alpha 2 -structure-only" ends with 0. The parsed
  // settings keep the 2, since only the copy changes.
  if (s.structure_only) s.blosum_alpha = 0.0;
  return s;
}

}  // namespace torve
