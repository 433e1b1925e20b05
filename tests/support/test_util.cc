// SPDX-License-Identifier: MIT
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

// The argument vector of execv: the program, the arguments, a null pointer.
// It points into `program` and `args`, which must outlive it.
std::vector<char*> exec_arguments(const std::string& program,
                                  const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// This process's environment with the entries of `env` ("NAME=value") added,
// replacing those of the same names; empty when `env` is.
std::vector<std::string> environment_with(const std::vector<std::string>& env) {
  std::vector<std::string> environment;
  // An empty result tells the callers to use execv, which passes on this process's environment
  // unchanged.
  if (env.empty()) return environment;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
      // The length test keeps the index in range, and the '=' test demands the whole name:
      // "PATHS=x" does not replace "PATH=/bin", as its character 4 is 'S'.
      return x.size() > name.size() && x.compare(0, name.size(), name) == 0 &&
             x[name.size()] == '=';
    });
    if (!replaced) environment.emplace_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  return environment;
}

// The environment vector of execve, pointing into `environment`.
std::vector<char*> exec_environment(const std::vector<std::string>& environment) {
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return envp;
}

}  // namespace

// Starts the program with its output going to files in capture_, which finish reads later.
// Standard output goes to stdout_fd instead when that is 0 or more.
StartedProgram::StartedProgram(const std::string& program, const std::vector<std::string>& args,
                               const std::string& cwd, const std::vector<std::string>& env,
                               int stdout_fd, void (*prepare)()) {
  const std::string out_path = capture_.file("stdout");
  const std::string err_path = capture_.file("stderr");
  // Everything that allocates is done before the fork: a test may run threads
  // (the client in process, say), and the child of a threaded process must
  // not call malloc, whose lock another thread may have held at the fork.
  const std::vector<char*> argv = exec_arguments(program, args);
  const std::vector<std::string> environment = environment_with(env);
  const std::vector<char*> envp = exec_environment(environment);
  // Pending stdio output is written first, so that the child does not inherit a copy of it.
  std::fflush(nullptr);
  pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Status 126 marks a folder that could not be entered and 127 a program that could not be
    // started, as shells do.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    int in = open("/dev/null", O_RDONLY);
    int out =
        stdout_fd >= 0 ? stdout_fd : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // This hook runs in the child with the standard streams already in place, so it must not
    // allocate either.
    if (prepare) prepare();
    // With no additions envp holds just the null pointer, and execve would start the program with
    // an empty environment.
    if (env.empty()) {
      execv(program.c_str(), argv.data());
    } else {
      execve(program.c_str(), argv.data(), envp.data());
    }
    _exit(127);
  }
}

// Ends a program that finish has not collected; the wait keeps it from staying behind as a zombie.
StartedProgram::~StartedProgram() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

std::string StartedProgram::out_so_far() const { return read_file(capture_.file("stdout")); }

void StartedProgram::signal(int signal_number) const {
  // After finish the pid is -1, and kill with -1 would signal every process this user may signal.
  if (pid > 0) kill(pid, signal_number);
}

