// SPDX-License-Identifier: MIT
// The BLOSUM62 background table: the score of every pair of residue letters,
// built once at start-up and only read afterwards, and its maximum.
#pragma once

namespace torve {

inline constexpr double BLOSUM62Max = 11.0;

/// BLOSUM62 score of two letters (bytes); 0 for anything outside the 22 letters
/// A R N D C Q E G H I L K M F P S T W Y V B Z.
double blosum62(unsigned char a, unsigned char b);

}  // namespace torve
