// SPDX-License-Identifier: MIT
#include "run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "report.h"
#include "text.h"

namespace torve_coverage {

namespace {

using torve::fatal;

// The largest FASTA file read whole: far above 750 sequences of the longest
// proteins, far below what would strain memory.
constexpr int64_t MaxFastaBytes = int64_t{1} << 30;
// The longest line of the restraint file (nine short fields) and of the
// listing (a laid-out pair of the longest chains the client accepts).
constexpr size_t MaxRestraintLine = 4096;
constexpr size_t MaxListingLine = size_t{8} << 20;

/// Reads a file line by line through a fixed buffer, so that memory does not
/// grow with the file; a line longer than the limit ends the program.
class LineReader {
 public:
  LineReader(const std::string& path, size_t max_line) : path_(path), max_line_(max_line) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fatal(torve::system_error_text("open", path));
    buffer_.resize(std::max<size_t>(size_t{1} << 20, max_line + 1));
  }
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  /// The next line without its line end ('\r' before '\n' dropped); false at the end.
  bool next(std::string_view& line) {
    for (;;) {
      const char* start = buffer_.data() + begin_;
      const void* nl = std::memchr(start, '\n', end_ - begin_);
      if (nl) {
        size_t len = static_cast<const char*>(nl) - start;
        begin_ += len + 1;
        ++number_;
        if (len > max_line_) too_long();
        if (len > 0 && start[len - 1] == '\r') --len;
        line = std::string_view(start, len);
        return true;
      }
      if (end_ - begin_ > max_line_) too_long();
      if (eof_) {
        if (begin_ == end_) return false;
        size_t len = end_ - begin_;
        begin_ = end_;
        ++number_;
        if (start[len - 1] == '\r') --len;
        line = std::string_view(start, len);
        return true;
      }
      fill();
    }
  }
  int64_t number() const { return number_; }
  const std::string& path() const { return path_; }

 private:
  void fill() {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    for (;;) {
      ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fatal(torve::system_error_text("read", path_));
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
      return;
    }
  }
  [[noreturn]] void too_long() {
    fatal(path_ + " line " + std::to_string(number_ + (begin_ == end_ ? 0 : 1)) + ": longer than " +
          std::to_string(max_line_) + " bytes; this is not a file of a torve_client run");
  }