// Polls every 5 ms until the program ends or the deadline passes, then collects its status and
// output. A second call finds no pid and returns a default result.
RunResult StartedProgram::finish(int timeout_seconds) {
  RunResult result;
  if (pid <= 0) return result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int wstatus = 0;
  for (;;) {
    pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // The wait after SIGKILL blocks, but a killed program ends soon; its status is then 128 + 9
      // = 137.
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The pid has been collected and the system may reuse it, so neither the destructor nor signal
  // may use it again.
  pid = -1;
  if (WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  result.out = read_file(capture_.file("stdout"));
  result.err = masked_phase_times(read_file(capture_.file("stderr")));
  return result;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::vector<std::string>& env,
                      int timeout_seconds) {
  // The temporary lives to the end of this statement, so its capture files still exist while
  // finish reads them.
  return StartedProgram(program, args, cwd, env).finish(timeout_seconds);
}

RunResult run_client(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env, int timeout_seconds) {
  return run_program(TORVE_CLIENT_PATH, args, cwd, env, timeout_seconds);
}

// Opens a pair of terminal ends as a trial and closes them again, so a test can find out
// beforehand whether run_client_in_terminal can work.
bool pseudo_terminals_available() {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  close(master);
  close(slave);
  return true;
}

// Runs the client on a new pseudo-terminal and gathers what it writes there through the master
// end. A stream kept off the terminal goes to a file that is read after the run.
TerminalRun run_client_in_terminal(const std::vector<std::string>& args, const std::string& cwd,
                                   const std::vector<std::string>& env, OnTerminal streams,
                                   int columns, int timeout_seconds) {
  TempDir capture;
  const std::string out_path = capture.file("stdout");
  const std::string err_path = capture.file("stderr");
  const std::string program = TORVE_CLIENT_PATH;
  const std::vector<char*> argv = exec_arguments(program, args);
  const std::vector<std::string> environment = environment_with(env);
  const std::vector<char*> envp = exec_environment(environment);
  int master = -1;
  int slave = -1;
  struct winsize size {};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = 24;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    throw std::runtime_error("openpty failed");
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Nothing here allocates (see StartedProgram).
    setsid();
    // Only a session leader can take a controlling terminal, so setsid has to come first.
    ioctl(slave, TIOCSCTTY, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    int in = open("/dev/null", O_RDONLY);
    int out = streams == OnTerminal::StderrOnly
                  ? open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                  : slave;
    int err = streams == OnTerminal::StdoutOnly
                  ? open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                  : slave;
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close(master);
    // A slave numbered 0 to 2 is by now one of the standard streams and must stay open.
    if (slave > 2) close(slave);
    if (env.empty()) {
      execv(program.c_str(), argv.data());
    } else {
      execve(program.c_str(), argv.data(), envp.data());
    }
    _exit(127);
  }
  // While this process held the slave open, the read below would not report the end of the
  // client's side. It is closed only after the fork, as the child needs it.
  close(slave);
  TerminalRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool killed = false;
  char buf[4096];
  // The terminal is drained while the client runs, because a client writing to a full terminal
  // buffer would block.
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The 50 ms limit brings a silent client back to the deadline check below.
    if (poll(&p, 1, 50) > 0) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        run.terminal.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EIO: the client's side of the terminal is closed, so it has ended
    }
    // The client is killed once, and the loop goes on to read what is still in the terminal until
    // its end shows.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  int wstatus = 0;
  // The status is collected after the output, once the terminal has closed.
  waitpid(pid, &wstatus, 0);
  close(master);
  if (WIFEXITED(wstatus)) {
    run.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    run.status = 128 + WTERMSIG(wstatus);
  }
  if (streams == OnTerminal::StderrOnly) run.out = read_file(out_path);
  if (streams == OnTerminal::StdoutOnly) run.err = masked_phase_times(read_file(err_path));
  return run;
}

std::vector<std::string> client_command(const std::vector<std::string>& args) {
  std::vector<std::string> all = {TORVE_CLIENT_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

bool log_has_action(const std::string& path, const std::string& action) {
  // A log not yet written counts as having no action. The line breaks on both sides make the whole
  // line match, so "drop" is not found in "ACTION dropped".
  return file_exists(path) &&
         read_file(path).find("\nACTION " + action + "\n") != std::string::npos;
}

namespace {

// A loopback TCP socket bound to `port` (0: a free one, read back into
// `port`). With `shared`, other sockets of the same user that ask for sharing
// may be bound to the port as well (SO_REUSEPORT).
int bound_loopback_socket(int& port, bool shared) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  // The options must be set before bind to have an effect on it. This one allows a fixed port
  // whose earlier connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (shared) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // The reason is taken before close, which may change errno.
    const std::string reason = std::strerror(errno);
    close(fd);
    throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port) + ": " + reason);
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// The socket is bound but does not listen, so connections to the port are refused while its number
// stays taken.
ClosedPort::ClosedPort(int wanted) : port(wanted) { fd = bound_loopback_socket(port, false); }

ClosedPort::~ClosedPort() { release(); }

// May be called repeatedly: once fd is -1, a later call or the destructor closes nothing.
void ClosedPort::release() {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string ClosedPort::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port) + "/zirk/REST1.0/";
}

HandedPort::HandedPort() {
  reserved = bound_loopback_socket(port, true);
  try {
    listener = bound_loopback_socket(port, true);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the sockets opened so far are
    // closed by hand, here and below.
    close(reserved);
    throw;
  }
  if (listen(listener, SOMAXCONN) != 0) {
    close(listener);
    close(reserved);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
}

HandedPort::~HandedPort() {
  close_listener();
  if (reserved >= 0) close(reserved);
}

// Closes this process's descriptor only. A process holding a copy goes on listening, and the
// reserved socket still keeps the port.
void HandedPort::close_listener() {
  if (listener >= 0) close(listener);
  listener = -1;
}

std::string HandedPort::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port) + "/zirk/REST1.0/";
}

