// SPDX-License-Identifier: MIT
// What a signal handler may clean up: the one process-wide record of the
// run's temporary files and lock files (fixed arrays of C strings and counts,
// safe to read in a handler) and whether a journal of unsettled moves stays,
// which keeps the lock files that lead the next run to it. The owners of the
// outputs fill the record; the handler of SIGINT, SIGTERM and SIGHUP reads it.
// Outside the handler the files are removed through the `Env` of the run; the
// handler alone calls unlink(2) itself, the one async-signal-safe call it
// needs, and nothing else of the system.
#pragma once

#include <signal.h>

#include <string>

#include "env.h"

namespace torve {

/// The most temporary files, and the most lock files, that one run tracks.
constexpr int MaxTracked = 16;

/// The signals whose handler removes the tracked files.
constexpr int HandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

/// Lists `path` as a file to remove unless the run commits; more than
/// MaxTracked ends the run.
void track_removable(const std::string& path);
/// Removes every listed file through `env` (no file is forgotten).
void remove_removable(const Env& env) noexcept;
/// Forgets the files to remove (after a commit, or once they are removed).
void forget_removable() noexcept;

/// Whether another lock file can be listed.
bool lock_record_full() noexcept;
/// Lists the lock file `path`, held by the run; false when it cannot be
/// copied (out of memory).
bool track_lock(const std::string& path) noexcept;
/// Forgets every listed lock file (their holder removes them, unless a
/// journal stays) and whether a journal stays.
void forget_lock_records() noexcept;

/// A journal of moves that could not be settled stays on disk: the lock files
/// stay too, until forget_lock_records.
void keep_journal_locks() noexcept;
/// Whether keep_journal_locks was called since the lock files were forgotten.
bool journal_locks_kept() noexcept;

/// The work of the signal handler: removes the listed files and, unless a
/// journal stays, the lock files, with unlink(2) itself rather than through an
/// Env (whose calls need not be async-signal-safe). Async-signal-safe.
void clean_up_from_signal() noexcept;

/// Holds the handled signals back in the calling thread while the record or
/// the files change. That is enough because the moves and the clean-up run on
/// the main thread while no other thread of the run is alive: the combining
/// threads are joined before either, and no request is under way. When the
/// mask cannot be set (it can fail only for a bad argument) the work goes on
/// unprotected rather than not at all.
struct SignalsHeld {
  sigset_t previous;
  bool held = false;
  SignalsHeld() noexcept;
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

}  // namespace torve
