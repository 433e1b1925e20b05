// SPDX-License-Identifier: MIT
#include "outputs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <utility>

#include "output_file.h"
#include "report.h"

namespace torve {

namespace {

// What the signal handler may touch: C strings and counts, written by the
// run's main thread before the count that covers them grows. A signal fence
// after each entry keeps the compiler from moving the count's store ahead of
// it. The handler may run on any thread, but the lists change only while the
// main thread is the run's one thread (before the combining threads start or
// after they are joined, which orders the writes for them).
constexpr int MaxTracked = 16;
char* removable[MaxTracked];  // pending and transient files, removed unless committed
volatile sig_atomic_t removable_count = 0;
char* lock_paths[MaxTracked];
int lock_fds[MaxTracked];
volatile sig_atomic_t lock_count = 0;
// Set while a journal of moves that could not be settled stays on disk: the
// lock files then stay too, since they lead the next run to it.
volatile sig_atomic_t journal_left = 0;
mode_t creation_mask = 022;

// Pipes that something reads from, held open from the check of the options
// until the run writes them (the path as given, and the descriptor).
std::vector<std::pair<std::string, int>> held_pipes;

struct Pending {
  std::string temporary;
  std::string target;  ///< where the file goes: the absolute path of the file it stands for
};
std::vector<Pending> pending;

void track_removable(const std::string& path) {
  if (removable_count >= MaxTracked) fatal("too many temporary files");
  removable[removable_count] = strdup(path.c_str());
  if (removable[removable_count] == nullptr) throw std::bad_alloc();
  std::atomic_signal_fence(std::memory_order_release);
  removable_count = removable_count + 1;
}

void on_signal(int signal_number) {
  std::atomic_signal_fence(std::memory_order_acquire);
  for (int i = 0; i < removable_count; ++i) ::unlink(removable[i]);
  if (!journal_left) {
    for (int i = 0; i < lock_count; ++i) ::unlink(lock_paths[i]);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

constexpr int HandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

/// The file a path stands for, as an absolute path: a symbolic link is
/// followed, a missing file is named through the real path of its directory.
std::filesystem::path resolved(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::filesystem::path p = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : p;
}

/// A file beside `target` named ".<name><suffix>".
std::string beside(const std::filesystem::path& target, const std::string& suffix) {
  return (target.parent_path() / ("." + target.filename().string() + suffix)).string();
}

std::string lock_path_for(const std::filesystem::path& target) {
  return beside(target, ".torve-lock");
}

/// The journal of a run whose first output is `target`.
std::string journal_path_for(const std::filesystem::path& target) {
  return beside(target, ".torve-journal");
}

/// Where a move keeps the earlier file of the output that `temporary` replaces.
std::string keep_path_for(const std::string& temporary) { return temporary + ".keep"; }

/// A file's identity, not following a final symbolic link.
struct FileId {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool regular = false;
  bool operator==(const FileId& o) const {
    return exists && o.exists && device == o.device && inode == o.inode;
  }
};

FileId identity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, S_ISREG(st.st_mode)};
}

/// Writes the data of the file at `path` to the disk; false with errno set
/// when that fails.
bool sync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

/// What one try to take a lock file gave.
enum class LockTry {
  Held,         ///< the lock is ours (`fd`)
  Busy,         ///< another run holds it
  Unavailable,  ///< the file cannot be opened or locked (errno says why)
  Replaced,     ///< the file was removed or replaced meanwhile: try again
};

/// Tries lock attempts while another run removes its lock file as we take it.
constexpr int LockAttempts = 100;

/// Tries once to take the lock file `lock`; sets `fd` when it is held.
LockTry try_lock(const std::string& lock, int& fd) {
  fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return LockTry::Unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    ::close(fd);
    fd = -1;
    errno = saved;
    return saved == EWOULDBLOCK ? LockTry::Busy : LockTry::Unavailable;
  }
  // The holder removes the file before it lets go: a lock taken on a file
  // that is no longer at its name protects nothing.
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::stat(lock.c_str(), &named) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    ::close(fd);
    fd = -1;
    return LockTry::Replaced;
  }
  return LockTry::Held;
}

