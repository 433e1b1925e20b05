// Helpers shared by the tests: running a program with captured output,
// scratch directories and small file utilities.
#pragma once

#include <string>
#include <vector>

namespace torve_test {

struct RunResult {
  int status = -1;  ///< exit status, or 128 + signal number
  std::string out;
  std::string err;
};

/// Runs `program` with `args` in `cwd` (when not empty), with `env` added to the
/// environment, standard input from /dev/null; kills it after `timeout_seconds`.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd = "", const std::vector<std::string>& env = {},
                      int timeout_seconds = 120);

/// Runs the built torve_client.
RunResult run_client(const std::vector<std::string>& args, const std::string& cwd = "",
                     const std::vector<std::string>& env = {}, int timeout_seconds = 120);

/// A fresh directory under the system's temporary directory, removed at exit of the scope.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

/// The banner every run prints first.
extern const char* const Banner;

}  // namespace torve_test
