// SPDX-License-Identifier: MIT
#include "outputs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <utility>

#include "output_file.h"
#include "path_safety.h"
#include "progress.h"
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
  live_line_clear_from_signal();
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
  fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
              0644);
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
  if (!S_ISREG(held.st_mode)) refused = LockTry::Special;
  else if (held.st_uid != ::geteuid()) refused = LockTry::Foreign;
  else if ((held.st_mode & 022) != 0) refused = LockTry::Open;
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
    const std::string why =
        got == LockTry::Foreign ? "belongs to " + user_text(owner) + ", not to you"
        : got == LockTry::Open  ? "can be written by other users"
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
    const std::string reason = got == LockTry::Replaced ? "it keeps being replaced by another run"
                                                         : std::strerror(errno);
    fatal("Cannot take the lock " + lock + " of " + shown + ": " + reason +
          ". No run writes " + shown + " without it. If no other run is writing there, remove " +
          lock + "; or give this run other output files.");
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

void append_path(std::string& out, const std::string& path) {
  out += std::to_string(path.size());
  out += ':';
  out += path;
}

/// Appends one line to the held lock `lock` ("<word><length>:<path>"), and
/// writes it to the disk when `durable`; a failure ends the run.
void append_to_lock(int lock, std::string_view word, const std::string& path, bool durable) {
  std::string line(word);
  append_path(line, path);
  line += '\n';
  // One write of a short line to a file opened for appending lands whole.
  const ssize_t put = ::write(lock_fds[lock], line.data(), line.size());
  if (put != static_cast<ssize_t>(line.size()) || (durable && ::fsync(lock_fds[lock]) != 0)) {
    if (put >= 0 && put != static_cast<ssize_t>(line.size())) errno = EIO;
    fatal(system_error_text("write", lock_paths[lock]));
  }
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

/// What the held lock `lock` lists: the temporaries and the last journal.
/// A line cut short (a run killed as it wrote) and a longer file end the list.
void read_lock(int lock, std::vector<std::string>& temporaries, std::string& journal) {
  temporaries.clear();
  journal.clear();
  std::string text(LockLimit, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(lock_fds[lock], text.data() + got, text.size() - got,
                              static_cast<off_t>(got));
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

/// The output whose lock file is `lock` (".<name>.torve-lock" beside it).
std::filesystem::path target_of_lock(const std::string& lock) {
  const std::filesystem::path p(lock);
  std::string name = p.filename().string();
  constexpr std::string_view Suffix = ".torve-lock";
  name = name.substr(1, name.size() - 1 - Suffix.size());
  return p.parent_path() / name;
}

/// Letters and digits of the random part of a temporary file's name.
constexpr std::string_view NameLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t RandomLength = 10;

/// Whether `path` has the form of a temporary file of `target`:
/// ".<name>.tmp-" and ten letters or digits, in the target's folder.
bool temporary_name_of(const std::string& path, const std::filesystem::path& target) {
  const std::filesystem::path p(path);
  if (p.parent_path() != target.parent_path()) return false;
  const std::string name = p.filename().string();
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  if (name.size() != prefix.size() + RandomLength || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return NameLetters.find(c) != std::string_view::npos; });
}

/// A new name for a temporary file of `target`, with a random part from the
/// kernel's generator.
std::string new_temporary_name(const std::filesystem::path& target) {
  unsigned char bytes[RandomLength];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fatal(system_error_text("getrandom", "a temporary file name"));
    got += static_cast<size_t>(n);
  }
  std::string random;
  for (unsigned char b : bytes) random += NameLetters[b % NameLetters.size()];
  return beside(target, ".tmp-" + random);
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
// Files told apart by what they hold. A 64-bit checksum of a file's content
// (the xxHash64 function, seed 0) with its size proves that a file is the new
// file a run made; the device and inode alone prove nothing once the file
// system is mounted again under another device number, or once a file is
// replaced by a copy.

constexpr uint64_t P1 = 0x9E3779B185EBCA87ULL, P2 = 0xC2B2AE3D27D4EB4FULL,
                   P3 = 0x165667B19E3779F9ULL, P4 = 0x85EBCA77C2B2AE63ULL,
                   P5 = 0x27D4EB2F165667C5ULL;

uint64_t rotate(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
uint64_t word64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian machines only, as the program's platforms are
}
uint64_t mix(uint64_t acc, uint64_t input) { return rotate(acc + input * P2, 31) * P1; }

struct Checksum {
  uint64_t v[4] = {P1 + P2, P2, 0, 0 - P1};
  unsigned char buffer[32];
  size_t buffered = 0;
  uint64_t total = 0;

  void add(const unsigned char* p, size_t n) {
    total += n;
    if (buffered > 0) {
      const size_t take = std::min(n, sizeof buffer - buffered);
      std::memcpy(buffer + buffered, p, take);
      buffered += take;
      p += take;
      n -= take;
      if (buffered < sizeof buffer) return;
      stripe(buffer);
      buffered = 0;
    }
    for (; n >= 32; p += 32, n -= 32) stripe(p);
    std::memcpy(buffer, p, n);
    buffered = n;
  }
  void stripe(const unsigned char* p) {
    for (int i = 0; i < 4; ++i) v[i] = mix(v[i], word64(p + 8 * i));
  }
  uint64_t value() const {
    uint64_t h;
    if (total >= 32) {
      h = rotate(v[0], 1) + rotate(v[1], 7) + rotate(v[2], 12) + rotate(v[3], 18);
      for (uint64_t lane : v) h = (h ^ mix(0, lane)) * P1 + P4;
    } else {
      h = P5;
    }
    h += total;
    const unsigned char* p = buffer;
    size_t n = buffered;
    for (; n >= 8; p += 8, n -= 8) h = rotate(h ^ mix(0, word64(p)), 27) * P1 + P4;
    if (n >= 4) {
      uint32_t w;
      std::memcpy(&w, p, 4);
      h = rotate(h ^ (static_cast<uint64_t>(w) * P1), 23) * P2 + P3;
      p += 4;
      n -= 4;
    }
    for (; n > 0; ++p, --n) h = rotate(h ^ (*p * P5), 11) * P1;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
  }
};

/// What a regular file holds, as its size and checksum; false (errno set)
/// when `path` is not a regular file that can be read. Opened without
/// following a link and without blocking, so a pipe put in its place is
/// refused rather than waited on.
bool file_content(const std::string& path, uint64_t& size, uint64_t& sum) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return false;
  }
  Checksum checksum;
  std::vector<unsigned char> block(1 << 20);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (got == 0) break;
    checksum.add(block.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  size = checksum.total;
  sum = checksum.value();
  return true;
}

/// Whether two regular files hold the same bytes.
bool same_content(const std::string& a, const std::string& b) {
  uint64_t size_a = 0, sum_a = 0, size_b = 0, sum_b = 0;
  return file_content(a, size_a, sum_a) && file_content(b, size_b, sum_b) && size_a == size_b &&
         sum_a == sum_b;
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
//   <size> <checksum> <earlier> <earlier size> <earlier mtime> <length>:<temporary> <length>:<target>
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
  if (at >= text.size() || entries.empty() ||
      journal_path_for(entries.front().target) != name) {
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

/// Whether `path` names a journal as a run names it, ".<name>.torve-journal"
/// in some folder given by an absolute path.
bool journal_name(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  constexpr std::string_view Suffix = ".torve-journal";
  return p.is_absolute() && name.size() > Suffix.size() + 1 && name[0] == '.' &&
         name.compare(name.size() - Suffix.size(), Suffix.size(), Suffix) == 0;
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
  if (::fstat(fd, &st) != 0) result = JournalRead::Failed;
  else if (!S_ISREG(st.st_mode)) result = JournalRead::Special;
  else if (st.st_uid != ::geteuid()) result = JournalRead::Foreign;
  else if ((st.st_mode & 022) != 0) result = JournalRead::Open;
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
    const ssize_t put = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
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
  const bool ok = ::write(fd, MovedMark.data(), MovedMark.size()) ==
                      static_cast<ssize_t>(MovedMark.size()) &&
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
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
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
  auto problem = [&](const std::string& text) { problems += (problems.empty() ? "" : "; ") + text; };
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

/// Finishes or undoes the moves that the journal at `journal` records, when it
/// records one of `member`'s: a run was killed while it moved its outputs into
/// place. Once every move was done (the journal's mark) the kept earlier files
/// only go. Otherwise the moves go forward when every new file is in place or
/// still to be moved onto a target that is as it was; they are undone when a
/// target cannot take its new file, where each target that holds the new file
/// gets its earlier file back; when a target holds neither file (it was
/// changed since), nothing is touched and the run ends, naming the files.
/// Says on standard error what it did.
void settle_journal(const std::string& journal, const std::string& member) {
  std::string text;
  uid_t owner = 0;
  const std::string what =
      "The journal " + escaped_text(journal) +
      " of a run that was stopped while it moved its output files into place ";
  switch (read_journal(journal, text, owner)) {
    case JournalRead::Missing:
      return;
    case JournalRead::Failed:
      fatal(system_error_text("read", journal) +
            " (the journal of a run that was stopped while it moved its output files into place)");
    case JournalRead::Special:
      fatal(what + "is not a regular file, so this run does not follow it. Remove it (it is not "
                   "a journal of this program); or give this run other output files.");
    // A journal says which files to rename and remove: only one that this
    // user made, and that nobody else could have changed, is followed.
    case JournalRead::Foreign:
      fatal(what + "belongs to " + user_text(owner) +
            ", not to you, so this run does not follow it. If that run is no longer wanted, its "
            "owner or an administrator can remove it; or give this run other output files.");
    case JournalRead::Open:
      fatal(what + "can be written by other users, so this run does not follow it. If that run "
                   "is no longer wanted, remove it; or give this run other output files.");
    case JournalRead::Read:
      break;
  }
  Journal j;
  if (!parse_journal(text, journal, j)) {
    fatal(what + "is damaged. Check its output files and the files kept beside them (\".keep\"), "
                 "then remove it.");
  }
  std::vector<JournalEntry>& entries = j.entries;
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
  if (j.moved) {
    finish_moves(entries, journal, true, true);
    note(lead + "; it had moved them all, so only the earlier files it kept aside were removed "
                "now, and " + listed(shown) + " stay as they are");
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
    journal_left = 1;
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
          "nothing. " + (kept.empty() ? std::string("No other file of that run is left. ")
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
    journal_left = 1;
    fatal("A run was stopped while it moved its output files into place, and its moves could "
          "neither be finished (" + failure + ") nor undone: " + problems +
          ". Put the kept files back by hand, then remove " + escaped_text(journal) + ".");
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
void remove_listed_temporaries(int lock) {
  std::vector<std::string> temporaries;
  std::string journal;
  read_lock(lock, temporaries, journal);
  const std::filesystem::path target = target_of_lock(lock_paths[lock]);
  for (const std::string& temporary : temporaries) {
    if (!temporary_name_of(temporary, target)) continue;
    for (const std::string& name : {temporary, temporary + "_cleaned", temporary + ".journal"}) {
      struct stat st {};
      if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        ::unlink(name.c_str());
      }
    }
  }
  if (::ftruncate(lock_fds[lock], 0) != 0) fatal(system_error_text("write", lock_paths[lock]));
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
  for (const std::string& path : paths) {
    const std::filesystem::path target = resolved(path);
    // A device or pipe is written as it is; no lock file goes beside it.
    std::error_code ec;
    const auto status = std::filesystem::status(target, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
      continue;
    }
    const int lock = hold_lock(target, path);
    // A run whose first output this is keeps its journal beside it; the
    // lock file of every output of a run names that run's journal, which is
    // followed only when it has a journal's name.
    journals.emplace_back(journal_path_for(target), target.string());
    std::vector<std::string> temporaries;
    std::string named;
    read_lock(lock, temporaries, named);
    if (!named.empty() && journal_name(named)) journals.emplace_back(named, target.string());
  }
  {
    // Signals wait while files are moved, so that the moves end together.
    const SignalsHeld held;
    for (const auto& [journal, member] : journals) settle_journal(journal, member);
  }
  for (int lock = 0; lock < lock_count; ++lock) remove_listed_temporaries(lock);
}

std::string bookkeeping_name_problem(const std::string& path,
                                     const std::vector<std::string>& outputs) {
  const std::filesystem::path p = resolved(path);
  for (const std::string& output : outputs) {
    const std::filesystem::path target = resolved(output);
    if (p.parent_path() != target.parent_path()) continue;
    const std::string name = p.filename().string();
    const std::string own = "." + target.filename().string();
    const char* kind = nullptr;
    if (p.string() == lock_path_for(target)) kind = "the lock file";
    else if (p.string() == journal_path_for(target)) kind = "the journal";
    else if (name.compare(0, own.size() + 5, own + ".tmp-") == 0) kind = "a temporary file";
    if (kind == nullptr) continue;
    return "names " + std::string(kind) + " that the run keeps beside " + output + ": " + path +
           "; that name is the run's own, and the run removes or replaces it. Give another path.";
  }
  return "";
}

std::string output_path_problem(const std::string& path) {
  if (path.empty()) return "is empty; it needs the path of a file";
  const std::string planted = planted_symlink_problem(path);
  if (!planted.empty()) return "names " + path + ", which " + planted;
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

  // The name goes into the output's lock file before the file is made, so
  // that the next run can prove the file this run's if this run is killed.
  const int lock = hold_lock(target, path);
  const mode_t mode = exists ? (existing.st_mode & 07777) : (0666 & ~creation_mask);
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    name = new_temporary_name(target);
    append_to_lock(lock, TemporaryWord, name, false);
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) fatal(system_error_text("open", path));
  track_removable(name);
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
  outputs.sequences_written = create_pending_output(sequences_path);
  outputs.alignments_written = create_pending_output(alignments_path);
  outputs.hat3_written = create_pending_output(hat3_path);
  outputs.sequences = open_pending_output(outputs.sequences_written);
  outputs.alignments = open_pending_output(outputs.alignments_written);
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
    if (!entries.empty()) {
      const std::string journal = journal_path_for(entries.front().target);
      // Each lock file names the journal first, then the journal is made
      // whole under a temporary name and put in place: a run killed before
      // then has moved nothing, and no journal is found.
      for (const JournalEntry& e : entries) {
        const int lock = hold_lock(e.target, shown_path(e.temporary));
        append_to_lock(lock, PointerWord, journal, true);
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
        std::vector<std::string> changed;
        const std::string problems = move_back(entries, shown, changed);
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