CertificateFiles::CertificateFiles() {
  RunResult made =
      run_program("/usr/bin/openssl",
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", key(), "-out", cert(), "-days", "2", "-subj",
                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  if (made.status != 0)
    throw std::runtime_error("openssl could not make a certificate: " + made.err);
}

Standin::Standin(const std::vector<std::string>& args, int listen_fd) {
  // A handed socket is given to the stand-in as its descriptor 3.
  constexpr int HandedFd = 3;
  std::vector<std::string> all = args;
  if (listen_fd >= 0) all.insert(all.end(), {"--listen-fd", std::to_string(HandedFd)});
  bool has_exit = false;
  bool has_cert = false;
  for (const std::string& a : args) {
    has_exit = has_exit || a == "--exit-after";
    has_cert = has_cert || a == "--cert";
  }
  if (!has_exit) all.insert(all.end(), {"--exit-after", "300"});
  // Allocated before the fork, as in StartedProgram: stand-ins are also
  // started from a test's second thread while the client runs in the first.
  const std::string program = ZIRK_STANDIN_PATH;
  const std::vector<char*> argv = exec_arguments(program, all);
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(fds[1], 1);
    // The pipe ends are closed before the socket is placed, since one of them may itself be
    // descriptor 3; closing it later would close the socket.
    close(fds[0]);
    close(fds[1]);
    // Calling dup2 on 3 itself would do nothing and leave its close-on-exec flag set, so the flag
    // is cleared directly.
    if (listen_fd == HandedFd) {
      fcntl(HandedFd, F_SETFD, 0);  // kept across exec
    } else if (listen_fd >= 0) {
      dup2(listen_fd, HandedFd);  // the copy is kept across exec
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  pid = child;
  stdout_fd = fds[0];
  // The first line is "listening on 127.0.0.1:PORT"; a stand-in that cannot
  // serve ends instead, which ends the pipe. Loading a large dataset may take
  // long on a busy machine: the deadline only guards against a hang.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (line.find('\n') == std::string::npos) {
    pollfd p{stdout_fd, POLLIN, 0};
    // The remaining time is worked out anew for each byte, so slow output cannot extend the
    // deadline.
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())
                                       .count());
    char c = 0;
    if (wait_ms <= 0 || poll(&p, 1, wait_ms) <= 0 || read(stdout_fd, &c, 1) != 1) {
      // The destructor will not run after this throw, so the child and the pipe are cleaned up
      // here.
      stop();
      throw std::runtime_error("zirk_standin did not start: \"" + line + "\"");
    }
    line += c;
  }
  size_t colon = line.rfind(':');
  port = std::atoi(line.c_str() + colon + 1);
  base_url = std::string(has_cert ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
             "/zirk/REST1.0/";
}

Standin::~Standin() { stop(); }

void Standin::stop() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }
  if (stdout_fd >= 0) close(stdout_fd);
  stdout_fd = -1;
}

bool LoggedRequest::has_header(const std::string& name) const {
  for (const std::string& h : headers) {
    // The colon must directly follow the name, so "Host" does not match "Hostname: x". Case is
    // ignored, as in HTTP.
    if (h.size() > name.size() && h[name.size()] == ':' &&
        strncasecmp(h.c_str(), name.c_str(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

// Reads the log front to back with pos as the shared position. Each request is a set of keyed
// lines, then a body of stated length and an end mark; a departure from that order throws.
std::vector<LoggedRequest> read_request_log(const std::string& path) {
  std::string text = read_file(path);
  std::vector<LoggedRequest> requests;
  size_t pos = 0;
  auto next_line = [&]() {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) throw std::runtime_error("truncated request log " + path);
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    return line;
  };
  auto value_of = [&](const std::string& line, const std::string& key) {
    if (line.rfind(key + " ", 0) != 0) throw std::runtime_error("bad request log line: " + line);
    return line.substr(key.size() + 1);
  };
  while (pos < text.size()) {
    value_of(next_line(), ">>> REQUEST");
    LoggedRequest r;
    r.method = value_of(next_line(), "METHOD");
    r.target = value_of(next_line(), "TARGET");
    std::string line = next_line();
    // The loop reads one line ahead: the first line that is not a header leaves it and must be the
    // ACTION line.
    while (line.rfind("HEADER ", 0) == 0) {
      r.headers.push_back(line.substr(7));
      line = next_line();
    }
    r.action = value_of(line, "ACTION");
    size_t length = std::stoul(value_of(next_line(), "BODY"));
    // The body is taken by its length and not by lines, so it may hold line breaks or even the
    // text of the end mark.
    r.body = text.substr(pos, length);
    pos += length;
    // The mark is 9 characters long, and its leading line break is not part of the body. If the
    // body was cut short, pos lies beyond the text and compare throws std::out_of_range.
    if (text.compare(pos, 9, "\n<<< END\n") != 0) throw std::runtime_error("bad request log end");
    pos += 9;
    requests.push_back(std::move(r));
  }
  return requests;
}

}  // namespace torve_test
