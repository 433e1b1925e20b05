// SPDX-License-Identifier: MIT
#include "restraint_lines.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "report.h"
#include "text.h"

namespace torve {

double average_over_window(const std::vector<double>& equivalences, size_t index,
                           int64_t lookaround) {
  // The options refuse a negative half-width; it reads as no window at all.
  if (lookaround <= 0) return equivalences[index];
  const size_t n = equivalences.size();
  const size_t half = static_cast<size_t>(lookaround);
  const size_t first = half >= index ? 0 : index - half;
  const size_t last = half >= n - 1 - index ? n - 1 : index + half;
  double sum = 0.0;
  int64_t count = 0;
  for (size_t k = first; k <= last; ++k) {
    if (equivalences[k] > 0) {
      sum += equivalences[k];
      ++count;
    }
  }
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

namespace {

// Writes the score with five decimals at p (as printf's %0.5f does) and returns
// the end. A pair's scores take few distinct values (digit averages over a
// small window), so their texts are remembered per thread by the bits of the
// value; formatting a double costs far more than the lookup.
char* put_score(char* p, char* end, double score) {
  struct Entry {
    uint64_t bits = 0;
    uint8_t length = 0;  ///< 0: empty
    char text[23];
  };
  thread_local std::array<Entry, 64> entries{};
  uint64_t bits;
  std::memcpy(&bits, &score, sizeof bits);
  Entry& e = entries[(bits * 0x9E3779B97F4A7C15ULL) >> 58];
  if (e.length == 0 || e.bits != bits) {
    char* q = std::to_chars(p, end, score, std::chars_format::fixed, 5).ptr;
    const size_t length = static_cast<size_t>(q - p);
    if (length > sizeof e.text) return q;  // too long to keep
    e.bits = bits;
    e.length = static_cast<uint8_t>(length);
    std::memcpy(e.text, p, length);
    return q;
  }
  // A copy of fixed size, inlined; `end` leaves room for it.
  std::memcpy(p, e.text, sizeof e.text);
  return p + e.length;
}

// Writes a residue position in decimal at p (as std::to_chars does) and
// returns the end. Positions are mostly below 10,000: those are written from a
// table of digit pairs, inline, instead of a call per number.
char* put_position(char* p, int64_t value) {
  static constexpr char Pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  if (value < 0 || value >= 10000) return std::to_chars(p, p + 24, value).ptr;
  const auto v = static_cast<uint32_t>(value);
  if (v < 10) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  if (v < 100) {
    std::memcpy(p, Pairs + 2 * v, 2);
    return p + 2;
  }
  if (v < 1000) {
    *p = static_cast<char>('0' + v / 100);
    std::memcpy(p + 1, Pairs + 2 * (v % 100), 2);
    return p + 3;
  }
  std::memcpy(p, Pairs + 2 * (v / 100), 2);
  std::memcpy(p + 2, Pairs + 2 * (v % 100), 2);
  return p + 4;
}

}  // namespace

int64_t longest_restraint_line(int64_t sequences, int64_t longest, const Hat3Settings& settings) {
  // Values are a digit's share of 9 times the scale: none above 0 without a
  // positive scale, and none larger than 9 times it.
  if (!(settings.equivalence_scale > 0) || sequences < 2 || longest < 1) return 0;
  auto digits = [](int64_t v) { return static_cast<int64_t>(std::to_string(v).size()); };
  char value[512];
  const auto value_bytes = static_cast<int64_t>(std::to_chars(value, value + sizeof value,
                                                              9 * settings.equivalence_scale,
                                                              std::chars_format::fixed, 5)
                                                    .ptr -
                                                value);
  // "%d %d 1 %0.5f %d %d %d %d k\n"
  return 2 * digits(sequences - 1) + 4 + value_bytes + 4 * (1 + digits(longest - 1)) + 3;
}

int64_t format_alignment_hat3(std::string& out, int64_t query_index, int64_t template_index,
                              std::string_view query, std::string_view templ,
                              std::string_view equivalence_string, const Hat3Settings& settings) {
  const size_t n = query.size();
  if (templ.size() != n || equivalence_string.size() != n) {
    fatal("restraints of pair " + std::to_string(query_index) + " " +
          std::to_string(template_index) + ": laid-out sequences of " + std::to_string(n) +
          " and " + std::to_string(templ.size()) + " columns with " +
          std::to_string(equivalence_string.size()) + " equivalence digits");
  }

  // Column values. The buffers are kept per thread: this runs once per pair
  // of templates, on every worker of the combining phase.
  const double t = settings.equivalence_threshold;
  const double s = settings.equivalence_scale;
  thread_local std::vector<double> equivalences;
  thread_local std::vector<char> selected;
  equivalences.assign(n, 0.0);
  selected.assign(n, 0);
  // The value of each digit, computed once per pair: a column's value depends
  // only on its digit.
  std::array<double, 10> digit_value{};
  for (int digit = 0; digit < 10; ++digit) {
    const double d = static_cast<double>(digit);
    digit_value[static_cast<size_t>(digit)] =
        d >= t ? (((d - t) + 1) / ((9 - t) + 1)) * 9 * s : 0.0;
  }
  for (size_t i = 0; i < n; ++i) {
    const char c = equivalence_string[i];
    if (c < '0' || c > '9') {
      fatal_non_digit(c, "restraints of pair " + std::to_string(query_index) + " " +
                             std::to_string(template_index) + ", column " + std::to_string(i));
    }
    equivalences[i] = digit_value[static_cast<size_t>(c - '0')];
  }

  // Segments: maximal runs of valued columns, selected when long enough.
  auto select_run = [&](size_t begin, size_t end) {  // columns begin..end-1
    if (static_cast<int64_t>(end - begin) >= settings.minimum_segment_length) {
      std::fill(selected.begin() + static_cast<std::ptrdiff_t>(begin),
                selected.begin() + static_cast<std::ptrdiff_t>(end), 1);
    }
  };
  size_t run_start = 0;  // column after the last one without value
  for (size_t i = 0; i < n; ++i) {
    if (equivalences[i] <= 0) {
      select_run(run_start, i);
      run_start = i + 1;
    } else if (i == n - 1 && equivalences[i] > 0) {
      select_run(run_start, n);
    }
  }

  // Lines, "%d %d 1 %0.5f %d %d %d %d k". std::to_chars with a precision
  // formats exactly as printf does, without parsing a format per line. A
  // column with a gap on either side has no residue pair and gets no line,
  // even when it is selected (possible with a threshold of 0 or less).
  // Lines are built in a block on the stack and appended to `out` a block at
  // a time; the prefix is copied at a fixed size, past its text, which the
  // next bytes written overwrite.
  int64_t query_i = -1;
  int64_t template_i = -1;
  int64_t lines = 0;
  constexpr size_t PrefixRoom = 48;    // two 20-digit indexes and " 1 "
  constexpr size_t LongestLine = 512;  // the longest double in fixed notation has 309 digits
  char prefix[PrefixRoom] = {};
  const size_t prefix_length = [&] {
    // A 64-bit index takes at most 20 characters with its sign.
    constexpr size_t IndexRoom = 20;
    char* p = std::to_chars(prefix, prefix + IndexRoom, query_index).ptr;
    *p++ = ' ';
    p = std::to_chars(p, p + IndexRoom, template_index).ptr;
    *p++ = ' ';
    *p++ = '1';
    *p++ = ' ';
    return static_cast<size_t>(p - prefix);
  }();
  char block[16384];
  char* const block_end = block + sizeof block;
  char* w = block;  // end of the lines in the block
  // " position position" at p; returns the end. The digits are made twice:
  // copying them would read bytes just stored one by one, which stalls.
  auto put_position_twice = [](char* p, int64_t position) {
    *p++ = ' ';
    p = put_position(p, position);
    *p++ = ' ';
    return put_position(p, position);
  };
  for (size_t i = 0; i < n; ++i) {
    const bool query_residue = query[i] != '-';
    const bool template_residue = templ[i] != '-';
    if (query_residue) ++query_i;
    if (template_residue) ++template_i;
    if (!selected[i] || !query_residue || !template_residue) continue;
    if (static_cast<size_t>(block_end - w) < LongestLine) {
      out.append(block, static_cast<size_t>(w - block));
      w = block;
    }
    const double score = average_over_window(equivalences, i, settings.equivalence_lookaround);
    std::memcpy(w, prefix, PrefixRoom);
    char* p = put_score(w + prefix_length, w + LongestLine, score);
    p = put_position_twice(p, query_i);
    p = put_position_twice(p, template_i);
    *p++ = ' ';
    *p++ = 'k';
    *p++ = '\n';
    w = p;
    ++lines;
  }
  out.append(block, static_cast<size_t>(w - block));
  return lines;
}

namespace {

// A whole number from 0 in decimal digits, as the writer prints indexes and positions.
bool non_negative_integer(std::string_view text, int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

}  // namespace

bool parse_restraint_line(std::string_view line, RestraintLine& out, std::string& why) {
  std::string_view f[9];
  size_t count = 0;
  for (size_t pos = 0;;) {
    const size_t space = line.find(' ', pos);
    if (count == 9) {
      why = "more than nine fields";
      return false;
    }
    f[count++] = line.substr(pos, space == std::string_view::npos ? space : space - pos);
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  if (count != 9) {
    why = "not nine fields separated by single spaces";
    return false;
  }
  if (f[2] != "1" || f[8] != "k") {
    why = "the third field is not 1 or the last not k";
    return false;
  }
  int64_t positions[4];
  if (!non_negative_integer(f[0], out.first) || !non_negative_integer(f[1], out.second) ||
      !non_negative_integer(f[4], positions[0]) || !non_negative_integer(f[5], positions[1]) ||
      !non_negative_integer(f[6], positions[2]) || !non_negative_integer(f[7], positions[3])) {
    why = "a sequence index or residue position that is not a whole number from 0";
    return false;
  }
  // The score as %0.5f prints a value: digits, a point and five decimals.
  const std::string_view score = f[3];
  const size_t point = score.find('.');
  bool digits = point != std::string_view::npos && point > 0 && score.size() - point == 6;
  for (size_t k = 0; digits && k < score.size(); ++k) {
    digits = k == point || (score[k] >= '0' && score[k] <= '9');
  }
  if (!digits) {
    why = "a score that is not a number from 0 with five decimals";
    return false;
  }
  const auto result = std::from_chars(score.data(), score.data() + score.size(), out.score);
  if (result.ec != std::errc() || !std::isfinite(out.score)) {
    why = "a score that is not a finite number";
    return false;
  }
  if (out.first == out.second) {
    why = "a sequence restrained with itself";
    return false;
  }
  if (positions[0] != positions[1] || positions[2] != positions[3]) {
    why = "residue fields that differ (a line holds one residue of each sequence)";
    return false;
  }
  out.first_residue = positions[0];
  out.second_residue = positions[2];
  return true;
}

}  // namespace torve
