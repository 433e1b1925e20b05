// SPDX-License-Identifier: MIT
#include "output_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "file_checksum.h"
#include "output_paths.h"
#include "path_safety.h"
#include "printed.h"
#include "report.h"
#include "signal_cleanup.h"

namespace torve {

namespace {

/// Tries lock attempts while another run removes its lock file as we take it.
constexpr int LockAttempts = 100;

// A lock file holds, one a line and paths as "<length>:<bytes>", the
// temporary files that the run holding it made beside its output (each named
// before the file is made) and, from just before the moves, the journal that
// records them:
//   temporary <length>:<path>
//   journal <length>:<path>
// Lines are only appended while the lock is held, so a run killed at any point
// leaves a list that the next run may act on: it removes exactly the listed
// temporaries, which is how the sweep proves that a file was made by a run of
// this program; a user's file that only looks alike is never listed.
constexpr std::string_view TemporaryWord = "temporary ";
constexpr std::string_view PointerWord = "journal ";
// A lock file lists a few temporaries and journals; anything longer is not one.
constexpr size_t LockLimit = 64 * 1024;

/// What one try to take a lock file gave.
enum class LockTry {
  Held,         ///< the lock is ours (`fd`)
  Busy,         ///< another run holds it
  Unavailable,  ///< the file cannot be opened or locked (errno says why)
  Replaced,     ///< the file was removed or replaced meanwhile: try again
  Foreign,      ///< the file is another user's (`owner`)
  Open,         ///< the file is the user's, but others can write it
  Special,      ///< the file is not a regular file
};

/// Tries once to take the lock file `lock`; sets `fd` when it is held. Never
/// waits: a pipe in its place is opened without blocking and then refused.
LockTry try_lock(const std::string& lock, int& fd, uid_t& owner) {
  fd =
      ::open(lock.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int saved = errno;
    struct stat st {};
    if (::lstat(lock.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
      owner = st.st_uid;
      return LockTry::Foreign;
    }
    errno = saved;
    return LockTry::Unavailable;
  }
  struct stat held {};
  if (::fstat(fd, &held) != 0) {
    const int saved = errno;
    ::close(fd);
    fd = -1;
    errno = saved;
    return LockTry::Unavailable;
  }
  // What a lock file lists is acted on, so it must be the user's own, a
  // regular file that nobody else can write.
  LockTry refused = LockTry::Held;
  if (!S_ISREG(held.st_mode))
    refused = LockTry::Special;
  else if (held.st_uid != ::geteuid())
    refused = LockTry::Foreign;
  else if ((held.st_mode & 022) != 0)
    refused = LockTry::Open;
  if (refused != LockTry::Held) {
    owner = held.st_uid;
    ::close(fd);
    fd = -1;
    return refused;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    ::close(fd);
    fd = -1;
    errno = saved;
    return saved == EWOULDBLOCK ? LockTry::Busy : LockTry::Unavailable;
  }
  // The holder removes the file before it lets go: a lock taken on a file
  // that is no longer at its name protects nothing.
  struct stat named {};
  if (::stat(lock.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev) {
    ::close(fd);
    fd = -1;
    return LockTry::Replaced;
  }
  return LockTry::Held;
}

void append_path(std::string& out, const std::string& path) {
  out += std::to_string(path.size());
  out += ':';
  out += path;
}

/// Reads what `text` holds from `at` on: a decimal number, then `after`.
bool read_number(std::string_view text, size_t& at, unsigned long long& value, char after) {
  const size_t start = at;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 20) {
    value = value * 10 + static_cast<unsigned long long>(text[at] - '0');
    ++at;
  }
  if (at == start || at >= text.size() || text[at] != after) return false;
  ++at;
  return true;
}

bool read_path(std::string_view text, size_t& at, std::string& path, char after) {
  unsigned long long length = 0;
  if (!read_number(text, at, length, ':') || length == 0 || length > text.size() - at) return false;
  path.assign(text.substr(at, length));
  at += length;
  if (at >= text.size() || text[at] != after || path.find('\0') != std::string::npos) return false;
  ++at;
  return true;
}

/// Writes the data of the file at `path` to the disk; false with errno set
/// when that fails.
bool sync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

/// Writes a directory's entries to the disk where the file system can;
/// renames are durable only then.
void sync_directory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

/// Whether something, of any kind, is at `path` (a final link not followed).
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// ---------------------------------------------------------------------------
// The journal of the moves. Text, one entry a line, paths as "<length>:<bytes>"
// so that any byte of a path reads back:
//   torve-client journal 2
//   <size> <checksum> <earlier> <earlier size> <earlier mtime> <length>:<temporary>
//   <length>:<target>
//   ...
//   end
//   moved
// <size> and <checksum> (16 hexadecimal digits) are the new file's; <earlier>
// is 1 when a regular file stood at the target, which the move keeps aside as
// "<temporary>.keep", with its size and modification time in nanoseconds. The
// journal is written whole under another name and then renamed, so a journal
// is never seen half written; "moved" is appended once every move is done and
// on the disk: from then on the moves only go forward. The journal of a run is
// named after its first output (".<name>.torve-journal" beside it), and each
// temporary after its own output, in that output's folder; a journal that
// names other files is not one.

constexpr std::string_view JournalHeader = "torve-client journal 2\n";
constexpr std::string_view JournalEnd = "end\n";
constexpr std::string_view MovedMark = "moved\n";
// A journal holds a few entries of two paths each; anything longer is not one.
constexpr size_t JournalLimit = 256 * 1024;

struct JournalEntry {
  std::string temporary;
  std::string target;
  uint64_t size = 0;  ///< the new file's size and checksum
  uint64_t sum = 0;
  bool earlier = false;  ///< a regular file stood at the target
  uint64_t earlier_size = 0;
  int64_t earlier_mtime = 0;  ///< nanoseconds
};

struct Journal {
  std::vector<JournalEntry> entries;
  bool moved = false;  ///< every move was done
};

std::string journal_text(const std::vector<JournalEntry>& entries) {
  std::string text(JournalHeader);
  for (const JournalEntry& e : entries) {
    char sum[17];
    std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(e.sum));
    text += std::to_string(e.size) + " " + sum + " " + (e.earlier ? "1 " : "0 ") +
            std::to_string(e.earlier_size) + " " +
            std::to_string(static_cast<unsigned long long>(e.earlier_mtime)) + " ";
    append_path(text, e.temporary);
    text += ' ';
    append_path(text, e.target);
    text += '\n';
  }
  text += JournalEnd;
  return text;
}

bool read_hex(std::string_view text, size_t& at, uint64_t& value) {
  if (text.size() - at < 17 || text[at + 16] != ' ') return false;
  value = 0;
  for (size_t i = 0; i < 16; ++i) {
    const char c = text[at + i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  at += 17;
  return true;
}

/// Parses the journal at `name`; false when it is not one of this program's
/// journals named as the run names it.
bool parse_journal(std::string_view text, const std::string& name, Journal& journal) {
  journal = {};
  if (text.substr(0, JournalHeader.size()) != JournalHeader) return false;
  size_t at = JournalHeader.size();
  std::vector<JournalEntry>& entries = journal.entries;
  while (at < text.size() && text.substr(at, JournalEnd.size()) != JournalEnd) {
    JournalEntry e;
    unsigned long long size = 0, earlier = 0, earlier_size = 0, earlier_mtime = 0;
    if (entries.size() >= MaxTracked || !read_number(text, at, size, ' ') ||
        !read_hex(text, at, e.sum) || !read_number(text, at, earlier, ' ') || earlier > 1 ||
        !read_number(text, at, earlier_size, ' ') || !read_number(text, at, earlier_mtime, ' ') ||
        !read_path(text, at, e.temporary, ' ') || !read_path(text, at, e.target, '\n') ||
        !temporary_name_of(e.temporary, e.target)) {
      return false;
    }
    e.size = size;
    e.earlier = earlier == 1;
    e.earlier_size = earlier_size;
    e.earlier_mtime = static_cast<int64_t>(earlier_mtime);
    entries.push_back(std::move(e));
  }
  if (at >= text.size() || entries.empty() || journal_path_for(entries.front().target) != name) {
    return false;
  }
  const std::string_view after = text.substr(at + JournalEnd.size());
  // A mark cut short by a crash counts as no mark: the moves are then
  // settled from what the files hold, which is always safe.
  if (after == MovedMark) {
    journal.moved = true;
  } else if (after.size() >= MovedMark.size() || MovedMark.substr(0, after.size()) != after) {
    return false;
  }
  return true;
}

/// What reading a journal gave.
enum class JournalRead { Read, Missing, Failed, Special, Foreign, Open };

/// The whole content of the journal at `path`, opened without following a
/// link and without blocking (a pipe in its place is refused, never waited
/// on); `owner` is set for a file that is not the user's.
JournalRead read_journal(const std::string& path, std::string& text, uid_t& owner) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return JournalRead::Missing;
    const int saved = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
      owner = st.st_uid;
      return JournalRead::Foreign;
    }
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return JournalRead::Special;
    errno = saved;
    return JournalRead::Failed;
  }
  struct stat st {};
  JournalRead result = JournalRead::Read;
  if (::fstat(fd, &st) != 0)
    result = JournalRead::Failed;
  else if (!S_ISREG(st.st_mode))
    result = JournalRead::Special;
  else if (st.st_uid != ::geteuid())
    result = JournalRead::Foreign;
  else if ((st.st_mode & 022) != 0)
    result = JournalRead::Open;
  owner = st.st_uid;
  text.clear();
  char buffer[4096];
  while (result == JournalRead::Read) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) result = JournalRead::Failed;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > JournalLimit) break;
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

