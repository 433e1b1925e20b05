// SPDX-License-Identifier: MIT
#include "whole_number.h"

#include <cstdint>
#include <string_view>

namespace torve {

NumberProblem read_whole_number(std::string_view text, NumberForm form, int64_t& value) {
  const bool literal = form == NumberForm::Literal;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumberProblem::Syntax;
  int base = 10;
  bool prefixed = false;
  if (literal && s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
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
  if (s.empty()) return NumberProblem::Syntax;
  // The magnitude is gathered as unsigned; 2^63 fits only with a minus sign.
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  bool last_underscore = prefixed;  // an underscore may follow a base prefix
  bool any_digit = false;
  for (char c : s) {
    if (literal && c == '_') {
      if (last_underscore && !(prefixed && !any_digit)) return NumberProblem::Syntax;
      if (!any_digit && !prefixed && base != 8) return NumberProblem::Syntax;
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
      return NumberProblem::Syntax;
    if (d >= base) return NumberProblem::Syntax;
    if (__builtin_mul_overflow(magnitude, static_cast<uint64_t>(base), &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<uint64_t>(d), &magnitude) ||
        magnitude > limit) {
      if (!literal) return NumberProblem::Range;
      // A literal is out of range only when it is well formed as far as its characters
      // go: a character that is no digit of any base (nor an underscore) makes it malformed.
      for (char rest : s) {
        const char lower = static_cast<char>(rest | 0x20);
        const bool digit_like =
            rest == '_' || (rest >= '0' && rest <= '9') || (lower >= 'a' && lower <= 'f');
        if (!digit_like) return NumberProblem::Syntax;
      }
      return NumberProblem::Range;
    }
    last_underscore = false;
    any_digit = true;
  }
  if (!any_digit || last_underscore) return NumberProblem::Syntax;
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return NumberProblem::None;
}

}  // namespace torve