/// The index of the held lock of `target`, taking it when it is not held yet.
/// `shown` names the output in messages. A lock that cannot be taken ends the
/// run: with another run holding it, or with the lock file unusable (another
/// user's, say), the run must not write there at all.
int hold_lock(const std::filesystem::path& target, const std::string& shown) {
  const std::string lock = lock_path_for(target);
  for (int i = 0; i < lock_count; ++i) {
    if (lock == lock_paths[i]) return i;
  }
  int fd = -1;
  LockTry got = LockTry::Replaced;
  for (int attempt = 0; attempt < LockAttempts && got == LockTry::Replaced; ++attempt) {
    got = try_lock(lock, fd);
  }
  if (got == LockTry::Busy) {
    fatal("Another run is writing " + shown + " right now (it holds the lock " + lock +
          "). Wait for it to end, or give this run other output files.");
  }
  if (got != LockTry::Held) {
    const std::string reason = got == LockTry::Replaced ? "it keeps being replaced by another run"
                                                         : std::strerror(errno);
    fatal("Cannot take the lock " + lock + " of " + shown + ": " + reason +
          ". No run writes " + shown + " without it. If no other run is writing there, remove " +
          lock + " (a lock file of another user needs them or an administrator to remove it); "
          "or give this run other output files.");
  }
  if (lock_count >= MaxTracked) {
    ::close(fd);
    fatal("too many output locks");
  }
  lock_fds[lock_count] = fd;
  lock_paths[lock_count] = strdup(lock.c_str());
  if (lock_paths[lock_count] == nullptr) {
    ::close(fd);
    throw std::bad_alloc();
  }
  std::atomic_signal_fence(std::memory_order_release);
  lock_count = lock_count + 1;
  return lock_count - 1;
}

/// Holds the handled signals back while the lists the handler reads change.
/// It masks them in the calling thread only. That is enough because the moves
/// and the clean-up run on the main thread while no other thread of the run is
/// alive: the combining threads are joined before either, and no request is
/// under way. When the mask cannot be set (it can fail only for a bad
/// argument) the work goes on unprotected rather than not at all.
struct SignalsHeld {
  sigset_t previous;
  bool held = false;
  SignalsHeld() noexcept {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : HandledSignals) sigaddset(&signals, s);
    held = ::pthread_sigmask(SIG_BLOCK, &signals, &previous) == 0;
  }
  ~SignalsHeld() {
    if (held) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// ---------------------------------------------------------------------------
// The journal of the moves. Text, one entry a line, paths as "<length>:<bytes>"
// so that any byte of a path reads back:
//   torve-client journal 1
//   <device> <inode> <earlier> <length>:<temporary> <length>:<target>
//   ...
//   end
// The device and inode are those of the temporary file, which the target has
// once it was moved; <earlier> is 1 when a regular file stood at the target,
// which the move keeps aside as "<temporary>.keep". The journal is written
// whole under another name and then renamed, so a journal is never seen half
// written. Each lock file of the outputs holds "journal <length>:<path>" from
// just before the journal is made until the lock is released.

constexpr std::string_view JournalHeader = "torve-client journal 1\n";
constexpr std::string_view JournalEnd = "end\n";
constexpr std::string_view PointerWord = "journal ";
// A journal holds a few entries of two paths each; anything longer is not one.
constexpr size_t JournalLimit = 256 * 1024;

struct JournalEntry {
  std::string temporary;
  std::string target;
  FileId moved;  ///< the temporary file's identity
  bool earlier = false;
};

void append_path(std::string& out, const std::string& path) {
  out += std::to_string(path.size());
  out += ':';
  out += path;
}

std::string journal_text(const std::vector<JournalEntry>& entries) {
  std::string text(JournalHeader);
  for (const JournalEntry& e : entries) {
    text += std::to_string(static_cast<unsigned long long>(e.moved.device)) + " " +
            std::to_string(static_cast<unsigned long long>(e.moved.inode)) + " " +
            (e.earlier ? "1 " : "0 ");
    append_path(text, e.temporary);
    text += ' ';
    append_path(text, e.target);
    text += '\n';
  }
  text += JournalEnd;
  return text;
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

/// Parses a journal; false when it is not one.
bool parse_journal(std::string_view text, std::vector<JournalEntry>& entries) {
  entries.clear();
  if (text.substr(0, JournalHeader.size()) != JournalHeader) return false;
  size_t at = JournalHeader.size();
  while (at < text.size() && text.substr(at) != JournalEnd) {
    JournalEntry e;
    unsigned long long device = 0, inode = 0, earlier = 0;
    if (entries.size() >= MaxTracked || !read_number(text, at, device, ' ') ||
        !read_number(text, at, inode, ' ') || !read_number(text, at, earlier, ' ') ||
        earlier > 1 || !read_path(text, at, e.temporary, ' ') ||
        !read_path(text, at, e.target, '\n')) {
      return false;
    }
    e.moved = {true, static_cast<dev_t>(device), static_cast<ino_t>(inode), true};
    e.earlier = earlier == 1;
    entries.push_back(std::move(e));
  }
  return at < text.size() && !entries.empty();
}

/// The whole content of a small file; false with errno set when it cannot be
/// read. `own` tells whether the file is this user's and only they can write it.
bool read_small_file(const std::string& path, std::string& text, bool& own) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  own = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
  text.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > JournalLimit) break;
  }
  ::close(fd);
  return true;
}