/// Writes `text` as the whole content of the open file `fd` and to the disk.
bool rewrite_descriptor(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return ::fsync(fd) == 0;
}

/// Appends the "moved" mark to the journal and writes it to the disk.
bool mark_moved(const std::string& journal) {
  const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool ok =
      ::write(fd, MovedMark.data(), MovedMark.size()) == static_cast<ssize_t>(MovedMark.size()) &&
      ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

/// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// ---------------------------------------------------------------------------
// Where each output of a journal stands, told from what the files hold.

/// Whether the file at `path` is the new file of `e`: its size and checksum.
bool holds_new_file(const JournalEntry& e, const std::string& path) {
  uint64_t size = 0, sum = 0;
  return file_content(path, size, sum) && size == e.size && sum == e.sum;
}

/// Whether the target holds the earlier file of `e`: a regular file of its
/// size and modification time, or another file (the earlier file replaced by
/// a copy of itself) with the same bytes as its kept copy. A kept hard link
/// shares the target's bytes, an edit in place included, so it proves nothing.
bool holds_earlier_file(const JournalEntry& e) {
  if (!e.earlier) return false;
  struct stat st {};
  if (::lstat(e.target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (static_cast<uint64_t>(st.st_size) == e.earlier_size && mtime == e.earlier_mtime) return true;
  const std::string keep = keep_path_for(e.temporary);
  struct stat kept {};
  if (::lstat(keep.c_str(), &kept) != 0 || !S_ISREG(kept.st_mode)) return false;
  if (kept.st_dev == st.st_dev && kept.st_ino == st.st_ino) return false;
  return same_content(e.target, keep);
}

enum class Stand {
  Waiting,  ///< the new file is still to be moved, and the target is as it was
  Blocked,  ///< the new file is still to be moved, but the target was changed since
  Moved,    ///< the target holds the new file
  Back,     ///< the target holds what it held before the run (or nothing, as then)
  Lost,     ///< the new file is gone and the target holds something else
};

Stand stand_of(const JournalEntry& e) {
  if (holds_new_file(e, e.temporary)) {
    if (!present(e.target)) return Stand::Waiting;
    return holds_earlier_file(e) ? Stand::Waiting : Stand::Blocked;
  }
  if (holds_new_file(e, e.target)) return Stand::Moved;
  if (e.earlier ? holds_earlier_file(e) : !present(e.target)) return Stand::Back;
  return Stand::Lost;
}

/// Keeps the earlier file at `target` as `keep`: a hard link, or where the
/// file system has none a copy, with the earlier file's times, written to the
/// disk before it counts as kept. False with errno set when it cannot.
bool keep_aside(const std::string& target, const std::string& keep) {
  if (::link(target.c_str(), keep.c_str()) == 0) return true;
  const int saved = errno;
  if (saved == EEXIST) return false;
  std::error_code ec;
  if (!std::filesystem::copy_file(target, keep, ec)) {
    errno = ec ? ec.value() : saved;
    return false;
  }
  struct stat st {};
  const int fd = ::open(keep.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  bool ok = fd >= 0 && ::stat(target.c_str(), &st) == 0;
  if (ok) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ok = ::futimens(fd, times) == 0 && ::fsync(fd) == 0;
  }
  const int failed = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    ::unlink(keep.c_str());
    errno = failed;
  }
  return ok;
}

/// The folders of the entries' targets, each once.
std::vector<std::filesystem::path> folders_of(const std::vector<JournalEntry>& entries) {
  std::vector<std::filesystem::path> folders;
  for (const JournalEntry& e : entries) {
    const std::filesystem::path folder = std::filesystem::path(e.target).parent_path();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  return folders;
}

/// Keeps aside, before the first move, each earlier file that is still at its
/// target and not kept yet, and writes the kept files' names to the disk.
/// Returns "" or what failed, as "<target>: <reason>".
std::string keep_earlier_files(const std::vector<JournalEntry>& entries,
                               const std::vector<std::string>& shown) {
  bool kept = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    const std::string keep = keep_path_for(e.temporary);
    if (!e.earlier || present(keep) || !present(e.temporary) || !present(e.target)) {
      continue;
    }
    if (!keep_aside(e.target, keep)) {
      return shown[i] + ": cannot keep the earlier file aside: " + std::strerror(errno);
    }
    kept = true;
  }
  if (kept) {
    for (const std::filesystem::path& folder : folders_of(entries)) sync_directory(folder);
  }
  return "";
}

/// Moves each new file that is not in place yet onto its target, in order.
/// Returns "" or what failed, as "<target>: <reason>".
std::string move_forward(const std::vector<JournalEntry>& entries,
                         const std::vector<std::string>& shown) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    if (!present(e.temporary)) continue;  // moved already
    if (std::rename(e.temporary.c_str(), e.target.c_str()) != 0) {
      return shown[i] + ": " + std::strerror(errno);
    }
  }
  return "";
}