  std::string path_;
  size_t max_line_;
  int fd_ = -1;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  int64_t number_ = 0;
};

std::vector<torve::FASTASequence> read_fasta(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fatal(torve::system_error_text("open", path));
  if (S_ISDIR(st.st_mode)) fatal(path + " is a directory, not a FASTA file");
  if (S_ISREG(st.st_mode) && st.st_size > MaxFastaBytes) {
    fatal(path + " is larger than " + std::to_string(MaxFastaBytes >> 20) +
          " MiB; that is no sequence file of a run");
  }
  return torve::ParseFASTA(path);
}

/// The hit range at the end of a template id chain||start||end; 0, 0 if it has none.
void parse_hit_range(RunTemplate& t) {
  std::vector<std::string_view> parts = torve::split_at(t.id, "||");
  if (parts.size() != 3) return;
  int64_t start = 0, end = 0;
  std::string error;
  if (torve::parse_int64(parts[1], start, error) && torve::parse_int64(parts[2], end, error) &&
      start >= 1 && end >= start) {
    t.hit_start = start;
    t.hit_end = end;
  }
}

std::string without_gaps(std::string_view laid_out) {
  std::string out;
  out.reserve(laid_out.size());
  for (char c : laid_out)
    if (c != '-' && c != ' ') out += c;
  return out;
}

/// The next field of a restraint line, split at single spaces.
std::string_view next_field(std::string_view& rest) {
  size_t space = rest.find(' ');
  std::string_view field = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return field;
}

void read_restraints(const std::string& path, Run& run) {
  LineReader reader(path, MaxRestraintLine);
  std::string_view line;
  std::string error;
  auto bad = [&](const std::string& why) {
    fatal(path + " line " + std::to_string(reader.number()) + ": " + why + ": \"" +
          torve::escaped_text(line) + "\"");
  };
  while (reader.next(line)) {
    std::string_view rest = torve::trim_space(line);
    if (rest.empty()) continue;
    std::string_view f[9];
    for (auto& field : f) field = next_field(rest);
    if (!rest.empty() || f[8] != "k" || f[2] != "1")
      bad("not a restraint line (nine fields, the third 1, the last k)");
    int64_t a = 0, b = 0, ra = 0, rb = 0;
    if (!torve::parse_int64(f[0], a, error) || !torve::parse_int64(f[1], b, error) ||
        !torve::parse_int64(f[4], ra, error) || !torve::parse_int64(f[6], rb, error)) {
      bad(error);
    }
    if (a < 0 || b < 0 || a >= run.kept || b >= run.kept) {
      bad("names a sequence that is not among the " + std::to_string(run.kept) +
          " templates at the head of the sequence file");
    }
    RunTemplate& ta = run.templates[static_cast<size_t>(a)];
    RunTemplate& tb = run.templates[static_cast<size_t>(b)];
    if (ra < 0 || rb < 0 || ra >= static_cast<int64_t>(ta.sequence.size()) ||
        rb >= static_cast<int64_t>(tb.sequence.size())) {
      bad("a residue position lies outside its template's sequence");
    }
    ta.restrained[static_cast<size_t>(ra)] = 1;
    tb.restrained[static_cast<size_t>(rb)] = 1;
    ++ta.restraint_lines;
    ++tb.restraint_lines;
  }
}

/// Whether the equivalence digits of a pair give restraint lines the way the
/// client writes them: a run of at least `length` columns whose digit reaches
/// `threshold`.
bool digits_give_restraints(std::string_view digits, double threshold, int64_t length) {
  int64_t run = 0;
  for (char c : digits) {
    if (c >= '0' && c <= '9' && static_cast<double>(c - '0') >= threshold) {
      if (++run >= std::max<int64_t>(length, 1)) return true;
    } else {
      run = 0;
    }
  }
  return false;
}

void read_listing(const RunPaths& paths, Run& run) {
  const std::string& path = paths.alignments;
  LineReader reader(path, MaxListingLine);
  static constexpr std::string_view Labels[5] = {"QUERY           ", "QUERY           ",
                                                 "TEMPL           ", "TEMPL           ",
                                                 "Equivalence     "};
  std::unordered_map<std::string, size_t> by_id;
  for (size_t k = 0; k < run.templates.size(); ++k) by_id.emplace(run.templates[k].id, k);
  std::vector<uint8_t> listed(run.templates.size(), 0);
  std::vector<std::vector<size_t>> partners(run.templates.size());
  std::string_view line;
  auto bad = [&](const std::string& why) {
    fatal(path + " line " + std::to_string(reader.number()) + ": " + why +
          " (is it the alignment listing of this run?)");
  };
  std::string first, primary;
  while (reader.next(line)) {
    if (line.empty()) continue;
    if (line.substr(0, 6) != "Query ")
      bad("expected an entry's first line \"Query <id> Template <id>\"");
    std::vector<std::string_view> words = torve::split_fields(line);
    const bool low = words.size() == 5 && words[4] == "lowsimilarity";
    if (!(words.size() == 4 || low) || words[2] != "Template") {
      bad("expected \"Query <id> Template <id>\", optionally followed by \"lowsimilarity\"");
    }
    const std::string id1(words[1]), id2(words[3]);
    std::string_view equivalence;
    for (int k = 0; k < 5; ++k) {
      if (!reader.next(line)) bad("the file ends inside an entry");
      if (line.substr(0, 16) != Labels[k])
        bad("expected a line beginning \"" + std::string(torve::trim_space(Labels[k])) + "\"");
      if (k == 0) primary.assign(line.substr(16));
      if (k == 4) equivalence = line.substr(16);
    }
    if (id1 == id2) {
      auto it = by_id.find(id1);
      std::string sequence = without_gaps(primary);
      if (it == by_id.end()) {
        RunTemplate t;
        t.id = id1;
        t.sequence = std::move(sequence);
        t.restrained.assign(t.sequence.size(), 0);
        parse_hit_range(t);
        by_id.emplace(id1, run.templates.size());
        run.templates.push_back(std::move(t));
        listed.push_back(1);
        partners.emplace_back();
      } else {
        RunTemplate& t = run.templates[it->second];
        if (t.sequence != sequence) {
          bad("the sequence of template " + torve::escaped_text(id1) +
              " differs from its record in " + paths.sequences);
        }
        listed[it->second] = 1;
      }
      continue;
    }
    auto a = by_id.find(id1), b = by_id.find(id2);
    if (a == by_id.end() || b == by_id.end())
      bad("a pair of templates without their own entries before it");
    if (!low &&
        digits_give_restraints(equivalence, paths.digit_threshold, paths.minimum_segment_length)) {
      partners[a->second].push_back(b->second);
      partners[b->second].push_back(a->second);
    }
  }
  for (size_t k = 0; k < static_cast<size_t>(run.kept); ++k) {
    if (!listed[k]) {
      fatal(path + " has no entry for template " + torve::escaped_text(run.templates[k].id) +
            " of " + paths.sequences + " (is it the alignment listing of this run?)");
    }
  }
  int64_t with_restraints = 0;
  int64_t mismatched = 0;
  for (size_t k = 0; k < run.templates.size(); ++k) {
    const auto count = static_cast<int64_t>(partners[k].size());
    if (count > 0) ++with_restraints;
    RunTemplate& t = run.templates[k];
    if (t.kept && t.partners != count) ++mismatched;
    if (!t.kept) t.partners = count;
  }
  run.listing_read = true;
  run.templates_with_restraints = with_restraints;
  run.partner_cutoff =
      static_cast<int64_t>(static_cast<double>(with_restraints) * paths.filter_percent / 100.0);
  if (mismatched > 0) {
    run.warnings.push_back(
        "the partner counts of " + std::to_string(mismatched) + " kept templates in " +
        paths.sequences + " differ from those the listing gives with -threshold " +
        torve::shortest_decimal(paths.digit_threshold) + " -length " +
        std::to_string(paths.minimum_segment_length) +
        "; give the options the run was made with (the counts of dropped templates may be off)");
  }
}

}  // namespace

