// SPDX-License-Identifier: MIT
// The local answer store: service answers that a run accepted, kept in one
// SQLite file per store directory so that a later run against the same service
// asks only for what is missing. Self-contained: it never ends the run; every
// problem, running out of memory included, becomes one warning text and the
// store switches itself off. Its clock, the checks of its directory and file
// and the owners it names go through the Env of its settings; SQLite does its
// own file I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "env.h"

struct sqlite3;
struct sqlite3_stmt;
struct z_stream_s;

namespace torve {

/// Where the store lives and how old an entry may be.
struct RecordStoreSettings {
  std::string directory;      ///< empty: no store at all
  int64_t max_age_days = 30;  ///< older entries are misses (0: every entry is stale)
  /// The wall clock of stamps and ages, and the directory, the file and the
  /// user they are checked against (SQLite does its own I/O). Never null;
  /// tests hand one whose clock they set to age entries.
  const Env* env = &system_env();
  /// Record bodies are zlib-compressed when written, which halves the file
  /// (either form is read).
  bool compress = true;
  /// The answer size cap, which the service that opens the store sets from
  /// its HTTP settings: a stored body longer than an answer may be is a
  /// damaged entry (a miss).
  int64_t max_answer_bytes = int64_t{1} << 30;
  /// Only read: the directory and the file must exist and are never written
  /// (nothing is kept). A directory the user cannot write is read without
  /// file locks, so that a folder shared read-only (on a network file system
  /// too) can be replayed; such a folder must not change while it is read.
  bool read_only = false;
};

/// The variables that name the store's directory and the age, in days, of
/// the entries it still answers with.
inline constexpr const char* CacheVariable = "TORVE_ZIRK_CACHE";
inline constexpr const char* CacheDaysVariable = "TORVE_ZIRK_CACHE_DAYS";
/// The largest value of TORVE_ZIRK_CACHE_DAYS.
inline constexpr int64_t MaxAgeDaysLimit = 1000000;
/// The age limit in days of an offline replay, the largest there is, so that
/// no entry of an exported store ever expires.
inline constexpr int64_t MaxRecordAgeDays = MaxAgeDaysLimit;

/// Sets `settings` from TORVE_ZIRK_CACHE (unset or empty: no store) and
/// TORVE_ZIRK_CACHE_DAYS, read like every setting (whole_number_from_environment)
/// from `env`, which the settings then carry. Returns the message of a days
/// value that is not a whole number from 0 to MaxAgeDaysLimit, set or not a
/// store, and then leaves the days at 30; else "".
std::string record_store_settings_from_environment(RecordStoreSettings& settings, const Env& env);

/// Receives the store's one warning (a single line, without any program prefix).
using RecordStoreWarning = std::function<void(const std::string& message)>;

/// What kind of answer an entry holds; each kind has its own keys.
enum class AnswerKind : int {
  Search = 1,          ///< key: the exact chain-search request body
  DomainList = 2,      ///< key: the chain identifier; the raw domain answer (may be empty)
  Chain = 3,           ///< key: the chain identifier; the raw chain answer
  PairAlignments = 4,  ///< key: "ID1_ID2" as requested; the usable records, one per line
};

/// Closes a SQLite connection (one whose statements are still alive closes when
/// the last of them is finalized).
struct SqliteClose {
  void operator()(sqlite3* db) const;
};
/// Finalizes a prepared statement.
struct SqliteFinalize {
  void operator()(sqlite3_stmt* statement) const;
};

/// An open store. Move-only; its connection and statements are owned and closed
/// when it is destroyed or switched off. When `db` is null the store is off and
/// every call is a miss or does nothing.
struct RecordStore {
  std::unique_ptr<sqlite3, SqliteClose> db;
  std::string path;     ///< the SQLite file
  int64_t service = 0;  ///< row of the base URL; answers of two services never mix
  RecordStoreSettings settings;
  RecordStoreWarning warn;
  // Declared after `db`, so that they are finalized before it closes.
  std::unique_ptr<sqlite3_stmt, SqliteFinalize> find;
  std::unique_ptr<sqlite3_stmt, SqliteFinalize> keep;
  /// Reused buffers and zlib streams of the body coding (made on first use).
  std::string packed;
  std::string unpacked;
  struct DeflaterEnd {
    void operator()(z_stream_s* stream) const;
  };
  struct InflaterEnd {
    void operator()(z_stream_s* stream) const;
  };
  std::unique_ptr<z_stream_s, DeflaterEnd> deflater;
  std::unique_ptr<z_stream_s, InflaterEnd> inflater;
  bool damage_reported = false;  ///< the run's one warning about damaged entries was given
};

/// The name of the SQLite file inside the store directory.
inline constexpr const char* RecordStoreFileName = "zirk_answers.sqlite";

/// The key of a domain pair's answer: "ID1_ID2", the pair as the download
/// requests it (ID1 before ID2 in the run's list of distinct domain ids).
std::string domain_pair_key(std::string_view id1, std::string_view id2);

/// Opens (creating when missing: the directory, like mkdir -p, and the file,
/// private to the user whatever the umask: 0700 and 0600) the store of
/// `settings.directory` for the service at `base_url`, keyed without the URL's
/// user name and password. Any failure (cannot create, not a store, corrupt,
/// other layout version, read-only, full disk, locked beyond the busy timeout)
/// calls `warn` once with a text naming the file and the reason and returns a
/// store that is off; so does a store that someone outside the user and the
/// user's groups could have written (a world-writable directory or file, or
/// one of another user that is not group-owned by one of the user's groups).
/// An empty directory gives a store that is off without any warning.
RecordStore open_record_store(const RecordStoreSettings& settings, const std::string& base_url,
                              RecordStoreWarning warn);

inline bool record_store_on(const RecordStore& store) { return store.db != nullptr; }

/// "reusing service answers from FILE (entries up to N days old)".
std::string record_store_start_message(const RecordStore& store);

/// "alignments of N domain pairs came from the answer store, M were downloaded".
std::string record_store_download_message(int64_t from_store, int64_t downloaded);

/// Warns, once per store, that a stored entry of `kind` is damaged (its stored
/// form does not decode, or the answer fails the checks of a downloaded one).
/// The entry is then treated as missing: the answer asked for again replaces it.
void record_store_damaged_entry(RecordStore& store, AnswerKind kind);

/// Switches an open store off with its one warning, "answer store FILE:
/// REASON; going on without it" (for a failure that its caller met, such as
/// running out of memory for the store's keys).
void record_store_switch_off(RecordStore& store, const std::string& reason);

/// The stored answer of `kind` under `key`, unless missing, expired, damaged
/// (one warning for the run) or the store is off.
std::optional<std::string> find_answer(RecordStore& store, AnswerKind kind, std::string_view key);

/// The keys of every fresh entry of `kind` of the store's service, in key
/// order (for the few entries of a kind such as the chain search; empty when
/// the store is off or fails, which then switches it off).
std::vector<std::string> stored_keys(RecordStore& store, AnswerKind kind);

/// Keeps an accepted answer, replacing an older one; committed before it returns.
void keep_answer(RecordStore& store, AnswerKind kind, std::string_view key,
                 std::string_view answer);

/// The accepted answer for one requested domain pair: the usable records the
/// service returned for it, each a raw JSON line followed by '\n', in arrival
/// order; empty when it returned nothing usable.
struct PairAnswer {
  std::string_view key;  ///< "ID1_ID2" as requested
  std::string_view records;
};

/// Looks up many pairs at once. For every key with a fresh entry, in the order
/// of `keys`, calls `found(index, records)` (the view lives until the call
/// returns) and marks it; returns one flag per key (1: answered by the store).
/// `found` may throw; the store stays usable.
std::vector<char> find_pair_alignments(
    RecordStore& store, const std::vector<std::string>& keys,
    const std::function<void(size_t index, std::string_view records)>& found);

/// Keeps the answers of one accepted request in one transaction.
void keep_pair_alignments(RecordStore& store, const std::vector<PairAnswer>& answers);

/// The pairs of one alignment request and what its answer gave each: the rules
/// of which pair answers are kept. A pair keeps its usable records as received
/// (each line plus '\n', in arrival order), or nothing when it got none or only
/// low-similarity records. A pair that got an error record is not kept, so a
/// later run asks again. A usable record that matches no requested pair could
/// not be replayed, so then no pair of the request is kept; an error record
/// that matches none could belong to any pair without records, so those are
/// not kept.
class PairRequestAnswers {
 public:
  /// A pair of the request, "ID1_ID2" as requested.
  void add_pair(const std::string& id1, const std::string& id2);
  /// One record of the answer: its two identifiers, whether its status marks
  /// it usable or of low similarity (else an error), and its JSON line.
  void take(std::string_view id1, std::string_view id2, bool usable, bool low_similarity,
            std::string_view line);
  /// Keeps the accepted answer in one transaction and starts the next request.
  void keep(RecordStore& store);

 private:
  void take_record(std::string_view id1, std::string_view id2, bool usable, std::string_view line);
  void out_of_memory();
  std::vector<std::string> keys_;                    // "ID1_ID2" as requested
  std::unordered_map<std::string, size_t> pair_of_;  // both orders of each pair
  std::vector<std::string> records_;
  std::vector<char> error_;
  bool stray_usable_ = false;
  bool stray_error_ = false;
  bool out_of_memory_ = false;  ///< memory ran out: nothing of this request is kept
};

}  // namespace torve
