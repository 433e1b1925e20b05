// SPDX-License-Identifier: MIT
// The run's output files, all or nothing: each is written under a temporary
// name in its own directory and moved onto the user's path only when the run
// succeeds; a failed or interrupted run leaves every path as it was. A lock per
// output path keeps two runs from writing the same file at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torve {

/// Takes the lock of each output path (two spellings of one file share a lock).
/// A path that another run holds ends the run, naming it. A lock that cannot be
/// made (a missing or unwritable directory) is skipped: creating the file later
/// fails with the system's words. Once a lock is held, the temporary files of
/// that output left by an earlier run that was killed are removed.
void lock_outputs(const std::vector<std::string>& paths);

/// What makes `path` unusable as an output, as the rest of a sentence that
/// starts with the option's name ("is empty; ...", "names a directory: ...",
/// "names a file in a folder that does not exist: ...: <reason>"); empty when
/// the file can be written and moved into place.
std::string output_path_problem(const std::string& path);

/// Creates an empty temporary file in the directory of `path` (of the file it
/// links to, for a symbolic link) and returns its name; the file replaces
/// `path` at commit_outputs; messages name it as `path`. A failure ends the run
/// with "open <path>: <reason>".
std::string create_pending_output(const std::string& path);

/// Registers a further file (one that the run may create beside a pending one)
/// for removal when the run fails or is interrupted; `shown` is the name that
/// messages use for it.
void track_transient(const std::string& path, const std::string& shown);

/// Moves every pending file onto its path, with signals held back so that the
/// files change together. The earlier files at the paths are kept aside first
/// (hard links beside them); when a move fails, the files already moved are
/// put back and the run ends, naming the path and the reason.
void commit_outputs();

/// Removes pending and transient files and releases the locks. Called on every
/// way out of the run (after a commit it only releases the locks); also called
/// by the handler of SIGINT, SIGTERM and SIGHUP, which then ends the process
/// as the signal would have.
void discard_outputs();

/// Installs the signal handlers (once per process), and makes SIGPIPE and
/// SIGXFSZ ignored: a write to a reader that went away or beyond the file-size
/// limit then fails and ends the run through the failure path.
void install_output_signal_handlers();

/// The path as a shell reads it back: unchanged when it is not empty and holds
/// only letters, digits and _ @ % + = : , . / -; otherwise in single quotes,
/// each single quote inside written as '"'"'.
std::string shell_quoted(std::string_view path);

/// A path as the hand-off line shows it: shell_quoted, and written "./-..."
/// when it starts with "-", so that the aligner cannot take it for an option.
std::string handoff_path(std::string_view path);

}  // namespace torve
