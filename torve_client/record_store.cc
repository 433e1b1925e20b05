// SPDX-License-Identifier: MIT
#include "record_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <new>
#include <utility>

#include "env.h"
#include "report.h"
#include "text.h"

namespace torve {

namespace {

// Layout of the file; a file of another version is left alone.
constexpr int LayoutVersion = 1;
// PRAGMA application_id of our files ("ZIRK"), so that a SQLite file of
// another program in the directory is never taken for a store.
constexpr int ApplicationId = 0x5a49524b;

// How long a run waits for another run that holds the file locked.
constexpr int BusyTimeoutMs = 60000;
// The batch lookup lets writers of other runs in after this many keys.
constexpr size_t LookupsPerReadTransaction = 10000;

constexpr int64_t SecondsPerDay = 86400;

// Body forms.
constexpr int BodyPlain = 0;
constexpr int BodyDeflated = 1;  // 4-byte little-endian length, then a zlib stream

// zlib never expands a stream by more than about 1032 to 1: a declared length
// beyond that, or beyond the answer size cap (settings.max_answer_bytes), is a
// damaged entry, refused before anything is allocated.
constexpr uint64_t MaxInflateRatio = 1032;

// Preset dictionary of the deflated form: the keys and common values of the
// service's records, the likeliest last. Part of the layout: changing it
// needs a new LayoutVersion.
constexpr std::string_view Dictionary =
    R"(","DepositionDate":"","Length":,"DomainID":"","PDBID":"","Sequence":"","Segments":"A:)"
    R"(","ResidueNumbers":"","Start":,"End":,"SliceStart":0,"SliceEnd":)"
    R"({"StatusCode":17,"StatusMessage":"","SCORE":,"LOWSIMILARITY":true}
)"
    R"({"StatusCode":-1,"StatusMessage":"","SCORE":","ID1":"","ID2":"","PRIMS1":"",)"
    R"("SECOS1":"","PRIMS2":"","SECOS2":"","EQUIVALENCE":"","LOWSIMILARITY":false}
)";

constexpr const char* SchemaSql =
    "CREATE TABLE services("
    "  id INTEGER PRIMARY KEY,"
    "  url BLOB NOT NULL UNIQUE);"
    "CREATE TABLE answers("
    "  service INTEGER NOT NULL,"
    "  kind INTEGER NOT NULL,"
    "  key BLOB NOT NULL,"
    "  stored INTEGER NOT NULL,"  // seconds since the epoch
    "  form INTEGER NOT NULL,"
    "  body BLOB NOT NULL,"
    "  PRIMARY KEY(service, kind, key));";

constexpr const char* FindSql =
    "SELECT form, body FROM answers WHERE service=?1 AND kind=?2 AND key=?3 AND stored>=?4";
constexpr const char* KeepSql =
    "INSERT OR REPLACE INTO answers(service, kind, key, stored, form, body) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6)";

int64_t now_seconds(const RecordStoreSettings& settings) {
  return static_cast<int64_t>(Env::Wall::to_time_t(settings.env->wall_now()));
}

std::string join_path(const std::string& directory, const char* name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// The store gives up: one warning, then every later call is a no-op.
void switch_off(RecordStore& store, const std::string& reason) {
  store.find.reset();
  store.keep.reset();
  store.db.reset();
  // One warning per store, however many calls fail afterwards.
  if (RecordStoreWarning warn = std::exchange(store.warn, nullptr)) {
    warn("answer store " + escaped_text(store.path) + ": " + reason + "; going on without it");
  }
}

// SQLite's words for the last failure, with the system's when it has one.
std::string sqlite_reason(sqlite3* db, int rc) {
  std::string reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    reason += " (another run kept it locked for " + std::to_string(BusyTimeoutMs / 1000) + " s)";
  }
  const int system_errno = db ? sqlite3_system_errno(db) : 0;
  if (system_errno != 0 && rc != SQLITE_BUSY) {
    reason += std::string(" (") + std::strerror(system_errno) + ")";
  }
  return reason;
}

void fail(RecordStore& store, int rc) { switch_off(store, sqlite_reason(store.db.get(), rc)); }

// Runs one operation of the store. An exception inside it, above all
// std::bad_alloc from a large body or many keys, switches the store off like
// any other failure of its own: the store never ends a run.
template <class Operation>
void guarded(RecordStore& store, Operation&& operation) {
  try {
    operation();
  } catch (const std::bad_alloc&) {
    switch_off(store, "out of memory");
  } catch (const std::exception& error) {
    switch_off(store, error.what());
  }
}

// Runs SQL without results; false after a failure (the store is then off).
bool run_sql(RecordStore& store, const char* sql) {
  if (!store.db.get()) return false;
  const int rc = sqlite3_exec(store.db.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    fail(store, rc);
    return false;
  }
  return true;
}

