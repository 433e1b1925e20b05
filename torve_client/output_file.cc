// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "report.h"

namespace torve {

namespace {

constexpr size_t BufferSize = 64 * 1024;

/// Writes `size` bytes at `data` to the descriptor, however many calls that
/// takes; false with errno set when a write fails.
bool write_all(OutputFile& out, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t put = out.env->write(out.fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
    out.offset += put;
  }
  return true;
}

/// Writes what is buffered; false with errno set when that fails. What a
/// failed write did not take is dropped, as a stream drops it: it is never
/// written later, and the failure stays in `out.failure` until the file is
/// closed.
bool flush(OutputFile& out) {
  const size_t size = out.buffered;
  out.buffered = 0;
  if (size == 0 || write_all(out, out.buffer.get(), size)) return true;
  if (out.failure == 0) out.failure = errno;
  return false;
}

/// Ends the run with the failure a flush left in `out`, if any.
void check_no_failure(const OutputFile& out) {
  if (out.failure == 0) return;
  errno = out.failure;
  fatal(system_error_text("write", out.path));
}

/// Writes what is buffered and closes the file, without a word on failure:
/// only for a run that is ending through the failure path already.
void abandon(OutputFile& out) noexcept {
  if (out.fd < 0) return;
  flush(out);
  out.env->close(out.fd);
  out.fd = -1;
}

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept
    : env(other.env),
      fd(other.fd),
      path(std::move(other.path)),
      written(other.written),
      offset(other.offset),
      buffer(std::move(other.buffer)),
      buffered(other.buffered),
      failure(other.failure),
      checksum(std::move(other.checksum)),
      checksum_bytes(other.checksum_bytes),
      checksum_at_mark(std::move(other.checksum_at_mark)),
      checksum_mark(other.checksum_mark) {
  other.fd = -1;
  other.buffered = 0;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    abandon(*this);
    env = other.env;
    fd = other.fd;
    path = std::move(other.path);
    written = other.written;
    offset = other.offset;
    buffer = std::move(other.buffer);
    buffered = other.buffered;
    failure = other.failure;
    checksum = std::move(other.checksum);
    checksum_bytes = other.checksum_bytes;
    checksum_at_mark = std::move(other.checksum_at_mark);
    checksum_mark = other.checksum_mark;
    other.fd = -1;
    other.buffered = 0;
  }
  return *this;
}

OutputFile::~OutputFile() {
  // Only reached with an open file when the run is ending through the failure
  // path; what was written so far stays on disk.
  abandon(*this);
}

OutputFile create_output(const std::string& path, const Env& env) {
  const int fd = env.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fatal(system_error_text("open", path));
  return output_on_descriptor(fd, path, env);
}

OutputFile output_on_descriptor(int fd, const std::string& path, const Env& env) {
  OutputFile out;
  out.env = &env;
  out.fd = fd;
  out.path = shown_path(path);
  out.buffer = std::make_unique<char[]>(BufferSize);
  return out;
}

void checksum_output(OutputFile& out) {
  out.checksum = out.written == 0 ? std::make_unique<Sha256>() : nullptr;
  out.checksum_bytes = 0;
}

void write_output(OutputFile& out, std::string_view text) {
  if (out.fd < 0) fatal("write " + out.path + ": file already closed");
  if (text.empty()) return;
  const char* data = text.data();
  size_t left = text.size();
  // The buffer is filled up and written whole; what is left of a text at
  // least as long as the buffer goes straight to the file.
  if (out.buffered > 0 || left < BufferSize) {
    const size_t taken = std::min(left, BufferSize - out.buffered);
    std::memcpy(out.buffer.get() + out.buffered, data, taken);
    out.buffered += taken;
    data += taken;
    left -= taken;
    if (out.buffered == BufferSize && !flush(out)) fatal(system_error_text("write", out.path));
  }
  if (left >= BufferSize) {
    if (!write_all(out, data, left)) fatal(system_error_text("write", out.path));
  } else if (left > 0) {
    std::memcpy(out.buffer.get(), data, left);
    out.buffered = left;
  }
  out.written += static_cast<int64_t>(text.size());
  if (out.checksum) {
    out.checksum->add(text);
    out.checksum_bytes += static_cast<int64_t>(text.size());
  }
}

void sync_output(OutputFile& out) {
  if (out.fd < 0) fatal("write " + out.path + ": file already closed");
  flush(out);
  check_no_failure(out);
  if (out.env->sync(out.fd) != 0) fatal(system_error_text("write", out.path));
}

int64_t output_mark(OutputFile& out) {
  if (out.fd < 0 || out.failure != 0 || !flush(out)) return -1;
  struct stat st {};
  if (out.env->fstat(out.fd, st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const int64_t at = out.offset;
  if (out.checksum && at == out.checksum_bytes) {
    out.checksum_at_mark = std::make_unique<Sha256>(*out.checksum);
    out.checksum_mark = at;
  } else {
    out.checksum.reset();
  }
  return at;
}

void cut_output(OutputFile& out, int64_t mark) {
  if (out.fd < 0) fatal("write " + out.path + ": file already closed");
  flush(out);
  check_no_failure(out);
  if (out.env->truncate(out.fd, static_cast<off_t>(mark)) != 0 ||
      out.env->seek(out.fd, static_cast<off_t>(mark), SEEK_SET) < 0) {
    fatal(system_error_text("write", out.path));
  }
  out.offset = mark;
  if (out.checksum && out.checksum_at_mark && mark == out.checksum_mark) {
    *out.checksum = *out.checksum_at_mark;
    out.checksum_bytes = mark;
  } else {
    out.checksum.reset();
  }
}

void close_output(OutputFile& out) {
  if (out.fd < 0) return;
  flush(out);
  const int fd = out.fd;
  out.fd = -1;
  const int close_failed = out.env->close(fd);
  out.buffer.reset();
  check_no_failure(out);
  if (close_failed != 0) fatal(system_error_text("close", out.path));
}

}  // namespace torve
