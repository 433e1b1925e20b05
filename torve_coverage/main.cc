// SPDX-License-Identifier: MIT
// torve_coverage: reads a finished torve_client run and says, for each of the
// user's sequences, which residues its templates cover and which of them the
// structural restraints guide (coverage.tsv, templates.tsv, hits.tsv,
// coverage.features, coverage.html in the output folder).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "coverage.h"
#include "output_file.h"
#include "page.h"
#include "report.h"
#include "run_files.h"
#include "tables.h"
#include "text.h"

namespace {

using namespace torve_coverage;

// The most chance hits a hit may be expected to have. Chosen on the bundled
// sample, whose queries' real template hits are known (see the manual page);
// as an expectation it holds for runs of any size, where a fixed score would
// let chance hits in as the templates grow in number.
constexpr double DefaultEvalue = 1e-3;
constexpr size_t DefaultBars = 10;
constexpr unsigned MaxThreads = 64;

struct Options {
  RunPaths paths;
  bool alignments_given = false;
  std::string output_dir;
  double evalue = DefaultEvalue;
  int64_t min_score = 0;
  int64_t bars = DefaultBars;
  int64_t threads = 0;
  bool help = false;
};

const char* const Usage =
    "usage: torve_coverage -i queries.fa [options]\n"
    "Reads a finished torve_client run and writes, for each query, which residues its templates\n"
    "cover and which the structural restraints guide.\n"
    "  -i path           the FASTA file the run was made on (required)\n"
    "  -sequences path   the run's sequence file (default ./zirk_sequences.fa)\n"
    "  -hat3 path        the run's restraint file (default ./hat3)\n"
    "  -alignments path  the run's alignment listing (default ./zirk_alignments; when that is\n"
    "                    missing the dropped templates are not known)\n"
    "  -o dir            where the outputs go (default: the folder of the restraint file)\n"
    "  -threshold real   the run's -threshold (default 1), for the dropped templates' partners\n"
    "  -length int       the run's -length (default 5), the same\n"
    "  -filter real      the run's -filter (default 22.5), the same\n"
    "  -evalue real      the most chance hits a hit may be expected to have (default 0.001)\n"
    "  -min-score int    a fixed lowest score for a hit instead of -evalue\n"
    "  -bars int         templates drawn per query in the page (default 10)\n"
    "  -threads int      alignment threads (default: one per processor)\n"
    "  -help             print this summary\n";

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "torve_coverage: %s\n%s", message.c_str(), Usage);
  std::exit(2);
}

int64_t integer_value(const std::string& name, const std::string& text, int64_t lowest,
                      int64_t highest) {
  int64_t value = 0;
  std::string error;
  if (!torve::parse_int64(text, value, error) || value < lowest || value > highest) {
    usage_error("-" + name + " takes a whole number from " + std::to_string(lowest) + " to " +
                std::to_string(highest) + " (got \"" + torve::escaped_text(text) + "\")");
  }
  return value;
}

double real_value(const std::string& name, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value)) {
    usage_error("-" + name + " takes a finite number (got \"" + torve::escaped_text(text) + "\")");
  }
  return value;
}

