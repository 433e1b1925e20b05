// SPDX-License-Identifier: MIT
// Output files whose every write and close is checked: a failure ends the run
// with the system's error text, naming the file as messages show it. On
// request the SHA-256 of what is written is taken as it is written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sha256.h"

namespace torve {

struct OutputFile {
  std::FILE* file = nullptr;
  std::string path;
  int64_t written = 0;  ///< bytes written so far
  // The stream's buffer: 64 KiB writes cost far less system time than the
  // default 4 KiB ones on large outputs. Freed after the stream is closed.
  std::unique_ptr<char[]> buffer;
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

/// Creates (or empties) the file at `path`; a failure ends the run.
OutputFile create_output(const std::string& path);
/// An output file on a stream already open for writing (a pipe, say), with the
/// buffer create_output gives; messages name it `path`.
OutputFile output_on_stream(std::FILE* file, const std::string& path);
/// Takes the SHA-256 of every byte written to `out` from now on (call it
/// before the first write), so that a large file need not be read again for
/// its checksum.
void checksum_output(OutputFile& out);
/// Appends `text`; a failed write ends the run with the system's error text.
void write_output(OutputFile& out, std::string_view text);
/// Where the next write of a regular file goes, after flushing what was
/// written; -1 for a file that cannot be cut back (a pipe, a device) or when
/// the flush fails.
int64_t output_mark(OutputFile& out);
/// Cuts a regular file back to `mark` (from output_mark), so that the next
/// write goes there; a failure ends the run with the system's error text. A
/// checksum being taken goes back to that mark too (to unknown for any
/// other place).
void cut_output(OutputFile& out, int64_t mark);
/// Flushes and closes; a failure (a full disk, say) ends the run.
void close_output(OutputFile& out);

}  // namespace torve
