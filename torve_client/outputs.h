// SPDX-License-Identifier: MIT
// The run's output files, all or nothing, and their one owner: each file is
// written under a temporary name in its own directory, through a handle this
// owner hands out, and moved onto the user's path only when the run succeeds;
// a failed or interrupted run leaves every path as it was (the locks and the
// journal of the moves are `output_lock`'s, the checks of the paths
// `output_paths`'). Every file, folder, lock and pipe of the set is reached
// through the `Env` the owner is made with, which it hands to those units.
// Also the handlers of the signals that end a run.
#pragma once

#include <string>
#include <vector>

#include "env.h"
#include "options.h"
#include "output_file.h"
#include "output_lock.h"
#include "output_paths.h"

namespace torve {

/// The run's output files, owned here from the check of their paths to their
/// move onto the user's paths: the user's paths, the temporary files they are
/// written under, the open files, the pipes held for them and the locks. Each
/// phase writes through the handle it is handed; only this owner creates,
/// replaces and moves the files. One run's outputs exist at a time (what the
/// signal handler removes is process-wide); the destructor discards what was
/// not committed.
class RunOutputs {
 public:
  /// Outputs whose files are checked, created, written, moved and removed
  /// through `env`, which must outlive them.
  explicit RunOutputs(const Env& env) : env_(env), locks_(env) {}
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;
  ~RunOutputs() { discard(); }

  /// Refuses the output paths of `s` that cannot work, before any request
  /// (check_output_paths); a pipe with a reader is held open from now on.
  void check_paths(const Settings& s);

  /// Takes the lock of each output path and settles what killed runs left
  /// there (OutputLocks::lock).
  void lock(const std::vector<std::string>& paths);

  /// Creates an empty temporary file in the directory of `path` (of the file
  /// it links to, for a symbolic link), its name listed in the output's lock
  /// file (taken here when it is not held yet) before it is made, and returns
  /// it; the file replaces `path` at commit; messages name it as `path`. A
  /// path that is not a regular file (a device, a pipe) cannot be replaced: it
  /// is returned as it is and written directly. A failure ends the run with
  /// "open <path>: <reason>".
  std::string add_pending(const std::string& path);

  /// Tells the journal what the file that add_pending returned holds (its
  /// size and SHA-256, as the run record took them from the finished file),
  /// so that the move into place does not read it again; a file that is not
  /// pending (a pipe, a device) is left alone.
  void know_content(const std::string& written, int64_t bytes, const std::string& sha256_hex);

  /// Opens the file that add_pending returned for writing: a pipe held open
  /// by check_paths through that descriptor, anything else as create_output
  /// does; written through the outputs' Env either way.
  OutputFile open_pending(const std::string& written);

  /// Creates the three files (the template sequence file, the listing, the
  /// restraint file, in that order) under temporary names beside the user's
  /// paths (add_pending) and opens them; the file of renumbered restraint
  /// lines, named after the restraint file with "_cleaned" appended, goes too
  /// when the run fails.
  void create(const std::string& sequences_path, const std::string& alignments_path,
              const std::string& hat3_path);

  /// The handles of the three files, from create on.
  OutputFile& sequences() { return sequences_; }  ///< written once, at the end
  OutputFile& listing() { return listing_; }      ///< the sequence and combining phases
  OutputFile& restraints() { return hat3_; }      ///< the combining phase
  /// The files as they are written: the temporary names, or the path itself
  /// for a device or pipe (the restraint file as written is what the filter
  /// reads back).
  const std::string& sequences_written() const { return sequences_written_; }
  const std::string& listing_written() const { return listing_written_; }
  const std::string& restraints_written() const { return hat3_written_; }
  /// The Env the files of the set are reached through.
  const Env& env() const { return env_; }
  /// The user's paths, as given.
  const std::string& sequences_path() const { return sequences_path_; }
  const std::string& restraints_path() const { return hat3_path_; }

  /// Creates (or empties) the file of renumbered restraint lines and hands it
  /// out; a failure ends the run.
  OutputFile open_cleaned_restraints();
  /// The renumbered restraint lines replace the restraint file as written; a
  /// failed rename ends the run.
  void take_cleaned_restraints();

  /// Closes the three files and moves every pending file onto its path (commit).
  void commit_files();

  /// Moves every pending file onto its path, with signals held back so that
  /// the files change together (OutputLocks::move_into_place). A move that
  /// fails puts back the files already moved and ends the run with "replace
  /// <path>: <reason>".
  void commit();

  /// Removes pending and transient files, closes held pipes and releases the
  /// locks; never throws. Called on every way out of the run (after a commit
  /// it only releases the locks). The handler of SIGINT, SIGTERM and SIGHUP
  /// does not call it (it is not safe in a handler): the handler itself
  /// removes the pending and transient files and the lock files (which stay
  /// while a journal of unsettled moves does) and then ends the process as the
  /// signal would have.
  void discard() noexcept;

 private:
  const Env& env_;
  OutputLocks locks_;
  std::vector<PendingMove> pending_;
  std::vector<HeldPipe> pipes_;
  std::string sequences_path_;
  std::string alignments_path_;
  std::string hat3_path_;
  OutputFile sequences_;
  OutputFile listing_;
  OutputFile hat3_;
  std::string sequences_written_;
  std::string listing_written_;
  std::string hat3_written_;
  std::string hat3_cleaned_;  ///< where the filter writes the renumbered restraint lines
};

/// Installs the signal handlers (once per process), and makes SIGPIPE and
/// SIGXFSZ ignored: a write to a reader that went away or beyond the file-size
/// limit then fails and ends the run through the failure path.
void install_output_signal_handlers();

}  // namespace torve
