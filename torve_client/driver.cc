// SPDX-License-Identifier: MIT
#include "driver.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "aligner.h"
#include "alignments.h"
#include "combine.h"
#include "env.h"
#include "fasta.h"
#include "in_flight.h"
#include "listing.h"
#include "options.h"
#include "ordered_pool.h"
#include "output_file.h"
#include "outputs.h"
#include "progress.h"
#include "records.h"
#include "report.h"
#include "restraint_filter.h"
#include "run_record.h"
#include "run_size.h"
#include "service.h"
#include "sha256.h"
#include "shell_quote.h"
#include "templates.h"
#include "text.h"

namespace torve {

namespace {

constexpr std::string_view Separator = "------------------";

}  // namespace

namespace {

/// Writes each template's self alignment as a listing entry, in template
/// order, and returns the template records of the sequence file (the label
/// template_record_label gives, "ZIRK_<FullID>", and the sequence), which the
/// filter and the merge take on.
std::vector<FASTASequence> write_template_entries(const std::vector<ZIRKInput>& zirk_inputs,
                                                  const std::vector<RESTAlignment>& self_alignments,
                                                  OutputFile& alignments_output_file) {
  std::vector<FASTASequence> records;
  records.reserve(zirk_inputs.size());
  for (size_t k = 0; k < zirk_inputs.size(); ++k) {
    records.push_back({template_record_label(zirk_inputs[k].FullID), zirk_inputs[k].Sequence});
    write_output(alignments_output_file, format_listing_entry(self_alignments[k]) + "\n");
  }
  return records;
}

}  // namespace

namespace {

/// "<n> <one>" or "<n> <many>", as `n` asks.
std::string counted(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

/// Names the words that option parsing left unread, since a run that ignores
/// them silently may go to another service or use other values than meant.
void note_ignored_words(const std::vector<std::string>& ignored) {
  if (ignored.empty()) return;
  std::string text =
      "options end at " + quoted_text(ignored.front()) + ", which is not an option: ";
  const size_t after = ignored.size() - 1;
  if (after == 0) {
    text += "it was ignored";
  } else {
    text += "it and the " + counted(static_cast<int64_t>(after), "word", "words") +
            " after it were ignored";
  }
  text += " (an on/off option is switched off with -name=false)";
  note(text);
}

// Named losses show at most this many names, then how many more.
constexpr size_t NamedLossLimit = 20;

/// "<count> <noun>: " and up to twenty names separated by ", ", then ", and N
/// more" for the rest; `name(k)` gives the k-th name.
template <class Name>
std::string named_loss_line(std::string_view lead, size_t count, Name&& name) {
  std::string line(lead);
  for (size_t k = 0; k < count && k < NamedLossLimit; ++k) {
    if (k) line += ", ";
    line += name(k);
  }
  if (count > NamedLossLimit) line += ", and " + std::to_string(count - NamedLossLimit) + " more";
  return line;
}

/// What a run left out, named on standard error: the templates the filter
/// dropped (by chain and range) and, when the search found nothing at all, the
/// input sequences it was asked about. The search answer does not say which
/// query a hit belongs to, so queries without a hit can be named only then.
void note_losses(const std::vector<ZIRKInput>& zirk_inputs, const FilterOutcome& filtered,
                 bool searched, const std::vector<FASTASequence>& sequences) {
  const size_t dropped = filtered.dropped.size();
  if (dropped > 0) {
    note(named_loss_line(counted(static_cast<int64_t>(dropped), "template", "templates") +
                             " dropped by the filter: ",
                         dropped, [&](size_t k) {
                           const size_t index = filtered.dropped[k];
                           return index < zirk_inputs.size()
                                      ? escaped_line(zirk_inputs[index].FullID)
                                      : "record " + std::to_string(index);
                         }));
  }
  if (searched && zirk_inputs.empty() && !sequences.empty()) {
    const size_t n = sequences.size();
    note(named_loss_line("the search found no template for " +
                             (n == 1 ? std::string("the input sequence")
                                     : "any of the " + std::to_string(n) + " input sequences") +
                             ": ",
                         n, [&](size_t k) {
                           return sequences[k].Label.empty()
                                      ? "record " + std::to_string(k + 1) + " (no label)"
                                      : quoted_text(sequences[k].Label);
                         }));
  }
}

/// The closing lines on standard error: what the run found, kept and wrote,
/// what it left out, and, when no restraint was written, that the aligner gets
/// none, and why.
void note_summary(const ParsedOptions& parsed, const std::vector<ZIRKInput>& zirk_inputs,
                  bool searched, const std::vector<FASTASequence>& sequences,
                  const CombineOutcome& combined, const FilterOutcome& filtered) {
  const size_t templates = zirk_inputs.size();
  note(std::to_string(templates) + " templates found, " + std::to_string(filtered.kept) +
       " kept and " + std::to_string(templates - filtered.kept) + " dropped by the filter; " +
       std::to_string(combined.joined_pairs) + " of " + std::to_string(combined.pairs) +
       " template pairs joined by structural alignments; " +
       std::to_string(filtered.restraint_lines) + " restraint lines written");
  note_losses(zirk_inputs, filtered, searched, sequences);
  if (filtered.restraint_lines > 0) return;
  const Settings& s = parsed.settings;
  std::string why;
  if (templates == 0) {
    why = "no templates were found";
  } else if (combined.joined_pairs == 0) {
    why = "no pair of templates was joined by a structural alignment";
  } else if (combined.restraint_lines == 0 && s.restraints.equivalence_scale <= 0) {
    why = "-scale " + value_as_given(parsed, "scale", s.restraints.equivalence_scale) +
          " makes every restraint value 0 or less, and only values above 0 are written";
  } else if (combined.restraint_lines == 0 && s.restraints.equivalence_threshold > 9) {
    why = "-threshold " + value_as_given(parsed, "threshold", s.restraints.equivalence_threshold) +
          " is above 9, the highest equivalence digit, so no column reaches it";
  } else if (combined.restraint_lines == 0) {
    why = "no aligned stretch of a joined pair reached the -threshold and -length settings";
  } else {
    why = "the filter kept no template";
  }
  note("no restraint line was written, so the aligner will run without structural restraints: " +
       why);
}

/// The run's size, once the download knows what the store holds: templates,
/// domains, domain pairs (with the requests they take), template pairs, and
/// the disk space its output files will take.
std::string run_size_line(int64_t templates, int64_t domains, const DownloadPlan& plan,
                          const RunSize& size) {
  std::string line = "this run has " + counted(templates, "template", "templates") + ", " +
                     counted(domains, "domain", "domains") + ", " +
                     counted(plan.domain_pairs, "domain pair", "domain pairs") + " (";
  if (plan.stored_pairs > 0 && plan.stored_pairs == plan.domain_pairs) {
    line += "all of them from the answer store, no download request";
  } else {
    if (plan.stored_pairs > 0) {
      line += std::to_string(plan.stored_pairs) + " of them from the answer store, the other " +
              std::to_string(plan.domain_pairs - plan.stored_pairs) + " in ";
    }
    line += counted(plan.requests, "download request", "download requests");
  }
  line += ") and " + counted(templates * (templates > 0 ? templates - 1 : 0) / 2, "template pair",
                             "template pairs");
  // The restraint lines and the alignments' lengths are known only once the
  // pairs are combined: the least and the most the layouts allow.
  const std::string least = disk_space(size.output_bytes_least());
  const std::string most = disk_space(size.output_bytes_most());
  line += "; its output files will take " + (least == most ? least : least + " to " + most);
  return line;
}

/// How long each phase took, for the line after the combining phase, on the
/// monotonic clock of `env`.
struct PhaseTimes {
  using Clock = Env::Monotonic;
  const Env& env;
  Clock::time_point start;
  std::string text;

  explicit PhaseTimes(const Env& clock) : env(clock), start(clock.monotonic_now()) {}

  /// The phase `name` ended now; the next one starts.
  void lap(std::string_view name) {
    const Clock::time_point now = env.monotonic_now();
    const double seconds = std::chrono::duration<double>(now - start).count();
    char buf[64];
    if (seconds < 10) {
      std::snprintf(buf, sizeof buf, "%.2f s", seconds);
    } else if (seconds < 60) {
      std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    } else {
      const auto whole = static_cast<long long>(seconds);
      std::snprintf(buf, sizeof buf, "%lld min %02lld s", whole / 60, whole % 60);
    }
    text += (text.empty() ? "" : ", ") + std::string(name) + " " + buf;
    start = now;
  }
};

}  // namespace

namespace {

/// The settings of the environment that the run takes besides the service's
/// own, read and checked before any request.
struct EnvironmentSettings {
  AnswerBounds bounds;
  WorkBounds work_bounds;
  bool overlap_on = true;
  size_t threads = 0;
  size_t align_memory = AlignMemoryBudget;
};

/// Reads and checks every numeric setting of the environment, before any
/// request: a bad value ends the run with the same message form for all. The
/// service's settings (the answer cap, the requests in flight, offline) go
/// into `link`.
EnvironmentSettings environment_settings(ServiceLink& link, const Env& env) {
  EnvironmentSettings e;
  RecordStoreSettings store_settings;  // checked here; open_service reads it to open the store
  for (const std::string& problem : {apply_answer_cap_from_environment(link.http, env),
                                     apply_answer_bounds_from_environment(e.bounds, env),
                                     apply_work_bounds_from_environment(e.work_bounds, env),
                                     align_memory_from_environment(e.align_memory, env),
                                     record_store_settings_from_environment(store_settings, env),
                                     connections_from_environment(link.connections, env),
                                     overlap_from_environment(e.overlap_on, env),
                                     worker_threads_from_environment(e.threads, env),
                                     apply_offline_from_environment(link, env)}) {
    if (!problem.empty()) fatal(problem);
  }
  return e;
}

/// The exit status of a command line that ends the run before it starts (a
/// bad option, -help, neither an input nor a template list), after its
/// output; none for a run that goes on.
std::optional<int> command_line_ends_run(const ParsedOptions& parsed) {
  if (parsed.exit_status >= 0) {
    std::fflush(stdout);
    std::fputs(parsed.error_output.c_str(), stderr);
    return parsed.exit_status;
  }
  note_ignored_words(parsed.ignored_words);
  if (parsed.settings.input_path.empty() && parsed.settings.template_list_path.empty()) {
    say("Please submit a FASTA sequence file with -i or a template list with -templates.");
    say(Separator);
    std::fputs(option_summary().c_str(), stderr);
    return 0;
  }
  if (parsed.settings.help) {
    std::fputs(option_summary().c_str(), stderr);
    return 0;
  }
  return std::nullopt;
}

/// The user's sequences of -i (none without it), with what looks wrong in
/// them said on standard error; the input's size and SHA-256 go into the
/// record. More sequences than the limit end the run. The file is read through `env`.
std::vector<FASTASequence> read_query_sequences(const Settings& s, RunRecord& record,
                                                const Env& env) {
  std::vector<FASTASequence> sequences;
  if (s.input_path.empty()) return sequences;
  UnlabelledRecord unlabelled;
  const std::string input_text = read_whole_file(s.input_path, env);
  record.input.bytes = static_cast<int64_t>(input_text.size());
  record.input.sha256 = sha256_hex(input_text);
  std::vector<EmptyRecord> empty;
  sequences = parse_fasta_text(input_text, &unlabelled, &empty);
  if (unlabelled.line > 0) note(unlabelled_record_warning(s.input_path, unlabelled));
  for (const std::string& warning : input_warnings(s.input_path, sequences, empty)) note(warning);
  if (static_cast<int64_t>(sequences.size()) > SequenceLimit) {
    fatal("Number of sequences greater than sequence limit of " + std::to_string(SequenceLimit) +
          ".");
  }
  return sequences;
}

/// The combining work and the listing of the run, bounded before the
/// download from the templates' lengths alone.
RunSize bounded_run_size(const std::vector<ZIRKInput>& zirk_inputs,
                         const std::vector<FASTASequence>& sequences, const Settings& s,
                         const WorkBounds& work_bounds) {
  std::vector<int64_t> user_record_bytes;
  user_record_bytes.reserve(sequences.size());
  for (const FASTASequence& r : sequences) {
    user_record_bytes.push_back(fasta_record_bytes(r.Label, r.Sequence));
  }
  const RunSize size = run_size(zirk_inputs, user_record_bytes, s.restraints);
  check_work_bounds(size, static_cast<int64_t>(zirk_inputs.size()), work_bounds);
  return size;
}

/// The residue count of each domain, so that downloaded alignments that do
/// not fit their domains can be set aside at once.
std::unordered_map<std::string, size_t> domain_residue_counts(
    const std::vector<ZIRKInput>& zirk_inputs) {
  std::unordered_map<std::string, size_t> residue_counts;
  for (const ZIRKInput& t : zirk_inputs) {
    for (const RESTDomain& d : t.Domains)
      residue_counts.emplace(d.DomainID, d.ResidueNumberInts.size());
  }
  return residue_counts;
}

/// What the download and the combining gave.
struct Combined {
  CombineOutcome outcome;
  int64_t alignments_held = 0;  ///< the distinct alignments downloaded or replayed
};

/// Downloads the alignments of the domain pairs and combines each pair of
/// templates into the restraint file and the listing. The pairs are combined
/// as the download's answers come in (unless the environment turned that
/// off), and written in pair order: the files and the console are those of a
/// run that downloads first. The size line is said once the download is
/// planned.
Combined download_and_combine(Service& service, const std::vector<ZIRKInput>& zirk_inputs,
                              const std::vector<std::string>& domain_ids, const Settings& s,
                              const EnvironmentSettings& e, const RunSize& size,
                              RunOutputs& outputs, PhaseTimes& times) {
  std::shared_ptr<OverlappedCombine> overlap;
  DownloadWatch watch;
  watch.begins = [&](const DownloadPlan& plan, const std::vector<bool>& answered,
                     const DomainAlignments& so_far) {
    if (!e.overlap_on) return;
    overlap = begin_overlapped_combine(
        zirk_inputs, domain_ids, so_far, DownloadShape{plan.requests, &answered}, s.blosum_alpha,
        s.restraints, outputs.restraints(), outputs.listing(), e.threads, e.align_memory);
  };
  watch.request_done = [&](int64_t index, const std::vector<KeptAlignment>& kept) {
    if (overlap) overlapped_request_done(*overlap, index, kept);
  };
  // The combining's workers stop before the alignments they read go.
  watch.ends_early = [&] { overlap.reset(); };
  const DomainAlignments domain_alignments = download_domain_alignments(
      service, domain_ids, domain_residue_counts(zirk_inputs),
      [&](const DownloadPlan& plan) {
        note(run_size_line(static_cast<int64_t>(zirk_inputs.size()),
                           static_cast<int64_t>(domain_ids.size()), plan, size));
      },
      &watch);
  times.lap("download");
  Combined combined;
  combined.alignments_held = static_cast<int64_t>(domain_alignments.size());
  combined.outcome = overlap
                         ? finish_overlapped_combine(*overlap, domain_alignments)
                         : combine_domain_alignments(zirk_inputs, domain_alignments, s.blosum_alpha,
                                                     s.restraints, outputs.restraints(),
                                                     outputs.listing(), e.threads, e.align_memory);
  overlap.reset();
  times.lap("combining");
  return combined;
}

/// Closes the three files, fills the run record from them (their sizes and
/// SHA-256, as they will be moved) and from what the run did, tells the
/// journal the files' checksums, and writes the record into `record_written`.
void write_run_record(RunRecord& record, const Settings& s,
                      const std::vector<FASTASequence>& sequences, int64_t hits,
                      const std::vector<ZIRKInput>& zirk_inputs,
                      const std::vector<std::string>& domain_ids, const Combined& combined,
                      const FilterOutcome& filtered, const Service& service, RunOutputs& outputs,
                      const std::string& record_written, const Env& env) {
  close_output(outputs.sequences());
  close_output(outputs.listing());
  close_output(outputs.restraints());
  record.offline = service.offline();
  fill_run_record(record, s, sequences, hits, zirk_inputs, domain_ids, combined.alignments_held,
                  combined.outcome, filtered, service.counts(), env);
  record.hat3 =
      recorded_output(s.hat3_output_path, outputs.restraints_written(), outputs.restraints(), env);
  record.sequences = recorded_output(s.sequences_output_path, outputs.sequences_written(),
                                     outputs.sequences(), env);
  record.alignments =
      recorded_output(s.alignments_output_path, outputs.listing_written(), outputs.listing(), env);
  // The files are as they will be moved: the journal takes their checksums
  // from these digests instead of reading every output once more.
  outputs.know_content(outputs.restraints_written(), record.hat3.bytes, record.hat3.sha256);
  outputs.know_content(outputs.sequences_written(), record.sequences.bytes,
                       record.sequences.sha256);
  outputs.know_content(outputs.listing_written(), record.alignments.bytes,
                       record.alignments.sha256);
  record.finished = Env::Wall::to_time_t(env.wall_now());
  OutputFile file = outputs.open_pending(record_written);
  write_output(file, run_record_json(record));
  close_output(file);
}

}  // namespace

int run(const std::vector<std::string>& args, ServiceLink link, const Env& env) {
  // The retries wait on the run's Env, unless a test gave them one of their own.
  if (link.http.env == &system_env()) link.http.env = &env;
  RunRecord record;
  record.started = Env::Wall::to_time_t(env.wall_now());
  // Before the first line: a reader that goes away ends the run with a message.
  install_output_signal_handlers();
  say(Separator);
  say("TORVE-ZIRK Client v " + shortest_decimal(VersionNumber));
  say(Separator);

  ParsedOptions parsed = parse_options(args);
  if (const std::optional<int> status = command_line_ends_run(parsed)) return *status;
  const Settings s = settings_in_effect(parsed.settings);
  // From the check of the output paths on (which may hold a pipe open), the
  // output files are this run's alone, and a failure or a signal leaves them
  // as they were before the run: on every way out the temporary files of a
  // run that did not get to its end go, and the locks go always.
  RunOutputs outputs(env);
  outputs.check_paths(s);
  const std::string record_path = run_record_path(s.hat3_output_path);
  const std::string record_problem = record_path_problem(s, record_path, env);
  const bool recording = record_problem.empty();
  if (!recording) note("no run record is written: " + record_problem);
  // The moves of a run killed part-way are finished or undone first, even by
  // a run that is then refused for one of its values.
  std::vector<std::string> locked = {s.hat3_output_path, s.sequences_output_path,
                                     s.alignments_output_path};
  if (recording) locked.push_back(record_path);
  outputs.lock(locked);
  check_option_values(parsed);
  const EnvironmentSettings e = environment_settings(link, env);

  live_progress_setup(env);
  say("Querying from " + url_without_credentials(s.zirk_url));
  const std::vector<FASTASequence> sequences = read_query_sequences(s, record, env);

  Service service = open_service(s.zirk_url, std::move(link), e.bounds, env);
  PhaseTimes times(env);
  int64_t hits = 0;
  std::vector<ZIRKInput> zirk_inputs =
      select_templates(sequences, s.template_list_path, service, env, &hits);
  times.lap(s.template_list_path.empty() ? "template search" : "template list");
  // The distinct domain ids in first-seen order.
  const std::vector<std::string> domain_ids = collect_template_domains(service, zirk_inputs);
  times.lap("domains");

  // Each file is written under a temporary name beside its path.
  outputs.create(s.sequences_output_path, s.alignments_output_path, s.hat3_output_path);
  // The record is the fourth file of the set, moved into place with the others.
  const std::string record_written = recording ? outputs.add_pending(record_path) : "";
  // The listing, the largest output by far, has its checksum taken as it is
  // written rather than read again for the record.
  if (recording) checksum_output(outputs.listing());

  std::vector<FASTASequence> template_records = write_template_entries(
      zirk_inputs, fetch_template_sequences(service, zirk_inputs, s.slice), outputs.listing());
  times.lap("sequences");

  const RunSize size = bounded_run_size(zirk_inputs, sequences, s, e.work_bounds);
  const Combined combined =
      download_and_combine(service, zirk_inputs, domain_ids, s, e, size, outputs, times);
  note("time per phase: " + times.text);
  close_output(outputs.listing());

  // The record is written once the three files are complete, just before the
  // four are moved into place.
  auto record_run = [&](const FilterOutcome& outcome) {
    if (!recording) return;
    write_run_record(record, s, sequences, hits, zirk_inputs, domain_ids, combined, outcome,
                     service, outputs, record_written, env);
  };
  const FilterOutcome filtered =
      merge_sequences(outputs, s.filter, combined.outcome.partner_counts,
                      std::move(template_records), sequences, record_run);
  note_summary(parsed, zirk_inputs, s.template_list_path.empty(), sequences, combined.outcome,
               filtered);
  return 0;
}

FilterOutcome merge_sequences(RunOutputs& outputs, double filter, const RestraintCounts& counts,
                              std::vector<FASTASequence> template_records,
                              const std::vector<FASTASequence>& sequences,
                              const std::function<void(const FilterOutcome&)>& before_commit) {
  say("Filtering structural restraint(hat3) file...");
  close_output(outputs.restraints());
  FilterOutcome filtered = filter_templates_and_hat3(
      std::move(template_records), outputs.restraints_written(),
      [&] { return outputs.open_cleaned_restraints(); }, filter, counts, outputs.env());
  if (filtered.rewritten) outputs.take_cleaned_restraints();
  say("Combining original sequences with ZIRK sequences...");
  // The kept templates, then the user's sequences: the sequence file is
  // written once, here.
  std::string record;
  auto write_record = [&](const FASTASequence& r) {
    record.clear();
    append_fasta_record(record, r.Label, r.Sequence);
    write_output(outputs.sequences(), record);
  };
  for (const FASTASequence& r : filtered.kept_records) write_record(r);
  for (const FASTASequence& r : sequences) write_record(r);
  if (before_commit) before_commit(filtered);
  // All three files are complete: they replace the user's files together.
  outputs.commit_files();
  say(Separator);
  say("Ready to run TORVE:");
  say("  torve --seedtable " + handoff_path(outputs.restraints_path()) +
      " --localpair --maxiterate 100 " + handoff_path(outputs.sequences_path()));
  return filtered;
}

int main_entry(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = exit_status_of([&] { return run(args, {}, system_env()); }, report_fatal);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace torve