/// Writes `text` as the whole content of the open file `fd` and to the disk.
bool rewrite_descriptor(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return ::fsync(fd) == 0;
}

/// The journal that the lock file `fd` names, or "".
std::string journal_named_by_lock(int fd) {
  std::string text;
  char buffer[4096];
  const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
  if (got <= 0) return "";
  text.assign(buffer, static_cast<size_t>(got));
  if (text.compare(0, PointerWord.size(), PointerWord) != 0) return "";
  size_t at = PointerWord.size();
  std::string path;
  return read_path(text, at, path, '\n') ? path : "";
}

/// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += escaped_text(names[i]);
  }
  return text;
}

/// Keeps the earlier file at `target` as `keep` (a hard link, or a copy where
/// the file system has none); false with errno set when it cannot.
bool keep_aside(const std::string& target, const std::string& keep) {
  if (::link(target.c_str(), keep.c_str()) == 0) return true;
  const int saved = errno;
  std::error_code ec;
  if (saved != EEXIST && std::filesystem::copy_file(target, keep, ec)) return true;
  errno = ec ? ec.value() : saved;
  return false;
}

/// Keeps aside, before the first move, each earlier file that is still at
/// its target. Returns "" or what failed, as "<target>: <reason>".
std::string keep_earlier_files(const std::vector<JournalEntry>& entries,
                               const std::vector<std::string>& shown) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    const std::string keep = keep_path_for(e.temporary);
    if (!e.earlier || identity(keep).exists) continue;
    const FileId at_target = identity(e.target);
    if (!at_target.exists || at_target == e.moved) continue;
    if (!keep_aside(e.target, keep)) {
      return shown[i] + ": cannot keep the earlier file aside: " + std::strerror(errno);
    }
  }
  return "";
}

/// Whether every entry's new file can still be moved into place or already is.
bool can_move_forward(const std::vector<JournalEntry>& entries) {
  return std::all_of(entries.begin(), entries.end(), [](const JournalEntry& e) {
    return identity(e.temporary) == e.moved || identity(e.target) == e.moved;
  });
}

/// Moves each new file that is not in place yet onto its target, in order.
/// Returns "" or what failed, as "<target>: <reason>".
std::string move_forward(const std::vector<JournalEntry>& entries,
                         const std::vector<std::string>& shown) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    if (identity(e.temporary) != e.moved) continue;  // moved already
    if (std::rename(e.temporary.c_str(), e.target.c_str()) != 0) {
      return shown[i] + ": " + std::strerror(errno);
    }
  }
  return "";
}