Run read_run(const RunPaths& paths) {
  Run run;
  run.queries = read_fasta(paths.queries);
  if (run.queries.empty()) fatal(paths.queries + " holds no sequence");
  std::vector<torve::FASTASequence> merged = read_fasta(paths.sequences);
  const size_t q = run.queries.size();
  bool tail_matches = merged.size() >= q;
  for (size_t k = 0; tail_matches && k < q; ++k) {
    tail_matches = merged[merged.size() - q + k] == run.queries[k];
  }
  if (!tail_matches) {
    fatal(paths.sequences + " does not end with the " + std::to_string(q) + " sequences of " +
          paths.queries +
          "; give the sequence file of a finished torve_client run on that file (-sequences)");
  }
  run.kept = static_cast<int64_t>(merged.size() - q);
  for (size_t k = 0; k < static_cast<size_t>(run.kept); ++k) {
    const std::string& label = merged[k].Label;
    // Labels are ZIRK_<chain>||<start>||<end>||<partners>.
    size_t last = label.rfind("||");
    int64_t partners = -1;
    std::string error;
    if (label.rfind("ZIRK_", 0) != 0 || last == std::string::npos || last < 5 ||
        !torve::parse_int64(std::string_view(label).substr(last + 2), partners, error) ||
        partners < 0) {
      fatal(paths.sequences + " record " + std::to_string(k + 1) + ": \"" +
            torve::escaped_text(label) +
            "\" is not a kept template's label ZIRK_<chain>||<start>||<end>||<partners>");
    }
    RunTemplate t;
    t.id = label.substr(5, last - 5);
    t.sequence = std::move(merged[k].Sequence);
    t.kept = true;
    t.partners = partners;
    parse_hit_range(t);
    t.restrained.assign(t.sequence.size(), 0);
    run.templates.push_back(std::move(t));
  }
  read_restraints(paths.hat3, run);
  if (!paths.alignments.empty()) read_listing(paths, run);
  return run;
}

}  // namespace torve_coverage