Options parse(int argc, char** argv) {
  Options o;
  o.paths.sequences = "./zirk_sequences.fa";
  o.paths.hat3 = "./hat3";
  o.paths.alignments = "./zirk_alignments";
  for (int k = 1; k < argc; ++k) {
    std::string word = argv[k];
    if (word == "--") {
      if (k + 1 < argc) usage_error("unexpected word \"" + torve::escaped_text(argv[k + 1]) + "\"");
      break;
    }
    if (word.size() < 2 || word[0] != '-')
      usage_error("unexpected word \"" + torve::escaped_text(word) + "\"");
    std::string name = word.substr(word[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "help" || name == "h") {
      o.help = true;
      continue;
    }
    static const char* const Valued[] = {"i",         "sequences", "hat3",    "alignments",
                                         "o",         "threshold", "length",  "filter",
                                         "min-score", "bars",      "threads", "evalue"};
    bool known = false;
    for (const char* v : Valued) known = known || name == v;
    if (!known) usage_error("unknown option -" + torve::escaped_text(name));
    if (!has_value) {
      if (k + 1 >= argc) usage_error("-" + name + " needs a value");
      value = argv[++k];
    }
    if (name == "i") o.paths.queries = value;
    if (name == "sequences") o.paths.sequences = value;
    if (name == "hat3") o.paths.hat3 = value;
    if (name == "alignments") o.paths.alignments = value, o.alignments_given = true;
    if (name == "o") o.output_dir = value;
    if (name == "threshold") o.paths.digit_threshold = real_value(name, value);
    if (name == "length") o.paths.minimum_segment_length = integer_value(name, value, 0, 1000000);
    if (name == "filter") o.paths.filter_percent = real_value(name, value);
    if (name == "evalue") {
      o.evalue = real_value(name, value);
      if (!(o.evalue > 0))
        usage_error("-evalue takes a number above 0 (got \"" + torve::escaped_text(value) + "\")");
    }
    if (name == "min-score") o.min_score = integer_value(name, value, 1, 65535);
    if (name == "bars") o.bars = integer_value(name, value, 0, 100000);
    if (name == "threads") o.threads = integer_value(name, value, 1, MaxThreads);
  }
  return o;
}

void note(const std::string& text) { std::fprintf(stderr, "torve_coverage: %s\n", text.c_str()); }

void write_file(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = (std::filesystem::path(dir) / name).string();
  torve::OutputFile out = torve::create_output(path);
  torve::write_output(out, text);
  torve::close_output(out);
}

int run(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (o.help) {
    std::fputs(Usage, stdout);
    return 0;
  }
  if (o.paths.queries.empty()) usage_error("-i names the FASTA file the run was made on");
  for (const std::string* path : {&o.paths.queries, &o.paths.sequences, &o.paths.hat3}) {
    if (path->empty()) usage_error("a path option is empty");
  }
  if (!o.alignments_given) {
    struct stat st {};
    if (::stat(o.paths.alignments.c_str(), &st) != 0) {
      note("no alignment listing at " + o.paths.alignments +
           ", so the templates the filter dropped are not known (give it with -alignments)");
      o.paths.alignments.clear();
    }
  }
  if (o.output_dir.empty()) {
    o.output_dir = std::filesystem::path(o.paths.hat3).parent_path().string();
    if (o.output_dir.empty()) o.output_dir = ".";
  }
  std::error_code error;
  std::filesystem::create_directories(o.output_dir, error);
  if (error || !std::filesystem::is_directory(o.output_dir)) {
    torve::fatal("cannot make the output folder " + o.output_dir + ": " +
                 (error ? error.message() : std::string("a file of that name is in the way")));
  }

  Run run = read_run(o.paths);
  for (const std::string& w : run.warnings) note(w);
  unsigned threads =
      o.threads > 0 ? static_cast<unsigned>(o.threads) : std::thread::hardware_concurrency();
  threads = std::clamp(threads, 1u, MaxThreads);
  HitThreshold threshold;
  threshold.evalue = o.evalue;
  threshold.min_score = static_cast<int32_t>(o.min_score);
  const std::vector<QueryCoverage> coverage = compute_coverage(run, threshold, threads);

  PageSettings page;
  page.queries_path = o.paths.queries;
  page.threshold = threshold;
  page.filter_percent = o.paths.filter_percent;
  page.bars_per_query = static_cast<size_t>(o.bars);
  write_file(o.output_dir, "coverage.tsv", coverage_tsv(run, coverage));
  write_file(o.output_dir, "templates.tsv", templates_tsv(run));
  write_file(o.output_dir, "hits.tsv", hits_tsv(run, coverage));
  write_file(o.output_dir, "coverage.features", features_file(run, coverage));
  write_file(o.output_dir, "coverage.html", coverage_page(run, coverage, page));

  int64_t with_guidance = 0, guided = 0, residues = 0, untraced = 0;
  for (size_t q = 0; q < coverage.size(); ++q) {
    untraced += coverage[q].untraced;
    if (coverage[q].hits.empty()) {
      const std::string& label = run.queries[q].Label;
      note("no template covers " + (label.empty()
                                        ? "record " + std::to_string(q + 1) + " (no label)"
                                        : "\"" + torve::escaped_text(label) + "\""));
    }
    if (coverage[q].guided > 0) ++with_guidance;
    guided += coverage[q].guided;
    residues += static_cast<int64_t>(coverage[q].depth.size());
  }
  if (untraced > 0) {
    note(std::to_string(untraced) +
         " hits were left out as too long to place: a score of 32767 or more, or query and "
         "template ranges "
         "spanning more than 67,108,864 residue pairs");
  }
  note(std::to_string(with_guidance) + " of " + std::to_string(coverage.size()) +
       " queries have residues guided by structure, " + std::to_string(guided) + " of " +
       std::to_string(residues) +
       " residues in all; coverage.html, coverage.tsv, templates.tsv, hits.tsv and "
       "coverage.features are in " +
       (o.output_dir == "." ? std::string("the current folder") : o.output_dir));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const torve::FatalError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "torve_coverage: %s\n", e.message.c_str());
    return 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "torve_coverage: out of memory\n");
    return 1;
  }
}