/// Puts back the earlier file of every entry (a target that had none loses the
/// new file) and removes the new files not moved yet. Returns "" or, for each
/// file that could not be put back, which file, why and where its kept copy is.
std::string move_back(const std::vector<JournalEntry>& entries,
                      const std::vector<std::string>& shown) {
  std::string problems;
  for (size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    const std::string keep = keep_path_for(e.temporary);
    if (identity(keep).exists) {
      if (std::rename(keep.c_str(), e.target.c_str()) != 0) {
        problems += (problems.empty() ? "" : "; ") + std::string("the earlier file of ") +
                    shown[i] + " could not be put back (" + std::strerror(errno) +
                    "): it is kept as " + escaped_text(keep);
        continue;
      }
      // Renaming a link onto the file it links to leaves both names.
      if (identity(keep).exists && identity(keep) == identity(e.target)) ::unlink(keep.c_str());
    } else if (identity(e.target) == e.moved) {
      if (e.earlier) {
        problems += (problems.empty() ? "" : "; ") + std::string("the earlier file of ") +
                    shown[i] + " is gone: no copy of it was kept";
        continue;
      }
      ::unlink(e.target.c_str());
    }
    if (identity(e.temporary) == e.moved) ::unlink(e.temporary.c_str());
  }
  return problems;
}

/// After one complete set is in place: the kept earlier files and the journal go.
void finish_moves(const std::vector<JournalEntry>& entries, const std::string& journal,
                  bool forward) {
  std::vector<std::filesystem::path> directories;
  for (const JournalEntry& e : entries) {
    const std::string keep = keep_path_for(e.temporary);
    if (forward && identity(keep).exists) ::unlink(keep.c_str());
    const std::filesystem::path directory = std::filesystem::path(e.target).parent_path();
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(directory);
    }
  }
  // The moves reach the disk before the journal that would redo them goes.
  for (const std::filesystem::path& directory : directories) sync_directory(directory);
  ::unlink(journal.c_str());
  sync_directory(std::filesystem::path(journal).parent_path());
}

/// Finishes or undoes the moves that the journal at `journal` records, when it
/// records one of `member`'s: a run was killed while it moved its outputs
/// into place. The moves go forward when every new file is still there to be
/// moved (or in place already); otherwise, or when a move fails, every earlier
/// file is put back. Says on standard error what it did.
void settle_journal(const std::string& journal, const std::string& member) {
  std::string text;
  bool own = false;
  if (!read_small_file(journal, text, own)) {
    if (errno == ENOENT) return;
    fatal(system_error_text("read", journal) +
          " (the journal of a run that was stopped while it moved its output files into place)");
  }
  // A journal says which files to rename and remove: only one that this user
  // made, and that nobody else could have changed, is followed.
  if (!own) {
    fatal("The journal " + escaped_text(journal) +
          " of a run that was stopped while it moved its output files into place belongs to "
          "another user or can be written by others, so this run does not follow it. If that "
          "run is no longer wanted, its owner can remove it; or give this run other output "
          "files.");
  }
  std::vector<JournalEntry> entries;
  if (!parse_journal(text, entries)) {
    fatal("The journal " + escaped_text(journal) +
          " of a run that was stopped while it moved its output files into place is damaged. "
          "Check its output files and the files kept beside them (\".keep\"), then remove it.");
  }
  const bool concerns_member = std::any_of(entries.begin(), entries.end(),
                                           [&](const JournalEntry& e) { return e.target == member; });
  if (!concerns_member) return;  // a lock file that named it was left by a later run
  std::vector<std::string> shown;
  for (const JournalEntry& e : entries) {
    // A folder that is gone holds nothing of the run to move or put back.
    const std::filesystem::path target(e.target);
    std::error_code ec;
    if (std::filesystem::is_directory(target.parent_path(), ec)) {
      hold_lock(target, escaped_text(e.target));
    }
    shown.push_back(escaped_text(e.target));
  }
  const std::string lead = "a run was stopped while it moved its output files into place";
  std::string failure = can_move_forward(entries) ? "" : "some of its new files are gone";
  if (failure.empty()) failure = keep_earlier_files(entries, shown);
  if (failure.empty()) failure = move_forward(entries, shown);
  if (failure.empty()) {
    finish_moves(entries, journal, true);
    note(lead + "; its moves were finished, so " + listed(shown) +
         " hold that run's results together");
    return;
  }
  const std::string problems = move_back(entries, shown);
  if (!problems.empty()) {
    journal_left = 1;
    fatal("A run was stopped while it moved its output files into place, and its moves could "
          "neither be finished (" + failure + ") nor undone: " + problems +
          ". Put the kept files back by hand, then remove " + escaped_text(journal) + ".");
  }
  finish_moves(entries, journal, false);
  note(lead + "; its moves could not be finished (" + failure + ") and were undone, so " +
       listed(shown) + " are as they were before that run");
}

