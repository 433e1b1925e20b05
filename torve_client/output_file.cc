// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "report.h"

namespace torve {

OutputFile::OutputFile(OutputFile&& other) noexcept
    : file(other.file),
      path(std::move(other.path)),
      written(other.written),
      buffer(std::move(other.buffer)),
      checksum(std::move(other.checksum)),
      checksum_bytes(other.checksum_bytes),
      checksum_at_mark(std::move(other.checksum_at_mark)),
      checksum_mark(other.checksum_mark) {
  other.file = nullptr;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (file) std::fclose(file);
    file = other.file;
    path = std::move(other.path);
    written = other.written;
    buffer = std::move(other.buffer);
    checksum = std::move(other.checksum);
    checksum_bytes = other.checksum_bytes;
    checksum_at_mark = std::move(other.checksum_at_mark);
    checksum_mark = other.checksum_mark;
    other.file = nullptr;
  }
  return *this;
}

OutputFile::~OutputFile() {
  // Only reached with an open file when the run is ending through the failure
  // path; what was written so far stays on disk.
  if (file) std::fclose(file);
}

OutputFile create_output(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) fatal(system_error_text("open", path));
  return output_on_stream(file, path);
}

OutputFile output_on_stream(std::FILE* file, const std::string& path) {
  OutputFile out;
  out.path = shown_path(path);
  out.file = file;
  constexpr size_t kBufferSize = 64 * 1024;
  out.buffer = std::make_unique<char[]>(kBufferSize);
  std::setvbuf(out.file, out.buffer.get(), _IOFBF, kBufferSize);
  return out;
}

void checksum_output(OutputFile& out) {
  out.checksum = out.written == 0 ? std::make_unique<Sha256>() : nullptr;
  out.checksum_bytes = 0;
}

void write_output(OutputFile& out, std::string_view text) {
  if (!out.file) fatal("write " + out.path + ": file already closed");
  if (text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), out.file) != text.size()) {
    fatal(system_error_text("write", out.path));
  }
  out.written += static_cast<int64_t>(text.size());
  if (out.checksum) {
    out.checksum->add(text);
    out.checksum_bytes += static_cast<int64_t>(text.size());
  }
}

int64_t output_mark(OutputFile& out) {
  if (!out.file || std::fflush(out.file) != 0) return -1;
  struct stat st {};
  if (::fstat(::fileno(out.file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const off_t at = ::ftello(out.file);
  if (at < 0) return -1;
  if (out.checksum && at == out.checksum_bytes) {
    out.checksum_at_mark = std::make_unique<Sha256>(*out.checksum);
    out.checksum_mark = at;
  } else {
    out.checksum.reset();
  }
  return static_cast<int64_t>(at);
}

void cut_output(OutputFile& out, int64_t mark) {
  if (!out.file) fatal("write " + out.path + ": file already closed");
  if (std::fflush(out.file) != 0 ||
      ::ftruncate(::fileno(out.file), static_cast<off_t>(mark)) != 0 ||
      ::fseeko(out.file, static_cast<off_t>(mark), SEEK_SET) != 0) {
    fatal(system_error_text("write", out.path));
  }
  if (out.checksum && out.checksum_at_mark && mark == out.checksum_mark) {
    *out.checksum = *out.checksum_at_mark;
    out.checksum_bytes = mark;
  } else {
    out.checksum.reset();
  }
}

void close_output(OutputFile& out) {
  if (!out.file) return;
  std::FILE* f = out.file;
  out.file = nullptr;
  int flush_failed = std::fflush(f);
  int saved = errno;
  int close_failed = std::fclose(f);
  if (flush_failed) {
    errno = saved;
    fatal(system_error_text("write", out.path));
  }
  if (close_failed) fatal(system_error_text("close", out.path));
}

}  // namespace torve
