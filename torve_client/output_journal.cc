// SPDX-License-Identifier: MIT
#include "output_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "file_checksum.h"
#include "output_paths.h"
#include "printed.h"
#include "report.h"
#include "signal_cleanup.h"

namespace torve {

void append_path(std::string& out, const std::string& path) {
  out += std::to_string(path.size());
  out += ':';
  out += path;
}

/// Reads what `text` holds from `at` on: a decimal number, then `after`.
bool read_number(std::string_view text, size_t& at, unsigned long long& value, char after) {
  const size_t start = at;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    const auto digit = static_cast<unsigned long long>(text[at] - '0');
    // A number beyond 64 bits is not one this program wrote.
    if (value > (std::numeric_limits<unsigned long long>::max() - digit) / 10) return false;
    value = value * 10 + digit;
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
static bool sync_file(const std::string& path, const Env& env) {
  const int fd = env.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool ok = env.sync(fd) == 0;
  const int saved = errno;
  env.close(fd);
  errno = saved;
  return ok;
}

/// Writes a directory's entries to the disk where the file system can;
/// renames are durable only then.
void sync_directory(const std::filesystem::path& directory, const Env& env) {
  const int fd = env.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  env.sync(fd);
  env.close(fd);
}

/// Whether something, of any kind, is at `path` (a final link not followed).
bool present(const std::string& path, const Env& env) {
  struct stat st {};
  return env.lstat(path.c_str(), st) == 0 || errno != ENOENT;
}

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

static std::string journal_text(const std::vector<JournalEntry>& entries) {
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

static bool read_hex(std::string_view text, size_t& at, uint64_t& value) {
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

/// The whole content of the journal at `path`, opened without following a
/// link and without blocking (a pipe in its place is refused, never waited
/// on); `owner` is set for a file that is not the user's.
JournalRead read_journal(const std::string& path, std::string& text, uid_t& owner, const Env& env) {
  const int fd = env.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return JournalRead::Missing;
    const int saved = errno;
    struct stat st {};
    if (env.lstat(path.c_str(), st) == 0 && st.st_uid != env.user()) {
      owner = st.st_uid;
      return JournalRead::Foreign;
    }
    if (env.lstat(path.c_str(), st) == 0 && S_ISLNK(st.st_mode)) return JournalRead::Special;
    errno = saved;
    return JournalRead::Failed;
  }
  struct stat st {};
  JournalRead result = JournalRead::Read;
  if (env.fstat(fd, st) != 0)
    result = JournalRead::Failed;
  else if (!S_ISREG(st.st_mode))
    result = JournalRead::Special;
  else if (st.st_uid != env.user())
    result = JournalRead::Foreign;
  else if ((st.st_mode & 022) != 0)
    result = JournalRead::Open;
  owner = st.st_uid;
  text.clear();
  char buffer[4096];
  while (result == JournalRead::Read) {
    const ssize_t got = env.read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) result = JournalRead::Failed;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > JournalLimit) break;
  }
  const int saved = errno;
  env.close(fd);
  errno = saved;
  return result;
}

/// Writes `text` as the whole content of the open file `fd` and to the disk.
static bool rewrite_descriptor(int fd, std::string_view text, const Env& env) {
  if (env.truncate(fd, 0) != 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put =
        env.pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return env.sync(fd) == 0;
}

/// Appends the "moved" mark to the journal and writes it to the disk.
static bool mark_moved(const std::string& journal, const Env& env) {
  const int fd =
      env.open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool ok =
      env.write(fd, MovedMark.data(), MovedMark.size()) == static_cast<ssize_t>(MovedMark.size()) &&
      env.sync(fd) == 0;
  const int saved = errno;
  env.close(fd);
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

// Where each output of a journal stands, told from what the files hold.

/// Whether the file at `path` is the new file of `e`: its size and checksum.
static bool holds_new_file(const JournalEntry& e, const std::string& path, const Env& env) {
  uint64_t size = 0, sum = 0;
  return file_content(path, size, sum, env) && size == e.size && sum == e.sum;
}

/// Whether the target holds the earlier file of `e`: a regular file of its
/// size and modification time, or another file (the earlier file replaced by
/// a copy of itself) with the same bytes as its kept copy. A kept hard link
/// shares the target's bytes, an edit in place included, so it proves nothing.
static bool holds_earlier_file(const JournalEntry& e, const Env& env) {
  if (!e.earlier) return false;
  struct stat st {};
  if (env.lstat(e.target.c_str(), st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (static_cast<uint64_t>(st.st_size) == e.earlier_size && mtime == e.earlier_mtime) return true;
  const std::string keep = keep_path_for(e.temporary);
  struct stat kept {};
  if (env.lstat(keep.c_str(), kept) != 0 || !S_ISREG(kept.st_mode)) return false;
  if (kept.st_dev == st.st_dev && kept.st_ino == st.st_ino) return false;
  return same_content(e.target, keep, env);
}

Stand stand_of(const JournalEntry& e, const Env& env) {
  if (holds_new_file(e, e.temporary, env)) {
    if (!present(e.target, env)) return Stand::Waiting;
    return holds_earlier_file(e, env) ? Stand::Waiting : Stand::Blocked;
  }
  if (holds_new_file(e, e.target, env)) return Stand::Moved;
  if (e.earlier ? holds_earlier_file(e, env) : !present(e.target, env)) return Stand::Back;
  return Stand::Lost;
}

/// Copies the regular file `from` to a new file `to` (which must not exist
/// yet) with `from`'s permissions, as std::filesystem::copy_file does, through
/// `env`; a copy that fails part-way stays. False with errno set when it fails.
static bool copy_new_file(const std::string& from, const std::string& to, const Env& env) {
  struct stat st {};
  if (env.stat(from.c_str(), st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = ENOTSUP;
    return false;
  }
  const int in = env.open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = env.open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IWUSR);
  bool ok = out >= 0 && env.fchmod(out, st.st_mode & 07777) == 0;
  std::vector<char> block(ok ? size_t{1} << 20 : 0);
  while (ok) {
    const ssize_t got = env.read(in, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t put = env.write(out, block.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put == 0) errno = EIO;
      ok = put > 0;
      done += put;
    }
  }
  int failed = errno;
  if (out >= 0 && env.close(out) != 0 && ok) {
    ok = false;
    failed = errno;
  }
  env.close(in);
  errno = failed;
  return ok;
}

/// Keeps the earlier file at `target` as `keep`: a hard link, or where the
/// file system has none a copy, with the earlier file's times, written to the
/// disk before it counts as kept. False with errno set when it cannot.
static bool keep_aside(const std::string& target, const std::string& keep, const Env& env) {
  if (env.link(target.c_str(), keep.c_str()) == 0) return true;
  const int saved = errno;
  if (saved == EEXIST) return false;
  if (!copy_new_file(target, keep, env)) return false;
  struct stat st {};
  const int fd = env.open(keep.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  bool ok = fd >= 0 && env.stat(target.c_str(), st) == 0;
  if (ok) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ok = env.futimens(fd, times) == 0 && env.sync(fd) == 0;
  }
  const int failed = errno;
  if (fd >= 0) env.close(fd);
  if (!ok) {
    env.unlink(keep.c_str());
    errno = failed;
  }
  return ok;
}

/// The folders of the entries' targets, each once.
static std::vector<std::filesystem::path> folders_of(const std::vector<JournalEntry>& entries) {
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
                               const std::vector<std::string>& shown, const Env& env) {
  bool kept = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    const std::string keep = keep_path_for(e.temporary);
    if (!e.earlier || present(keep, env) || !present(e.temporary, env) || !present(e.target, env)) {
      continue;
    }
    if (!keep_aside(e.target, keep, env)) {
      return shown[i] + ": cannot keep the earlier file aside: " + std::strerror(errno);
    }
    kept = true;
  }
  if (kept) {
    for (const std::filesystem::path& folder : folders_of(entries)) sync_directory(folder, env);
  }
  return "";
}

/// Moves each new file that is not in place yet onto its target, in order.
/// Returns "" or what failed, as "<target>: <reason>".
std::string move_forward(const std::vector<JournalEntry>& entries,
                         const std::vector<std::string>& shown, const Env& env) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    if (!present(e.temporary, env)) continue;  // moved already
    if (env.rename(e.temporary.c_str(), e.target.c_str()) != 0) {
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
                      const std::vector<std::string>& shown, std::vector<std::string>& changed,
                      const Env& env) {
  std::string problems;
  auto problem = [&](const std::string& text) {
    problems += (problems.empty() ? "" : "; ") + text;
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    const std::string keep = keep_path_for(e.temporary);
    const Stand stand = stand_of(e, env);
    if (stand == Stand::Moved) {
      if (present(keep, env)) {
        if (env.rename(keep.c_str(), e.target.c_str()) != 0) {
          problem("the earlier file of " + shown[i] + " could not be put back (" +
                  std::strerror(errno) + "): it is kept as " + escaped_text(keep));
          continue;
        }
      } else if (e.earlier) {
        problem("the earlier file of " + shown[i] + " is gone: no copy of it was kept");
        continue;
      } else {
        env.unlink(e.target.c_str());
      }
    } else if (stand == Stand::Waiting || stand == Stand::Blocked) {
      env.unlink(e.temporary.c_str());
    }
    if (present(keep, env)) {
      // Renaming a link onto the file it links to leaves both names; a kept
      // copy of a file that was changed since stays, and is named.
      if (holds_earlier_file(e, env) || !present(e.target, env)) {
        if (present(e.target, env)) {
          env.unlink(keep.c_str());
        } else if (env.rename(keep.c_str(), e.target.c_str()) != 0) {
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
                  bool forward, bool marked, const Env& env) {
  // The moves reach the disk before the journal that would redo them changes.
  for (const std::filesystem::path& folder : folders_of(entries)) sync_directory(folder, env);
  if (forward) {
    // Once marked, no later run puts an earlier file back; without the mark
    // (the journal cannot be written) the files alone still prove the moves.
    if (!marked) mark_moved(journal, env);
    for (const JournalEntry& e : entries) {
      const std::string keep = keep_path_for(e.temporary);
      if (present(keep, env)) env.unlink(keep.c_str());
    }
  }
  env.unlink(journal.c_str());
  sync_directory(std::filesystem::path(journal).parent_path(), env);
}

/// The journal's entries for the pending files, which reach the disk first
/// (a failure ends the run), with what stands at each target; `shown` gets
/// each output as messages name it.
std::vector<JournalEntry> journal_entries(const std::vector<PendingMove>& pending,
                                          std::vector<std::string>& shown, const Env& env) {
  std::vector<JournalEntry> entries;
  for (const PendingMove& p : pending) {
    shown.push_back(shown_path(p.temporary));
    // The new files reach the disk before the journal that moves them.
    JournalEntry e;
    e.temporary = p.temporary;
    e.target = p.target;
    if (p.content_known) {
      e.size = p.size;
      e.sum = p.sum;
    }
    if (!sync_file(p.temporary, env) ||
        (!p.content_known && !file_content(p.temporary, e.size, e.sum, env))) {
      fatal(system_error_text("write", p.temporary));
    }
    struct stat st {};
    if (env.lstat(p.target.c_str(), st) == 0 && S_ISREG(st.st_mode)) {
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
void write_journal(const std::vector<JournalEntry>& entries, const std::string& journal,
                   const Env& env) {
  const std::string written = entries.front().temporary + ".journal";
  const int fd =
      env.open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fatal(system_error_text("open", written));
  track_removable(written);
  const bool whole = rewrite_descriptor(fd, journal_text(entries), env);
  const int saved = errno;
  env.close(fd);
  errno = saved;
  if (!whole) fatal(system_error_text("write", written));
  if (env.rename(written.c_str(), journal.c_str()) != 0) {
    fatal(system_error_text("rename " + written + " to", journal));
  }
  sync_directory(std::filesystem::path(journal).parent_path(), env);
}

}  // namespace torve
