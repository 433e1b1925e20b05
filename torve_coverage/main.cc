// SPDX-License-Identifier: MIT
// torve_coverage: reads a finished torve_client run and says, for each of the
// user's sequences, which residues its templates cover and which of them the
// structural restraints guide (coverage.tsv, templates.tsv, hits.tsv,
// coverage.features, coverage.html in the output folder). The run's record
// (hat3.run.json beside the restraint file hat3) gives its settings and what
// the filter made of every template.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "command_line.h"
#include "coverage.h"
#include "env.h"
#include "options.h"
#include "ordered_pool.h"
#include "output_file.h"
#include "page.h"
#include "path_safety.h"
#include "report.h"
#include "run_files.h"
#include "run_record_reader.h"
#include "tables.h"

namespace {

using namespace torve_coverage;

void note(const std::string& text) { std::fprintf(stderr, "torve_coverage: %s\n", text.c_str()); }

bool exists(const torve::Env& env, const std::string& path) {
  struct stat st {};
  return env.stat(path.c_str(), st) == 0;
}

/// Makes the folder `dir` and the folders above it that are missing, like
/// mkdir -p; 0, or the errno of the failure (ENOTDIR when `dir` is a file).
int make_directories(const torve::Env& env, const std::string& dir) {
  struct stat st {};
  if (env.stat(dir.c_str(), st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::filesystem::path so_far;
  for (const std::filesystem::path& part : std::filesystem::path(dir)) {
    so_far /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (env.mkdir(so_far.c_str(), 0777) == 0) continue;
    const int error = errno;
    if (error == EEXIST && env.stat(so_far.c_str(), st) == 0 && S_ISDIR(st.st_mode)) continue;
    return error;
  }
  return 0;
}

/// Creates a new file of mode 0600 named by `pattern`, whose last six
/// characters "XXXXXX" are replaced by letters and digits, as mkstemp(3)
/// does: the descriptor, or -1 with errno set.
int make_temporary(const torve::Env& env, std::string& pattern) {
  static constexpr char Letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<uint64_t> counter{0};
  const size_t at = pattern.size() - 6;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // splitmix64 of the clock and a counter: names differ between tries and runs.
    uint64_t x = static_cast<uint64_t>(env.monotonic_now().time_since_epoch().count()) +
                 0x9e3779b97f4a7c15u * ++counter;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    x ^= x >> 31;
    for (size_t k = 0; k < 6; ++k, x /= 62) pattern[at + k] = Letters[x % 62];
    const int fd = env.open(pattern.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// ---------------------------------------------------------------------------
// Outputs all or nothing: each written under a temporary name in the output
// folder, made before the aligning starts (so a folder that cannot be written
// is found at once), and moved over its own name only when all are complete.

constexpr const char* OutputNames[] = {"coverage.tsv", "templates.tsv", "hits.tsv",
                                       "coverage.features", "coverage.html"};
constexpr size_t OutputCount = std::size(OutputNames);

// The temporary files, for the signal handler to remove: fixed buffers, so
// that it needs no allocation.
char g_temporary[OutputCount][PATH_MAX];
volatile std::sig_atomic_t g_temporary_count = 0;

// The permissions of the process's new files (its umask), read once when the
// signal handlers are installed, while the program is one thread (umask(2)
// reads the mask only by setting it): an output gets them as a file the user
// made would.
mode_t g_creation_mask = 022;

extern "C" void remove_temporaries_and_die(int sig) {
  // unlink(2) itself, not the Env, whose calls need not be async-signal-safe.
  for (std::sig_atomic_t k = 0; k < g_temporary_count; ++k) ::unlink(g_temporary[k]);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

struct PendingOutputs {
  const torve::Env& env;
  std::vector<std::string> final_paths, temporary_paths;
  std::vector<torve::OutputFile> files;

  void remove_all() {
    files.clear();
    for (const std::string& t : temporary_paths) env.unlink(t.c_str());
    temporary_paths.clear();
    g_temporary_count = 0;
  }
  ~PendingOutputs() { remove_all(); }
};

void create_outputs(const std::string& dir, PendingOutputs& p) {
  for (const char* name : OutputNames) {
    const std::string final_path = (std::filesystem::path(dir) / name).string();
    std::string pattern =
        (std::filesystem::path(dir) / ("." + std::string(name) + ".tmp-XXXXXX")).string();
    if (pattern.size() >= PATH_MAX) torve::fatal("the output folder's path is too long: " + dir);
    const int fd = make_temporary(p.env, pattern);
    if (fd < 0) {
      torve::fatal("cannot write in the output folder " + dir + ": " + std::strerror(errno) +
                   " (nothing was aligned; give a folder you can write with -o)");
    }
    std::strcpy(g_temporary[p.temporary_paths.size()], pattern.c_str());
    p.temporary_paths.push_back(pattern);
    g_temporary_count = static_cast<std::sig_atomic_t>(p.temporary_paths.size());
    p.env.fchmod(fd, 0644 & ~g_creation_mask);
    p.final_paths.push_back(final_path);
    p.files.push_back(torve::output_on_descriptor(fd, final_path, p.env));
  }
}

/// Writes every output, then moves them into place; a failed write leaves
/// the earlier outputs as they were.
void commit_outputs(PendingOutputs& p, const std::vector<std::string>& texts) {
  try {
    for (size_t k = 0; k < OutputCount; ++k) {
      torve::write_output(p.files[k], texts[k]);
      torve::sync_output(p.files[k]);
      torve::close_output(p.files[k]);
    }
  } catch (const torve::FatalError& e) {
    p.remove_all();
    torve::fatal(e.message +
                 "; no output was replaced, the earlier ones (if any) are as they were");
  }
  for (size_t k = 0; k < OutputCount; ++k) {
    if (p.env.rename(p.temporary_paths[k].c_str(), p.final_paths[k].c_str()) != 0) {
      const std::string why = torve::system_error_text("rename", p.final_paths[k]);
      p.remove_all();
      torve::fatal(why);
    }
    p.temporary_paths[k].clear();
  }
  p.temporary_paths.clear();
  g_temporary_count = 0;
}

// ---------------------------------------------------------------------------

/// Where a file the record names lies now.
std::string from_record(const std::string& recorded, const torve::RecordedRun& record,
                        const std::string& hat3) {
  return torve::recorded_path_now(recorded, record.hat3.path, hat3);
}

/// Ignores SIGXFSZ and removes the temporary outputs on SIGINT, SIGTERM and
/// SIGHUP before the program dies of the signal; reads the umask.
void install_signal_handlers() {
  g_creation_mask = ::umask(0);
  ::umask(g_creation_mask);
  // A file-size limit must not kill the program half-way through a file: a
  // short write is reported instead, and the earlier outputs stay.
  std::signal(SIGXFSZ, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, remove_temporaries_and_die);
}

/// For a run with a record: the run's settings and the paths of its files
/// not given on the command line taken from `record`, then every file to be
/// read proved the run's own by its size and SHA-256.
void take_run_from_record(Options& o, const torve::RecordedRun& record,
                          const std::string& record_path, const torve::Env& env) {
  if (!o.run_settings_given.empty()) {
    std::string given;
    for (const std::string& s : o.run_settings_given) given += (given.empty() ? "" : " ") + s;
    note("the run's record " + record_path + " gives its settings; " + given + " is not used");
  }
  if (record.input_kind == "templates") {
    torve::fatal(
        "the run was made on a template list (-templates), so it has no sequences of "
        "yours to show");
  }
  if (!o.queries_given) {
    if (record.input.path.empty())
      torve::fatal(record_path + " names no input file; give it with -i");
    o.paths.queries = from_record(record.input.path, record, o.paths.hat3);
  }
  if (!o.sequences_given)
    o.paths.sequences = from_record(record.sequences.path, record, o.paths.hat3);
  if (!o.alignments_given) {
    o.paths.alignments = record.alignments.path.empty()
                             ? ""
                             : from_record(record.alignments.path, record, o.paths.hat3);
    struct stat st {};
    if (!o.paths.alignments.empty() &&
        (env.stat(o.paths.alignments.c_str(), st) != 0 || !S_ISREG(st.st_mode))) {
      note("no alignment listing at " + o.paths.alignments +
           ", so the dropped templates' sequences are not known and they cover nothing here");
      o.paths.alignments.clear();
    }
  }
  o.paths.restraint = record.settings.restraints;
  o.paths.filter_percent = record.settings.filter;
  // Every file read is the run's own, proved by its size and SHA-256.
  torve::check_recorded_file(o.paths.queries, record.input, record, "the run read", env);
  torve::check_recorded_file(o.paths.hat3, record.hat3, record, "the run wrote", env);
  torve::check_recorded_file(o.paths.sequences, record.sequences, record, "the run wrote", env);
  if (!o.paths.alignments.empty()) {
    torve::check_recorded_file(o.paths.alignments, record.alignments, record, "the run wrote", env);
  }
}

/// For an older run without a record: says so, requires -i, and reads no
/// listing when the default one is not there.
void take_run_without_record(Options& o, const std::string& record_path, const torve::Env& env) {
  note("no run record at " + record_path +
       ": the run was made by an older torve_client; the dropped templates and their partners "
       "are counted again from the listing with the settings given here (or the client's "
       "defaults)");
  if (!o.queries_given)
    usage_error("-i names the FASTA file the run was made on (the run has no record)");
  if (!o.alignments_given && !exists(env, o.paths.alignments)) {
    note("no alignment listing at " + o.paths.alignments +
         ", so the templates the filter dropped are not known (give it with -alignments)");
    o.paths.alignments.clear();
  }
}

/// The output folder (the restraint file's when none is given) made, and
/// every output in it checked for a planted link.
void prepare_output_folder(Options& o, const torve::Env& env) {
  if (o.output_dir.empty()) {
    o.output_dir = std::filesystem::path(o.paths.hat3).parent_path().string();
    if (o.output_dir.empty()) o.output_dir = ".";
  }
  if (const int error = make_directories(env, o.output_dir); error != 0) {
    torve::fatal("cannot make the output folder " + o.output_dir + ": " + std::strerror(error));
  }
  // A stranger's link planted at an output would make the run write over a
  // file of the user's.
  for (const char* name : OutputNames) {
    const std::string path = (std::filesystem::path(o.output_dir) / name).string();
    const std::string planted = torve::planted_symlink_problem(path, env);
    if (!planted.empty()) torve::fatal("the output " + path + " " + planted);
  }
}

/// Notes the run's warnings, and the queries that hold characters other than
/// residues (the first three named).
void note_run_warnings(const Run& run) {
  for (const std::string& w : run.warnings) note(w);
  std::vector<std::string> with_non_residues;
  for (const Query& q : run.queries) {
    if (q.left_out > 0) with_non_residues.push_back(q.label);
  }
  if (with_non_residues.empty()) return;
  std::string names;
  for (size_t k = 0; k < with_non_residues.size() && k < 3; ++k) {
    names += (k ? ", " : "") + torve::quoted_text(with_non_residues[k]);
  }
  if (with_non_residues.size() > 3)
    names += " and " + std::to_string(with_non_residues.size() - 3) + " more";
  note(std::to_string(with_non_residues.size()) +
       " queries hold characters that are not residues (gaps, stop signs, digits, spaces): " +
       names + "; residues are counted and numbered without them, as the aligner reads them");
}

/// The threads that align: -threads, else TORVE_THREADS, else one per
/// processor the run may use; from 1 to MaxThreads.
unsigned aligning_threads(const Options& o, const torve::Env& env) {
  size_t workers = 0;
  const std::string threads_problem = torve::worker_threads_from_environment(workers, env);
  if (!threads_problem.empty()) torve::fatal(threads_problem);
  if (o.threads > 0) workers = static_cast<size_t>(o.threads);
  return std::clamp(static_cast<unsigned>(workers), 1u, MaxThreads);
}

/// What the page shows beside the coverage: the options it was made with and,
/// for a run without a record, the settings its partners were counted with.
PageSettings page_settings(const Options& o, const HitThreshold& threshold,
                           const std::string& record_path, bool has_record) {
  PageSettings page;
  page.queries_path = o.paths.queries;
  page.threshold = threshold;
  page.bars_per_query = static_cast<size_t>(o.bars);
  page.structure_url = o.structure_url;
  page.record_path = record_path;
  if (!has_record) {
    const torve::Hat3Settings& h = o.paths.restraint;
    page.counted_with = " with -threshold " + torve::shortest_decimal(h.equivalence_threshold) +
                        " -scale " + torve::shortest_decimal(h.equivalence_scale) + " -length " +
                        std::to_string(h.minimum_segment_length) + " -lookaround " +
                        std::to_string(h.equivalence_lookaround) + " -filter " +
                        torve::shortest_decimal(o.paths.filter_percent) +
                        (o.run_settings_given.empty() ? " (the client's defaults)" : "");
  }
  return page;
}

/// Notes the queries no template covers, the hits left out, and the summary
/// line with where the outputs are.
void note_coverage_summary(const Run& run, const std::vector<QueryCoverage>& coverage,
                           const std::string& output_dir) {
  int64_t with_guidance = 0, guided = 0, residues = 0, untraced = 0;
  for (size_t q = 0; q < coverage.size(); ++q) {
    untraced += coverage[q].untraced;
    if (coverage[q].hits.empty()) {
      const std::string& label = run.queries[q].label;
      note("no template covers " + (label.empty()
                                        ? "record " + std::to_string(q + 1) + " (no label)"
                                        : torve::quoted_text(label)));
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
       (output_dir == "." ? std::string("the current folder") : output_dir));
}

int run(int argc, char** argv) {
  const torve::Env& env = torve::system_env();
  Options o = parse_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (o.help) {
    std::fputs(Usage, stdout);
    return 0;
  }
  if (o.version) {
    std::printf("%s\n", torve::shortest_decimal(torve::VersionNumber).c_str());
    return 0;
  }
  install_signal_handlers();
  if (o.paths.hat3.empty()) usage_error("-hat3 is empty");

  torve::RecordedRun record;
  const std::string record_path = torve::run_record_path(o.paths.hat3);
  const bool has_record = exists(env, record_path);
  if (has_record) {
    record = torve::read_run_record(record_path, env);
    take_run_from_record(o, record, record_path, env);
  } else {
    take_run_without_record(o, record_path, env);
  }
  for (const std::string* path : {&o.paths.queries, &o.paths.sequences}) {
    if (path->empty()) usage_error("a path option is empty");
  }
  prepare_output_folder(o, env);
  PendingOutputs outputs{env, {}, {}, {}};
  create_outputs(o.output_dir, outputs);

  const Run run = read_run(o.paths, has_record ? &record : nullptr, env);
  note_run_warnings(run);
  const unsigned threads = aligning_threads(o, env);
  HitThreshold threshold;
  threshold.evalue = o.evalue;
  threshold.min_score = static_cast<int32_t>(o.min_score);
  const std::vector<QueryCoverage> coverage = compute_coverage(run, threshold, threads);

  const PageSettings page = page_settings(o, threshold, record_path, has_record);
  commit_outputs(outputs, {coverage_tsv(run, coverage), templates_tsv(run), hits_tsv(run, coverage),
                           features_file(run, coverage), coverage_page(run, coverage, page)});
  note_coverage_summary(run, coverage, o.output_dir);
  return 0;
}

// The program's failure path is the client's: a FatalError (or running out of
// memory, or any other exception) ends it with status 1 and its message, here
// after the program's name instead of the client's "----" line.
void report_failure(const torve::FatalError& error) {
  std::fflush(stdout);
  std::fprintf(stderr, "torve_coverage: %s\n", error.message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  return torve::exit_status_of([&] { return run(argc, argv); }, report_failure);
}
