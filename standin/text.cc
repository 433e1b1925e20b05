// SPDX-License-Identifier: MIT
#include "text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace standin {

void fail(const std::string& message) { throw std::runtime_error(message); }

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  // Each line is copied into its own string, so the result stays valid after the buffer behind
  // `text` is gone.
  for_each_line(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

// Splitting and rejoining normalizes line ends: "a\r\nb" becomes "a\nb\n" with the default `end`.
// An empty list gives an empty string.
std::string join_lines(const std::vector<std::string>& lines, const char* end) {
  std::string text;
  for (const std::string& line : lines) text.append(line).append(end);
  return text;
}

namespace {

// The Unicode space characters beyond ASCII, UTF-8 encoded: U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::string_view WideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// The range '\t' to '\r' is codes 9 to 13: tab, line feed, vertical tab, form feed and carriage
// return.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/// Length of the white-space character that starts `text` (0 if none).
size_t space_at_start(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text[0])) return 1;
  for (std::string_view space : WideSpaces) {
    if (text.substr(0, space.size()) == space) return space.size();
  }
  return 0;
}

/// Length of the white-space character that ends `text` (0 if none).
size_t space_at_end(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text.back())) return 1;
  for (std::string_view space : WideSpaces) {
    // The size test must come first: for a shorter `text` the unsigned subtraction would wrap and
    // substr would throw.
    if (text.size() >= space.size() && text.substr(text.size() - space.size()) == space)
      return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  while (size_t n = space_at_start(text)) text.remove_prefix(n);
  while (size_t n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

// The fields are views into the caller's buffer, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  text = trim_space(text);
  while (!text.empty()) {
    size_t end = 0;
    while (end < text.size() && space_at_start(text.substr(end)) == 0) ++end;
    // `text` was trimmed, so it starts with a non-space byte and `end` is at least 1. No field is
    // empty, and each pass shortens `text`.
    fields.push_back(text.substr(0, end));
    text = trim_space(text.substr(end));
  }
  return fields;
}

// `value` is written only on success and `error` only on failure. Nothing is trimmed, so " 1" is
// rejected.
bool parse_int64(std::string_view text, int64_t& value, std::string& error) {
  auto reject = [&](const char* why) {
    error = "invalid integer \"" + std::string(text) + "\": " + why;
    return false;
  };
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  // Only one sign is removed; the second '-' of "--1" then fails the digit test.
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (digits.empty()) return reject("invalid syntax");
  // The magnitude is gathered as unsigned; 2^63 fits only with a minus sign.
  const uint64_t largest = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return reject("invalid syntax");
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so `magnitude` cannot wrap. At 922337203685477580 a next digit 7
    // passes, while 8 passes only after a minus sign.
    if (magnitude > (largest - digit) / 10) return reject("value out of range");
    magnitude = magnitude * 10 + digit;
  }
  // Negating while unsigned avoids signed overflow at 2^63, which becomes INT64_MIN.
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

std::string json_string(std::string_view text) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20 and be escaped; as
    // unsigned they pass through unchanged, which keeps UTF-8 intact.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20) {
      out += "\\u00";
      out += Hex[byte >> 4];
      out += Hex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) fail("cannot read " + path);
  return text.str();
}

}  // namespace standin
