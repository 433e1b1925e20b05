// SPDX-License-Identifier: MIT
// Text helpers shared by the stand-in's units: line splitting, white-space
// trimming and field splitting, the decimal integer reader, the one JSON
// string escaper, and whole-file reading. Failures throw std::runtime_error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

/// Throws std::runtime_error with `message`; main prints it and exits with status 2.
[[noreturn]] void fail(const std::string& message);

/// Calls `fn(line)` for each line of `text`: split at '\n', a '\r' before it
/// dropped, a last line without '\n' counted, no empty line after a final '\n'.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t newline = text.find('\n', pos);
    size_t end = newline == std::string_view::npos ? text.size() : newline;
    size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    if (end > pos && text[end - 1] == '\r') --end;
    fn(text.substr(pos, end - pos));
    pos = next;
  }
}

std::vector<std::string> split_lines(std::string_view text);

/// Every line followed by `end`.
std::string join_lines(const std::vector<std::string>& lines, const char* end = "\n");

/// Removes white space at both ends: ASCII white space and the Unicode space
/// characters (UTF-8 encoded).
std::string_view trim_space(std::string_view text);

/// Splits at runs of the same white space, ignoring it at both ends.
std::vector<std::string_view> split_fields(std::string_view text);

/// Reads a decimal integer: optional sign, digits only, within 64 bits. On
/// failure returns false and sets `error` to "invalid integer "TEXT": WHY".
bool parse_int64(std::string_view text, int64_t& value, std::string& error);

/// `text` as a quoted JSON string.
std::string json_string(std::string_view text);

/// The whole content of a file; a file that cannot be opened or read fails.
std::string read_text_file(const std::string& path);

}  // namespace standin
