// SPDX-License-Identifier: MIT
#include "unit_support.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "options.h"
#include "report.h"
#include "text.h"

namespace torve_test {

namespace {

// The client's answer store is turned on by the environment. Runs in the tests
// and benchmarks, in this process or as child processes, start without one
// whatever the developer's shell sets; a test that wants one passes the variable.
[[maybe_unused]] const bool store_variables_cleared = [] {
  // The initializer of this namespace-scope constant runs with the static initialization of the
  // binary, so the variables are gone before a test body runs, and children started later inherit
  // the cleaned environment.
  unsetenv("TORVE_ZIRK_CACHE");
  unsetenv("TORVE_ZIRK_CACHE_DAYS");
  return true;
}();

}  // namespace

const char* const Banner = "------------------\nTORVE-ZIRK Client v 1.2\n------------------\n";

// Each line is rebuilt from the lead up to its line feed; text outside such lines stays as it is.
// A last line without a line feed is masked too.
std::string masked_phase_times(std::string text) {
  const std::string lead = "torve_client: time per phase: ";
  for (size_t pos = text.find(lead); pos != std::string::npos; pos = text.find(lead, pos)) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line;
    for (size_t i = pos; i < end; ++i) {
      const char c = text[i];
      // Digits and dots form one run that becomes a single "#", so the number of digits cannot
      // make two runs differ: "read 0.12 s, total 10.5 s" turns into "read # s, total # s".
      const bool number = (c >= '0' && c <= '9') || c == '.';
      if (!number) {
        line += c;
      } else if (line.empty() || line.back() != '#') {
        line += '#';
      }
    }
    text.replace(pos, end - pos, line);
    // The lead holds no digit or dot and so survives masking; without this step the next find
    // would match the same line forever.
    pos += line.size();
  }
  return text;
}

bool wait_until(const std::function<bool()>& ready, int timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  // The condition is tested before the clock, so it is evaluated at least once even with a timeout
  // of 0. A call of `ready` that blocks is not cut short.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string lines_starting(const std::string& text, const std::string& start,
                           const std::string& part) {
  std::string found;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    // `end` is moved past the line feed, so the line keeps it and the next round starts on the
    // following line.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + pos, end - pos);
    // An empty `part` is found in every line, which makes the default argument filter by `start`
    // alone.
    if (line.substr(0, start.size()) == start && line.find(part) != std::string_view::npos)
      found += line;
    pos = end;
  }
  return found;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/torve_test_XXXXXX";
  // mkdtemp overwrites the six X in place, so it needs a writable buffer that ends in a null byte.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only subdirectories of tests removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The entry is changed before the iterator moves on, because that move is what opens a
    // subdirectory.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path, ec);
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string, just like an empty file.
  s << f.rdbuf();
  return s.str();
}

std::map<std::string, std::string> directory_entries(const std::string& dir) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    found[name] = entry.is_regular_file() ? read_file(entry.path().string()) : "<dir>";
  }
  return found;
}

int64_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a field from matching a longer name. stoll skips the blanks and stops at the
    // unit: "VmHWM:  2048 kB" gives 2048 * 1024 = 2097152. The result is -1 when no line matches.
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// The temporary stream is flushed and closed at the end of the statement, so the reset is
// requested before the caller goes on. A failed write goes unreported.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string fatal_message(const std::function<void()>& fn) {
  try {
    // Exceptions of other types pass through to the caller.
    fn();
  } catch (const torve::FatalError& e) {
    return e.message;
  }
  return "<no failure>";
}

std::string golden_option_summary() {
  std::string text = read_file(std::string(TORVE_TEST_DATA) + "/option_summary.txt");
  const std::string placeholder = "https://zirk.example.org/zirk/REST1.0/";
  // The golden file must contain the placeholder: otherwise find returns npos and replace throws
  // std::out_of_range.
  text.replace(text.find(placeholder), placeholder.size(), torve::DefaultServiceURL);
  return text;
}

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // Moving on by one character counts overlaps: "aa" occurs twice in "aaa".
  for (size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1))
    ++n;
  return n;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // An empty `from` would match at every position and the loop would never end.
  if (from.empty()) return text;
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string sample_dir() { return TORVE_SOURCE_DIR "/examples/sample"; }

std::string sample_line(const std::string& file, const std::string& needle) {
  std::string found;
  torve::for_each_line(read_file(sample_dir() + "/" + file), [&](std::string_view line) {
    // The callback cannot stop the walk, so the test for an empty `found` is what keeps the first
    // match.
    if (found.empty() && line.find(needle) != std::string_view::npos) found = std::string(line);
  });
  return found;
}

FastRetries::FastRetries() {
  torve::HttpSettings& http = link.http;
  // The settings get a bare pointer, so a link copied out of here must not be used after the last
  // FastRetries sharing this `env` is gone.
  http.env = env.get();
  http.connect_timeout = std::chrono::milliseconds(5000);
  http.first_byte_timeout = std::chrono::milliseconds(4000);
  http.progress_window = std::chrono::milliseconds(4000);
  // One byte per window is enough to go on, which leaves a trickling answer to the limit on the
  // whole attempt.
  http.min_window_bytes = 1;
  http.attempt_timeout = std::chrono::milliseconds(60000);
  link.transport = torve::curl_transport();
}

std::string FastRetries::query(std::string_view method, const std::string& url,
                               const std::string* body, const torve::BodyWatch* watch) const {
  return torve::http_query(link.http, link.transport, method, url, body, watch);
}

}  // namespace torve_test
