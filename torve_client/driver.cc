#include "driver.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "engine.h"
#include "fasta.h"
#include "restraints.h"
#include "service.h"
#include "templates.h"

#ifndef TORVE_DEFAULT_URL
#define TORVE_DEFAULT_URL "https://zirk.example.org/zirk/REST1.0/"
#endif
#ifndef TORVE_OPERATOR_URL
#define TORVE_OPERATOR_URL "https://zirk.example.org/"
#endif

namespace torve {

const char* const DefaultServiceURL = TORVE_DEFAULT_URL;
const char* const OperatorWebAddress = TORVE_OPERATOR_URL;

namespace {
constexpr std::string_view Separator = "------------------";
}  // namespace

// ---------------------------------------------------------------------------
// Printed form.

void append_printed(std::string& out, std::string_view text) { out += text; }
void append_printed(std::string& out, const char* text) { out += text; }
void append_printed(std::string& out, const std::string& text) { out += text; }
void append_printed(std::string& out, bool value) { out += value ? "true" : "false"; }
void append_printed(std::string& out, double value) { out += shortest_decimal(value); }

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest digits that read back exactly, laid out like %g: plain
  // notation unless the exponent is below -4 or at least 21.
  char digits[64];
  auto res = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific);
  std::string sci(digits, res.ptr);
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::atoi(sci.c_str() + e + 1);
  if (exponent < -4 || exponent >= 21) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return mantissa + buf;
  }
  res = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  return std::string(digits, res.ptr);
}

// ---------------------------------------------------------------------------
// Failure path.

void fatal(std::string message) { throw FatalError{std::move(message)}; }

void non_fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void note(std::string_view text) {
  std::string line = "torve_client: ";
  line += text;
  line += '\n';
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void report_fatal(const FatalError& error) {
  std::string text = "----\n" + error.message + "\n";
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string system_error_text(std::string_view operation, std::string_view path) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(errno);
  return text;
}

void say(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Output files.

OutputFile::OutputFile(OutputFile&& other) noexcept
    : file(other.file), path(std::move(other.path)) {
  other.file = nullptr;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (file) std::fclose(file);
    file = other.file;
    path = std::move(other.path);
    other.file = nullptr;
  }
  return *this;
}

OutputFile::~OutputFile() {
  // Only reached with an open file when the run is ending through the failure
  // path; what was written so far stays on disk.
  if (file) std::fclose(file);
}

OutputFile create_output(const std::string& path) {
  OutputFile out;
  out.path = path;
  out.file = std::fopen(path.c_str(), "wb");
  if (!out.file) fatal(system_error_text("open", path));
  return out;
}

void write_output(OutputFile& out, std::string_view text) {
  if (!out.file) fatal("write " + out.path + ": file already closed");
  if (text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), out.file) != text.size()) {
    fatal(system_error_text("write", out.path));
  }
}

void close_output(OutputFile& out) {
  if (!out.file) return;
  std::FILE* f = out.file;
  out.file = nullptr;
  int flush_failed = std::fflush(f);
  int saved = errno;
  int close_failed = std::fclose(f);
  if (flush_failed) {
    errno = saved;
    fatal(system_error_text("write", out.path));
  }
  if (close_failed) fatal(system_error_text("close", out.path));
}

// ---------------------------------------------------------------------------
// Options.

