// SPDX-License-Identifier: MIT
// The HTTP(S) server: routes the four endpoints under /zirk/REST1.0/ on
// 127.0.0.1, answers from the dataset and the search, applies the pending
// fault action and the set latency, logs every request, and stops by itself when told to.
#pragma once

#include <string>
#include <vector>

#include "faults.h"

namespace standin {

struct ServerOptions {
  std::string data_dir;
  int port = 0;  ///< 0 picks a free port
  /// A listening socket on 127.0.0.1 inherited from the starting program, to
  /// serve instead of binding one (-1: none). Its port outlives this server,
  /// so that another one can take over the same socket.
  int listen_fd = -1;
  std::string cert;
  std::string key;
  std::string log_path;
  int exit_after = 0;  ///< seconds until it stops by itself; 0: until it is stopped
  int latency = 0;     ///< milliseconds every answer waits
  std::vector<FaultRule> faults;
  std::string faults_file;
};

/// Loads the dataset, prints "listening on 127.0.0.1:PORT" and serves until
/// it is stopped or, when `exit_after` is set, until that many seconds have
/// passed (then it says so on standard error); returns the exit status. Failures before
/// serving (dataset, log file, certificate, port) throw std::runtime_error.
int serve(const ServerOptions& options);

}  // namespace standin
