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
mode_t creation_mask = 022;

struct Pending {
  std::string temporary;
  std::string target;  ///< where the file goes: the path, or the file it links to
};
std::vector<Pending> pending;

void track_removable(const std::string& path) {
  if (removable_count >= MaxTracked) fatal("too many temporary files");
  removable[removable_count] = strdup(path.c_str());
  if (!removable[removable_count]) throw std::bad_alloc();
  std::atomic_signal_fence(std::memory_order_release);
  removable_count = removable_count + 1;
}

void on_signal(int signal_number) {
  std::atomic_signal_fence(std::memory_order_acquire);
  for (int i = 0; i < removable_count; ++i) ::unlink(removable[i]);
  for (int i = 0; i < lock_count; ++i) ::unlink(lock_paths[i]);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

constexpr int HandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

/// The file a path stands for: a symbolic link is followed, a missing file is
/// named through the real path of its directory.
std::filesystem::path resolved(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::filesystem::path p = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : p;
}

/// What one try to take a lock file gave.
enum class LockTry {
  Held,         ///< the lock is ours (`fd`)
  Busy,         ///< another run holds it
  Unavailable,  ///< the file cannot be made or locked: no lock here
  Replaced,     ///< the file was removed or replaced meanwhile: try again
};

/// Tries lock attempts while another run removes its lock file as we take it.
constexpr int LockAttempts = 100;

/// Tries once to take the lock file `lock`; sets `fd` when it is held.
LockTry try_lock(const std::string& lock, int& fd) {
  fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return LockTry::Unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    ::close(fd);
    fd = -1;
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

/// The temporary files of `target` that an earlier run left when it was
/// killed: ".<name>.tmp-XXXXXX" (the random part as mkostemp makes it), with
/// the filter's "_cleaned" file and the ".keep" link of the move beside it.
/// Called with the lock of `target` held, so no live run owns any of them.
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
        (rest.empty() || rest == "_cleaned" || rest == ".keep");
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
  for (const std::string& path : paths) {
    const std::filesystem::path target = resolved(path);
    // A device or pipe is written as it is; no lock file goes beside it.
    std::error_code ec;
    const auto status = std::filesystem::status(target, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
      continue;
    }
    const std::string lock =
        (target.parent_path() / ("." + target.filename().string() + ".torve-lock")).string();
    bool held_already = false;
    for (int i = 0; i < lock_count; ++i) held_already |= lock == lock_paths[i];
    if (held_already) continue;
    int fd = -1;
    LockTry got = LockTry::Replaced;
    for (int attempt = 0; attempt < LockAttempts && got == LockTry::Replaced; ++attempt) {
      got = try_lock(lock, fd);
    }
    if (got == LockTry::Busy) {
      std::string message = "Another run is writing " + path;
      message += " right now (it holds the lock " + lock;
      message += "). Wait for it to end, or give this run other output files.";
      fatal(message);
    }
    // No lock here; creating the file will say what is wrong.
    if (got != LockTry::Held) continue;
    if (lock_count >= MaxTracked) fatal("too many output locks");
    lock_fds[lock_count] = fd;
    lock_paths[lock_count] = strdup(lock.c_str());
    if (!lock_paths[lock_count]) throw std::bad_alloc();
    std::atomic_signal_fence(std::memory_order_release);
    lock_count = lock_count + 1;
    remove_stale_temporaries(target);
  }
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

std::string create_pending_output(const std::string& path) {
  std::error_code ec;
  const bool is_link = std::filesystem::is_symlink(path, ec);
  const std::string target = is_link ? resolved(path).string() : path;
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    errno = EISDIR;
    fatal(system_error_text("open", path));
  }
  // A device or pipe cannot be replaced; it is written as it is.
  if (exists && !S_ISREG(existing.st_mode)) return path;
  if (exists && ::access(target.c_str(), W_OK) != 0) fatal(system_error_text("open", path));

  const std::filesystem::path where(target);
  std::string name = (where.parent_path() / ("." + where.filename().string() + ".tmp-XXXXXX")).string();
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

void track_transient(const std::string& path, const std::string& shown) {
  track_removable(path);
  show_path_as(path, shown);
}

namespace {

/// Holds the handled signals back while the lists the handler reads change.
/// It masks them in the calling thread only. That is enough because the moves
/// and the clean-up run on the main thread while no other thread of the run is
/// alive: the combining threads are joined before either, and no request is
/// under way.
struct SignalsHeld {
  sigset_t previous;
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : HandledSignals) sigaddset(&held, s);
    check(::pthread_sigmask(SIG_BLOCK, &held, &previous) == 0, [] { return std::string("cannot hold signals back"); });
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

/// Forgets the files to remove (the caller holds the signals back).
void forget_removable() {
  for (int i = 0; i < removable_count; ++i) {
    std::free(removable[i]);
    removable[i] = nullptr;
  }
  removable_count = 0;
}

}  // namespace

namespace {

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

}  // namespace

void commit_outputs() {
  std::string failed;
  std::string problem;
  {
    const SignalsHeld held;
    // Every earlier file at the output paths is kept aside first, so that a
    // move that fails part-way can put back the files already replaced.
    std::vector<std::string> kept(pending.size());
    for (size_t i = 0; i < pending.size() && failed.empty(); ++i) {
      struct stat existing {};
      if (::lstat(pending[i].target.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) {
        continue;
      }
      const std::string keep = pending[i].temporary + ".keep";
      if (keep_aside(pending[i].target, keep)) {
        kept[i] = keep;
      } else {
        failed = shown_path(pending[i].temporary);
        problem = std::string("cannot keep the earlier file aside: ") + std::strerror(errno);
      }
    }
    for (size_t i = 0; i < pending.size() && failed.empty(); ++i) {
      if (std::rename(pending[i].temporary.c_str(), pending[i].target.c_str()) == 0) continue;
      failed = shown_path(pending[i].temporary);
      problem = std::strerror(errno);
      if (i > 0) problem += "; the output files already replaced were put back";
      for (size_t j = 0; j < i; ++j) {
        if (kept[j].empty()) {
          ::unlink(pending[j].target.c_str());
        } else {
          ::rename(kept[j].c_str(), pending[j].target.c_str());
        }
      }
    }
    for (const std::string& keep : kept) {
      if (!keep.empty()) ::unlink(keep.c_str());
    }
    if (failed.empty()) {
      pending.clear();
      forget_removable();
    }
  }
  if (!failed.empty()) fatal("replace " + failed + ": " + problem);
}

void discard_outputs() {
  const SignalsHeld held;
  for (int i = 0; i < removable_count; ++i) ::unlink(removable[i]);
  forget_removable();
  pending.clear();
  for (int i = 0; i < lock_count; ++i) {
    ::unlink(lock_paths[i]);
    ::close(lock_fds[i]);
    std::free(lock_paths[i]);
    lock_paths[i] = nullptr;
  }
  lock_count = 0;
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