/// The temporary files of `target` that an earlier run left when it was
/// killed: ".<name>.tmp-XXXXXX" (the random part as mkostemp makes it), with
/// the filter's "_cleaned" file and the journal being written beside it.
/// Called with the lock of `target` held and every journal of these outputs
/// settled, so no live run owns any of them and no set of outputs needs them.
/// Earlier files kept aside (".keep") stay: only a journal says when one may go.
void remove_stale_temporaries(const std::filesystem::path& target) {
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  std::error_code ec;
  std::filesystem::directory_iterator entries(target.parent_path(), ec);
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    const std::string name = entries->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size() + 6) continue;
    const std::string_view random = std::string_view(name).substr(prefix.size(), 6);
    const std::string_view rest = std::string_view(name).substr(prefix.size() + 6);
    const bool made_by_us =
        std::all_of(random.begin(), random.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }) &&
        (rest.empty() || rest == "_cleaned" || rest == ".journal");
    struct stat st {};
    if (made_by_us && ::lstat(entries->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ::unlink(entries->path().c_str());
    }
  }
}

}  // namespace

void install_output_signal_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  creation_mask = ::umask(0);
  ::umask(creation_mask);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : HandledSignals) sigaddset(&action.sa_mask, s);
  for (int s : HandledSignals) {
    struct sigaction previous {};
    check(::sigaction(s, nullptr, &previous) == 0, [] { return system_error_text("sigaction", "signal handler"); });
    // A signal the process was started to ignore stays ignored.
    if (previous.sa_handler == SIG_IGN) continue;
    check(::sigaction(s, &action, nullptr) == 0, [] { return system_error_text("sigaction", "signal handler"); });
  }
  // A reader that went away or a file-size limit makes the write fail
  // (EPIPE, EFBIG) instead of killing the process, so the run ends through
  // the failure path, which removes the temporary files and the locks.
  check(::signal(SIGPIPE, SIG_IGN) != SIG_ERR, [] { return system_error_text("signal", "SIGPIPE"); });
  check(::signal(SIGXFSZ, SIG_IGN) != SIG_ERR, [] { return system_error_text("signal", "SIGXFSZ"); });
}

void lock_outputs(const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::string>> journals;  // journal, output it names
  std::vector<std::filesystem::path> targets;
  for (const std::string& path : paths) {
    const std::filesystem::path target = resolved(path);
    // A device or pipe is written as it is; no lock file goes beside it.
    std::error_code ec;
    const auto status = std::filesystem::status(target, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
      continue;
    }
    const int lock = hold_lock(target, path);
    targets.push_back(target);
    // A run whose first output this is keeps its journal beside it; the
    // lock file of every output of a run names that run's journal.
    journals.emplace_back(journal_path_for(target), target.string());
    const std::string named = journal_named_by_lock(lock_fds[lock]);
    if (!named.empty()) journals.emplace_back(named, target.string());
  }
  {
    // Signals wait while files are moved, so that the moves end together.
    const SignalsHeld held;
    for (const auto& [journal, member] : journals) settle_journal(journal, member);
  }
  for (const std::filesystem::path& target : targets) remove_stale_temporaries(target);
}

