// SPDX-License-Identifier: MIT
#include "restraint_filter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "fasta.h"
#include "output_file.h"
#include "report.h"
#include "text.h"

namespace torve {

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

// The restraint lines between survivors, renumbered, into the file that
// `open_cleaned` creates, in
// one pass: the two indexes of a line are rewritten and the rest is copied as
// bytes. A line that is not in the writer's own form (the file was changed
// behind the run's back) ends the run. Returns the number of lines kept.
int64_t rewrite_restraints(const std::string& hat3_path, const OpenOutput& open_cleaned,
                           const std::vector<int64_t>& new_index, const Env& env) {
  const size_t record_count = new_index.size();
  OutputFile cleaned = open_cleaned();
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
  for_each_file_line(hat3_path, env, [&](std::string_view line) {
    ++line_number;
    int64_t first;
    int64_t second;
    std::string_view tail;
    if (!plain_restraint_line(line, record_count, first, second, tail)) {
      fatal(shown_path(hat3_path) + " line " + std::to_string(line_number) + " " +
            quoted_text(line.substr(0, 200)) + ": not a line of the restraint writer");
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

double partner_cutoff(int64_t with_restraints, double percent) {
  return std::trunc((static_cast<double>(with_restraints) * percent) / 100);
}

double partner_share(int64_t partners, int64_t with_restraints) {
  if (partners <= 0 || with_restraints <= 0) return -1;
  return 100.0 * static_cast<double>(partners + 1) / static_cast<double>(with_restraints);
}

void append_partner_count(std::string& label, int64_t partners) {
  label += "||";
  label += std::to_string(partners);
}

bool split_partner_count(std::string_view label, std::string_view& record_label,
                         int64_t& partners) {
  const size_t at = label.rfind("||");
  if (at == std::string_view::npos) return false;
  const std::string_view count = label.substr(at + 2);
  std::string error;
  if (count.empty() || count.find_first_not_of("0123456789") != std::string_view::npos ||
      !parse_int64(count, partners, error)) {
    return false;
  }
  record_label = label.substr(0, at);
  return true;
}

FilterOutcome filter_templates_and_hat3(std::vector<FASTASequence> template_records,
                                        const std::string& hat3_path,
                                        const OpenOutput& open_cleaned,
                                        double minimum_alignment_percent,
                                        const RestraintCounts& counts, const Env& env) {
  const size_t record_count = template_records.size();
  if (counts.partners.size() != record_count) {
    fatal("the restraint file was written for " + std::to_string(counts.partners.size()) +
          " templates where there are " + std::to_string(record_count));
  }
  FilterOutcome outcome;
  const std::vector<int64_t>& partners = counts.partners;

  // Labels carry the partner count of the unfiltered file.
  int64_t with_restraints = 0;
  for (size_t k = 0; k < record_count; ++k) {
    if (partners[k] == 0) continue;
    ++with_restraints;
    append_partner_count(template_records[k].Label, partners[k]);
  }

  const double cutoff = partner_cutoff(with_restraints, minimum_alignment_percent);
  std::vector<int64_t> new_index(record_count, -1);
  bool renumbered = false;  // a template with restraints is dropped or moves
  for (size_t k = 0; k < record_count; ++k) {
    if (partners[k] > 0 && static_cast<double>(partners[k]) >= cutoff) {
      new_index[k] = static_cast<int64_t>(outcome.kept_records.size());
      outcome.kept_records.push_back(std::move(template_records[k]));
    } else {
      outcome.dropped.push_back(k);
    }
    if (partners[k] > 0 && new_index[k] != static_cast<int64_t>(k)) renumbered = true;
  }

  // The restraint lines between survivors, renumbered, into the cleaned file;
  // when every line would stay as it is, the file is left alone.
  outcome.rewritten = renumbered;
  outcome.restraint_lines =
      renumbered ? rewrite_restraints(hat3_path, open_cleaned, new_index, env) : counts.lines;
  outcome.templates = record_count;
  outcome.with_restraints = with_restraints;
  // The cutoff as an integer for the record; a cutoff past every count keeps nothing.
  outcome.cutoff = cutoff >= 9.0e18 ? INT64_MAX : static_cast<int64_t>(std::max(cutoff, 0.0));
  outcome.kept = outcome.kept_records.size();
  return outcome;
}

}  // namespace torve