namespace {

enum class Kind { Bool, String, Float, Int };

struct OptionDecl {
  const char* name;
  Kind kind;
  std::string help;
  bool Settings::*bool_value = nullptr;
  std::string Settings::*string_value = nullptr;
  double Settings::*float_value = nullptr;
  int64_t Settings::*int_value = nullptr;
};

OptionDecl flag(const char* name, bool Settings::*member, std::string help) {
  return {name, Kind::Bool, std::move(help), member, nullptr, nullptr, nullptr};
}
OptionDecl text(const char* name, std::string Settings::*member, std::string help) {
  return {name, Kind::String, std::move(help), nullptr, member, nullptr, nullptr};
}
OptionDecl real(const char* name, double Settings::*member, std::string help) {
  return {name, Kind::Float, std::move(help), nullptr, nullptr, member, nullptr};
}
OptionDecl integer(const char* name, int64_t Settings::*member, std::string help) {
  return {name, Kind::Int, std::move(help), nullptr, nullptr, nullptr, member};
}

// The options in declaration order; the summary lists them alphabetically.
const std::vector<OptionDecl>& option_table() {
  static const std::vector<OptionDecl> table = {
      flag("help", &Settings::help, "Display this help message."),
      text("i", &Settings::input_path,
           "Path to FASTA sequence file. (REQUIRED!) (Limit of " + std::to_string(SequenceLimit) +
               " sequences)"),
      text("url", &Settings::zirk_url, "URL for ZIRK REST service."),
      text("templates", &Settings::template_list_path,
           "Path to explicit list of ZIRK templates (Debug-only)."),
      flag("slice", &Settings::slice,
           "Slice alignments/sequences according to start/end positions."),
      real("filter", &Settings::filter,
           "Filter sequences/hat3 where sequence is aligned to less than this percentage of the "
           "inputs."),
      real("threshold", &Settings::equivalence_threshold,
           "Only use equivalence values >= this value for hat3."),
      real("scale", &Settings::equivalence_scale,
           "Multiply equivalence values by this value before outputting to hat3."),
      integer("length", &Settings::minimum_segment_length,
              "Only use equivalences when the number of consecutive residues >= the threshold "
              "are >= this length."),
      integer("lookaround", &Settings::equivalence_lookaround,
              "Output the average of this many surrounding values instead of raw equivalence. "
              "(default 0)"),
      text("hat3", &Settings::hat3_output_path, "Output path for hat3 file."),
      text("alignments", &Settings::alignments_output_path,
           "Output path for raw alignments for debug purposes."),
      text("sequences", &Settings::sequences_output_path,
           "Output path for template sequences for debug purposes."),
      real("alpha", &Settings::blosum_alpha, "Background sequence BLOSUM multiplier."),
      flag("structure-only", &Settings::structure_only,
           "Output alignments with only residues which exist in the structure. Sets BLOSUM "
           "Alpha to 0.0"),
  };
  return table;
}

// Quotes a text the way the summary shows text defaults: in double quotes,
// with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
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

// Integer literal with an optional sign and base prefix (0x, 0o, 0b, or a
// leading 0 for octal); underscores may separate digits.
// Why an option value was rejected, in the parser's own words.
constexpr const char* ParseError = "parse error";
constexpr const char* RangeError = "value out of range";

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
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;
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
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    if (__builtin_mul_overflow(magnitude, static_cast<uint64_t>(base), &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<uint64_t>(d), &magnitude) ||
        magnitude > limit) {
      // Only a well-formed literal is out of range; anything else is malformed.
      why = RangeError;
      for (char rest : s) {
        const char lower = static_cast<char>(rest | 0x20);
        const bool digit_like = rest == '_' || (rest >= '0' && rest <= '9') ||
                                (lower >= 'a' && lower <= 'f');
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

std::string default_suffix(const OptionDecl& o, const Settings& defaults) {
  switch (o.kind) {
    case Kind::Bool:
      return defaults.*o.bool_value ? " (default true)" : "";
    case Kind::String: {
      const std::string& v = defaults.*o.string_value;
      return v.empty() ? "" : " (default " + quote_text(v) + ")";
    }
    case Kind::Float: {
      double v = defaults.*o.float_value;
      return v == 0 ? "" : " (default " + shortest_decimal(v) + ")";
    }
    case Kind::Int: {
      int64_t v = defaults.*o.int_value;
      return v == 0 ? "" : " (default " + std::to_string(v) + ")";
    }
  }
  return "";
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
    if (arg.size() < 2 || arg[0] != '-') break;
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
        return reject("invalid boolean value " + quote_text(value) + " for -" + name +
                      ": parse error");
      }
      parsed.settings.*decl->bool_value = b;
      continue;
    }
    if (!has_value) {
      if (k >= args.size()) return reject("flag needs an argument: -" + name);
      value = args[k++];
    }
    bool ok = true;
    const char* why = ParseError;
    switch (decl->kind) {
      case Kind::String: parsed.settings.*decl->string_value = value; break;
      case Kind::Float:
        ok = parse_float_option(value, parsed.settings.*decl->float_value, why);
        break;
      case Kind::Int: ok = parse_int_option(value, parsed.settings.*decl->int_value, why); break;
      case Kind::Bool: break;
    }
    if (!ok) {
      return reject("invalid value " + quote_text(value) + " for flag -" + name + ": " + why);
    }
  }
  return parsed;
}

// ---------------------------------------------------------------------------
// The run.

namespace {

// The three output files are opened independently and each is emptied, so two
// options naming one file would leave it holding a mixture (or, for the
// restraint and sequence files, neither). The restraint and sequence files are
// also read back and replaced by the filter, which only makes sense for
// regular files: a device such as /dev/full would be read without end, and
// /dev/null would be replaced by a regular file.
void check_output_paths(const Settings& s) {
  struct Output {
    const char* option;
    const std::string* path;
    bool rewritten;
  };
  const Output outputs[] = {{"-hat3", &s.hat3_output_path, true},
                            {"-sequences", &s.sequences_output_path, true},
                            {"-alignments", &s.alignments_output_path, false}};
  auto canonical = [](const std::string& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
    std::filesystem::path p = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute : p;
  };
  for (size_t a = 0; a < std::size(outputs); ++a) {
    for (size_t b = a + 1; b < std::size(outputs); ++b) {
      std::error_code ec;
      const bool same = canonical(*outputs[a].path) == canonical(*outputs[b].path) ||
                        std::filesystem::equivalent(*outputs[a].path, *outputs[b].path, ec);
      if (same) {
        fatal(std::string("Options ") + outputs[a].option + " and " + outputs[b].option +
              " name the same file: " + *outputs[b].path);
      }
    }
  }
  for (const Output& o : outputs) {
    std::error_code ec;
    const auto status = std::filesystem::status(*o.path, ec);
    if (o.rewritten && std::filesystem::exists(status) &&
        !std::filesystem::is_regular_file(status)) {
      fatal(std::string("Option ") + o.option + " must name a regular file: " + *o.path +
            " is not one (the file is read back and replaced at the end of the run).");
    }
  }
}

}  // namespace

