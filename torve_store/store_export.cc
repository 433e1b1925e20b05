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

}  // namespace

ExportCounts export_answers(const torve::RecordedRun& answers, const std::string& store_directory,
                            const std::string& folder, const torve::Env& env) {
  using torve::AnswerKind;
  if (store_directory.empty()) {
    fatal("no answer store to export from: set TORVE_ZIRK_CACHE or give --store DIR");
  }
  if (!new_or_empty(env, folder)) {
    fatal("the export folder " + torve::quoted_text(folder) +
          " exists and is not empty: name a new folder");
  }
  std::string problem;
  torve::RecordStoreSettings from_settings;
  from_settings.env = &env;
  from_settings.directory = store_directory;
  from_settings.read_only = true;
  from_settings.max_age_days = torve::MaxRecordAgeDays;
  torve::RecordStore from = torve::open_record_store(from_settings, answers.service_url,
                                                     [&](const std::string& m) { problem = m; });
  if (!torve::record_store_on(from)) fatal(problem);

  torve::RecordStoreSettings to_settings;
  to_settings.env = &env;
  to_settings.directory = folder;
  torve::RecordStore to = torve::open_record_store(to_settings, answers.service_url,
                                                   [&](const std::string& m) { problem = m; });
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
  auto store_failed = [&] {
    if (!torve::record_store_on(from) || !torve::record_store_on(to)) fatal(problem);
  };

  ExportCounts counts;
  int64_t missing = 0;
  std::string first_missing;
  auto miss = [&](std::string what) {
    if (missing++ == 0) first_missing = std::move(what);
  };
  auto copy = [&](AnswerKind kind, const std::string& key, std::string what, int64_t& count) {
    std::optional<std::string> answer = torve::find_answer(from, kind, key);
    store_failed();
    if (!answer) return miss(std::move(what));
    torve::keep_answer(to, kind, key, *answer);
    store_failed();
    ++count;
  };

  if (!answers.search_body_sha256.empty()) {
    bool found = false;
    for (const std::string& key : torve::stored_keys(from, AnswerKind::Search)) {
      if (torve::sha256_hex(key) != answers.search_body_sha256) continue;
      copy(AnswerKind::Search, key, "the chain search", counts.searches);
      found = true;
      break;
    }
    store_failed();
    if (!found) miss("the chain search (request body SHA-256 " + answers.search_body_sha256 + ")");
  }
  for (const std::string& chain : answers.chains) {
    copy(AnswerKind::DomainList, chain, "the domain answer of chain " + torve::quoted_text(chain),
         counts.domain_lists);
    copy(AnswerKind::Chain, chain, "the chain answer of " + torve::quoted_text(chain),
         counts.chains);
  }

  // Every pair x < y of the domain ids, keyed as the download keys them.
  const std::vector<std::string>& ids = answers.domain_ids;
  std::vector<std::string> keys;
  std::vector<std::string> records;
  auto copy_batch = [&] {
    records.assign(keys.size(), std::string());
    const std::vector<char> found = torve::find_pair_alignments(
        from, keys, [&](size_t index, std::string_view lines) { records[index] = lines; });
    store_failed();
    std::vector<torve::PairAnswer> kept;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!found[i]) {
        miss("the alignments of the domain pair " + torve::quoted_text(keys[i]));
        continue;
      }
      kept.push_back({keys[i], records[i]});
    }
    torve::keep_pair_alignments(to, kept);
    store_failed();
    counts.pairs += static_cast<int64_t>(kept.size());
    keys.clear();
  };
  for (size_t x = 0; x < ids.size(); ++x) {
    for (size_t y = x + 1; y < ids.size(); ++y) {
      keys.push_back(torve::domain_pair_key(ids[x], ids[y]));
      if (keys.size() == PairBatch) copy_batch();
    }
  }
  if (!keys.empty()) copy_batch();

  if (missing > 0) {
    fatal("the answer store " + torve::quoted_text(from.path) + " lacks " + first_missing +
          (missing > 1 ? " and " + std::to_string(missing - 1) + " more answers" : std::string()) +
          " that the run used (the run kept them in another store, or they were never kept, "
          "such as a domain pair answered with an error record); nothing was exported");
  }
  cleanup.done = true;
  return counts;
}

}  // namespace torve_store
