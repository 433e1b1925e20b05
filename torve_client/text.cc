// SPDX-License-Identifier: MIT
#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "report.h"
#include "whole_number.h"

namespace torve {

// Reads files through the caller's environment, splits and trims text, and turns decimal text into
// integers with one wording for failures. Opening, reading and closing are separate steps, and
// whoever opens a descriptor must close it, also when a read fails. White space is recognised by
// one pair of helpers that work on UTF-8 bytes, which trimming, field splitting and the search for
// control characters rely on. The environment settings go through the same integer reader as other
// text and hand their problem back as a string instead of ending the run.
int open_for_reading(const std::string& path, const Env& env) {
  const int fd = env.open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fatal(system_error_text("open", path));
  return fd;
}

// May return fewer bytes than asked for; only 0 means the end of the file, so callers loop until
// then.
size_t read_some(int fd, char* to, size_t size, const std::string& path, const Env& env) {
  for (;;) {
    const ssize_t n = env.read(fd, to, size);
    if (n >= 0) return static_cast<size_t>(n);
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (errno == EINTR) continue;
    fatal(system_error_text("read", path));
  }
}

void close_reading(int fd, const Env& env) { env.close(fd); }

std::string read_whole_file(const std::string& path, const Env& env) {
  const int fd = open_for_reading(path, env);
  std::string data;
  struct stat st {};
  // The size is only a hint for reserving memory. If it is unavailable or wrong, the loop below
  // still reads until the end.
  if (env.fstat(fd, st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buffer[1 << 16];
  try {
    while (const size_t n = read_some(fd, buffer, sizeof buffer, path, env)) data.append(buffer, n);
  } catch (...) {
    // read_some leaves the descriptor open when it fails, and append can throw too, so it is
    // closed here before the failure travels on.
    close_reading(fd, env);
    throw;
  }
  close_reading(fd, env);
  return data;
}

namespace {

// Length of the white-space character that starts at text[pos] (0 if none),
// for ASCII white space and the Unicode space characters in UTF-8.
size_t space_at(std::string_view text, size_t pos) {
  // Needs pos < text.size(); the longer forms below check `left` before they look at further
  // bytes.
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  size_t left = text.size() - pos;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  if (c == 0xC2 && left >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (c == 0xE1 && left >= 3 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && left >= 3) {
    unsigned b1 = byte(1), b2 = byte(2);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;                              // U+2000..U+200A, U+2028, U+2029, U+202F
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && left >= 3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends text at `end` (0 if none).
size_t space_before(std::string_view text, size_t end) {
  // Tries the last 1, 2, then 3 bytes and accepts only a character that fills them exactly. For
  // text ending in C2 A0, length 1 sees A0 and finds nothing, length 2 finds the no-break space.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    size_t n = space_at(text, end - len);
    if (n == len) return len;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's bytes, empty when the text is all white space.
std::string_view trim_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t n = space_before(text.substr(0, end), end);
    // Keeps `end` from passing `begin`, which would make the length below wrap around.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

size_t find_control_or_space(std::string_view text) {
  for (size_t pos = 0; pos < text.size(); ++pos) {
    if (control_character_at(text, pos) || space_at(text, pos)) return pos;
  }
  return std::string_view::npos;
}

// The separator must not be empty, or `pos` would never advance. Matches do not overlap: "a|||b"
// split at "||" gives "a" and "|b", and empty text gives one empty piece.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(separator, pos);
    if (hit == std::string_view::npos) {
      parts.push_back(text.substr(pos));
      return parts;
    }
    parts.push_back(text.substr(pos, hit - pos));
    pos = hit + separator.size();
  }
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && space_at(text, pos)) pos += space_at(text, pos);
    // White space at the end leaves no field behind it, so no empty one is added.
    if (pos >= text.size()) break;
    size_t start = pos;
    while (pos < text.size() && !space_at(text, pos)) ++pos;
    fields.push_back(text.substr(start, pos - start));
  }
  return fields;
}

bool parse_int64(std::string_view text, int64_t& value, std::string& error) {
  const NumberProblem problem = read_whole_number(text, NumberForm::Decimal, value);
  if (problem == NumberProblem::None) return true;
  error = "invalid integer " + quoted_text(text) + ": " +
          (problem == NumberProblem::Range ? "value out of range" : "invalid syntax");
  return false;
}

std::string whole_number_from_environment(const char* name, int64_t lowest, int64_t highest,
                                          int64_t& value, std::string_view unit, const Env& env) {
  const char* text = env.variable(name);
  if (!text || !*text) return "";
  // Parsed into a local, so that a refused setting leaves the caller's `value` untouched.
  int64_t number = 0;
  std::string error;
  if (!parse_int64(text, number, error) || number < lowest || number > highest) {
    std::string message = std::string(name) + " is not a whole number";
    if (!unit.empty()) message += " of " + std::string(unit);
    return message + " from " + std::to_string(lowest) + " to " + std::to_string(highest) + ": " +
           quoted_text(text, 200);
  }
  value = number;
  return "";
}

std::string mib_from_environment(const char* name, int64_t& bytes, const Env& env) {
  constexpr int64_t LargestMiB = int64_t{1} << 20;  // 1 TiB
  int64_t mib = 0;
  std::string problem = whole_number_from_environment(name, 1, LargestMiB, mib, "MiB", env);
  // The lowest accepted size is 1, so 0 means unset or refused and `bytes` keeps its value. A
  // setting of 3 gives 3 << 20 = 3145728 bytes; the largest gives 2^40, well within 64 bits.
  if (mib > 0) bytes = mib << 20;
  return problem;
}

void fatal_non_digit(char c, const std::string& where) {
  int64_t value = 0;
  std::string error;
  // Run only for its message, so `c` must not be a digit: for 'x' the error is: invalid integer
  // "x": invalid syntax.
  parse_int64(std::string_view(&c, 1), value, error);
  fatal(where + ": " + error);
}

void fatal_line_too_long(const std::string& path, int64_t line_number, size_t max_line) {
  fatal(shown_path(path) + " line " + std::to_string(line_number) + ": longer than " +
        std::to_string(max_line) + " bytes");
}

}  // namespace torve
