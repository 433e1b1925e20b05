// SPDX-License-Identifier: MIT
#include "store_export.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "printed.h"
#include "record_store.h"
#include "report.h"
#include "sha256.h"

namespace torve_store {

namespace {

using torve::fatal;

// The pairs are copied this many at a time, so that the keys in memory stay a batch.
constexpr size_t PairBatch = 10000;

// Whether `folder` is missing or an empty directory.
bool new_or_empty(const torve::Env& env, const std::string& folder) {
  struct stat status {};
  // A path through a file (ENOTDIR) names nothing there yet, as for a missing one.
  if (env.stat(folder.c_str(), status) != 0) return errno == ENOENT || errno == ENOTDIR;
  std::vector<std::string> names;
  return S_ISDIR(status.st_mode) && env.list_directory(folder.c_str(), names) == 0 && names.empty();
}

// Removes `path` and, when it is a directory, everything in it (a link is
// removed, not followed); what cannot be removed stays.
void remove_tree(const torve::Env& env, const std::string& path) {
  struct stat status {};
  if (env.lstat(path.c_str(), status) != 0) return;
  if (!S_ISDIR(status.st_mode)) {
    env.unlink(path.c_str());
    return;
  }
  std::vector<std::string> names;
  if (env.list_directory(path.c_str(), names) == 0) {
    for (const std::string& name : names) remove_tree(env, path + "/" + name);
  }
  env.rmdir(path.c_str());
}

// Opens the store in `directory` for the answers of `service_url`: the run's
// store only to be read, with entries of any age it still answers with; the
// export folder as a new store. Why a store is off is left in `problem`,
// which must outlive the store (its later failures are said there too).
torve::RecordStore open_export_store(const torve::Env& env, const std::string& directory,
                                     bool source, const std::string& service_url,
                                     std::string& problem) {
  torve::RecordStoreSettings settings;
  settings.env = &env;
  settings.directory = directory;
  if (source) {
    settings.read_only = true;
    settings.max_age_days = torve::MaxRecordAgeDays;
  }
  return torve::open_record_store(settings, service_url,
                                  [&problem](const std::string& m) { problem = m; });
}

// The copy of a run's answers from one store into the other: what was copied,
// and the first of the answers the source lacks with the count of them all.
struct AnswerCopy {
  torve::RecordStore& from;
  torve::RecordStore& to;
  const std::string& problem;  ///< why a store failed, as the stores say it
  ExportCounts counts;
  int64_t missing = 0;
  std::string first_missing;

  // Ends the program with the store's problem when either store has failed.
  void stop_if_failed() const {
    if (!torve::record_store_on(from) || !torve::record_store_on(to)) fatal(problem);
  }

  void note_missing(std::string what) {
    if (missing++ == 0) first_missing = std::move(what);
  }

  // Copies the answer of `kind` under `key` and counts it in `count`, or notes
  // `what` as missing.
  void copy_answer(torve::AnswerKind kind, const std::string& key, std::string what,
                   int64_t& count) {
    std::optional<std::string> answer = torve::find_answer(from, kind, key);
    stop_if_failed();
    if (!answer) return note_missing(std::move(what));
    torve::keep_answer(to, kind, key, *answer);
    stop_if_failed();
    ++count;
  }

  // Copies the chain search whose request body has the SHA-256 `body_sha256`
  // (the store keys a search by its body).
  void copy_search(const std::string& body_sha256) {
    bool found = false;
    for (const std::string& key : torve::stored_keys(from, torve::AnswerKind::Search)) {
      if (torve::sha256_hex(key) != body_sha256) continue;
      copy_answer(torve::AnswerKind::Search, key, "the chain search", counts.searches);
      found = true;
      break;
    }
    stop_if_failed();
    if (!found) note_missing("the chain search (request body SHA-256 " + body_sha256 + ")");
  }

  // Copies the domain answer and the chain answer of each chain.
  void copy_chains(const std::vector<std::string>& chains) {
    for (const std::string& chain : chains) {
      copy_answer(torve::AnswerKind::DomainList, chain,
                  "the domain answer of chain " + torve::quoted_text(chain), counts.domain_lists);
      copy_answer(torve::AnswerKind::Chain, chain,
                  "the chain answer of " + torve::quoted_text(chain), counts.chains);
    }
  }

  // Copies the alignments of the domain pairs under `keys`; `records` is room
  // for their lines, reused from batch to batch.
  void copy_pair_batch(const std::vector<std::string>& keys, std::vector<std::string>& records) {
    records.assign(keys.size(), std::string());
    const std::vector<char> found = torve::find_pair_alignments(
        from, keys, [&](size_t index, std::string_view lines) { records[index] = lines; });
    stop_if_failed();
    std::vector<torve::PairAnswer> kept;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!found[i]) {
        note_missing("the alignments of the domain pair " + torve::quoted_text(keys[i]));
        continue;
      }
      kept.push_back({keys[i], records[i]});
    }
    torve::keep_pair_alignments(to, kept);
    stop_if_failed();
    counts.pairs += static_cast<int64_t>(kept.size());
  }

  // Copies the alignments of every pair x < y of the domain ids, keyed as the
  // download keys them, a batch at a time.
  void copy_pairs(const std::vector<std::string>& ids) {
    std::vector<std::string> keys;
    std::vector<std::string> records;
    for (size_t x = 0; x < ids.size(); ++x) {
      for (size_t y = x + 1; y < ids.size(); ++y) {
        keys.push_back(torve::domain_pair_key(ids[x], ids[y]));
        if (keys.size() == PairBatch) {
          copy_pair_batch(keys, records);
          keys.clear();
        }
      }
    }
    if (!keys.empty()) copy_pair_batch(keys, records);
  }

  // Ends the program when the source lacked any answer the run used.
  void stop_if_missing() const {
    if (missing == 0) return;
    fatal("the answer store " + torve::quoted_text(from.path) + " lacks " + first_missing +
          (missing > 1 ? " and " + std::to_string(missing - 1) + " more answers" : std::string()) +
          " that the run used (the run kept them in another store, or they were never kept, "
          "such as a domain pair answered with an error record); nothing was exported");
  }
};

}  // namespace

ExportCounts export_answers(const torve::RecordedRun& answers, const std::string& store_directory,
                            const std::string& folder, const torve::Env& env) {
  if (store_directory.empty()) {
    fatal("no answer store to export from: set TORVE_ZIRK_CACHE or give --store DIR");
  }
  if (!new_or_empty(env, folder)) {
    fatal("the export folder " + torve::quoted_text(folder) +
          " exists and is not empty: name a new folder");
  }
  std::string problem;
  torve::RecordStore from =
      open_export_store(env, store_directory, true, answers.service_url, problem);
  if (!torve::record_store_on(from)) fatal(problem);
  torve::RecordStore to = open_export_store(env, folder, false, answers.service_url, problem);
  // From here on a failure removes the folder again: no partial export stays.
  struct RemoveUnlessDone {
    const torve::Env& env;
    const std::string& folder;
    bool done = false;
    ~RemoveUnlessDone() {
      if (!done) remove_tree(env, folder);
    }
  } cleanup{env, folder};
  if (!torve::record_store_on(to)) fatal(problem);

  AnswerCopy copy{from, to, problem, ExportCounts{}, 0, std::string()};
  if (!answers.search_body_sha256.empty()) copy.copy_search(answers.search_body_sha256);
  copy.copy_chains(answers.chains);
  copy.copy_pairs(answers.domain_ids);
  copy.stop_if_missing();
  cleanup.done = true;
  return copy.counts;
}

}  // namespace torve_store