// Ends a transaction quietly after a failure or an exception.
void abandon_transaction(sqlite3* db) {
  if (db && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Reads one integer PRAGMA; false after a failure.
bool read_pragma(RecordStore& store, const char* sql, int64_t& value) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(store.db.get(), sql, -1, &statement, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
      rc = SQLITE_OK;
    }
  }
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    fail(store, rc);
    return false;
  }
  sqlite3_finalize(statement);
  return true;
}

// Creates the layout in a new file, or checks the one found. Another run may be
// creating it at the same moment, and the two header fields are read one after
// the other, so a commit of that run can fall between them (a version of 0
// beside this client's application id): whatever is not the finished layout is
// read again, and decided, under the write lock.
bool prepare_layout(RecordStore& store) {
  int64_t version = 0;
  int64_t application = 0;
  if (!read_pragma(store, "PRAGMA user_version", version)) return false;
  if (!read_pragma(store, "PRAGMA application_id", application)) return false;
  if (version != LayoutVersion || application != ApplicationId) {
    if (!run_sql(store, "BEGIN IMMEDIATE")) return false;
    int64_t objects = 0;
    if (!read_pragma(store, "PRAGMA user_version", version) ||
        !read_pragma(store, "PRAGMA application_id", application) ||
        !read_pragma(store, "SELECT count(*) FROM sqlite_master", objects)) {
      return false;
    }
    if (version == 0 && application == 0 && objects == 0) {
      const std::string create = std::string(SchemaSql) +
                                 "PRAGMA application_id=" + std::to_string(ApplicationId) +
                                 ";PRAGMA user_version=" + std::to_string(LayoutVersion) + ";";
      if (!run_sql(store, create.c_str())) return false;
      version = LayoutVersion;
      application = ApplicationId;
    }
    if (!run_sql(store, "COMMIT")) return false;
  }
  if (application != ApplicationId) {
    switch_off(store, "the file is not an answer store of this client");
    return false;
  }
  if (version != LayoutVersion) {
    switch_off(store, "the file has layout version " + std::to_string(version) +
                          ", this client reads version " + std::to_string(LayoutVersion) +
                          " (remove the file to start a new store)");
    return false;
  }
  return true;
}

// The row of the base URL, added when new.
bool register_service(RecordStore& store, const std::string& base_url) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(store.db.get(), "INSERT OR IGNORE INTO services(url) VALUES(?1)", -1,
                              &statement, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_blob64(statement, 1, base_url.data(),
                             static_cast<sqlite3_uint64>(base_url.size()), SQLITE_STATIC);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(statement);
  statement = nullptr;
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v2(store.db.get(), "SELECT id FROM services WHERE url=?1", -1, &statement,
                            nullptr);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_blob64(statement, 1, base_url.data(),
                             static_cast<sqlite3_uint64>(base_url.size()), SQLITE_STATIC);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      store.service = sqlite3_column_int64(statement, 0);
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_OK) {
    fail(store, rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
    return false;
  }
  return true;
}

// The base URL as the store keys it: without a user name and password, so
// that no secret is kept. Runs with and without credentials against one
// service share its answers. "" when they cannot be told apart from the rest
// of the URL: such a URL keys nothing.
std::string service_name(std::string_view url) {
  return url_credentials_separable(url) ? url_without_credentials(url) : std::string();
}

// Earlier versions keyed answers by the URL as given, password included (also
// one that a '#' or '?' in the password hid from their clean-up): such
// services and their answers are removed, their pages overwritten.
bool forget_credentials(RecordStore& store) {
  std::vector<int64_t> secret;
  sqlite3_stmt* statement = nullptr;
  int rc =
      sqlite3_prepare_v2(store.db.get(), "SELECT id, url FROM services", -1, &statement, nullptr);
  while (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const void* data = sqlite3_column_blob(statement, 1);
    const std::string_view url(data ? static_cast<const char*>(data) : "",
                               static_cast<size_t>(sqlite3_column_bytes(statement, 1)));
    if (service_name(url) != url) secret.push_back(sqlite3_column_int64(statement, 0));
    rc = SQLITE_OK;
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) {
    fail(store, rc);
    return false;
  }
  if (secret.empty()) return true;
  std::string sql = "PRAGMA secure_delete=ON;BEGIN IMMEDIATE;";
  for (int64_t id : secret) {
    sql += "DELETE FROM answers WHERE service=" + std::to_string(id) + ";";
    sql += "DELETE FROM services WHERE id=" + std::to_string(id) + ";";
  }
  sql += "COMMIT;PRAGMA secure_delete=OFF;";
  if (!run_sql(store, sql.c_str())) {
    abandon_transaction(store.db.get());
    return false;
  }
  return true;
}

