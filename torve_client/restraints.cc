// SPDX-License-Identifier: MIT
#include "restraints.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "fasta.h"
#include "report.h"
#include "text.h"

namespace torve {

// ---------------------------------------------------------------------------
// Restraint lines.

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
    char* p = std::to_chars(prefix, prefix + PrefixRoom, query_index).ptr;
    *p++ = ' ';
    p = std::to_chars(p, prefix + PrefixRoom, template_index).ptr;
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

// ---------------------------------------------------------------------------
// Filter.

namespace {

// A line in the restraint writer's own form: two decimal indexes below
// `record_count`, then (after one space) the other fields, printable ASCII
// separated by single spaces, with nothing before or after. For such a line
// trimming, splitting and joining the fields again gives back the same bytes,
// so the rest of it (`tail`) can be copied as it is. The writer makes no
// other line.
bool plain_restraint_line(std::string_view line, size_t record_count, int64_t& first,
                          int64_t& second, std::string_view& tail) {
  const char* p = line.data();
  const char* const end = p + line.size();
  // Decimal digits without a leading zero (which the rewrite would drop).
  auto index = [&](int64_t& value) {
    const char* start = p;
    uint64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9' && p - start < 18) v = v * 10 + uint64_t(*p++ - '0');
    value = static_cast<int64_t>(v);
    const bool leading_zero = *start == '0' && p - start > 1;
    return p > start && !leading_zero && v < record_count && (p == end || *p == ' ');
  };
  if (p == end || !index(first) || p == end) return false;
  ++p;
  if (p == end || !index(second)) return false;
  if (p == end) {
    tail = {};
    return true;
  }
  ++p;
  tail = std::string_view(p, static_cast<size_t>(end - p));
  if (tail.empty() || tail.back() == ' ') return false;
  char previous = ' ';
  for (char c : tail) {
    const bool space = c == ' ';
    if (space ? previous == ' ' : (c <= ' ' || c > '~')) return false;
    previous = c;
  }
  return true;
}

// The restraint lines between survivors, renumbered, into `cleaned_path`, in
// one pass: the two indexes of a line are rewritten and the rest is copied as
// bytes. A line that is not in the writer's own form (the file was changed
// behind the run's back) ends the run. Returns the number of lines kept.
int64_t rewrite_restraints(const std::string& hat3_path, const std::string& cleaned_path,
                           const std::vector<int64_t>& new_index) {
  const size_t record_count = new_index.size();
  OutputFile cleaned = create_output(cleaned_path);
  std::string buffer;
  buffer.reserve((size_t{1} << 20) + 4096);
  int64_t kept = 0;
  int64_t line_number = 0;
  // The renumbered indexes of the block being copied ("<first> <second>"),
  // made once per block; empty when the block is dropped.
  int64_t block_first = -1;
  int64_t block_second = -1;
  char prefix[48];
  size_t prefix_length = 0;
  for_each_file_line(hat3_path, [&](std::string_view line) {
    ++line_number;
    int64_t first;
    int64_t second;
    std::string_view tail;
    if (!plain_restraint_line(line, record_count, first, second, tail)) {
      fatal(shown_path(hat3_path) + " line " + std::to_string(line_number) + " \"" +
            escaped_line(line.substr(0, 200)) + "\": not a line of the restraint writer");
    }
    if (first != block_first || second != block_second) {
      block_first = first;
      block_second = second;
      prefix_length = 0;
      const int64_t a = new_index[static_cast<size_t>(first)];
      const int64_t b = new_index[static_cast<size_t>(second)];
      if (a >= 0 && b >= 0) {
        char* p = std::to_chars(prefix, std::end(prefix), a).ptr;
        *p++ = ' ';
        p = std::to_chars(p, std::end(prefix), b).ptr;
        prefix_length = static_cast<size_t>(p - prefix);
      }
    }
    if (prefix_length == 0) return;
    ++kept;
    buffer.append(prefix, prefix_length);
    if (!tail.empty()) {
      buffer += ' ';
      buffer.append(tail);
    }
    buffer += '\n';
    if (buffer.size() >= (size_t{1} << 20)) {
      write_output(cleaned, buffer);
      buffer.clear();
    }
  });
  write_output(cleaned, buffer);
  close_output(cleaned);
  return kept;
}

}  // namespace

FilterOutcome filter_sequences_and_hat3(const std::string& sequence_file_path,
                                        const std::string& hat3_path,
                                        double minimum_alignment_percent,
                                        const RestraintCounts& counts) {
  std::vector<FASTASequence> sequence_data = read_sequence_records(sequence_file_path);
  if (counts.partners.size() != sequence_data.size()) {
    fatal(shown_path(sequence_file_path) + " holds " + std::to_string(sequence_data.size()) +
          " records where " + std::to_string(counts.partners.size()) + " templates were written");
  }
  FilterOutcome outcome;
  const size_t record_count = sequence_data.size();
  const std::vector<int64_t>& partners = counts.partners;

  // Labels carry the partner count of the unfiltered file.
  int64_t with_restraints = 0;
  for (size_t k = 0; k < record_count; ++k) {
    if (partners[k] == 0) continue;
    ++with_restraints;
    sequence_data[k].Label += "||" + std::to_string(partners[k]);
  }

  // The cutoff is compared as a truncated double, which equals the integer
  // comparison for every representable cutoff and stays defined for any percent.
  const double cutoff =
      std::trunc((static_cast<double>(with_restraints) * minimum_alignment_percent) / 100);
  std::vector<int64_t> new_index(record_count, -1);
  std::vector<size_t> survivors;
  bool renumbered = false;  // a template with restraints is dropped or moves
  for (size_t k = 0; k < record_count; ++k) {
    if (partners[k] > 0 && static_cast<double>(partners[k]) >= cutoff) {
      new_index[k] = static_cast<int64_t>(survivors.size());
      survivors.push_back(k);
    } else {
      outcome.dropped.push_back(k);
    }
    if (partners[k] > 0 && new_index[k] != static_cast<int64_t>(k)) renumbered = true;
  }

  // The restraint lines between survivors, renumbered, into the "_cleaned"
  // file; when every line would stay as it is, the file is left alone.
  const std::string cleaned_path = hat3_path + "_cleaned";
  const bool rewrite = renumbered;
  if (rewrite) {
    outcome.restraint_lines = rewrite_restraints(hat3_path, cleaned_path, new_index);
  } else {
    outcome.restraint_lines = counts.lines;
  }

  // The surviving templates, in their new order. The file is complete and
  // closed before the restraint file is replaced.
  {
    OutputFile sequences = create_output(sequence_file_path);
    std::string buffer;
    for (size_t k : survivors) {
      append_fasta_record(buffer, sequence_data[k].Label, sequence_data[k].Sequence);
    }
    write_output(sequences, buffer);
    close_output(sequences);
  }

  if (rewrite && std::rename(cleaned_path.c_str(), hat3_path.c_str()) != 0) {
    fatal(system_error_text("rename " + shown_path(cleaned_path) + " to", hat3_path));
  }
  outcome.templates = record_count;
  outcome.kept = survivors.size();
  return outcome;
}

// ---------------------------------------------------------------------------
// Debug listing.

namespace {

// The start of the first line, and what precedes each of the five laid-out lines.
constexpr std::string_view QueryLabel = "Query ";
constexpr std::string_view TemplateLabel = " Template ";
constexpr std::string_view LowSimilarityMark = " lowsimilarity";
constexpr std::string_view PrimaryQueryLabel = "\nQUERY           ";
constexpr std::string_view SecondaryQueryLabel = "\nQUERY           ";
constexpr std::string_view PrimaryTemplateLabel = "\nTEMPL           ";
constexpr std::string_view SecondaryTemplateLabel = "\nTEMPL           ";
constexpr std::string_view EquivalenceLabel = "\nEquivalence     ";

void append_first_line(std::string& out, std::string_view id1, std::string_view id2,
                       bool low_similarity) {
  out += QueryLabel;
  out += id1;
  out += TemplateLabel;
  out += id2;
  if (low_similarity) out += LowSimilarityMark;
}

}  // namespace

std::string format_alignment_legacy(const RESTAlignment& alignment) {
  std::string text;
  text.reserve(96 + 5 * alignment.PRIMS1.size());
  append_first_line(text, alignment.ID1, alignment.ID2, alignment.LOWSIMILARITY);
  text += PrimaryQueryLabel;
  text += alignment.PRIMS1;
  text += SecondaryQueryLabel;
  text += alignment.SECOS1;
  text += PrimaryTemplateLabel;
  text += alignment.PRIMS2;
  text += SecondaryTemplateLabel;
  text += alignment.SECOS2;
  text += EquivalenceLabel;
  text += alignment.EQUIVALENCE;
  text += '\n';
  return text;
}

ListingEntryLines append_blank_listing_entry(std::string& out, std::string_view id1,
                                             std::string_view id2, bool low_similarity,
                                             size_t columns) {
  append_first_line(out, id1, id2, low_similarity);
  size_t at = out.size();
  out.resize(at + 5 * (PrimaryQueryLabel.size() + columns) + 1);
  char* const text = out.data();
  // Each laid-out line after its label, filled with `fill`; returns its offset.
  auto line = [&](std::string_view label, char fill) {
    std::memcpy(text + at, label.data(), label.size());
    at += label.size();
    std::memset(text + at, fill, columns);
    const size_t start = at;
    at += columns;
    return start;
  };
  ListingEntryLines lines;
  lines.query = line(PrimaryQueryLabel, '-');
  line(SecondaryQueryLabel, ' ');
  lines.templ = line(PrimaryTemplateLabel, '-');
  line(SecondaryTemplateLabel, ' ');
  lines.equivalence = line(EquivalenceLabel, '0');
  text[at] = '\n';
  return lines;
}

}  // namespace torve
