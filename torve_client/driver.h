// The run driver: the one failure path, the printed form of values in messages,
// checked output files, the command line, and the run from input to hand-off.
// Every other unit reports failures through fatal/check; only main() turns them
// into the message on standard error and exit status 1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace torve {

struct FASTASequence;

// ---------------------------------------------------------------------------
// Printed form of values.

/// One field of a record: its name and where it lives.
template <class R, class T>
struct Field {
  const char* name;
  T R::*member;
};

/// Makes a field declaration; records list theirs once in `fields()`.
template <class R, class T>
constexpr Field<R, T> field(const char* name, T R::*member) {
  return {name, member};
}

/// A record declares `static constexpr auto fields()` returning a tuple of Field.
template <class T>
concept Record = requires { T::fields(); };

void append_printed(std::string& out, std::string_view text);
void append_printed(std::string& out, const char* text);
void append_printed(std::string& out, const std::string& text);
void append_printed(std::string& out, bool value);
void append_printed(std::string& out, double value);
template <class T>
  requires std::is_integral_v<T>
void append_printed(std::string& out, T value) {
  out += std::to_string(value);
}
template <class T>
void append_printed(std::string& out, const std::vector<T>& values);
template <Record R>
void append_printed(std::string& out, const R& record);

template <class T>
void append_printed(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    append_printed(out, values[i]);
  }
  out += ']';
}

template <Record R>
void append_printed(std::string& out, const R& record) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((out += first ? "" : " ", first = false, append_printed(out, record.*(f.member))), ...);
      },
      R::fields());
  out += '}';
}

/// The printed form: texts as they stand, numbers in decimal, true/false,
/// lists in [], records as their fields in {} separated by single spaces.
template <class T>
std::string printed(const T& value) {
  std::string out;
  append_printed(out, value);
  return out;
}

/// Shortest decimal form of a double that reads back to the same value (1.0 -> "1").
std::string shortest_decimal(double value);

// ---------------------------------------------------------------------------
// Failure path.

/// Thrown by fatal(); caught only by main(), which prints it and exits with 1.
struct FatalError {
  std::string message;
};

/// Ends the run: main() writes "----" and the message on standard error, status 1.
[[noreturn]] void fatal(std::string message);
template <Record R>
[[noreturn]] void fatal(const R& record) {
  fatal(printed(record));
}

/// Writes the message as a warning line on standard error; the run goes on.
void non_fatal(std::string_view message);
template <Record R>
void non_fatal(const R& record) {
  non_fatal(printed(record));
}

/// Writes one line of the client's own on standard error, beyond the specified
/// output: "torve_client: " and the text. The run goes on.
void note(std::string_view text);

/// Ends the run with `error_text` unless `ok`. The text is taken before the
/// call, so pass a message that exists already (not one set by the test itself).
inline void check(bool ok, std::string_view error_text) {
  if (!ok) fatal(std::string(error_text));
}

/// "<operation> <path>: <strerror(errno)>", the text of a failed system call.
std::string system_error_text(std::string_view operation, std::string_view path);

/// Writes the report of a fatal error ("----" line, then the message) to standard error.
void report_fatal(const FatalError& error);

// ---------------------------------------------------------------------------
// Output files: every write and the close are checked.

struct OutputFile {
  std::FILE* file = nullptr;
  std::string path;
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();
};

/// Creates (or empties) the file at `path`; a failure ends the run.
OutputFile create_output(const std::string& path);
/// Appends `text`; a failed write ends the run with the system's error text.
void write_output(OutputFile& out, std::string_view text);
/// Flushes and closes; a failure (a full disk, say) ends the run.
void close_output(OutputFile& out);

// ---------------------------------------------------------------------------
// Constants and settings.

inline constexpr double VersionNumber = 1.2;
inline constexpr int64_t SequenceLimit = 750;

/// Default -url and the operator address of the connection-failure message,
/// both fixed when the program is built.
extern const char* const DefaultServiceURL;
extern const char* const OperatorWebAddress;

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
  int exit_status = -1;        ///< -1: go on; otherwise exit with this status
  std::string error_output;    ///< text for standard error when exit_status >= 0
};

/// Parses the command line (without the program name) the way the single-hyphen
/// parser does: -name value, -name=value, on/off options as -name or -name=false,
/// stops at the first non-option, a lone "--" ends the options.
ParsedOptions parse_options(const std::vector<std::string>& args);

/// The option summary: every option, alphabetically, two lines each.
std::string option_summary();

/// The whole run; returns the exit status. Fatal errors propagate as FatalError.
int run(const std::vector<std::string>& args);

/// Entry point body: runs, turns FatalError into status 1, flushes the console.
int main_entry(int argc, char** argv);

/// Closes both files, filters them, merges the kept templates with the user's
/// sequences into the sequence file, and prints the aligner command line.
void merge_sequences(OutputFile& sequences_output_file, OutputFile& hat3_output_file,
                     const std::string& sequences_output_path, const std::string& hat3_output_path,
                     double filter, const std::vector<FASTASequence>& sequences);

}  // namespace torve

namespace torve {
/// Writes one console line (text plus line break) to standard output and flushes,
/// so that progress shows at once also when the output goes to a pipe.
void say(std::string_view line);
}  // namespace torve
