// SPDX-License-Identifier: MIT
// The test support that starts programs, shared by the whole-program tests and
// the benchmarks: running a program with captured output (in a
// pseudo-terminal too), the stand-in service started on a free port and its
// request log, loopback ports that refuse or hand over connections, and a
// certificate of the tests' own. What starts no process is in unit_support.h.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "unit_support.h"

namespace torve_test {

/// Runs `program` with `args` in `cwd` (when not empty), with `env` added to the
/// environment, standard input from /dev/null; kills it after `timeout_seconds`.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd = "", const std::vector<std::string>& env = {},
                      int timeout_seconds = 120);

/// Runs the built torve_client.
RunResult run_client(const std::vector<std::string>& args, const std::string& cwd = "",
                     const std::vector<std::string>& env = {}, int timeout_seconds = 120);

/// Which of the client's streams go to a pseudo-terminal; the other one goes to a file.
enum class OnTerminal { Both, StderrOnly, StdoutOnly };

/// A run of the client in a pseudo-terminal.
struct TerminalRun {
  int status = -1;
  std::string terminal;  ///< every byte the terminal received, as it came
  std::string out;       ///< standard output, when it went to a file
  std::string err;       ///< standard error, when it went to a file (phase times masked)
};

/// Whether this machine can make a pseudo-terminal (a build chroot may not).
bool pseudo_terminals_available();

/// Runs the built torve_client with `streams` on a new pseudo-terminal of
/// `columns` columns (its controlling terminal), standard input from /dev/null;
/// kills it after `timeout_seconds`.
TerminalRun run_client_in_terminal(const std::vector<std::string>& args, const std::string& cwd,
                                   const std::vector<std::string>& env, OnTerminal streams,
                                   int columns = 80, int timeout_seconds = 120);

/// `args` with the built torve_client's path in front: the arguments of a
/// wrapper (taskset, setpriv, a shell) that runs the client.
std::vector<std::string> client_command(const std::vector<std::string>& args);

/// A program started in the background (as run_program starts it) while the
/// test goes on; `finish` waits for its end. The destructor kills a program
/// that still runs.
struct StartedProgram {
  int pid = -1;
  /// With `stdout_fd` at 0 or more, standard output goes there instead of
  /// being captured; `prepare` runs in the child just before the program (to
  /// set limits).
  StartedProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::string& cwd = "", const std::vector<std::string>& env = {},
                 int stdout_fd = -1, void (*prepare)() = nullptr);
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  /// Its standard output so far.
  std::string out_so_far() const;
  /// Sends `signal_number` (once the program still runs).
  void signal(int signal_number) const;
  /// Waits for the end, killing the program after `timeout_seconds`.
  RunResult finish(int timeout_seconds = 120);

 private:
  TempDir capture_;
};

/// Whether the request log at `path` (a zirk_standin --log file) holds a
/// request that took `action` ("stall:600", "ok"). Requests are logged on arrival.
bool log_has_action(const std::string& path, const std::string& action);

/// A loopback port that refuses every connection for as long as the instance
/// lives: a socket bound to it that does not listen, so no other program can
/// take the port meanwhile. With `port` 0 the system picks a free one.
struct ClosedPort {
  int fd = -1;
  int port = 0;
  explicit ClosedPort(int port = 0);
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  /// "http://127.0.0.1:PORT/zirk/REST1.0/".
  std::string base_url() const;
  /// Lets the port go (also done by the destructor).
  void release();
};

/// A loopback port handed to stand-ins as a listening socket (Standin's
/// `listen_fd`), for a service that goes away and comes back on the same port.
/// While `listener` is open, connections wait in its queue for the next
/// stand-in, also between two of them; once it is closed, a second socket
/// bound to the port (not listening) makes it refuse connections. No other
/// program can take the port while the instance lives.
struct HandedPort {
  int listener = -1;
  int reserved = -1;
  int port = 0;
  HandedPort();
  ~HandedPort();
  HandedPort(const HandedPort&) = delete;
  HandedPort& operator=(const HandedPort&) = delete;
  /// "http://127.0.0.1:PORT/zirk/REST1.0/".
  std::string base_url() const;
  /// Closes this process's copy of the listening socket: once no stand-in
  /// holds it either, connections are refused.
  void close_listener();
};

/// A self-signed certificate for 127.0.0.1 and localhost, for a stand-in
/// started with --cert and --key.
struct CertificateFiles {
  TempDir dir;
  std::string cert() const { return dir.file("cert.pem"); }
  std::string key() const { return dir.file("key.pem"); }
  CertificateFiles();
};

/// A zirk_standin started with `args` (--data and the like; --exit-after 300
/// is added unless given) on a free loopback port, or on the listening socket
/// `listen_fd` when that is 0 or more (a HandedPort's listener), stopped in the
/// destructor. The constructor returns once the stand-in serves.
struct Standin {
  int pid = -1;
  int port = 0;
  int stdout_fd = -1;
  /// "http://127.0.0.1:PORT/zirk/REST1.0/", or https when --cert was given.
  std::string base_url;
  explicit Standin(const std::vector<std::string>& args, int listen_fd = -1);
  ~Standin();
  /// Ends the server now (also done by the destructor).
  void stop();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;
};

/// One request as zirk_standin's --log file records it.
struct LoggedRequest {
  std::string method;
  std::string target;
  std::vector<std::string> headers;  ///< "Name: value"
  std::string action;
  std::string body;
  bool has_header(const std::string& name) const;
};

/// Reads a zirk_standin request log; an unreadable record throws.
std::vector<LoggedRequest> read_request_log(const std::string& path);

}  // namespace torve_test
