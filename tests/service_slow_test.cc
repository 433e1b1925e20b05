// The real retry pause, through the built program: a service that refuses
// every connection costs 12 attempts with a 10-second pause after each, then
// the connection-failure message. About two minutes; labelled "slow".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "service.h"
#include "test_util.h"

using namespace torve_test;

TEST(SlowRetry, TwelveAttemptsTenSecondsApartThenTheFailureMessage) {
  // A socket bound but not listening: connections to its port are refused,
  // and no other program can take the port meanwhile.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/zirk/REST1.0/";

  TempDir dir;
  write_file(dir.file("in.fa"), ">q\nACDEFGHIKLMNPQRSTVWY\n");
  auto started = std::chrono::steady_clock::now();
  RunResult r = run_client({"-i", dir.file("in.fa"), "-url", url}, dir.path, {}, 400);
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  close(fd);

  EXPECT_EQ(r.status, 1) << r.err;
  size_t retry_lines = 0;
  for (size_t pos = r.out.find("Retrying ZIRK request...\n"); pos != std::string::npos;
       pos = r.out.find("Retrying ZIRK request...\n", pos + 1)) {
    ++retry_lines;
  }
  EXPECT_EQ(retry_lines, 12u) << r.out;
  const std::string tail = "----\n" + torve::connection_failure_message() + "\n";
  ASSERT_GE(r.err.size(), tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  // Twelve pauses of ten seconds each.
  EXPECT_GE(seconds.count(), 119) << "the pauses were shorter than 10 seconds";
}