std::string output_path_problem(const std::string& path) {
  if (path.empty()) return "is empty; it needs the path of a file";
  std::error_code ec;
  const bool is_link = std::filesystem::is_symlink(path, ec);
  const std::filesystem::path target = is_link ? resolved(path) : std::filesystem::path(path);
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return "names a directory: " + path;
    // A device or pipe is written as it is; whether it may be is checked elsewhere.
    if (!S_ISREG(existing.st_mode)) return "";
    if (::access(target.c_str(), W_OK) != 0) {
      return "names a file that cannot be written: " + path + ": " + std::strerror(errno);
    }
  } else if (errno != ENOENT) {
    return "names a path that cannot be used: " + path + ": " + std::strerror(errno);
  }
  // The file is written under a temporary name in this folder, then moved.
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  struct stat folder_status {};
  if (::stat(folder.c_str(), &folder_status) != 0) {
    return "names a file in a folder that does not exist: " + path + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(folder_status.st_mode)) {
    return "names a file in a folder that does not exist: " + path + ": " + std::strerror(ENOTDIR);
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "names a file in a folder that cannot be written: " + path + ": " + std::strerror(errno);
  }
  return "";
}

std::string direct_output_problem(const std::string& path) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) != 0) return "";
  if (S_ISREG(existing.st_mode) || S_ISDIR(existing.st_mode) || S_ISCHR(existing.st_mode)) return "";
  if (S_ISFIFO(existing.st_mode)) {
    // Opening a pipe without a reader for writing waits for one; without
    // waiting it fails with ENXIO, which tells that nothing reads it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENXIO) {
      return "names a pipe that nothing reads from: " + path +
             " (the run would wait for a reader for ever); start its reader first, or give a "
             "regular file";
    }
    if (fd < 0) return "names a pipe that cannot be opened: " + path + ": " + std::strerror(errno);
    held_pipes.emplace_back(path, fd);
    return "";
  }
  const char* kind = S_ISBLK(existing.st_mode) ? "a block device" : S_ISSOCK(existing.st_mode) ? "a socket" : "a special file";
  return std::string("names ") + kind + ", which is not written as an output: " + path;
}

std::string create_pending_output(const std::string& path) {
  const std::string target = resolved(path).string();
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    errno = EISDIR;
    fatal(system_error_text("open", path));
  }
  // A device or pipe cannot be replaced; it is written as it is.
  if (exists && !S_ISREG(existing.st_mode)) return path;
  if (exists && ::access(target.c_str(), W_OK) != 0) fatal(system_error_text("open", path));

  std::string name = beside(target, ".tmp-XXXXXX");
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fatal(system_error_text("open", path));
  track_removable(name);
  const mode_t mode = exists ? (existing.st_mode & 07777) : (0666 & ~creation_mask);
  if (::fchmod(fd, mode) != 0) {
    ::close(fd);
    fatal(system_error_text("open", path));
  }
  ::close(fd);
  pending.push_back({name, target});
  show_path_as(name, path);
  return name;
}

namespace {

// Opens the file that create_pending_output returned for writing: a pipe held
// open by direct_output_problem through that descriptor, anything else as
// create_output does.
OutputFile open_pending_output(const std::string& pending_path) {
  for (auto it = held_pipes.begin(); it != held_pipes.end(); ++it) {
    if (it->first != pending_path) continue;
    const int fd = it->second;
    // Writes wait for the reader from now on.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      fatal(system_error_text("open", pending_path));
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) fatal(system_error_text("open", pending_path));
    held_pipes.erase(it);
    return output_on_stream(file, pending_path);
  }
  return create_output(pending_path);
}

// Registers a further file (one that the run may create beside a pending one)
// for removal when the run fails or is interrupted; `shown` is the name that
// messages use for it.
void track_transient(const std::string& path, const std::string& shown) {
  track_removable(path);
  show_path_as(path, shown);
}

}  // namespace

RunOutputs create_run_outputs(const std::string& sequences_path, const std::string& alignments_path,
                              const std::string& hat3_path) {
  RunOutputs outputs;
  outputs.sequences_path = sequences_path;
  outputs.alignments_path = alignments_path;
  outputs.hat3_path = hat3_path;
  const std::string sequences = create_pending_output(sequences_path);
  const std::string alignments = create_pending_output(alignments_path);
  outputs.hat3_written = create_pending_output(hat3_path);
  outputs.sequences = open_pending_output(sequences);
  outputs.alignments = open_pending_output(alignments);
  outputs.hat3 = open_pending_output(outputs.hat3_written);
  outputs.hat3_cleaned = outputs.hat3_written + "_cleaned";
  track_transient(outputs.hat3_cleaned, hat3_path + "_cleaned");
  return outputs;
}

