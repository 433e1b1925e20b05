// SPDX-License-Identifier: MIT
#include "store_export.h"

#include <openssl/evp.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "printed.h"
#include "record_store.h"
#include "report.h"
#include "text.h"

namespace torve_store {

namespace {

using torve::fatal;

constexpr std::string_view RecordName = "torve-run-record";
constexpr int64_t RecordVersion = 1;

// The pairs are copied this many at a time, so that the keys in memory stay a batch.
constexpr size_t PairBatch = 10000;

std::string field_problem(const std::string& path, std::string_view field, std::string_view what) {
  return "run record " + torve::quoted_text(path) + ": " + std::string(field) + " " +
         std::string(what);
}

std::string text_of(simdjson::dom::element element, const std::string& path,
                    std::string_view field) {
  std::string_view text;
  if (element.get(text) != simdjson::SUCCESS) fatal(field_problem(path, field, "is not a text"));
  return std::string(text);
}

std::vector<std::string> texts_of(simdjson::dom::object object, std::string_view key,
                                  const std::string& path, std::string_view field) {
  simdjson::dom::array array;
  if (object[key].get(array) != simdjson::SUCCESS) {
    fatal(field_problem(path, field, "is missing or not a list"));
  }
  std::vector<std::string> texts;
  texts.reserve(array.size());
  for (simdjson::dom::element e : array) texts.push_back(text_of(e, path, field));
  return texts;
}

// A SHA-256 digest in hex, either case, in lower case; empty when it is not one.
std::string lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return "";
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return lower;
}

// Whether `folder` is missing or an empty directory.
bool new_or_empty(const std::string& folder) {
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) return !error;
  return std::filesystem::is_directory(folder, error) && std::filesystem::is_empty(folder, error) &&
         !error;
}

}  // namespace

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    fatal("cannot compute a SHA-256 digest");
  }
  static const char* const Hex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += Hex[digest[i] >> 4];
    hex += Hex[digest[i] & 15];
  }
  return hex;
}

RecordAnswers read_record_answers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fatal(torve::system_error_text("open", path));
  if (!S_ISREG(st.st_mode)) fatal("run record " + torve::quoted_text(path) + " is not a file");
  if (st.st_size > MaxRecordBytes) {
    fatal("run record " + torve::quoted_text(path) + " is larger than " +
          std::to_string(MaxRecordBytes >> 20) + " MiB, more than any run writes");
  }
  const std::string content = torve::read_whole_file(path);
  simdjson::dom::parser parser;
  simdjson::dom::object record;
  if (parser.parse(simdjson::padded_string(content)).get(record) != simdjson::SUCCESS) {
    fatal("run record " + torve::quoted_text(path) + " is not one JSON object");
  }
  std::string_view name;
  if (record["record"].get(name) != simdjson::SUCCESS || name != RecordName) {
    fatal("run record " + torve::quoted_text(path) +
          " is not a run record of torve_client "
          "(its \"record\" is not \"" +
          std::string(RecordName) + "\")");
  }
  int64_t version = 0;
  if (record["record_version"].get(version) != simdjson::SUCCESS || version < 1) {
    fatal(field_problem(path, "record_version", "is missing or not a whole number from 1"));
  }
  if (version > RecordVersion) {
    fatal("run record " + torve::quoted_text(path) + " has record_version " +
          std::to_string(version) + ", newer than " + std::to_string(RecordVersion) +
          ", the one this torve_store reads");
  }
  RecordAnswers answers;
  simdjson::dom::element url;
  if (record["service"]["url"].get(url) != simdjson::SUCCESS) {
    fatal(field_problem(path, "service.url", "is missing"));
  }
  answers.service_url = text_of(url, path, "service.url");
  simdjson::dom::object used;
  if (record["answers"].get(used) != simdjson::SUCCESS) {
    fatal(field_problem(path, "answers", "is missing or not an object"));
  }
  simdjson::dom::element search;
  if (used["search_body_sha256"].get(search) != simdjson::SUCCESS) {
    fatal(field_problem(path, "answers.search_body_sha256", "is missing"));
  }
  if (!search.is_null()) {
    answers.has_search = true;
    answers.search_body_sha256 =
        lower_hex_digest(text_of(search, path, "answers.search_body_sha256"));
    if (answers.search_body_sha256.empty()) {
      fatal(field_problem(path, "answers.search_body_sha256", "is not a SHA-256 digest in hex"));
    }
  }
  answers.chains = texts_of(used, "chains", path, "answers.chains");
  answers.domain_ids = texts_of(used, "domain_ids", path, "answers.domain_ids");
  return answers;
}

ExportCounts export_answers(const RecordAnswers& answers, const std::string& store_directory,
                            const std::string& folder) {
  using torve::AnswerKind;
  if (store_directory.empty()) {
    fatal("no answer store to export from: set TORVE_ZIRK_CACHE or give --store DIR");
  }
  if (!new_or_empty(folder)) {
    fatal("the export folder " + torve::quoted_text(folder) +
          " exists and is not empty: name a new folder");
  }
  std::string problem;
  torve::RecordStoreSettings from_settings;
  from_settings.directory = store_directory;
  from_settings.read_only = true;
  from_settings.max_age_days = torve::MaxRecordAgeDays;
  torve::RecordStore from = torve::open_record_store(from_settings, answers.service_url,
                                                     [&](const std::string& m) { problem = m; });
  if (!torve::record_store_on(from)) fatal(problem);

  torve::RecordStoreSettings to_settings;
  to_settings.directory = folder;
  torve::RecordStore to = torve::open_record_store(to_settings, answers.service_url,
                                                   [&](const std::string& m) { problem = m; });
  // From here on a failure removes the folder again: no partial export stays.
  struct RemoveUnlessDone {
    const std::string& folder;
    bool done = false;
    ~RemoveUnlessDone() {
      if (done) return;
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } cleanup{folder};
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

  if (answers.has_search) {
    bool found = false;
    for (const std::string& key : torve::stored_keys(from, AnswerKind::Search)) {
      if (sha256_hex(key) != answers.search_body_sha256) continue;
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
