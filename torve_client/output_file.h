// SPDX-License-Identifier: MIT
// Output files whose every write and close is checked: a failure ends the run
// with the system's error text, naming the file as messages show it. Each
// holds a descriptor opened through an `Env` and a 64 KiB buffer of its own,
// and writes, flushes, cuts back and closes through that Env alone, so that a
// fault-injecting Env sees (and may fail) every write. On request the SHA-256
// of what is written is taken as it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "env.h"
#include "sha256.h"

namespace torve {

struct OutputFile {
  /// The Env every call on `fd` goes through; null for a file never opened.
  const Env* env = nullptr;
  int fd = -1;  ///< -1 once closed
  std::string path;
  int64_t written = 0;  ///< bytes written so far (the buffered ones included)
  /// Where the next write of the descriptor goes, for a regular file: the
  /// bytes it has taken since it was opened, or the place it was cut back to.
  int64_t offset = 0;
  // The buffer: 64 KiB writes cost far less system time than 4 KiB ones on
  // large outputs. `buffered` bytes of it wait to be written.
  std::unique_ptr<char[]> buffer;
  size_t buffered = 0;
  /// The errno of the first flush that failed where the failure could not end
  /// the run at once (output_mark's); the bytes it held are lost, so the
  /// file's close (or sync) ends the run with it. 0 when none failed.
  int failure = 0;
  /// The SHA-256 of the bytes written, when checksum_output asked for it;
  /// null otherwise, and once a cut back that it cannot follow made it
  /// unknown. `checksum_bytes` is how many bytes it has taken.
  std::unique_ptr<Sha256> checksum;
  int64_t checksum_bytes = 0;
  /// The checksum as it was at the last output_mark, and that mark.
  std::unique_ptr<Sha256> checksum_at_mark;
  int64_t checksum_mark = -1;
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();
};

/// Creates an output file and hands it out, opened; the run's outputs give
/// these to the phases that write a file of the set at a moment of their own.
using OpenOutput = std::function<OutputFile()>;

/// Creates (or empties) the file at `path` through `env`; a failure ends the run.
OutputFile create_output(const std::string& path, const Env& env);
/// An output file on a descriptor already open for writing (a pipe, say),
/// which it owns from now on, written and closed through `env` with the
/// buffer create_output gives; messages name it `path`.
OutputFile output_on_descriptor(int fd, const std::string& path, const Env& env);
/// Takes the SHA-256 of every byte written to `out` from now on (call it
/// before the first write), so that a large file need not be read again for
/// its checksum.
void checksum_output(OutputFile& out);
/// Appends `text`; a failed write ends the run with the system's error text.
void write_output(OutputFile& out, std::string_view text);
/// Writes what is buffered and then the whole file to the disk (Env::sync);
/// a failure ends the run with "write <path>: <reason>".
void sync_output(OutputFile& out);
/// Where the next write of a regular file goes, after flushing what was
/// written; -1 for a file that cannot be cut back (a pipe, a device) or when
/// the flush fails (the close then ends the run with that failure).
int64_t output_mark(OutputFile& out);
/// Cuts a regular file back to `mark` (from output_mark), so that the next
/// write goes there; a failure ends the run with the system's error text. A
/// checksum being taken goes back to that mark too (to unknown for any
/// other place).
void cut_output(OutputFile& out, int64_t mark);
/// Flushes and closes; a failure (a full disk, say) ends the run.
void close_output(OutputFile& out);

}  // namespace torve