/// Puts back the earlier file of every entry whose target holds the new file
/// (a target that had none loses the new file), and removes the new files not
/// moved yet. A target that holds neither file is left as it is. Returns "" or,
/// for each file that could not be put back, which file, why and where its
/// kept copy is; `changed` gets the targets left as they were found.
std::string move_back(const std::vector<JournalEntry>& entries,
                      const std::vector<std::string>& shown, std::vector<std::string>& changed) {
  std::string problems;
  auto problem = [&](const std::string& text) {
    problems += (problems.empty() ? "" : "; ") + text;
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    const std::string keep = keep_path_for(e.temporary);
    const Stand stand = stand_of(e);
    if (stand == Stand::Moved) {
      if (present(keep)) {
        if (std::rename(keep.c_str(), e.target.c_str()) != 0) {
          problem("the earlier file of " + shown[i] + " could not be put back (" +
                  std::strerror(errno) + "): it is kept as " + escaped_text(keep));
          continue;
        }
      } else if (e.earlier) {
        problem("the earlier file of " + shown[i] + " is gone: no copy of it was kept");
        continue;
      } else {
        ::unlink(e.target.c_str());
      }
    } else if (stand == Stand::Waiting || stand == Stand::Blocked) {
      ::unlink(e.temporary.c_str());
    }
    if (present(keep)) {
      // Renaming a link onto the file it links to leaves both names; a kept
      // copy of a file that was changed since stays, and is named.
      if (holds_earlier_file(e) || !present(e.target)) {
        if (present(e.target)) {
          ::unlink(keep.c_str());
        } else if (std::rename(keep.c_str(), e.target.c_str()) != 0) {
          problem("the earlier file of " + shown[i] + " could not be put back (" +
                  std::strerror(errno) + "): it is kept as " + escaped_text(keep));
        }
      } else {
        changed.push_back(shown[i] + " (its earlier file is kept as " + escaped_text(keep) + ")");
      }
    } else if (stand == Stand::Blocked) {
      changed.push_back(shown[i]);
    }
  }
  return problems;
}