/// "NAME (ID)", or the id alone when the user or group has no name.
std::string named_id(const std::string& name, int64_t id) {
  return name.empty() ? std::to_string(id) : name + " (" + std::to_string(id) + ")";
}

// Why someone outside the user and the user's groups could have written the
// file or directory of `st` (`what` names it); empty when nobody could. The
// superuser can write anything anyway, so a file of root's counts as the
// user's own. A store shared by a lab (group-owned by the lab's group,
// group-writable, not world-writable) is trusted by every member.
std::string stranger_access(const Env& env, const struct stat& st, const std::string& what,
                            const std::string& path) {
  const char* const Risk = ", so others could change the stored answers";
  if (st.st_mode & S_IWOTH) {
    return what + " is writable by every user" + Risk +
           " (fix: set TORVE_ZIRK_CACHE to a directory of your own, or chmod o-w " +
           escaped_text(path) + ")";
  }
  const bool own = st.st_uid == env.user() || st.st_uid == 0;
  const bool our_group = env.in_group(st.st_gid);
  const std::string group = named_id(env.group_name(st.st_gid), st.st_gid);
  if (!own && !our_group) {
    return what + " belongs to user " + named_id(env.user_name(st.st_uid), st.st_uid) +
           " and group " + group + ", neither you nor one of your groups" + Risk +
           " (fix: set TORVE_ZIRK_CACHE to a directory of your own, or share the store through "
           "a group you are in)";
  }
  if ((st.st_mode & S_IWGRP) && !our_group) {
    return what + " is writable by group " + group + ", which you are not in" + Risk +
           " (fix: chmod g-w " + escaped_text(path) + ")";
  }
  return "";
}

// Creates the missing directories of `directory` (like mkdir -p), each private
// to the user (0700) whatever the umask; the message of a failure, or empty.
std::string make_private_directories(const Env& env, const std::string& directory) {
  std::filesystem::path so_far;
  for (const std::filesystem::path& part : std::filesystem::path(directory)) {
    so_far /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (env.mkdir(so_far.c_str(), 0700) == 0) {
      if (env.chmod(so_far.c_str(), 0700) != 0) {
        return "cannot create the directory " + escaped_text(directory) + ": " +
               std::strerror(errno);
      }
      continue;
    }
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && env.stat(so_far.c_str(), st) == 0 && S_ISDIR(st.st_mode)) continue;
    return "cannot create the directory " + escaped_text(directory) + ": " +
           std::strerror(error == EEXIST ? ENOTDIR : error);
  }
  return "";
}

// Creates the store file private to the user (0600) when it is missing, or
// checks that no stranger could have written the one found; the message of a
// problem, or empty.
std::string make_private_file(const Env& env, const std::string& path) {
  const int fd = env.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const bool private_mode = env.fchmod(fd, 0600) == 0;
    const int error = errno;
    env.close(fd);
    return private_mode ? "" : std::string("cannot make the file private: ") + std::strerror(error);
  }
  if (errno != EEXIST) return std::string("cannot create the file: ") + std::strerror(errno);
  struct stat st {};
  if (env.stat(path.c_str(), st) != 0) return std::string(std::strerror(errno));
  return stranger_access(env, st, "the file", path);
}

// A packed body: the unpacked length in PackedHeaderBytes bytes, least
// significant first, then the zlib stream.
constexpr size_t PackedHeaderBytes = 4;

