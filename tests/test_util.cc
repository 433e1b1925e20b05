/*
 * Runs programs as child processes with captured output, and provides the scratch directories and
 * file access that this needs. A run forks, points the child's standard streams at /dev/null and
 * at two files in a TempDir, then polls until the child ends or its time is up. The files are read
 * back only after the child has been reaped, and before the TempDir goes out of scope and deletes
 * them.
 */
#include "test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace torve_test {

const char* const Banner =
    "------------------\nTORVE-ZIRK Client v 1.2\n------------------\n";

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::vector<std::string>& env,
                      int timeout_seconds) {
  // With files instead of pipes the child can't block on a full pipe while the parent only polls
  // for its end.
  TempDir capture;
  std::string out_path = capture.file("stdout");
  std::string err_path = capture.file("stderr");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The directory changes before execv, so a relative program path is resolved against `cwd`.
    // Failure here gives status 126, and a failed execv gives 127. _exit keeps the child from
    // running the exit handlers and flushing the stdio buffers it inherited from the test process.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // putenv keeps the pointer it is given, so each entry needs its own copy that lives until
    // execv replaces the process.
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int wstatus = 0;
  for (;;) {
    // WNOHANG makes waitpid return 0 while the child still runs, which leaves room for the
    // deadline check between sleeps.
    pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // This wait blocks until the killed child is reaped and fills wstatus, so a timeout normally
      // shows up as 128 + 9 = 137.
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

RunResult run_client(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env, int timeout_seconds) {
  return run_program(TORVE_CLIENT_PATH, args, cwd, env, timeout_seconds);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, hence the writable,
  // null-terminated copy below.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/torve_test_XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path = buf.data();
}

TempDir::~TempDir() {
  // Filesystem errors go into `ec` instead of being thrown out of the destructor.
  std::error_code ec;
  // Make read-only subdirectories of tests removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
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

// A missing file reads as an empty string, just like an empty one; use file_exists to tell them
// apart.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Directories count as well, and any failure of stat gives false.
bool file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace torve_test
