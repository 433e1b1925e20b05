// SPDX-License-Identifier: MIT
// Every check of the run's output paths, in one place, before any request:
// that each can be written and moved into place, that none is a file the run
// keeps for itself (its lock files, journal, temporary and kept files, whose
// names are made here too), that no output names an input or another output,
// that a pipe has a reader, and that a symbolic link a stranger planted is not
// followed. Also where the run record may go. Every look at the disk goes
// through the `Env` the caller hands in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "env.h"
#include "options.h"

namespace torve {

/// A pipe that something reads from, held open from the check of the paths
/// until the run writes it: the path as given, and the descriptor.
struct HeldPipe {
  std::string path;
  int fd = -1;
};

/// Refuses, before any request, output paths that cannot work: an output
/// that cannot be written or moved into place, one that names a file the run
/// keeps for itself, an output that names an input or another output, a
/// restraint or sequence file that is not a regular file, and a pipe that
/// nothing reads from; each ends the run naming the option. A pipe with a
/// reader is held open in `pipes` from now on, so that the reader stays.
void check_output_paths(const Settings& s, std::vector<HeldPipe>& pipes, const Env& env);

/// Why the run record cannot be written at `record_path`, or "" when it can:
/// it goes beside the restraint file, under the restraint file's name with
/// ".run.json" appended, and only as a regular file of its own. A path that
/// holds something else (a directory, a device, a pipe), that another option
/// names, or that cannot be written leaves the run without a record, said on
/// standard error; the run itself goes on as it would without one.
std::string record_path_problem(const Settings& s, const std::string& record_path, const Env& env);

/// What makes `path` unusable because it names a file that the run keeps for
/// itself beside one of `outputs` (its lock file, its journal, or a temporary
/// or kept file), as the rest of a sentence that starts with the option's
/// name; empty otherwise.
std::string bookkeeping_name_problem(const std::string& path,
                                     const std::vector<std::string>& outputs, const Env& env);

/// What makes `path` unusable as an output, as the rest of a sentence that
/// starts with the option's name ("is empty; ...", "names a directory: ...",
/// "names a file in a folder that does not exist: ...: <reason>", a symbolic
/// link of another user in a folder that others can write); empty when the
/// file can be written and moved into place.
std::string output_path_problem(const std::string& path, const Env& env);

/// The file a path stands for, as an absolute path: a symbolic link is
/// followed, a missing file is named through the real path of its directory
/// (std::filesystem::weakly_canonical, with its looks at the disk made through
/// `env`: the existing part of the path resolved by Env::real_path, the rest
/// appended and made lexically normal). When a look fails for another reason
/// than a missing file, the absolute path made lexically normal.
std::filesystem::path resolved(const std::string& path, const Env& env);

/// The lock file of the output `target`: ".<name>.torve-lock" beside it.
std::string lock_path_for(const std::filesystem::path& target);
/// The output whose lock file is `lock` (lock_path_for undone).
std::filesystem::path target_of_lock(const std::string& lock);
/// The journal of a run whose first output is `target`:
/// ".<name>.torve-journal" beside it.
std::string journal_path_for(const std::filesystem::path& target);
/// Whether `path` names a journal as a run names it, ".<name>.torve-journal"
/// in some folder given by an absolute path.
bool journal_name(const std::string& path);
/// Where a move keeps the earlier file of the output that `temporary` replaces.
std::string keep_path_for(const std::string& temporary);
/// A new name for a temporary file of `target` (".<name>.tmp-" and ten
/// letters or digits beside it), the random part from the kernel's generator.
std::string new_temporary_name(const std::filesystem::path& target);
/// Whether `path` has the form of a temporary file of `target`, in the
/// target's folder.
bool temporary_name_of(const std::string& path, const std::filesystem::path& target);

}  // namespace torve