/// After one complete set is in place: the moves reach the disk, the journal
/// is marked (unless `marked` already), and the kept earlier files and the
/// journal go.
void finish_moves(const std::vector<JournalEntry>& entries, const std::string& journal,
                  bool forward, bool marked = false) {
  // The moves reach the disk before the journal that would redo them changes.
  for (const std::filesystem::path& folder : folders_of(entries)) sync_directory(folder);
  if (forward) {
    // Once marked, no later run puts an earlier file back; without the mark
    // (the journal cannot be written) the files alone still prove the moves.
    if (!marked) mark_moved(journal);
    for (const JournalEntry& e : entries) {
      const std::string keep = keep_path_for(e.temporary);
      if (present(keep)) ::unlink(keep.c_str());
    }
  }
  ::unlink(journal.c_str());
  sync_directory(std::filesystem::path(journal).parent_path());
}

/// The journal's entries for the pending files, which reach the disk first
/// (a failure ends the run), with what stands at each target; `shown` gets
/// each output as messages name it.
std::vector<JournalEntry> journal_entries(const std::vector<PendingMove>& pending,
                                          std::vector<std::string>& shown) {
  std::vector<JournalEntry> entries;
  for (const PendingMove& p : pending) {
    shown.push_back(shown_path(p.temporary));
    // The new files reach the disk before the journal that moves them.
    JournalEntry e;
    e.temporary = p.temporary;
    e.target = p.target;
    if (!sync_file(p.temporary) || !file_content(p.temporary, e.size, e.sum)) {
      fatal(system_error_text("write", p.temporary));
    }
    struct stat st {};
    if (::lstat(p.target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      e.earlier = true;
      e.earlier_size = static_cast<uint64_t>(st.st_size);
      e.earlier_mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

/// Writes the journal of `entries` whole under a temporary name (listed for
/// removal) and renames it to `journal`; a failure ends the run.
void write_journal(const std::vector<JournalEntry>& entries, const std::string& journal) {
  const std::string written = entries.front().temporary + ".journal";
  const int fd =
      ::open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fatal(system_error_text("open", written));
  track_removable(written);
  const bool whole = rewrite_descriptor(fd, journal_text(entries));
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (!whole) fatal(system_error_text("write", written));
  if (std::rename(written.c_str(), journal.c_str()) != 0) {
    fatal(system_error_text("rename " + written + " to", journal));
  }
  sync_directory(std::filesystem::path(journal).parent_path());
}

}  // namespace

int OutputLocks::hold(const std::filesystem::path& target, const std::string& shown) {
  const std::string lock = lock_path_for(target);
  for (size_t i = 0; i < held_.size(); ++i) {
    if (lock == held_[i].path) return static_cast<int>(i);
  }
  int fd = -1;
  uid_t owner = 0;
  LockTry got = LockTry::Replaced;
  for (int attempt = 0; attempt < LockAttempts && got == LockTry::Replaced; ++attempt) {
    got = try_lock(lock, fd, owner);
  }
  if (got == LockTry::Busy) {
    fatal("Another run is writing " + shown + " right now (it holds the lock " + lock +
          "). Wait for it to end, or give this run other output files.");
  }
  if (got == LockTry::Foreign || got == LockTry::Open || got == LockTry::Special) {
    const std::string why = got == LockTry::Foreign
                                ? "belongs to " + user_text(owner) + ", not to you"
                            : got == LockTry::Open ? "can be written by other users"
                                                   : "is not a regular file";
    const std::string fix = got == LockTry::Foreign
                                ? "If no run of theirs is writing there, they or an administrator "
                                  "can remove it"
                                : "If no other run is writing there, remove it";
    fatal("The lock file " + escaped_text(lock) + " of " + shown + " " + why +
          ", so this run does not use it: it names files that a run removes, and no run writes " +
          shown + " without its own lock. " + fix + "; or give this run other output files.");
  }
  if (got != LockTry::Held) {
    const std::string reason =
        got == LockTry::Replaced ? "it keeps being replaced by another run" : std::strerror(errno);
    fatal("Cannot take the lock " + lock + " of " + shown + ": " + reason + ". No run writes " +
          shown + " without it. If no other run is writing there, remove " + lock +
          "; or give this run other output files.");
  }
  if (lock_record_full()) {
    ::close(fd);
    fatal("too many output locks");
  }
  // Listed for the signal handler before it counts as held here.
  if (!track_lock(lock)) {
    ::close(fd);
    throw std::bad_alloc();
  }
  held_.push_back({lock, fd});
  return static_cast<int>(held_.size()) - 1;
}

/// Appends one line to the held lock `lock` ("<word><length>:<path>"), and
/// writes it to the disk when `durable`; a failure ends the run.
void OutputLocks::append(int lock, std::string_view word, const std::string& path, bool durable) {
  std::string line(word);
  append_path(line, path);
  line += '\n';
  // One write of a short line to a file opened for appending lands whole.
  const ssize_t put = ::write(held_[lock].fd, line.data(), line.size());
  if (put != static_cast<ssize_t>(line.size()) || (durable && ::fsync(held_[lock].fd) != 0)) {
    if (put >= 0 && put != static_cast<ssize_t>(line.size())) errno = EIO;
    fatal(system_error_text("write", held_[lock].path));
  }
}

/// What the held lock `lock` lists: the temporaries and the last journal.
/// A line cut short (a run killed as it wrote) and a longer file end the list.
void OutputLocks::read(int lock, std::vector<std::string>& temporaries, std::string& journal) {
  temporaries.clear();
  journal.clear();
  std::string text(LockLimit, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n =
        ::pread(held_[lock].fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = std::string_view(text).substr(at);
    std::string path;
    if (rest.substr(0, TemporaryWord.size()) == TemporaryWord) {
      at += TemporaryWord.size();
      if (!read_path(text, at, path, '\n')) break;
      temporaries.push_back(path);
    } else if (rest.substr(0, PointerWord.size()) == PointerWord) {
      at += PointerWord.size();
      if (!read_path(text, at, path, '\n')) break;
      journal = path;
    } else {
      break;
    }
  }
}

/// Finishes or undoes the moves that the journal at `journal` records, when it
/// records one of `member`'s: a run was killed while it moved its outputs into
/// place. Once every move was done (the journal's mark) the kept earlier files
/// only go. Otherwise the moves go forward when every new file is in place or
/// still to be moved onto a target that is as it was; they are undone when a
/// target cannot take its new file, where each target that holds the new file
/// gets its earlier file back; when a target holds neither file (it was
/// changed since), nothing is touched and the run ends, naming the files.
/// Says on standard error what it did.
void OutputLocks::settle_journal(const std::string& journal, const std::string& member) {
  std::string text;
  uid_t owner = 0;
  const std::string what = "The journal " + escaped_text(journal) +
                           " of a run that was stopped while it moved its output files into place ";
  switch (read_journal(journal, text, owner)) {
    case JournalRead::Missing: return;
    case JournalRead::Failed:
      fatal(system_error_text("read", journal) +
            " (the journal of a run that was stopped while it moved its output files into place)");
    case JournalRead::Special:
      fatal(what +
            "is not a regular file, so this run does not follow it. Remove it (it is not "
            "a journal of this program); or give this run other output files.");
    // A journal says which files to rename and remove: only one that this
    // user made, and that nobody else could have changed, is followed.
    case JournalRead::Foreign:
      fatal(what + "belongs to " + user_text(owner) +
            ", not to you, so this run does not follow it. If that run is no longer wanted, its "
            "owner or an administrator can remove it; or give this run other output files.");
    case JournalRead::Open:
      fatal(what +
            "can be written by other users, so this run does not follow it. If that run "
            "is no longer wanted, remove it; or give this run other output files.");
    case JournalRead::Read: break;
  }
  Journal j;
  if (!parse_journal(text, journal, j)) {
    fatal(what +
          "is damaged. Check its output files and the files kept beside them (\".keep\"), "
          "then remove it.");
  }
  std::vector<JournalEntry>& entries = j.entries;
  const bool concerns_member = std::any_of(
      entries.begin(), entries.end(), [&](const JournalEntry& e) { return e.target == member; });
  if (!concerns_member) return;  // a lock file that named it was left by a later run
  std::vector<std::string> shown;
  for (const JournalEntry& e : entries) {
    // A folder that is gone holds nothing of the run to move or put back.
    const std::filesystem::path target(e.target);
    std::error_code ec;
    if (std::filesystem::is_directory(target.parent_path(), ec)) {
      hold(target, escaped_text(e.target));
    }
    shown.push_back(escaped_text(e.target));
  }
  const std::string lead = "a run was stopped while it moved its output files into place";
  if (j.moved) {
    finish_moves(entries, journal, true, true);
    note(lead +
         "; it had moved them all, so only the earlier files it kept aside were removed "
         "now, and " +
         listed(shown) + " stay as they are");
    return;
  }
  std::vector<Stand> stands;
  for (const JournalEntry& e : entries) stands.push_back(stand_of(e));
  auto all = [&](auto test) { return std::all_of(stands.begin(), stands.end(), test); };
  std::vector<std::string> lost;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (stands[i] == Stand::Lost) lost.push_back(shown[i]);
    if (stands[i] == Stand::Moved && entries[i].earlier &&
        !present(keep_path_for(entries[i].temporary))) {
      lost.push_back(shown[i] + " (its earlier file was not kept)");
    }
  }
  if (!lost.empty()) {
    keep_journal_locks();
    std::vector<std::string> kept;
    for (const JournalEntry& e : entries) {
      if (present(e.temporary)) kept.push_back(escaped_text(e.temporary) + " (new)");
      const std::string keep = keep_path_for(e.temporary);
      if (present(keep)) kept.push_back(escaped_text(keep) + " (earlier)");
    }
    fatal("A run was stopped while it moved its output files into place, and " + listed(lost) +
          (lost.size() == 1 ? " holds" : " hold") +
          " neither the file that run moved there nor the file it replaced (changed since?), so "
          "this run can neither finish nor undo those moves without losing a file, and changed "
          "nothing. " +
          (kept.empty() ? std::string("No other file of that run is left. ")
                        : "Its other files are kept as " + listed(kept) + ". ") +
          "Put the files you want at " + listed(shown) + ", then remove " + escaped_text(journal) +
          " and those kept files.");
  }
  std::string failure;
  if (!all([](Stand s) { return s == Stand::Waiting || s == Stand::Moved; })) {
    failure = std::any_of(stands.begin(), stands.end(), [](Stand s) { return s == Stand::Back; })
                  ? "some of its new files are gone"
                  : "some of its outputs were changed since";
  }
  if (failure.empty()) failure = keep_earlier_files(entries, shown);
  if (failure.empty()) failure = move_forward(entries, shown);
  if (failure.empty()) {
    finish_moves(entries, journal, true);
    note(lead + "; its moves were finished, so " + listed(shown) +
         " hold that run's results together");
    return;
  }
  std::vector<std::string> changed;
  const std::string problems = move_back(entries, shown, changed);
  if (!problems.empty()) {
    keep_journal_locks();
    fatal(
        "A run was stopped while it moved its output files into place, and its moves could "
        "neither be finished (" +
        failure + ") nor undone: " + problems + ". Put the kept files back by hand, then remove " +
        escaped_text(journal) + ".");
  }
  finish_moves(entries, journal, false);
  note(lead + "; its moves could not be finished (" + failure + ") and were undone, so " +
       listed(shown) + " are as they were before that run" +
       (changed.empty() ? std::string()
                        : ", apart from the changes made since to " + listed(changed)));
}

/// Removes the temporary files that the run which held the lock `lock` before
/// listed in it (with the filter's "_cleaned" file and the journal being
/// written beside each), then empties the list. Called with every journal of
/// these outputs settled, so no live run owns any of them and no set of
/// outputs needs them. Only listed names of the temporaries' form, regular
/// files of the user's, go; earlier files kept aside (".keep") stay: only a
/// journal says when one may go.
void OutputLocks::remove_listed_temporaries(int lock) {
  std::vector<std::string> temporaries;
  std::string journal;
  read(lock, temporaries, journal);
  const std::filesystem::path target = target_of_lock(held_[lock].path);
  for (const std::string& temporary : temporaries) {
    if (!temporary_name_of(temporary, target)) continue;
    for (const std::string& name : {temporary, temporary + "_cleaned", temporary + ".journal"}) {
      struct stat st {};
      if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        ::unlink(name.c_str());
      }
    }
  }
  if (::ftruncate(held_[lock].fd, 0) != 0) fatal(system_error_text("write", held_[lock].path));
}

void OutputLocks::lock(const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::string>> journals;  // journal, output it names
  for (const std::string& path : paths) {
    const std::filesystem::path target = resolved(path);
    // A device or pipe is written as it is; no lock file goes beside it.
    std::error_code ec;
    const auto status = std::filesystem::status(target, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
      continue;
    }
    const int lock = hold(target, path);
    // A run whose first output this is keeps its journal beside it; the
    // lock file of every output of a run names that run's journal, which is
    // followed only when it has a journal's name.
    journals.emplace_back(journal_path_for(target), target.string());
    std::vector<std::string> temporaries;
    std::string named;
    read(lock, temporaries, named);
    if (!named.empty() && journal_name(named)) journals.emplace_back(named, target.string());
  }
  {
    // Signals wait while files are moved, so that the moves end together.
    const SignalsHeld held;
    for (const auto& [journal, member] : journals) settle_journal(journal, member);
  }
  for (int lock = 0; lock < static_cast<int>(held_.size()); ++lock) remove_listed_temporaries(lock);
}

void OutputLocks::list_temporary(int lock, const std::string& temporary) {
  append(lock, TemporaryWord, temporary, false);
}

std::string OutputLocks::move_into_place(const std::vector<PendingMove>& pending) {
  std::vector<std::string> shown;
  const std::vector<JournalEntry> entries = journal_entries(pending, shown);
  if (entries.empty()) return "";
  const std::string journal = journal_path_for(entries.front().target);
  // Each lock file names the journal first, then the journal is made
  // whole under a temporary name and put in place: a run killed before
  // then has moved nothing, and no journal is found.
  for (const JournalEntry& e : entries) {
    const int lock = hold(e.target, shown_path(e.temporary));
    append(lock, PointerWord, journal, true);
  }
  write_journal(entries, journal);

  // Every earlier file is kept aside first, so that a move that fails
  // part-way can put back the files already replaced.
  std::string failure = keep_earlier_files(entries, shown);
  const bool kept = failure.empty();
  if (kept) failure = move_forward(entries, shown);
  if (failure.empty()) {
    finish_moves(entries, journal, true);
    return "";
  }
  std::vector<std::string> changed;
  const std::string problems = move_back(entries, shown, changed);
  if (problems.empty()) {
    finish_moves(entries, journal, false);
    if (kept && entries.size() > 1) failure += "; the output files already replaced were put back";
  } else {
    keep_journal_locks();
    failure += "; " + problems;
  }
  return failure;
}

void OutputLocks::release() noexcept {
  const bool keep = journal_locks_kept();
  for (const Held& h : held_) {
    if (!keep) ::unlink(h.path.c_str());
    ::close(h.fd);
  }
  held_.clear();
  forget_lock_records();
}

}  // namespace torve