// Packs `body` into store.packed; returns the form used. Deflating halves
// record bodies; tiny or empty ones stay plain.
int pack(RecordStore& store, std::string_view body) {
  if (!store.settings.compress || body.size() < 64 || body.size() > 0xFFFFFFFFu) return BodyPlain;
  if (!store.deflater) {
    auto stream = std::make_unique<z_stream>();
    if (deflateInit(stream.get(), Z_DEFAULT_COMPRESSION) != Z_OK) return BodyPlain;
    store.deflater.reset(stream.release());
  } else if (deflateReset(store.deflater.get()) != Z_OK) {
    return BodyPlain;
  }
  z_stream& z = *store.deflater;
  // Without its dictionary the stream could not be read back: kept plain then.
  if (deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(Dictionary.data()),
                           static_cast<uInt>(Dictionary.size())) != Z_OK) {
    return BodyPlain;
  }
  const uLong bound = deflateBound(&z, static_cast<uLong>(body.size()));
  store.packed.resize(PackedHeaderBytes + bound);
  const uint32_t length = static_cast<uint32_t>(body.size());
  for (size_t i = 0; i < PackedHeaderBytes; ++i) {
    store.packed[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(store.packed.data() + PackedHeaderBytes);
  z.avail_out = static_cast<uInt>(bound);
  const int rc = deflate(&z, Z_FINISH);
  const size_t size = PackedHeaderBytes + z.total_out;
  if (rc != Z_STREAM_END || size >= body.size()) return BodyPlain;
  store.packed.resize(size);
  return BodyDeflated;
}

// Unpacks a stored body into store.unpacked; false when it is damaged (the
// zlib stream carries a checksum of the body).
bool unpack(RecordStore& store, std::string_view body) {
  if (body.size() < PackedHeaderBytes) return false;
  uint32_t length = 0;
  for (size_t i = 0; i < PackedHeaderBytes; ++i) {
    length |= static_cast<uint32_t>(static_cast<unsigned char>(body[i])) << (8 * i);
  }
  const uint64_t packed_size = body.size() - PackedHeaderBytes;
  if (static_cast<int64_t>(length) > store.settings.max_answer_bytes ||
      length > packed_size * MaxInflateRatio + 64) {
    return false;
  }
  if (!store.inflater) {
    auto stream = std::make_unique<z_stream>();
    if (inflateInit(stream.get()) != Z_OK) return false;
    store.inflater.reset(stream.release());
  } else if (inflateReset(store.inflater.get()) != Z_OK) {
    return false;
  }
  z_stream& z = *store.inflater;
  store.unpacked.resize(length);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data() + PackedHeaderBytes));
  z.avail_in = static_cast<uInt>(body.size() - PackedHeaderBytes);
  z.next_out = reinterpret_cast<Bytef*>(store.unpacked.data());
  z.avail_out = length;
  int rc = inflate(&z, Z_FINISH);
  if (rc == Z_NEED_DICT) {
    rc = inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(Dictionary.data()),
                              static_cast<uInt>(Dictionary.size()));
    if (rc == Z_OK) rc = inflate(&z, Z_FINISH);
  }
  return rc == Z_STREAM_END && z.total_out == length && z.avail_in == 0;
}

const char* kind_words(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::Search: return "chain search answer";
    case AnswerKind::DomainList: return "domain answer";
    case AnswerKind::Chain: return "chain answer";
    case AnswerKind::PairAlignments: return "domain pair answer";
  }
  return "answer";
}

// The body of the current row of store.find, decoded; nullopt (with the
// run's one warning) when it is damaged: the entry is then a miss, and the
// answer asked for again replaces it.
std::optional<std::string_view> row_body(RecordStore& store, AnswerKind kind) {
  const int form = sqlite3_column_int(store.find.get(), 0);
  const void* data = sqlite3_column_blob(store.find.get(), 1);
  const size_t size = static_cast<size_t>(sqlite3_column_bytes(store.find.get(), 1));
  std::string_view body(data ? static_cast<const char*>(data) : "", size);
  if (form == BodyPlain && static_cast<int64_t>(size) <= store.settings.max_answer_bytes) {
    return body;
  }
  if (form == BodyDeflated && unpack(store, body)) return std::string_view(store.unpacked);
  record_store_damaged_entry(store, kind);
  return std::nullopt;
}

