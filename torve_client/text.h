// SPDX-License-Identifier: MIT
// Text: whole-file reading and the one line reader (of text, and of files
// read through the `Env` the caller hands in), white-space trimming (ASCII
// and Unicode spaces), splitting at a separator or at runs of white space, and
// the decimal integer reader with its failure message. Every reader of outside
// text shares these.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "env.h"

namespace torve {

/// Reads the whole file through `env`; a failed open or read ends the run
/// with the system's error text.
std::string read_whole_file(const std::string& path, const Env& env);

/// Removes white space (ASCII and the Unicode space characters, UTF-8 encoded) at both ends.
std::string_view trim_space(std::string_view text);

/// Position of the first control character (C0, DEL, or U+0080..U+009F in
/// UTF-8) or white-space character (as trim_space knows them) in `text`, or npos.
size_t find_control_or_space(std::string_view text);

/// The one line reader: calls `fn(line)` for each line of `text`. Lines are
/// split at '\n'; a '\r' just before a '\n' is dropped, and so is one that
/// ends a last line without '\n' (any other '\r' stays in its line); a last
/// line without '\n' counts; there is no empty line after a final '\n'.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    if (end > pos && text[end - 1] == '\r') --end;
    fn(text.substr(pos, end - pos));
    pos = next;
  }
}

/// Opens the file at `path` for reading through `env`; a failure ends the run.
int open_for_reading(const std::string& path, const Env& env);
/// Reads up to `size` bytes of `fd` through `env` (0 at the end of the file);
/// a failure ends the run (the caller closes `fd`).
size_t read_some(int fd, char* to, size_t size, const std::string& path, const Env& env);
void close_reading(int fd, const Env& env);

/// Ends the run for a line of the file at `path` longer than `max_line`
/// bytes: "<path> line <number>: longer than <max_line> bytes".
[[noreturn]] void fatal_line_too_long(const std::string& path, int64_t line_number,
                                      size_t max_line);

/// The lines of the file at `path`, as for_each_line gives them, read in
/// blocks of 1 MiB so that a large file is never held whole; lines may be of
/// any length up to `max_line` bytes (line end excluded), a longer one ends
/// the run. The file is opened, read and closed through `env`; open and read
/// failures end the run with the system's error text.
template <class Fn>
void for_each_file_line(const std::string& path, const Env& env, Fn&& fn,
                        size_t max_line = SIZE_MAX) {
  const int fd = open_for_reading(path, env);
  std::vector<char> buffer(size_t{1} << 20);
  size_t end = 0;  // end of the bytes read; the bytes before it hold no '\n'
  int64_t lines = 0;
  auto counted = [&](std::string_view line) {
    ++lines;
    if (line.size() > max_line) fatal_line_too_long(path, lines, max_line);
    fn(line);
  };
  try {
    for (;;) {
      if (max_line != SIZE_MAX && end > max_line + 1)
        fatal_line_too_long(path, lines + 1, max_line);
      if (end == buffer.size()) buffer.resize(buffer.size() * 2);  // a very long line
      const size_t got = read_some(fd, buffer.data() + end, buffer.size() - end, path, env);
      if (got == 0) break;
      const std::string_view fresh(buffer.data() + end, got);
      end += got;
      const size_t last = fresh.rfind('\n');
      if (last == std::string_view::npos) continue;
      const size_t whole = end - got + last + 1;  // bytes up to the last '\n'
      for_each_line(std::string_view(buffer.data(), whole), counted);
      std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(whole),
                buffer.begin() + static_cast<std::ptrdiff_t>(end), buffer.begin());
      end -= whole;
    }
    for_each_line(std::string_view(buffer.data(), end), counted);
  } catch (...) {
    close_reading(fd, env);
    throw;
  }
  close_reading(fd, env);
}

/// Splits at every occurrence of `separator` (empty pieces kept).
std::vector<std::string_view> split_at(std::string_view text, std::string_view separator);

/// Splits at runs of white space, ignoring white space at both ends.
std::vector<std::string_view> split_fields(std::string_view text);

/// Reads a decimal integer: optional sign, digits only, within 64 bits (the one
/// reader, read_whole_number, in its decimal form). On failure returns false and
/// sets `error` to "invalid integer <text quoted>: invalid syntax" or ": value out of range".
bool parse_int64(std::string_view text, int64_t& value, std::string& error);

/// The one reader of a numeric setting of the environment: reads the variable
/// `name` as a whole number from `lowest` to `highest` and sets `value` to it.
/// Unset or empty: `value` stays as it is. For any other value it returns
/// "<name> is not a whole number[ of <unit>] from <lowest> to <highest>:
/// "<value>"" (the value quoted by quoted_text) and leaves `value` alone;
/// otherwise "". Every numeric setting of the program is read through it, so
/// all are refused alike and none reaches the terminal unescaped. (The other
/// two, TORVE_ZIRK_CACHE, a directory, and TORVE_ZIRK_PROGRESS, a switch that
/// only "0" turns off, take any text.) The variable is read through `env`.
std::string whole_number_from_environment(const char* name, int64_t lowest, int64_t highest,
                                          int64_t& value, std::string_view unit, const Env& env);

/// Reads the environment variable `name` as a size in whole MiB from 1 to
/// 1048576 (1 TiB) and sets `bytes` to it (whole_number_from_environment).
std::string mib_from_environment(const char* name, int64_t& bytes, const Env& env);

/// Ends the run for a character `c` that should have been one decimal digit:
/// "<where>: " followed by the number reader's message.
[[noreturn]] void fatal_non_digit(char c, const std::string& where);

}  // namespace torve