void take_cleaned_restraints(RunOutputs& outputs) {
  if (std::rename(outputs.hat3_cleaned.c_str(), outputs.hat3_written.c_str()) != 0) {
    fatal(system_error_text("rename " + shown_path(outputs.hat3_cleaned) + " to",
                            outputs.hat3_written));
  }
}

void commit_run_outputs(RunOutputs& outputs) {
  close_output(outputs.sequences);
  close_output(outputs.alignments);
  close_output(outputs.hat3);
  commit_outputs();
}

namespace {

/// Forgets the files to remove (the caller holds the signals back).
void forget_removable() noexcept {
  for (int i = 0; i < removable_count; ++i) {
    std::free(removable[i]);
    removable[i] = nullptr;
  }
  removable_count = 0;
}

}  // namespace

void commit_outputs() {
  std::string failure;
  {
    const SignalsHeld held;
    std::vector<JournalEntry> entries;
    std::vector<std::string> shown;
    for (const Pending& p : pending) {
      shown.push_back(shown_path(p.temporary));
      // The new files reach the disk before the journal that moves them.
      if (!sync_file(p.temporary)) fatal(system_error_text("write", p.temporary));
      const FileId earlier = identity(p.target);
      entries.push_back({p.temporary, p.target, identity(p.temporary), earlier.regular});
    }
    if (!entries.empty()) {
      const std::string journal = journal_path_for(entries.front().target);
      // Each lock file names the journal first, then the journal is made
      // whole under a temporary name and put in place: a run killed before
      // then has moved nothing, and no journal is found.
      std::string pointer(PointerWord);
      append_path(pointer, journal);
      pointer += '\n';
      for (const JournalEntry& e : entries) {
        const int lock = hold_lock(e.target, shown_path(e.temporary));
        if (!rewrite_descriptor(lock_fds[lock], pointer)) {
          fatal(system_error_text("write", lock_paths[lock]));
        }
      }
      const std::string written = entries.front().temporary + ".journal";
      const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0644);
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

      // Every earlier file is kept aside first, so that a move that fails
      // part-way can put back the files already replaced.
      failure = keep_earlier_files(entries, shown);
      const bool kept = failure.empty();
      if (kept) failure = move_forward(entries, shown);
      if (failure.empty()) {
        finish_moves(entries, journal, true);
      } else {
        const std::string problems = move_back(entries, shown);
        if (problems.empty()) {
          finish_moves(entries, journal, false);
          if (kept && entries.size() > 1) failure += "; the output files already replaced were put back";
        } else {
          journal_left = 1;
          failure += "; " + problems;
        }
      }
    }
    if (failure.empty()) {
      pending.clear();
      forget_removable();
    }
  }
  if (!failure.empty()) fatal("replace " + failure);
}

void discard_outputs() noexcept {
  const SignalsHeld held;
  for (int i = 0; i < removable_count; ++i) ::unlink(removable[i]);
  forget_removable();
  pending.clear();
  for (const auto& [path, fd] : held_pipes) ::close(fd);
  held_pipes.clear();
  for (int i = 0; i < lock_count; ++i) {
    if (!journal_left) ::unlink(lock_paths[i]);
    ::close(lock_fds[i]);
    std::free(lock_paths[i]);
    lock_paths[i] = nullptr;
  }
  lock_count = 0;
  journal_left = 0;
}

std::string handoff_path(std::string_view path) {
  if (!path.empty() && path.front() == '-') return shell_quoted("./" + std::string(path));
  return shell_quoted(path);
}

std::string shell_quoted(std::string_view path) {
  bool plain = !path.empty();
  for (char c : path) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::strchr("_@%+=:,./-", c) != nullptr;
    if (!safe || c == '\0') plain = false;
  }
  if (plain) return std::string(path);
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace torve
