// SPDX-License-Identifier: MIT
// Printed forms: how values appear in messages (texts escaped, numbers in
// decimal, lists and records), the one control-character test, the one
// escaper of outside text, and URLs as messages show them (without user name
// and password) with their scheme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace torve {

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
concept Record = requires {
  T::fields();
};

void append_printed(std::string& out, std::string_view text);
void append_printed(std::string& out, const char* text);
void append_printed(std::string& out, const std::string& text);
void append_printed(std::string& out, bool value);
void append_printed(std::string& out, double value);
template <class T>
requires std::is_integral_v<T>
void append_printed(std::string& out, T value) { out += std::to_string(value); }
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

/// The printed form: texts as escaped_text shows them (ordinary text as it
/// stands), numbers in decimal, true/false, lists in [], records as their
/// fields in {} separated by single spaces.
template <class T>
std::string printed(const T& value) {
  std::string out;
  append_printed(out, value);
  return out;
}

/// The length in bytes of the control character (C0, DEL, or U+0080..U+009F
/// in UTF-8) that starts at `text[pos]`, or 0: the one test of control
/// characters.
size_t control_character_at(std::string_view text, size_t pos);

/// Text made safe for one console line: control characters (C0, DEL, and
/// U+0080..U+009F in UTF-8) and format characters (format_character_at)
/// written as \\n, \\r, \\t or \\xHH (each byte), a backslash doubled and,
/// with `quoted`, a double quote preceded by a backslash. Every other byte
/// stands as it is, so ordinary text is unchanged.
std::string escaped_text(std::string_view text, bool quoted = false);

/// The length in bytes of the Unicode format character (general category Cf:
/// the bidirectional controls such as U+202E, the zero-width characters
/// U+200B..U+200D, U+2060 and U+FEFF, the soft hyphen, the tags U+E0001 and
/// U+E0020..U+E007F, ...) that starts at `text[pos]` in UTF-8, or 0. They
/// print as nothing, or reorder or hide the text around them.
size_t format_character_at(std::string_view text, size_t pos);

/// Shortest decimal form of a double that reads back to the same value (1.0 -> "1").
std::string shortest_decimal(double value);

/// The URL as a message may show it and the answer store may key it: the
/// user name, password and login options that libcurl's URL parser finds are
/// left out ("https://user:secret@host/x" and "https://token@host/x" give
/// "https://host/x"); a URL without them stays as it is. When they cannot be
/// told apart from the rest (the parser refuses a URL that holds an '@', or an
/// '@' is left once they are cut out, as when a password holds an unencoded
/// '/', '?' or '#'), only the scheme is shown: "http://***".
std::string url_without_credentials(std::string_view url);

/// Whether url_without_credentials shows more of `url` than its scheme.
bool url_credentials_separable(std::string_view url);

/// Whether url_without_credentials shows the byte at `position` of `url`.
bool url_byte_shown(std::string_view url, size_t position);

/// The text for a message that quotes it: escaped_text with double quotes escaped.
std::string escaped_line(std::string_view text);

/// Outside text quoted in a message: in double quotes, escaped as escaped_line
/// does, and cut to its first `limit` bytes with "..." after them when longer.
/// The one escaper of outside text in messages, beside escaped_text.
std::string quoted_text(std::string_view text, size_t limit = std::string_view::npos);

/// The scheme of a URL in lower case ("https"), or empty when the URL does not
/// start with one (letters, then letters, digits, '+', '-' or '.', then ':').
std::string scheme_of_url(std::string_view url);

/// Whether the URL's scheme (scheme_of_url) is one the client sends requests
/// to: http or https. The one place that decides it.
bool is_http_url(std::string_view url);

}  // namespace torve