int run(const std::vector<std::string>& args) {
  say(Separator);
  say("TORVE-ZIRK Client v " + shortest_decimal(VersionNumber));
  say(Separator);

  ParsedOptions parsed = parse_options(args);
  if (parsed.exit_status >= 0) {
    std::fflush(stdout);
    std::fputs(parsed.error_output.c_str(), stderr);
    return parsed.exit_status;
  }
  Settings s = parsed.settings;

  if (s.input_path.empty() && s.template_list_path.empty()) {
    say("Please submit a FASTA sequence file with -i or a template list with -templates.");
    say(Separator);
    std::fputs(option_summary().c_str(), stderr);
    return 0;
  }
  if (s.help) {
    std::fputs(option_summary().c_str(), stderr);
    return 0;
  }
  // A negative window would average over nothing and write NaN restraints.
  if (s.equivalence_lookaround < 0) {
    fatal("Option -lookaround must not be negative (got " +
          std::to_string(s.equivalence_lookaround) + ").");
  }
  check_output_paths(s);
  if (s.structure_only) s.blosum_alpha = 0.0;

  say("Querying from " + s.zirk_url);

  std::vector<FASTASequence> sequences;
  if (!s.input_path.empty()) {
    sequences = ParseFASTA(s.input_path);
    if (static_cast<int64_t>(sequences.size()) > SequenceLimit) {
      fatal("Number of sequences greater than sequence limit of " +
            std::to_string(SequenceLimit) + ".");
    }
  }

  std::vector<ZIRKInput> zirk_inputs =
      select_templates(sequences, s.template_list_path, s.zirk_url);
  std::vector<std::string> zirk_domain_id_map = collect_template_domains(s.zirk_url, zirk_inputs);

  OutputFile sequences_output_file = create_output(s.sequences_output_path);
  OutputFile alignments_output_file = create_output(s.alignments_output_path);
  OutputFile hat3_output_file = create_output(s.hat3_output_path);

  fetch_template_sequences(s.zirk_url, zirk_inputs, s.slice, sequences_output_file,
                           alignments_output_file);

  // Residue counts of each domain, so that downloaded alignments that do not
  // fit their domains can be set aside at once.
  std::unordered_map<std::string, size_t> residue_counts;
  for (const ZIRKInput& t : zirk_inputs) {
    for (const RESTDomain& d : t.Domains) residue_counts.emplace(d.DomainID, d.ResidueNumberInts.size());
  }
  DomainAlignments domain_alignments =
      download_domain_alignments(s.zirk_url, zirk_domain_id_map, residue_counts);

  Hat3Settings hat3_settings{s.equivalence_threshold, s.equivalence_scale,
                             s.minimum_segment_length, s.equivalence_lookaround};
  combine_domain_alignments(zirk_inputs, domain_alignments, s.blosum_alpha, hat3_settings,
                            hat3_output_file, alignments_output_file);
  close_output(alignments_output_file);

  merge_sequences(sequences_output_file, hat3_output_file, s.sequences_output_path,
                  s.hat3_output_path, s.filter, sequences);
  return 0;
}

void merge_sequences(OutputFile& sequences_output_file, OutputFile& hat3_output_file,
                     const std::string& sequences_output_path, const std::string& hat3_output_path,
                     double filter, const std::vector<FASTASequence>& sequences) {
  say("Filtering structural restraint(hat3) file...");
  close_output(sequences_output_file);
  close_output(hat3_output_file);
  filter_sequences_and_hat3(sequences_output_path, hat3_output_path, filter);
  say("Combining original sequences with ZIRK sequences...");
  std::vector<FASTASequence> zirk_sequences = ParseFASTA(sequences_output_path);
  OutputFile merged = create_output(sequences_output_path);
  std::string record;
  auto write_record = [&](const FASTASequence& r) {
    record.assign(">");
    record += r.Label;
    record += '\n';
    record += r.Sequence;
    record += '\n';
    write_output(merged, record);
  };
  for (const FASTASequence& r : zirk_sequences) write_record(r);
  for (const FASTASequence& r : sequences) write_record(r);
  close_output(merged);
  say(Separator);
  say("Ready to run TORVE:");
  say("  torve --seedtable " + hat3_output_path + " --localpair --maxiterate 100 " +
      sequences_output_path);
}

int main_entry(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status;
  try {
    status = run(args);
  } catch (const FatalError& error) {
    report_fatal(error);
    status = 1;
  } catch (const std::bad_alloc&) {
    report_fatal(FatalError{"out of memory"});
    status = 1;
  } catch (const std::exception& error) {
    report_fatal(FatalError{error.what()});
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace torve