// The binds below return SQLITE_OK or the first failure: a value that was not
// bound would leave the statement with another row's or no value.
int first_failure(std::initializer_list<int> codes) {
  for (int rc : codes) {
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int bind_key(sqlite3_stmt* statement, int index, std::string_view key) {
  // Keys are always bound as BLOB: a TEXT value never equals a BLOB one.
  return sqlite3_bind_blob64(statement, index, key.empty() ? "" : key.data(),
                             static_cast<sqlite3_uint64>(key.size()), SQLITE_STATIC);
}

int bind_find(RecordStore& store, AnswerKind kind) {
  const int64_t limit = now_seconds(store.settings) - store.settings.max_age_days * SecondsPerDay;
  return first_failure({sqlite3_bind_int64(store.find.get(), 1, store.service),
                        sqlite3_bind_int(store.find.get(), 2, static_cast<int>(kind)),
                        sqlite3_bind_int64(store.find.get(), 4, limit)});
}

// Adds one row inside the caller's transaction; false after a failure.
bool keep_row(RecordStore& store, AnswerKind kind, std::string_view key, std::string_view body) {
  const int form = pack(store, body);
  const std::string_view stored = form == BodyPlain ? body : std::string_view(store.packed);
  int rc = first_failure(
      {sqlite3_bind_int64(store.keep.get(), 1, store.service),
       sqlite3_bind_int(store.keep.get(), 2, static_cast<int>(kind)),
       bind_key(store.keep.get(), 3, key),
       sqlite3_bind_int64(store.keep.get(), 4, now_seconds(store.settings)),
       sqlite3_bind_int(store.keep.get(), 5, form),
       // The 64-bit length: a body of 2 GiB or more would wrap
       // around as an int. SQLite refuses what passes its own
       // limit (SQLITE_TOOBIG), which switches the store off.
       sqlite3_bind_blob64(store.keep.get(), 6, stored.empty() ? "" : stored.data(),
                           static_cast<sqlite3_uint64>(stored.size()), SQLITE_STATIC)});
  if (rc == SQLITE_OK) rc = sqlite3_step(store.keep.get());
  sqlite3_reset(store.keep.get());
  if (rc != SQLITE_DONE) {
    const std::string reason = sqlite_reason(store.db.get(), rc);
    abandon_transaction(store.db.get());
    switch_off(store, reason);
    return false;
  }
  return true;
}

// Rolls back a write transaction that an exception left open.
struct RollbackOnExit {
  RecordStore& store;
  ~RollbackOnExit() {
    if (store.db) abandon_transaction(store.db.get());
  }
};

bool commit(RecordStore& store) {
  const int rc = sqlite3_exec(store.db.get(), "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  const std::string reason = sqlite_reason(store.db.get(), rc);
  abandon_transaction(store.db.get());
  switch_off(store, reason);
  return false;
}

// The row of the base URL in a store that is only read; false (the store off)
// when it holds no answers of that service.
bool find_service(RecordStore& store, const std::string& base_url) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(store.db.get(), "SELECT id FROM services WHERE url=?1", -1,
                              &statement, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_blob64(statement, 1, base_url.data(),
                             static_cast<sqlite3_uint64>(base_url.size()), SQLITE_STATIC);
  }
  if (rc == SQLITE_OK) rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) store.service = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    switch_off(store, "it holds no answers of the service " + base_url +
                          " (the run it came from used another -url)");
  } else {
    fail(store, rc);
  }
  return false;
}

// What keeps the existing directory `directory_path` and its store file
// `file_path` from being read, or empty when nothing does: a directory or a
// file that is not one, or that a stranger could have written.
std::string read_only_access_problem(const Env& env, const std::string& directory_path,
                                     const std::string& file_path) {
  struct stat directory {};
  if (env.stat(directory_path.c_str(), directory) != 0 || !S_ISDIR(directory.st_mode)) {
    return directory_path + " is not a directory";
  }
  std::string problem =
      stranger_access(env, directory, "the directory " + directory_path, directory_path);
  if (!problem.empty()) return problem;
  struct stat file {};
  if (env.lstat(file_path.c_str(), file) != 0) {
    return std::string("cannot read the file: ") + std::strerror(errno);
  }
  if (!S_ISREG(file.st_mode)) return "the file is not a regular file";
  return stranger_access(env, file, "the file", file_path);
}

// Opens the store's file with the SQLite `flags` through the file system
// layer `vfs` (null: the default) and sets how long a locked file is waited
// for; false (the store off) when it cannot be opened. SQLite makes a
// connection even when the open fails; the store owns it either way, so that
// switching off closes it.
bool open_connection(RecordStore& store, int flags, const char* vfs) {
  sqlite3* connection = nullptr;
  const int rc = sqlite3_open_v2(store.path.c_str(), &connection, flags, vfs);
  store.db.reset(connection);
  if (rc != SQLITE_OK) {
    fail(store, rc);
    return false;
  }
  sqlite3_busy_timeout(store.db.get(), BusyTimeoutMs);
  return true;
}

