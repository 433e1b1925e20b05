// SPDX-License-Identifier: MIT
// The journal of the moves of a run's outputs into place, and the moves
// themselves: the journal's text (each new file's size and checksum, the
// earlier file's size and time, a mark once every move is done), read back
// only from a regular file of the user's; where each output of a journal
// stands, told from what the files hold; the earlier files kept aside, the
// moves forward and back. Paths in the run's bookkeeping files are written
// "<length>:<bytes>" so that any byte of a path reads back. Every file and
// folder is read, written, synced, renamed, linked and removed through the
// `Env` the caller hands in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "env.h"

namespace torve {

/// A new file waiting to replace its output: its temporary name and the
/// absolute path of the file it stands for.
struct PendingMove {
  std::string temporary;
  std::string target;
  /// The file's size and checksum (see file_content) when they are known
  /// already, so that the journal need not read the file again.
  bool content_known = false;
  uint64_t size = 0;
  uint64_t sum = 0;
};

/// One move of a journal.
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

/// Appends "<length>:<path>".
void append_path(std::string& out, const std::string& path);
/// Reads what `text` holds from `at` on: a decimal number, then `after`.
bool read_number(std::string_view text, size_t& at, unsigned long long& value, char after);
/// Reads "<length>:<path>" (no NUL byte, not empty), then `after`.
bool read_path(std::string_view text, size_t& at, std::string& path, char after);

/// Writes a directory's entries to the disk where the file system can;
/// renames are durable only then.
void sync_directory(const std::filesystem::path& directory, const Env& env);
/// Whether something, of any kind, is at `path` (a final link not followed).
bool present(const std::string& path, const Env& env);
/// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names);

/// What reading a journal gave.
enum class JournalRead { Read, Missing, Failed, Special, Foreign, Open };

/// The whole content of the journal at `path`, opened without following a
/// link and without blocking (a pipe in its place is refused, never waited
/// on); `owner` is set for a file that is not the user's.
JournalRead read_journal(const std::string& path, std::string& text, uid_t& owner, const Env& env);

/// Parses the journal at `name`; false when it is not one of this program's
/// journals named as the run names it.
bool parse_journal(std::string_view text, const std::string& name, Journal& journal);

/// Where an output of a journal stands.
enum class Stand {
  Waiting,  ///< the new file is still to be moved, and the target is as it was
  Blocked,  ///< the new file is still to be moved, but the target was changed since
  Moved,    ///< the target holds the new file
  Back,     ///< the target holds what it held before the run (or nothing, as then)
  Lost,     ///< the new file is gone and the target holds something else
};

/// Where `e` stands, told from what the files hold.
Stand stand_of(const JournalEntry& e, const Env& env);

/// The journal's entries for the pending files, which reach the disk first
/// (a failure ends the run), with what stands at each target; `shown` gets
/// each output as messages name it.
std::vector<JournalEntry> journal_entries(const std::vector<PendingMove>& pending,
                                          std::vector<std::string>& shown, const Env& env);

/// Writes the journal of `entries` whole under a temporary name (listed for
/// removal) and renames it to `journal`; a failure ends the run.
void write_journal(const std::vector<JournalEntry>& entries, const std::string& journal,
                   const Env& env);

/// Keeps aside, before the first move, each earlier file that is still at its
/// target and not kept yet, and writes the kept files' names to the disk.
/// Returns "" or what failed, as "<target>: <reason>".
std::string keep_earlier_files(const std::vector<JournalEntry>& entries,
                               const std::vector<std::string>& shown, const Env& env);

/// Moves each new file that is not in place yet onto its target, in order.
/// Returns "" or what failed, as "<target>: <reason>".
std::string move_forward(const std::vector<JournalEntry>& entries,
                         const std::vector<std::string>& shown, const Env& env);

/// Puts back the earlier file of every entry whose target holds the new file
/// (a target that had none loses the new file), and removes the new files not
/// moved yet. A target that holds neither file is left as it is. Returns "" or,
/// for each file that could not be put back, which file, why and where its
/// kept copy is; `changed` gets the targets left as they were found.
std::string move_back(const std::vector<JournalEntry>& entries,
                      const std::vector<std::string>& shown, std::vector<std::string>& changed,
                      const Env& env);

/// After one complete set is in place: the moves reach the disk, the journal
/// is marked (unless `marked` already), and the kept earlier files and the
/// journal go.
void finish_moves(const std::vector<JournalEntry>& entries, const std::string& journal,
                  bool forward, bool marked, const Env& env);

}  // namespace torve
