// SPDX-License-Identifier: MIT
// The run's output files, all or nothing: each is written under a temporary
// name in its own directory and moved onto the user's path only when the run
// succeeds; a failed or interrupted run leaves every path as it was. A lock per
// output path keeps two runs from writing the same file at once. Before the
// first move a journal beside the outputs records the moves and what each new
// file holds, so that the next run on any of those outputs finishes or undoes
// the moves of a run that was killed part-way, touching only files it can
// prove that run's; once every move is done the moves only go forward. Lock
// and journal files of another user are never followed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "output_file.h"
#include "report.h"

namespace torve {

/// Takes the lock of each output path (two spellings of one file share a lock).
/// A lock that another run holds, or a lock file that cannot be used, ends the
/// run, naming the lock file, why and what to do. With the locks held, the
/// moves of a run that was killed while it moved its outputs into place (one
/// that wrote to any of these paths) are finished or undone first, and said on
/// standard error; then the temporary files that killed runs listed in these
/// lock files are removed (never a file that merely has such a name). Files
/// kept aside by a move are removed only as their journal says. A lock or
/// journal file that is not the user's own, that others can write or that is
/// not a regular file ends the run, naming it, its owner and the fix.
void lock_outputs(const std::vector<std::string>& paths);

/// What makes `path` unusable because it names a file that the run keeps for
/// itself beside one of `outputs` (its lock file, its journal, or a temporary
/// or kept file), as the rest of a sentence that starts with the option's
/// name; empty otherwise.
std::string bookkeeping_name_problem(const std::string& path,
                                     const std::vector<std::string>& outputs);

/// What makes `path` unusable as an output, as the rest of a sentence that
/// starts with the option's name ("is empty; ...", "names a directory: ...",
/// "names a file in a folder that does not exist: ...: <reason>", a symbolic
/// link of another user in a folder that others can write); empty when the
/// file can be written and moved into place.
std::string output_path_problem(const std::string& path);

/// What keeps an output that is not a regular file from being written as it
/// is, as the rest of a sentence that starts with the option's name; empty for
/// a regular file, a path that does not exist yet and a character device (such
/// as /dev/null). A pipe (a FIFO, or bash's `>(...)`) is refused unless
/// something reads from it, since the run would otherwise wait for a reader for
/// ever; a pipe that has one is held open from now on, so that the reader stays.
std::string direct_output_problem(const std::string& path);

/// Creates an empty temporary file in the directory of `path` (of the file it
/// links to, for a symbolic link), its name listed in the output's lock file
/// (taken here when it is not held yet) before it is made, and returns it; the file replaces
/// `path` at commit_outputs; messages name it as `path`. A path that is not a
/// regular file (a device, a pipe) cannot be replaced: it is returned as it is
/// and written directly. A failure ends the run with "open <path>: <reason>".
std::string create_pending_output(const std::string& path);

/// The run's three output files, owned here from their creation to their move
/// onto the user's paths: the user's paths, the temporary files they are
/// written under, and the open files. Each phase writes through the file it is
/// handed; only these functions create, replace and move the files.
struct RunOutputs {
  std::string sequences_path;  ///< the user's paths, as given
  std::string alignments_path;
  std::string hat3_path;
  OutputFile sequences;      ///< the merged sequence file, written once, at the end
  OutputFile alignments;     ///< the debug listing: the sequence and combining phases
  OutputFile hat3;           ///< the restraint file: the combining phase
  std::string sequences_written;   ///< the files as they are written: the temporary
  std::string alignments_written;  ///< names, or the path itself for a device or pipe
  std::string hat3_written;  ///< the restraint file as written, which the filter reads back
  std::string hat3_cleaned;  ///< where the filter writes the renumbered restraint lines
};

/// Creates the three files (the template sequence file, the listing, the
/// restraint file, in that order) under temporary names beside the user's
/// paths (create_pending_output) and opens them; the file of renumbered
/// restraint lines, named after the restraint file with "_cleaned" appended,
/// goes too when the run fails.
RunOutputs create_run_outputs(const std::string& sequences_path, const std::string& alignments_path,
                              const std::string& hat3_path);

/// The renumbered restraint lines that the filter wrote replace the restraint
/// file as written; a failed rename ends the run.
void take_cleaned_restraints(RunOutputs& outputs);

/// Closes the three files and moves them onto the user's paths together
/// (commit_outputs).
void commit_run_outputs(RunOutputs& outputs);

/// Moves every pending file onto its path, with signals held back so that the
/// files change together. The pending files, however many, are flushed to the
/// disk and their checksums taken first, and a journal of the moves is written
/// beside the first output (the lock file of each output names it); the
/// earlier files at the paths are kept aside (hard links beside them, or
/// copies written to the disk) before the first move, the journal is marked
/// once every move is done, and the kept files go after that. When a
/// move fails, the files already moved are put back and the run ends, naming
/// the path and the reason; a file that cannot be put back is named together
/// with the place of its kept copy, and the journal stays for the next run.
void commit_outputs();

/// Removes pending and transient files, closes held pipes and releases the
/// locks; never throws. Called on every way out of the run (after a commit it
/// only releases the locks). The handler of SIGINT, SIGTERM and SIGHUP does not
/// call it (it is not safe in a handler): the handler itself removes the
/// pending and transient files and the lock files (which stay while a journal
/// of unsettled moves does) and then ends the process as the signal would have.
void discard_outputs() noexcept;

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
