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

#include "output_journal.h"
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
LockTry try_lock(const std::string& lock, int& fd, uid_t& owner, const Env& env) {
  fd = env.open(lock.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                0644);
  if (fd < 0) {
    const int saved = errno;
    struct stat st {};
    if (env.lstat(lock.c_str(), st) == 0 && st.st_uid != env.user()) {
      owner = st.st_uid;
      return LockTry::Foreign;
    }
    errno = saved;
    return LockTry::Unavailable;
  }
  struct stat held {};
  if (env.fstat(fd, held) != 0) {
    const int saved = errno;
    env.close(fd);
    fd = -1;
    errno = saved;
    return LockTry::Unavailable;
  }
  // What a lock file lists is acted on, so it must be the user's own, a
  // regular file that nobody else can write.
  LockTry refused = LockTry::Held;
  if (!S_ISREG(held.st_mode))
    refused = LockTry::Special;
  else if (held.st_uid != env.user())
    refused = LockTry::Foreign;
  else if ((held.st_mode & 022) != 0)
    refused = LockTry::Open;
  if (refused != LockTry::Held) {
    owner = held.st_uid;
    env.close(fd);
    fd = -1;
    return refused;
  }
  if (env.flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    env.close(fd);
    fd = -1;
    errno = saved;
    return saved == EWOULDBLOCK ? LockTry::Busy : LockTry::Unavailable;
  }
  // The holder removes the file before it lets go: a lock taken on a file
  // that is no longer at its name protects nothing.
  struct stat named {};
  if (env.stat(lock.c_str(), named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev) {
    env.close(fd);
    fd = -1;
    return LockTry::Replaced;
  }
  return LockTry::Held;
}

/// Reads the journal at `journal` into `j`; false when there is none. A
/// journal that cannot be read, that is not a regular file of the user's that
/// only the user can write, or that is damaged ends the run, naming it and the
/// fix.
bool read_trusted_journal(const std::string& journal, Journal& j, const Env& env) {
  std::string text;
  uid_t owner = 0;
  const std::string what = "The journal " + escaped_text(journal) +
                           " of a run that was stopped while it moved its output files into place ";
  switch (read_journal(journal, text, owner, env)) {
    case JournalRead::Missing: return false;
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
      fatal(what + "belongs to " + user_text(owner, env) +
            ", not to you, so this run does not follow it. If that run is no longer wanted, its "
            "owner or an administrator can remove it; or give this run other output files.");
    case JournalRead::Open:
      fatal(what +
            "can be written by other users, so this run does not follow it. If that run "
            "is no longer wanted, remove it; or give this run other output files.");
    case JournalRead::Read: break;
  }
  if (!parse_journal(text, journal, j)) {
    fatal(what +
          "is damaged. Check its output files and the files kept beside them (\".keep\"), "
          "then remove it.");
  }
  return true;
}

/// Ends the run when outputs of the journal at `journal` hold neither the
/// file that the stopped run moved there nor the file it replaced (`lost`):
/// neither finishing nor undoing its moves could keep every file, so nothing
/// is touched, the journal and the lock files stay, and the message names the
/// files of that run that are left.
[[noreturn]] void refuse_lost_moves(const std::vector<JournalEntry>& entries,
                                    const std::vector<std::string>& shown,
                                    const std::vector<std::string>& lost,
                                    const std::string& journal, const Env& env) {
  keep_journal_locks();
  std::vector<std::string> kept;
  for (const JournalEntry& e : entries) {
    if (present(e.temporary, env)) kept.push_back(escaped_text(e.temporary) + " (new)");
    const std::string keep = keep_path_for(e.temporary);
    if (present(keep, env)) kept.push_back(escaped_text(keep) + " (earlier)");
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

/// The start of every note on a journal that was settled.
constexpr std::string_view StoppedRunLead =
    "a run was stopped while it moved its output files into place";

/// The outputs (shown as `shown`) that hold neither the new file of a stopped
/// run nor its earlier file, or that hold the new file while the earlier one
/// that it replaced was not kept: neither finishing nor undoing the moves
/// keeps every file of these.
std::vector<std::string> lost_outputs(const std::vector<JournalEntry>& entries,
                                      const std::vector<Stand>& stands,
                                      const std::vector<std::string>& shown, const Env& env) {
  std::vector<std::string> lost;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (stands[i] == Stand::Lost) lost.push_back(shown[i]);
    if (stands[i] == Stand::Moved && entries[i].earlier &&
        !present(keep_path_for(entries[i].temporary), env)) {
      lost.push_back(shown[i] + " (its earlier file was not kept)");
    }
  }
  return lost;
}

/// Finishes the moves of a stopped run when every new file is in place or
/// still to be moved onto a target that is as it was, keeping the earlier
/// files aside first. Returns why they cannot be finished, or "" once they are.
std::string finish_stopped_moves(const std::vector<JournalEntry>& entries,
                                 const std::vector<Stand>& stands,
                                 const std::vector<std::string>& shown, const Env& env) {
  const bool forward = std::all_of(stands.begin(), stands.end(), [](Stand s) {
    return s == Stand::Waiting || s == Stand::Moved;
  });
  if (!forward) {
    return std::any_of(stands.begin(), stands.end(), [](Stand s) { return s == Stand::Back; })
               ? "some of its new files are gone"
               : "some of its outputs were changed since";
  }
  std::string failure = keep_earlier_files(entries, shown, env);
  if (failure.empty()) failure = move_forward(entries, shown, env);
  return failure;
}

/// Undoes the moves of a stopped run that could not be finished (for
/// `failure`): each target that holds the new file gets its earlier file
/// back. When that fails too, the journal and its locks stay and the run ends.
void undo_stopped_moves(const std::vector<JournalEntry>& entries,
                        const std::vector<std::string>& shown, const std::string& failure,
                        const std::string& journal, const Env& env) {
  std::vector<std::string> changed;
  const std::string problems = move_back(entries, shown, changed, env);
  if (!problems.empty()) {
    keep_journal_locks();
    fatal(
        "A run was stopped while it moved its output files into place, and its moves could "
        "neither be finished (" +
        failure + ") nor undone: " + problems + ". Put the kept files back by hand, then remove " +
        escaped_text(journal) + ".");
  }
  finish_moves(entries, journal, false, false, env);
  note(std::string(StoppedRunLead) + "; its moves could not be finished (" + failure +
       ") and were undone, so " + listed(shown) + " are as they were before that run" +
       (changed.empty() ? std::string()
                        : ", apart from the changes made since to " + listed(changed)));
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
    got = try_lock(lock, fd, owner, env_);
  }
  if (got == LockTry::Busy) {
    fatal("Another run is writing " + shown + " right now (it holds the lock " + lock +
          "). Wait for it to end, or give this run other output files.");
  }
  if (got == LockTry::Foreign || got == LockTry::Open || got == LockTry::Special) {
    const std::string why = got == LockTry::Foreign
                                ? "belongs to " + user_text(owner, env_) + ", not to you"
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
    env_.close(fd);
    fatal("too many output locks");
  }
  // Listed for the signal handler before it counts as held here.
  if (!track_lock(lock)) {
    env_.close(fd);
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
  const ssize_t put = env_.write(held_[lock].fd, line.data(), line.size());
  if (put != static_cast<ssize_t>(line.size()) || (durable && env_.sync(held_[lock].fd) != 0)) {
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
        env_.pread(held_[lock].fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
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
  Journal j;
  if (!read_trusted_journal(journal, j, env_)) return;
  const std::vector<JournalEntry>& entries = j.entries;
  const bool concerns_member = std::any_of(
      entries.begin(), entries.end(), [&](const JournalEntry& e) { return e.target == member; });
  if (!concerns_member) return;  // a lock file that named it was left by a later run
  const std::vector<std::string> shown = hold_journal_targets(entries);
  const std::string lead(StoppedRunLead);
  if (j.moved) {
    finish_moves(entries, journal, true, true, env_);
    note(lead +
         "; it had moved them all, so only the earlier files it kept aside were removed "
         "now, and " +
         listed(shown) + " stay as they are");
    return;
  }
  std::vector<Stand> stands;
  for (const JournalEntry& e : entries) stands.push_back(stand_of(e, env_));
  const std::vector<std::string> lost = lost_outputs(entries, stands, shown, env_);
  if (!lost.empty()) refuse_lost_moves(entries, shown, lost, journal, env_);
  const std::string failure = finish_stopped_moves(entries, stands, shown, env_);
  if (failure.empty()) {
    finish_moves(entries, journal, true, false, env_);
    note(lead + "; its moves were finished, so " + listed(shown) +
         " hold that run's results together");
    return;
  }
  undo_stopped_moves(entries, shown, failure, journal, env_);
}

/// Takes the lock of every output of a journal whose folder is still there (a
/// folder that is gone holds nothing of the run to move or put back), and
/// returns the outputs as shown in messages.
std::vector<std::string> OutputLocks::hold_journal_targets(
    const std::vector<JournalEntry>& entries) {
  std::vector<std::string> shown;
  for (const JournalEntry& e : entries) {
    const std::filesystem::path target(e.target);
    struct stat folder {};
    if (env_.stat(target.parent_path().c_str(), folder) == 0 && S_ISDIR(folder.st_mode)) {
      hold(target, escaped_text(e.target));
    }
    shown.push_back(escaped_text(e.target));
  }
  return shown;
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
      if (env_.lstat(name.c_str(), st) == 0 && S_ISREG(st.st_mode) && st.st_uid == env_.user()) {
        env_.unlink(name.c_str());
      }
    }
  }
  if (env_.truncate(held_[lock].fd, 0) != 0) fatal(system_error_text("write", held_[lock].path));
}

void OutputLocks::lock(const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::string>> journals;  // journal, output it names
  for (const std::string& path : paths) {
    const std::filesystem::path target = resolved(path, env_);
    // A device or pipe is written as it is; no lock file goes beside it.
    struct stat existing {};
    if (env_.stat(target.c_str(), existing) == 0 && !S_ISREG(existing.st_mode)) continue;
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
  const std::vector<JournalEntry> entries = journal_entries(pending, shown, env_);
  if (entries.empty()) return "";
  const std::string journal = journal_path_for(entries.front().target);
  // Each lock file names the journal first, then the journal is made
  // whole under a temporary name and put in place: a run killed before
  // then has moved nothing, and no journal is found.
  for (const JournalEntry& e : entries) {
    const int lock = hold(e.target, shown_path(e.temporary));
    append(lock, PointerWord, journal, true);
  }
  write_journal(entries, journal, env_);

  // Every earlier file is kept aside first, so that a move that fails
  // part-way can put back the files already replaced.
  std::string failure = keep_earlier_files(entries, shown, env_);
  const bool kept = failure.empty();
  if (kept) failure = move_forward(entries, shown, env_);
  if (failure.empty()) {
    finish_moves(entries, journal, true, false, env_);
    return "";
  }
  std::vector<std::string> changed;
  const std::string problems = move_back(entries, shown, changed, env_);
  if (problems.empty()) {
    finish_moves(entries, journal, false, false, env_);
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
    if (!keep) env_.unlink(h.path.c_str());
    env_.close(h.fd);
  }
  held_.clear();
  forget_lock_records();
}

}  // namespace torve
