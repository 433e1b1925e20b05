// SPDX-License-Identifier: MIT
// For places where no request may be sent: a run refused before its first
// request, a service that only reads a local file. In this process, a
// transport; for the built client, a loopback address. Any request through
// either fails the test, and ends at once instead of after twelve attempts and
// their pauses. A header of the tests (it uses GoogleTest).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "report.h"
#include "service.h"
#include "transport.h"

namespace torve_test {

/// The transport that fails the test when it is called.
inline torve::Transport no_request_transport() {
  return [](const torve::AttemptRequest& request, const torve::HttpSettings&, torve::AnswerBody&,
            std::string&) -> bool {
    ADD_FAILURE() << "a request was sent where none may be: " << request.method << " "
                  << request.url;
    torve::fatal("a request was sent where none may be");
  };
}

/// A link whose every request fails the test.
inline torve::ServiceLink no_request_link() {
  torve::ServiceLink link;
  link.transport = no_request_transport();
  return link;
}

/// A loopback address for runs of the built client that must end before
/// their first request. A thread of the test serves it: every request that
/// comes is answered at once with status 200 and a body no decoder of the
/// client reads, so a run that sends one after all ends at once (status 1,
/// no retry); the destructor fails the test for every request that came.
class NoRequestPort {
 public:
  NoRequestPort() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || pipe(stop_) != 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  ~NoRequestPort() {
    (void)!write(stop_[1], "x", 1);
    server_.join();
    for (int fd : {listener_, stop_[0], stop_[1]}) close(fd);
    EXPECT_EQ(requests_.load(), 0) << "a request was sent to " << url() << " where none may be";
  }
  NoRequestPort(const NoRequestPort&) = delete;
  NoRequestPort& operator=(const NoRequestPort&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:PORT/".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  /// "http://127.0.0.1:PORT/zirk/REST1.0/".
  std::string base_url() const { return url() + "zirk/REST1.0/"; }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents != 0) return;
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ++requests_;
      answer(connection);
      close(connection);
    }
  }
  // Reads the request's head and body (for at most 5 s), then answers it.
  static void answer(int connection) {
    std::string request;
    char buffer[4096];
    size_t wanted = std::string::npos;
    while (request.size() < wanted && request.size() < (1u << 20)) {
      pollfd in{connection, POLLIN, 0};
      if (poll(&in, 1, 5000) <= 0) break;
      const ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
      const size_t head_end = request.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      size_t length = 0;
      const size_t field = request.find("\r\nContent-Length: ");
      if (field != std::string::npos && field < head_end) {
        length = std::strtoul(request.c_str() + field + 18, nullptr, 10);
      }
      wanted = head_end + 4 + length;
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n{";
    (void)!write(connection, reply.data(), reply.size());
    shutdown(connection, SHUT_WR);
  }

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread server_;
};

}  // namespace torve_test
