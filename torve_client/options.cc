// SPDX-License-Identifier: MIT
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"

// The default URL is a build setting (TORVE_DEFAULT_URL in CMakeLists.txt).
#ifndef TORVE_DEFAULT_URL
#error "TORVE_DEFAULT_URL is set by the build"
#endif

namespace torve {

const char* const DefaultServiceURL = TORVE_DEFAULT_URL;

namespace {

enum class Kind { Bool, String, Float, Int };

/// Where an option's value lives in Settings.
template <class T>
using Place = T& (*)(Settings&);

/// A setting of Settings itself, and one of its restraint settings.
template <auto Member>
auto& field(Settings& s) {
  return s.*Member;
}
template <auto Member>
auto& restraint(Settings& s) {
  return s.restraints.*Member;
}

struct OptionDecl {
  const char* name;
  Kind kind;
  std::string help;
  Place<bool> bool_value = nullptr;
  Place<std::string> string_value = nullptr;
  Place<double> float_value = nullptr;
  Place<int64_t> int_value = nullptr;
};

OptionDecl flag(const char* name, Place<bool> place, std::string help) {
  return {name, Kind::Bool, std::move(help), place, nullptr, nullptr, nullptr};
}
OptionDecl text(const char* name, Place<std::string> place, std::string help) {
  return {name, Kind::String, std::move(help), nullptr, place, nullptr, nullptr};
}
OptionDecl real(const char* name, Place<double> place, std::string help) {
  return {name, Kind::Float, std::move(help), nullptr, nullptr, place, nullptr};
}
OptionDecl integer(const char* name, Place<int64_t> place, std::string help) {
  return {name, Kind::Int, std::move(help), nullptr, nullptr, nullptr, place};
}

// The options in declaration order; the summary lists them alphabetically.
const std::vector<OptionDecl>& option_table() {
  static const std::vector<OptionDecl> table = {
      flag("help", field<&Settings::help>, "Display this help message."),
      text("i", field<&Settings::input_path>,
           "Path to FASTA sequence file. (REQUIRED!) (Limit of " + std::to_string(SequenceLimit) +
               " sequences)"),
      text("url", field<&Settings::zirk_url>, "URL for ZIRK REST service."),
      text("templates", field<&Settings::template_list_path>,
           "Path to explicit list of ZIRK templates (Debug-only)."),
      flag("slice", field<&Settings::slice>,
           "Slice alignments/sequences according to start/end positions."),
      real("filter", field<&Settings::filter>,
           "Filter sequences/hat3 where sequence is aligned to less than this percentage of the "
           "inputs."),
      real("threshold", restraint<&Hat3Settings::equivalence_threshold>,
           "Only use equivalence values >= this value for hat3."),
      real("scale", restraint<&Hat3Settings::equivalence_scale>,
           "Multiply equivalence values by this value before outputting to hat3."),
      integer("length", restraint<&Hat3Settings::minimum_segment_length>,
              "Only use equivalences when the number of consecutive residues >= the threshold "
              "are >= this length."),
      integer("lookaround", restraint<&Hat3Settings::equivalence_lookaround>,
              "Output the average of this many surrounding values instead of raw equivalence. "
              "(default 0)"),
      text("hat3", field<&Settings::hat3_output_path>, "Output path for hat3 file."),
      text("alignments", field<&Settings::alignments_output_path>,
           "Output path for raw alignments for debug purposes."),
      text("sequences", field<&Settings::sequences_output_path>,
           "Output path for template sequences for debug purposes."),
      real("alpha", field<&Settings::blosum_alpha>, "Background sequence BLOSUM multiplier."),
      flag("structure-only", field<&Settings::structure_only>,
           "Output alignments with only residues which exist in the structure. Sets BLOSUM "
           "Alpha to 0.0"),
  };
  return table;
}

bool parse_bool(std::string_view s, bool& value) {
  static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes)
    if (s == y) return value = true, true;
  for (const char* n : no)
    if (s == n) return value = false, true;
  return false;
}

// Why an option value was rejected, in the parser's own words.
constexpr const char* ParseError = "parse error";
constexpr const char* RangeError = "value out of range";

// Integer literal with an optional sign and base prefix (0x, 0o, 0b, or a
// leading 0 for octal); underscores may separate digits.
bool parse_int_option(std::string_view s, int64_t& value, const char*& why) {
  why = ParseError;
  if (s.empty()) return false;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, prefixed = true;
    else if (p == 'o')
      base = 8, prefixed = true;
    else if (p == 'b')
      base = 2, prefixed = true;
    else
      base = 8;
    if (prefixed) s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  bool last_underscore = prefixed;  // an underscore may follow a base prefix
  bool any_digit = false;
  for (char c : s) {
    if (c == '_') {
      if (last_underscore && !(prefixed && !any_digit)) return false;
      if (!any_digit && !prefixed && base != 8) return false;
      last_underscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
    if (__builtin_mul_overflow(magnitude, static_cast<uint64_t>(base), &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<uint64_t>(d), &magnitude) ||
        magnitude > limit) {
      // Only a well-formed literal is out of range; anything else is malformed.
      why = RangeError;
      for (char rest : s) {
        const char lower = static_cast<char>(rest | 0x20);
        const bool digit_like =
            rest == '_' || (rest >= '0' && rest <= '9') || (lower >= 'a' && lower <= 'f');
        if (!digit_like) why = ParseError;
      }
      return false;
    }
    last_underscore = false;
    any_digit = true;
  }
  if (!any_digit || last_underscore) return false;
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool parse_float_option(std::string_view s, double& value, const char*& why) {
  why = ParseError;
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  std::string copy;
  for (char c : s) {
    if (c != '_') copy += c;
  }
  if (copy.size() != s.size() && copy.find_first_of("xX") == std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return false;
  if (errno == ERANGE && std::isinf(v)) {
    why = RangeError;
    return false;
  }
  value = v;
  return true;
}

std::string kind_word(Kind kind) {
  switch (kind) {
    case Kind::String: return "string";
    case Kind::Float: return "float";
    case Kind::Int: return "int";
    case Kind::Bool: break;
  }
  return "";
}

std::string default_suffix(const OptionDecl& o, Settings defaults) {
  switch (o.kind) {
    case Kind::Bool: return o.bool_value(defaults) ? " (default true)" : "";
    case Kind::String: {
      const std::string& v = o.string_value(defaults);
      return v.empty() ? "" : " (default " + quoted_text(v) + ")";
    }
    case Kind::Float: {
      double v = o.float_value(defaults);
      return v == 0 ? "" : " (default " + shortest_decimal(v) + ")";
    }
    case Kind::Int: {
      int64_t v = o.int_value(defaults);
      return v == 0 ? "" : " (default " + std::to_string(v) + ")";
    }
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

std::string option_summary() {
  std::vector<const OptionDecl*> sorted;
  for (const OptionDecl& o : option_table()) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](const OptionDecl* a, const OptionDecl* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });
  const Settings defaults;
  std::string out;
  for (const OptionDecl* o : sorted) {
    out += "  -";
    out += o->name;
    std::string kind = kind_word(o->kind);
    if (!kind.empty()) out += " " + kind;
    out += "\n    \t";
    out += o->help;
    out += default_suffix(*o, defaults);
    out += '\n';
  }
  return out;
}

ParsedOptions parse_options(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  auto reject = [&](const std::string& complaint) {
    parsed.exit_status = 2;
    parsed.error_output = complaint + "\n" + std::string(UsageHeading) + option_summary();
    return parsed;
  };
  size_t k = 0;
  while (k < args.size()) {
    const std::string& arg = args[k];
    if (arg.size() < 2 || arg[0] != '-') {
      parsed.ignored_words.assign(args.begin() + static_cast<std::ptrdiff_t>(k), args.end());
      break;
    }
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++k;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return reject("bad flag syntax: " + arg);
    }
    ++k;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const OptionDecl* decl = nullptr;
    for (const OptionDecl& o : option_table()) {
      if (name == o.name) decl = &o;
    }
    if (!decl) {
      if (name == "h") {
        parsed.exit_status = 2;
        parsed.error_output = std::string(UsageHeading) + option_summary();
        return parsed;
      }
      return reject("flag provided but not defined: -" + name);
    }
    if (decl->kind == Kind::Bool) {
      bool b = true;
      if (has_value && !parse_bool(value, b)) {
        return reject("invalid boolean value " + quoted_text(value) + " for -" + name +
                      ": parse error");
      }
      decl->bool_value(parsed.settings) = b;
      continue;
    }
    if (!has_value) {
      if (k >= args.size()) return reject("flag needs an argument: -" + name);
      value = args[k++];
    }
    parsed.value_texts[name] = value;
    bool ok = true;
    const char* why = ParseError;
    switch (decl->kind) {
      case Kind::String: decl->string_value(parsed.settings) = value; break;
      case Kind::Float:
        ok = parse_float_option(value, decl->float_value(parsed.settings), why);
        break;
      case Kind::Int: ok = parse_int_option(value, decl->int_value(parsed.settings), why); break;
      case Kind::Bool: break;
    }
    if (!ok) {
      return reject("invalid value " + quoted_text(value) + " for flag -" + name + ": " + why);
    }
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
  if (s.structure_only) s.blosum_alpha = 0.0;
  return s;
}

}  // namespace torve
