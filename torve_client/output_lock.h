// SPDX-License-Identifier: MIT
// The locks of the output paths, and the moves made through the journal of
// `output_journal`. A lock per output path keeps two runs from writing the same file at once; its
// lock file lists each temporary file before the file is made, so that the next run removes exactly
// those of a run that was killed (the stale-file sweep). Before the first move a journal beside the
// outputs records the moves and what each new file holds, so that the next run on any of those
// outputs finishes or undoes the moves of a run that was killed part-way, touching only files it
// can prove that run's; once every move is done the moves only go forward. Lock and journal files
// of another user are never followed. Every file, folder and lock is reached through the `Env` the
// locks are made with.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "env.h"
#include "output_journal.h"

namespace torve {

/// The locks one run holds, and the journal of its moves. One run's locks
/// exist at a time (the signal handler's record of the lock files is
/// process-wide); the destructor releases them.
class OutputLocks {
 public:
  /// Locks whose files are opened, read, written, locked and removed through
  /// `env`, which must outlive them.
  explicit OutputLocks(const Env& env) : env_(env) {}
  OutputLocks(const OutputLocks&) = delete;
  OutputLocks& operator=(const OutputLocks&) = delete;
  ~OutputLocks() { release(); }

  /// Takes the lock of each output path (two spellings of one file share a
  /// lock). A lock that another run holds, or a lock file that cannot be used,
  /// ends the run, naming the lock file, why and what to do. With the locks
  /// held, the moves of a run that was killed while it moved its outputs into
  /// place (one that wrote to any of these paths) are finished or undone
  /// first, and said on standard error; then the temporary files that killed
  /// runs listed in these lock files are removed (never a file that merely has
  /// such a name). Files kept aside by a move are removed only as their
  /// journal says. A lock or journal file that is not the user's own, that
  /// others can write or that is not a regular file ends the run, naming it,
  /// its owner and the fix.
  void lock(const std::vector<std::string>& paths);

  /// The index of the held lock of `target`, taking it when it is not held
  /// yet. `shown` names the output in messages. A lock that cannot be taken
  /// ends the run: with another run holding it, or with the lock file
  /// unusable (another user's, say), the run must not write there at all.
  int hold(const std::filesystem::path& target, const std::string& shown);

  /// Lists `temporary` in the held lock `lock` before the file is made; a
  /// failure ends the run.
  void list_temporary(int lock, const std::string& temporary);

  /// Moves every pending file onto its target; called with signals held back
  /// so that the files change together. The pending files are flushed to the
  /// disk and their checksums taken first (a failure ends the run), and a
  /// journal of the moves is written beside the first output (the lock file of
  /// each output names it); the earlier files at the paths are kept aside
  /// (hard links beside them, or copies written to the disk) before the first
  /// move, the journal is marked once every move is done, and the kept files go
  /// after that. When a move fails, the files already moved are put back and
  /// the failure is returned as "<path>: <reason>..."; a file that cannot be
  /// put back is named together with the place of its kept copy, and the
  /// journal stays for the next run. Returns "" when every file is in place.
  std::string move_into_place(const std::vector<PendingMove>& pending);

  /// Removes the lock files (unless a journal of unsettled moves stays) and
  /// lets go of the locks; never throws.
  void release() noexcept;

 private:
  struct Held {
    std::string path;  ///< the lock file
    int fd = -1;
  };
  const Env& env_;
  std::vector<Held> held_;

  void append(int lock, std::string_view word, const std::string& path, bool durable);
  void read(int lock, std::vector<std::string>& temporaries, std::string& journal);
  void settle_journal(const std::string& journal, const std::string& member);
  std::vector<std::string> hold_journal_targets(const std::vector<JournalEntry>& entries);
  void remove_listed_temporaries(int lock);
};

}  // namespace torve