// Prepares `sql` to be kept for the life of the store in `owner`; false (the
// store off) when it cannot be.
bool prepare_kept_statement(RecordStore& store, const char* sql,
                            std::unique_ptr<sqlite3_stmt, SqliteFinalize>& owner) {
  sqlite3_stmt* statement = nullptr;
  const int prepared =
      sqlite3_prepare_v3(store.db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  owner.reset(statement);
  if (prepared != SQLITE_OK) {
    fail(store, prepared);
    return false;
  }
  return true;
}

// Whether the file is an answer store of this client with the layout it
// reads; otherwise the store is off.
bool check_layout_stamp(RecordStore& store) {
  int64_t version = 0;
  int64_t application = 0;
  if (!read_pragma(store, "PRAGMA application_id", application)) return false;
  if (!read_pragma(store, "PRAGMA user_version", version)) return false;
  if (application != ApplicationId) {
    switch_off(store, "the file is not an answer store of this client");
    return false;
  }
  if (version != LayoutVersion) {
    switch_off(store, "the file has layout version " + std::to_string(version) +
                          ", this client reads version " + std::to_string(LayoutVersion));
    return false;
  }
  return true;
}

// Opens the store of an existing directory for reading only: nothing is
// created, changed or kept. Whoever could have written the directory or the
// file is checked as for a store that is written. A directory that the user
// cannot write is read without locks (SQLite's "unix-none"): its files take
// no journal of this client, and the locks of a network file system, which
// SQLite cannot rely on, are not needed.
void open_read_only(RecordStore& store, const std::string& base_url) {
  const Env& env = *store.settings.env;
  const std::string& directory_path = store.settings.directory;
  const std::string problem = read_only_access_problem(env, directory_path, store.path);
  if (!problem.empty()) {
    switch_off(store, problem);
    return;
  }
  const bool unlocked = env.access(directory_path.c_str(), W_OK) != 0;
  if (!open_connection(store, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                       unlocked ? "unix-none" : nullptr)) {
    return;
  }
  if (!check_layout_stamp(store)) return;
  if (!run_sql(store, "PRAGMA cache_size=-16384")) return;
  if (!prepare_kept_statement(store, FindSql, store.find)) return;
  const std::string service = service_name(base_url);
  if (service.empty()) {
    switch_off(store,
               "the base URL's user name and password cannot be told apart from the rest "
               "of it (write a \"/\", \"?\", \"#\" or \"@\" in them as %2F, %3F, %23 or %40)");
    return;
  }
  find_service(store, service);
}

// What keeps the store's directory `directory_path` (made, private, when it is
// missing) from holding a store that is written, or empty when nothing does.
std::string writable_directory_problem(const Env& env, const std::string& directory_path) {
  std::string problem = make_private_directories(env, directory_path);
  if (!problem.empty()) return problem;
  struct stat directory {};
  if (env.stat(directory_path.c_str(), directory) != 0 || !S_ISDIR(directory.st_mode)) {
    return escaped_text(directory_path) + " is not a directory";
  }
  // Whoever can write the directory can put any file in it.
  problem = stranger_access(env, directory, "the directory " + escaped_text(directory_path),
                            directory_path);
  if (!problem.empty()) return problem;
  // The rollback journal is made beside the file, so the directory must be writable.
  if (env.access(directory_path.c_str(), W_OK) != 0) {
    return "the directory " + escaped_text(directory_path) +
           " is not writable: " + std::strerror(errno);
  }
  return std::string();
}

// Sets up a connection that writes: the journal, the layout, the flushes and
// the kept statements; false (the store off) after a failure.
bool set_up_writing(RecordStore& store) {
  if (sqlite3_db_readonly(store.db.get(), "main") == 1) {
    switch_off(store, "the file is read-only");
    return false;
  }
  // The default rollback journal, also on network file systems; a file left in
  // another mode is switched back. This is also the first read of the file.
  if (!run_sql(store, "PRAGMA journal_mode=DELETE")) return false;
  if (!prepare_layout(store)) return false;
  // Commits are not flushed to the disk: a killed run leaves the journal (or
  // the finished commit) in the system's file cache, which is all that a
  // consistent store after a kill needs, and a commit then costs a tenth of a
  // millisecond instead of the 10 to 15 ms of the flushes here, paid once per
  // template answer. A power failure may damage the file; damage that SQLite
  // or the body check finds switches the store off or makes the entry a miss.
  if (!run_sql(store, "PRAGMA synchronous=OFF")) return false;
  if (!run_sql(store, "PRAGMA cache_size=-16384")) return false;
  return prepare_kept_statement(store, FindSql, store.find) &&
         prepare_kept_statement(store, KeepSql, store.keep);
}

// Opens (or makes) the store in its directory to be read and written.
void open_writable(RecordStore& store, const std::string& base_url) {
  const Env& env = *store.settings.env;
  std::string problem = writable_directory_problem(env, store.settings.directory);
  if (problem.empty()) problem = make_private_file(env, store.path);
  if (!problem.empty()) {
    switch_off(store, problem);
    return;
  }
  if (!open_connection(store, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                       nullptr)) {
    return;
  }
  if (!set_up_writing(store)) return;
  if (!forget_credentials(store)) return;
  const std::string service = service_name(base_url);
  if (service.empty()) {
    switch_off(store,
               "the base URL's user name and password cannot be told apart from the rest of it, "
               "so its answers are not kept (write a \"/\", \"?\", \"#\" or \"@\" in them as "
               "%2F, %3F, %23 or %40)");
    return;
  }
  register_service(store, service);
}

}  // namespace

std::string domain_pair_key(std::string_view id1, std::string_view id2) {
  std::string key;
  key.reserve(id1.size() + 1 + id2.size());
  key += id1;
  key += '_';
  key += id2;
  return key;
}

void SqliteClose::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void SqliteFinalize::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

