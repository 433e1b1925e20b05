// SPDX-License-Identifier: MIT
// The one reader of a whole number written as text, for every option and every setting of the
// environment: plain decimal digits with an optional sign, or an integer literal that may also
// carry a base prefix and underscores. It tells a malformed text from one out of 64-bit range.
#pragma once

#include <cstdint>
#include <string_view>

namespace torve {

/// The forms of a whole number a reader accepts.
enum class NumberForm {
  /// An optional sign and decimal digits only ("42", "-7", "+3").
  Decimal,
  /// An optional sign, then decimal digits, or 0x / 0o / 0b followed by hexadecimal, octal or
  /// binary digits, or a leading 0 for octal; single underscores may stand between digits and
  /// after a base prefix ("0x1F", "0b_101", "017", "1_000").
  Literal,
};

/// Why a text is not a whole number.
enum class NumberProblem {
  None,
  Syntax,  ///< not of the form (an empty text included)
  Range,   ///< of the form, but outside the 64-bit signed range
};

/// Reads `text` in `form` into `value`; on a problem `value` is left as it was.
NumberProblem read_whole_number(std::string_view text, NumberForm form, int64_t& value);

}  // namespace torve
