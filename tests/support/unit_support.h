// SPDX-License-Identifier: MIT
// The part of the test support that starts no process, for the unit tests as
// well as the others: a variable set for a scope, scratch directories, file
// and text utilities, the failure message of a call, the sample dataset and a
// link to the service whose retry pauses take no time. The unit-test binary
// links this part alone, so a unit test cannot start the client or the
// stand-in (test_util.h has those).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_env.h"
#include "service.h"

namespace torve_test {

/// How a program run ended and what it printed.
struct RunResult {
  int status = -1;  ///< exit status, or 128 + signal number
  std::string out;
  std::string err;
};

/// A variable of this process's environment, set while the instance lives and
/// unset after (for runs in this process).
struct ScopedVariable {
  std::string name;
  ScopedVariable(std::string n, const std::string& value) : name(std::move(n)) {
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedVariable() { unsetenv(name.c_str()); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
};

/// A fresh directory under the system's temporary directory, removed at exit of the scope.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

/// `text` with the numbers of the client's "time per phase" line replaced by
/// "#", so that runs compare equal whatever they took. The standard error of
/// every RunResult comes masked.
std::string masked_phase_times(std::string text);

/// Waits until `ready` holds, checking it every few milliseconds, for at most
/// `timeout_seconds`; returns whether it came to hold.
bool wait_until(const std::function<bool()>& ready, int timeout_seconds = 60);

/// The lines of `text` (each with its line feed) that begin with `start` and hold `part`.
std::string lines_starting(const std::string& text, const std::string& start,
                           const std::string& part = "");

void write_file(const std::string& path, const std::string& content);

std::string read_file(const std::string& path);

/// Every entry of a directory, not descending: regular files with their
/// content, anything else as "<dir>".
std::map<std::string, std::string> directory_entries(const std::string& dir);

/// A size field of this process's /proc/self/status ("VmHWM", "VmRSS"), in bytes.
int64_t status_bytes(const std::string& field);

/// Starts a new peak of this process's resident size (Linux: clear_refs 5),
/// which VmHWM then shows.
void reset_peak_memory();

bool file_exists(const std::string& path);

/// Whether this build runs under AddressSanitizer, where limits of the address
/// space (ulimit -v, RLIMIT_AS) do not work.
constexpr bool under_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

/// The message of the torve::FatalError that `fn` throws, or "<no failure>".
std::string fatal_message(const std::function<void()>& fn);

/// The banner every run prints first.
extern const char* const Banner;

/// The option summary as the golden file holds it, with this build's default URL.
std::string golden_option_summary();

/// Occurrences of `piece` in `text` (overlapping ones counted).
size_t count_of(const std::string& text, const std::string& piece);

/// `text` with every occurrence of `from` replaced by `to` (none when `from` is empty).
std::string replace_all(std::string text, const std::string& from, const std::string& to);

/// The sample dataset's directory, and the first line of one of its files that
/// contains `needle` (empty when none does).
std::string sample_dir();

std::string sample_line(const std::string& file, const std::string& needle);

/// A link to the service whose retry pauses take no time (the program's
/// 10 s pause, taken on a `FakeEnv` that records it; other variables are read
/// from the process's environment) and with short time limits (5 s to
/// connect, 4 s to the first byte of the body, 4 s without any byte once the
/// body began, 60 s in all), over libcurl: handed to a Service, to torve::run,
/// or used by `query`. The limits are far above what an honest answer of the
/// test data takes even on a loaded machine; a fault that stalls must stall
/// for good (or far longer) to trip them. Copies share one FakeEnv.
struct FastRetries {
  std::shared_ptr<FakeEnv> env = std::make_shared<FakeEnv>(true);
  torve::ServiceLink link;
  FastRetries();
  torve::HttpSettings& http() { return link.http; }
  /// One request through http_query over this link.
  std::string query(std::string_view method, const std::string& url,
                    const std::string* body = nullptr,
                    const torve::BodyWatch* watch = nullptr) const;
};

}  // namespace torve_test