std::string record_store_settings_from_environment(RecordStoreSettings& settings, const Env& env) {
  settings = RecordStoreSettings{};
  settings.env = &env;
  if (const char* directory = env.variable(CacheVariable)) settings.directory = directory;
  // A bad value is refused like every setting's, also without a store: it is
  // a mistake either way, and it would mislead once a store is named.
  int64_t days = settings.max_age_days;
  std::string problem =
      whole_number_from_environment(CacheDaysVariable, 0, MaxAgeDaysLimit, days, "days", env);
  settings.max_age_days = days;
  return problem;
}

RecordStore open_record_store(const RecordStoreSettings& settings, const std::string& base_url,
                              RecordStoreWarning warn) {
  RecordStore store;
  store.settings = settings;
  store.warn = std::move(warn);
  if (settings.directory.empty()) return store;
  store.path = join_path(settings.directory, RecordStoreFileName);
  if (settings.read_only) {
    open_read_only(store, base_url);
  } else {
    open_writable(store, base_url);
  }
  return store;
}

void record_store_damaged_entry(RecordStore& store, AnswerKind kind) {
  if (std::exchange(store.damage_reported, true) || !store.warn) return;
  store.warn("answer store " + escaped_text(store.path) + ": a stored " + kind_words(kind) +
             " is damaged; damaged entries are asked for again and replaced");
}

std::string record_store_start_message(const RecordStore& store) {
  return "reusing service answers from " + escaped_text(store.path) + " (entries up to " +
         std::to_string(store.settings.max_age_days) + " days old)";
}

std::string record_store_download_message(int64_t from_store, int64_t downloaded) {
  return "alignments of " + std::to_string(from_store) +
         " domain pairs came from the answer store, " + std::to_string(downloaded) +
         " were downloaded";
}

void record_store_switch_off(RecordStore& store, const std::string& reason) {
  if (record_store_on(store)) switch_off(store, reason);
}

std::optional<std::string> find_answer(RecordStore& store, AnswerKind kind, std::string_view key) {
  if (!record_store_on(store)) return std::nullopt;
  std::optional<std::string> answer;
  guarded(store, [&] {
    int rc = first_failure({bind_find(store, kind), bind_key(store.find.get(), 3, key)});
    if (rc == SQLITE_OK) rc = sqlite3_step(store.find.get());
    if (rc == SQLITE_ROW) {
      // Reset however the copy ends, so that the row is let go of.
      struct Reset {
        sqlite3_stmt* statement;
        ~Reset() { sqlite3_reset(statement); }
      } reset{store.find.get()};
      if (std::optional<std::string_view> body = row_body(store, kind)) answer.emplace(*body);
      return;
    }
    sqlite3_reset(store.find.get());
    if (rc != SQLITE_DONE) fail(store, rc);
  });
  if (!record_store_on(store)) answer.reset();
  return answer;
}

std::vector<std::string> stored_keys(RecordStore& store, AnswerKind kind) {
  std::vector<std::string> keys;
  if (!record_store_on(store)) return keys;
  guarded(store, [&] {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(store.db.get(),
                                "SELECT key FROM answers WHERE service=?1 AND kind=?2 AND "
                                "stored>=?3 ORDER BY key",
                                -1, &statement, nullptr);
    const std::unique_ptr<sqlite3_stmt, SqliteFinalize> owned(statement);
    const int64_t limit = now_seconds(store.settings) - store.settings.max_age_days * SecondsPerDay;
    if (rc == SQLITE_OK) {
      rc = first_failure({sqlite3_bind_int64(statement, 1, store.service),
                          sqlite3_bind_int(statement, 2, static_cast<int>(kind)),
                          sqlite3_bind_int64(statement, 3, limit)});
    }
    while (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
      const void* data = sqlite3_column_blob(statement, 0);
      keys.emplace_back(data ? static_cast<const char*>(data) : "",
                        static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
      rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE) {
      keys.clear();
      fail(store, rc);
    }
  });
  return keys;
}

void keep_answer(RecordStore& store, AnswerKind kind, std::string_view key,
                 std::string_view answer) {
  if (!record_store_on(store) || store.settings.read_only) return;
  guarded(store, [&] {
    if (!run_sql(store, "BEGIN IMMEDIATE")) return;
    const RollbackOnExit rollback{store};
    if (!keep_row(store, kind, key, answer)) return;
    commit(store);
  });
}

std::vector<char> find_pair_alignments(
    RecordStore& store, const std::vector<std::string>& keys,
    const std::function<void(size_t index, std::string_view records)>& found) {
  std::vector<char> answered(keys.size(), 0);
  // Ends the open read transaction however the loop is left.
  struct ReadTransaction {
    RecordStore& store;
    bool open = false;
    bool begin() {
      open = run_sql(store, "BEGIN");
      return open;
    }
    bool end() {
      open = false;
      return run_sql(store, "COMMIT");
    }
    ~ReadTransaction() {
      if (store.find.get()) sqlite3_reset(store.find.get());
      if (open) abandon_transaction(store.db.get());
    }
  } transaction{store};

  int bound = SQLITE_OK;  // the binds shared by every lookup of the transaction
  // An exception of `found` is the caller's and goes on; one of the store's
  // own (memory, while a body is unpacked) switches the store off.
  bool in_found = false;
  try {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!record_store_on(store)) break;
      if (i % LookupsPerReadTransaction == 0) {
        if (transaction.open && !transaction.end()) break;
        if (!transaction.begin()) break;
        bound = bind_find(store, AnswerKind::PairAlignments);
      }
      int rc = first_failure({bound, bind_key(store.find.get(), 3, keys[i])});
      if (rc == SQLITE_OK) rc = sqlite3_step(store.find.get());
      if (rc == SQLITE_ROW) {
        if (std::optional<std::string_view> records = row_body(store, AnswerKind::PairAlignments)) {
          answered[i] = 1;
          in_found = true;
          found(i, *records);
          in_found = false;
        }
      } else if (rc != SQLITE_DONE) {
        sqlite3_reset(store.find.get());
        transaction.open = false;
        abandon_transaction(store.db.get());
        fail(store, rc);
        break;
      }
      sqlite3_reset(store.find.get());
    }
  } catch (const std::bad_alloc&) {
    if (in_found) throw;
    switch_off(store, "out of memory");
  } catch (const std::exception& error) {
    if (in_found) throw;
    switch_off(store, error.what());
  }
  if (transaction.open && record_store_on(store)) transaction.end();
  return answered;
}

