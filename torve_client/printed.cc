// SPDX-License-Identifier: MIT
#include "printed.h"

#include <curl/curl.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace torve {

// Texts of records come from the service: they are shown escaped, so that no
// byte of theirs can move the cursor, clear the screen or fake a line.
void append_printed(std::string& out, std::string_view text) { out += escaped_text(text); }
void append_printed(std::string& out, const char* text) { out += escaped_text(text); }
void append_printed(std::string& out, const std::string& text) { out += escaped_text(text); }
void append_printed(std::string& out, bool value) { out += value ? "true" : "false"; }
void append_printed(std::string& out, double value) { out += shortest_decimal(value); }

size_t control_character_at(std::string_view text, size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xc2 && pos + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[pos + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;
  }
  return 0;
}

std::string escaped_text(std::string_view text, bool quoted) {
  static constexpr char Hex[] = "0123456789abcdef";
  auto hex_byte = [&](std::string& out, unsigned char c) {
    out += "\\x";
    out += Hex[c >> 4];
    out += Hex[c & 15];
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || (quoted && c == '"')) {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (const size_t control = control_character_at(text, i)) {
      // C1 control characters too: some terminals act on them as on ESC [.
      for (size_t k = 0; k < control; ++k) hex_byte(out, static_cast<unsigned char>(text[i + k]));
      i += control - 1;
    } else if (const size_t length = c >= 0xc2 ? format_character_at(text, i) : 0) {
      for (size_t k = 0; k < length; ++k) hex_byte(out, static_cast<unsigned char>(text[i + k]));
      i += length - 1;
    } else {
      out += ch;
    }
  }
  return out;
}

size_t format_character_at(std::string_view text, size_t pos) {
  // Unicode 15's general category Cf, as ranges of code points.
  static constexpr uint32_t Ranges[][2] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  const auto lead = static_cast<unsigned char>(text[pos]);
  size_t length = 0;
  uint32_t code = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() - pos < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[pos + k]);
    if ((next & 0xc0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3fu);
  }
  // Overlong forms read as nothing.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000)) return 0;
  for (const auto& range : Ranges) {
    if (code < range[0]) return 0;
    if (code <= range[1]) return length;
  }
  return 0;
}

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
// URLs.

namespace {

constexpr size_t NoPosition = std::string_view::npos;

// Where a URL's user name, password and login options lie, as libcurl's URL
// parser (the one the transport sends with) reads them: the bytes
// [cut_begin, cut_end), their '@' included, or none. `hidden` when they
// cannot be told apart from the rest of the URL: the parser refuses a URL
// that holds an '@', or an '@' is left once they are cut out (a password with
// an unencoded '/', '?' or '#' ends the host part early, so that its rest
// reads as path, query or fragment).
struct UrlCredentials {
  bool hidden = false;
  size_t cut_begin = NoPosition;
  size_t cut_end = NoPosition;
};

// libcurl refuses control bytes whatever its flags; none of them is a
// delimiter, so reading each as 'x' leaves the URL's parts where they are.
std::string parsable_copy(std::string_view url) {
  std::string copy(url);
  for (size_t i = 0; i < copy.size(); ++i) {
    if (control_character_at(copy, i) == 1) copy[i] = 'x';
  }
  return copy;
}

struct ParsedUrl {
  bool ok = false;
  size_t credential_bytes = 0;  ///< user, password and options with their separators
  bool has_credentials = false;
};

ParsedUrl parse_url(std::string_view url) {
  ParsedUrl result;
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return result;
  const std::string copy = parsable_copy(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return result;
  }
  result.ok = true;
  size_t parts = 0;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    char* text = nullptr;
    const CURLUcode code = curl_url_get(handle.get(), part, &text, 0);
    if (code == CURLUE_OK && text) {
      result.has_credentials = true;
      result.credential_bytes += std::strlen(text);
      ++parts;
    } else if (code != CURLUE_NO_USER && code != CURLUE_NO_PASSWORD && code != CURLUE_NO_OPTIONS) {
      result.ok = false;  // out of memory, say: nothing is known
    }
    curl_free(text);
  }
  if (parts > 1) result.credential_bytes += parts - 1;  // the ':' and ';' between them
  return result;
}

UrlCredentials url_credentials(std::string_view url) {
  UrlCredentials c;
  const bool has_at = url.find('@') != NoPosition;
  const ParsedUrl parsed = parse_url(url);
  if (!parsed.ok || !parsed.has_credentials) {
    // Without an '@' no parser finds a user name or password.
    c.hidden = has_at;
    return c;
  }
  // The parser read a scheme, so the host part starts after its ':' and slashes.
  size_t begin = url.find(':');
  if (begin == NoPosition) {
    c.hidden = true;
    return c;
  }
  ++begin;
  while (begin < url.size() && url[begin] == '/') ++begin;
  const size_t at = begin + parsed.credential_bytes;
  if (at >= url.size() || url[at] != '@') {
    c.hidden = true;
    return c;
  }
  std::string rest(url.substr(0, begin));
  rest += url.substr(at + 1);
  const ParsedUrl again = parse_url(rest);
  if (rest.find('@') != NoPosition || !again.ok || again.has_credentials) {
    c.hidden = true;
    return c;
  }
  c.cut_begin = begin;
  c.cut_end = at + 1;
  return c;
}

// What stands for a URL whose credentials cannot be told apart: its scheme
// when it starts with one, and "***".
std::string hidden_url(std::string_view url) {
  const size_t length = scheme_of_url(url).size();
  if (length > 0 && url.substr(length, 3) == "://") {
    return std::string(url.substr(0, length + 3)) + "***";
  }
  return "***";
}

}  // namespace

std::string url_without_credentials(std::string_view url) {
  const UrlCredentials c = url_credentials(url);
  if (c.hidden) return hidden_url(url);
  if (c.cut_begin == NoPosition) return std::string(url);
  return std::string(url.substr(0, c.cut_begin)) + std::string(url.substr(c.cut_end));
}

bool url_credentials_separable(std::string_view url) { return !url_credentials(url).hidden; }

bool url_byte_shown(std::string_view url, size_t position) {
  const UrlCredentials c = url_credentials(url);
  if (c.hidden) return false;
  return c.cut_begin == NoPosition || position < c.cut_begin || position >= c.cut_end;
}

std::string escaped_line(std::string_view text) { return escaped_text(text, true); }

std::string quoted_text(std::string_view text, size_t limit) {
  const bool cut = text.size() > limit;
  return "\"" + escaped_line(text.substr(0, limit)) + (cut ? "...\"" : "\"");
}

std::string scheme_of_url(std::string_view url) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto scheme_char = [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  if (url.empty() || !letter(url[0])) return "";
  for (size_t i = 1; i < url.size(); ++i) {
    if (url[i] == ':') {
      std::string scheme(url.substr(0, i));
      for (char& c : scheme) c = static_cast<char>(c | 0x20);
      return scheme;
    }
    if (!scheme_char(url[i])) return "";
  }
  return "";
}

bool is_http_url(std::string_view url) {
  const std::string scheme = scheme_of_url(url);
  return scheme == "http" || scheme == "https";
}

}  // namespace torve
