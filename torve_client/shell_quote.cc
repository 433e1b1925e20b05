// SPDX-License-Identifier: MIT
#include "shell_quote.h"

#include <cstring>

namespace torve {

// Both functions return text for one shell word; the "./" goes on before quoting, so it lands
// inside the quotes.
std::string handoff_path(std::string_view path) {
  if (!path.empty() && path.front() == '-') return shell_quoted("./" + std::string(path));
  return shell_quoted(path);
}

std::string shell_quoted(std::string_view path) {
  bool plain = !path.empty();
  for (char c : path) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::strchr("_@%+=:,./-", c) != nullptr;
    // strchr also matches the terminating zero, so a zero byte needs its own test.
    if (!safe || c == '\0') plain = false;
  }
  if (plain) return std::string(path);
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      // Closes, adds a double-quoted quote, reopens.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace torve