void keep_pair_alignments(RecordStore& store, const std::vector<PairAnswer>& answers) {
  if (!record_store_on(store) || store.settings.read_only || answers.empty()) return;
  guarded(store, [&] {
    if (!run_sql(store, "BEGIN IMMEDIATE")) return;
    const RollbackOnExit rollback{store};
    for (const PairAnswer& answer : answers) {
      if (!keep_row(store, AnswerKind::PairAlignments, answer.key, answer.records)) return;
    }
    commit(store);
  });
}

namespace {

// A key of a pair that no identifiers can make ambiguous.
std::string pair_match_key(std::string_view id1, std::string_view id2) {
  std::string key = std::to_string(id1.size());
  key += ':';
  key += id1;
  key += id2;
  return key;
}

}  // namespace

// What a request's answers hold is the store's memory: when it runs out, the
// request's answers are dropped and keep() switches the store off.
void PairRequestAnswers::out_of_memory() {
  *this = PairRequestAnswers{};
  out_of_memory_ = true;
}

void PairRequestAnswers::add_pair(const std::string& id1, const std::string& id2) {
  if (out_of_memory_) return;
  try {
    pair_of_.emplace(pair_match_key(id1, id2), keys_.size());
    pair_of_.emplace(pair_match_key(id2, id1), keys_.size());
    keys_.push_back(id1 + "_" + id2);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

void PairRequestAnswers::take(std::string_view id1, std::string_view id2, bool usable,
                              bool low_similarity, std::string_view line) {
  if (low_similarity || out_of_memory_) return;
  try {
    take_record(id1, id2, usable, line);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

void PairRequestAnswers::take_record(std::string_view id1, std::string_view id2, bool usable,
                                     std::string_view line) {
  auto found = pair_of_.find(pair_match_key(id1, id2));
  if (found == pair_of_.end()) {
    (usable ? stray_usable_ : stray_error_) = true;
    return;
  }
  if (records_.empty()) {
    records_.resize(keys_.size());
    error_.resize(keys_.size(), 0);
  }
  if (usable) {
    records_[found->second] += line;
    records_[found->second] += '\n';
  } else {
    error_[found->second] = 1;
  }
}

void PairRequestAnswers::keep(RecordStore& store) {
  if (out_of_memory_) {
    record_store_switch_off(store, "out of memory");
  } else {
    guarded(store, [&] {
      std::vector<PairAnswer> answers;
      if (!stray_usable_) {
        answers.reserve(keys_.size());
        for (size_t i = 0; i < keys_.size(); ++i) {
          const bool got_records = !records_.empty() && !records_[i].empty();
          if (!records_.empty() && error_[i]) continue;
          if (!got_records && stray_error_) continue;
          answers.push_back({keys_[i], got_records ? std::string_view(records_[i]) : ""});
        }
      }
      keep_pair_alignments(store, answers);
    });
  }
  *this = PairRequestAnswers{};
}

void RecordStore::DeflaterEnd::operator()(z_stream_s* stream) const {
  deflateEnd(stream);
  delete stream;
}

void RecordStore::InflaterEnd::operator()(z_stream_s* stream) const {
  inflateEnd(stream);
  delete stream;
}

}  // namespace torve
