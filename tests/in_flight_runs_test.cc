// SPDX-License-Identifier: MIT
// Requests in flight: whole runs in this process on the wide dataset (142
// templates, two download requests) with 1, 4 and 8 requests under way,
// compared byte for byte (files, standard output, standard error, status,
// failure message) and by the requests sent, with retried requests, a
// request that fails for good, a 429 with Retry-After and a warm store; and
// Ctrl-C in the middle of a run of the built program. The window of requests
// alone is tried in torve_client/in_flight_test.cc.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "driver.h"
#include "fault_fixtures.h"
#include "in_flight.h"
#include "no_requests.h"
#include "service.h"
#include "test_util.h"
#include "transport.h"

using namespace torve_test;

namespace {

/// How chosen requests fail: by a part of their URL (or of their body, for
/// the download), the statuses of their first attempts in order.
struct Failure {
  std::string part;
  std::vector<int> statuses;  ///< 0: a network failure
  int64_t retry_after_s = -1;
};

struct Outcome {
  RunOutcome run;
  std::multiset<std::string> requests;  ///< "METHOD URL body-size" of every attempt
};

Outcome run_with(const WideDataset& wide, const std::string& url, int connections,
                 const std::vector<Failure>& failures, const std::string& store = "") {
  TempDir out;
  ScopedVariable in_flight(torve::ConnectionsVariable, std::to_string(connections));
  ScopedVariable store_variable("TORVE_ZIRK_CACHE", store);
  FastRetries fast;
  const torve::Transport inner = torve::curl_transport();
  std::mutex mutex;
  std::map<std::string, size_t> failed;  // attempts failed so far, by failure part
  Outcome o;
  fast.link.transport = [&](const torve::AttemptRequest& request,
                            const torve::HttpSettings& settings, torve::AnswerBody& answer,
                            std::string& why) {
    const Failure* failure = nullptr;
    {
      std::lock_guard lock(mutex);
      const std::string body = request.body ? *request.body : "";
      o.requests.insert(std::string(request.method) + " " + request.url + " " +
                        std::to_string(body.size()));
      for (const Failure& f : failures) {
        if (request.url.find(f.part) == std::string::npos &&
            body.find(f.part) == std::string::npos) {
          continue;
        }
        if (failed[f.part] < f.statuses.size()) failure = &f;
      }
      if (failure) {
        const int status = failure->statuses[failed[failure->part]++];
        why = status == 0 ? "Couldn't connect to server" : "HTTP " + std::to_string(status);
        if (status == 429 || status == 503) answer.note_refusal(status, failure->retry_after_s);
      }
    }
    if (failure) return false;
    return inner(request, settings, answer, why);
  };
  o.run = run_in_process(wide.scenario(), url, out.path, fast.link);
  o.run.out = replace_all(o.run.out, out.path, "DIR");
  o.run.err = replace_all(o.run.err, out.path, "DIR");
  if (!store.empty()) o.run.err = replace_all(o.run.err, store, "STORE");
  return o;
}

void expect_same(const Outcome& one, const Outcome& many) {
  EXPECT_EQ(many.run.status, one.run.status);
  EXPECT_EQ(many.run.message, one.run.message);
  EXPECT_EQ(many.run.out, one.run.out);
  EXPECT_EQ(many.run.err, one.run.err);
  EXPECT_TRUE(many.run.hat3 == one.run.hat3) << "restraint file differs";
  EXPECT_TRUE(many.run.listing == one.run.listing) << "listing differs";
  EXPECT_TRUE(many.run.sequences == one.run.sequences) << "sequence file differs";
}

}  // namespace

TEST(InFlight, RunsWithManyRequestsUnderWayAreThoseWithOne) {
  WideDataset wide;
  Standin standin({"--data", wide.dir.path});
  struct Case {
    const char* what;
    std::vector<Failure> failures;
    int status;
  };
  const std::vector<Case> cases = {
      {"no failure", {}, 0},
      {"retried requests in every phase",
       {{"filter=pdbid=w003", {503, 0}},
        {"filter=pdbid=w030", {500}},
        {"chains?format=JSON&filter=pdbid=w007", {0, 0, 500}},
        {"w000D_w001D", {503}},
        {"w137D_w139D", {500, 500}}},
       0},
      {"a 429 with Retry-After", {{"chains?format=JSON&filter=pdbid=w011", {429}, 1}}, 0},
      {"a domain request that fails for good",
       {{"domains?format=JSON&filter=pdbid=w040", std::vector<int>(12, 503)}},
       1},
      {"a chain request that fails for good",
       {{"chains?format=JSON&filter=pdbid=w100", std::vector<int>(12, 0)}},
       1},
      {"the second download request fails for good",
       {{"w137D_w139D", std::vector<int>(12, 500)}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome one = run_with(wide, standin.base_url, 1, c.failures);
    EXPECT_EQ(one.run.status, c.status) << one.run.err;
    for (int connections : {4, 8}) {
      SCOPED_TRACE(connections);
      const Outcome many = run_with(wide, standin.base_url, connections, c.failures);
      expect_same(one, many);
      if (c.status == 0) {
        EXPECT_EQ(many.requests, one.requests);
      } else {
        // Beyond the failing request, at most those already under way.
        EXPECT_TRUE(std::includes(many.requests.begin(), many.requests.end(), one.requests.begin(),
                                  one.requests.end()));
        EXPECT_LE(many.requests.size(), one.requests.size() + static_cast<size_t>(connections));
      }
    }
  }
}

TEST(InFlight, AWarmStoreAnswersEveryRunAlike) {
  WideDataset wide;
  Standin standin({"--data", wide.dir.path});
  TempDir stores;
  // A first run fills the store, failing at its second download request.
  const Outcome filling =
      run_with(wide, standin.base_url, 4, {{"w137D_w139D", std::vector<int>(12, 500)}},
               stores.file("store"));
  ASSERT_EQ(filling.run.status, 1);
  namespace fs = std::filesystem;
  std::vector<Outcome> outcomes;
  for (int connections : {1, 4, 8}) {
    const std::string store = stores.file("store" + std::to_string(connections));
    fs::copy(stores.file("store"), store, fs::copy_options::recursive);
    outcomes.push_back(run_with(wide, standin.base_url, connections, {}, store));
    ASSERT_EQ(outcomes.back().run.status, 0) << outcomes.back().run.err;
    // Only the pairs the store lacks are asked for.
    EXPECT_EQ(outcomes.back().requests.size(), 1u);
  }
  expect_same(outcomes[0], outcomes[1]);
  expect_same(outcomes[0], outcomes[2]);
}

TEST(InFlight, CtrlCInTheMiddleEndsTheRunAndLeavesNoFile) {
  WideDataset wide;
  TempDir log_dir;
  const std::string log = log_dir.file("requests.log");
  // The chain requests stall, eight at a time.
  Standin standin({"--data", wide.dir.path, "--log", log, "--fault-rule", "chains: stall:60"});
  TempDir dir;
  std::vector<std::string> args = output_args(standin.base_url, dir.path);
  args.insert(args.end(), {"-templates", wide.dir.file("templates.txt")});
  StartedProgram client(TORVE_CLIENT_PATH, args, dir.path, {"TORVE_ZIRK_CONNECTIONS=8"});
  ASSERT_TRUE(wait_until([&] { return log_has_action(log, "stall:60"); }, 60));
  client.signal(SIGINT);
  const RunResult r = client.finish(30);
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << "no output and no temporary file";
}

TEST(InFlight, OverHttp2TheRequestsShareOneConnection) {
  const char* const Proxy = "/usr/sbin/nghttpx";
  if (access(Proxy, X_OK) != 0) {
    GTEST_SKIP() << "nghttpx is not installed (Debian's nghttp2-proxy): no HTTP/2 server to try";
  }
  WideDataset wide;
  Standin standin({"--data", wide.dir.path, "--latency", "5"});
  CertificateFiles certificate;
  TempDir proxy_dir;
  const std::string log = proxy_dir.file("access.log");
  // HTTP/2 over TLS in front of the stand-in's HTTP/1.1; one line per request
  // with the protocol and the client's port, which tells its connection. The
  // proxy takes a port that was free a moment before; should another program
  // take it first, the proxy ends at once and is started on another.
  auto listens_on = [](int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  };
  auto ended = [](int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end == std::string::npos || stat.compare(end, 3, ") Z") == 0;
  };
  std::unique_ptr<StartedProgram> proxy;
  int proxy_port = 0;
  for (int attempt = 0; attempt < 5 && !proxy; ++attempt) {
    ClosedPort port;
    port.release();
    auto started = std::make_unique<StartedProgram>(
        Proxy, std::vector<std::string>{"--frontend=127.0.0.1," + std::to_string(port.port),
                                        "--backend=127.0.0.1," + std::to_string(standin.port),
                                        "--workers=1", "--accesslog-file=" + log,
                                        "--accesslog-format=$alpn $remote_port $request",
                                        "--errorlog-file=" + proxy_dir.file("error.log"),
                                        certificate.key(), certificate.cert()});
    ASSERT_TRUE(wait_until([&] { return listens_on(port.port) || ended(started->pid); }, 120))
        << "the proxy neither listens nor ends: " << read_file(proxy_dir.file("error.log"));
    if (listens_on(port.port)) {
      proxy = std::move(started);
      proxy_port = port.port;
    }
  }
  ASSERT_TRUE(proxy) << "the proxy does not listen: " << read_file(proxy_dir.file("error.log"));
  const std::string url = "https://127.0.0.1:" + std::to_string(proxy_port) + "/zirk/REST1.0/";
  ScopedVariable trust("SSL_CERT_FILE", certificate.cert());
  const Outcome one = run_with(wide, url, 1, {});
  ASSERT_EQ(one.run.status, 0) << one.run.err;
  std::filesystem::remove(log);
  proxy->signal(SIGUSR1);  // the proxy opens its log again
  const Outcome many = run_with(wide, url, 8, {});
  expect_same(one, many);
  EXPECT_EQ(many.requests, one.requests);
  std::set<std::string> ports;
  size_t lines = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        ports.clear();
        lines = 0;
        const std::string text = read_file(log);
        for (size_t at = 0; at < text.size();) {
          const size_t end = text.find('\n', at);
          if (end == std::string::npos) break;
          const std::string line = text.substr(at, end - at);
          EXPECT_EQ(line.rfind("h2 ", 0), 0u) << line;
          ports.insert(line.substr(3, line.find(' ', 3) - 3));
          ++lines;
          at = end + 1;
        }
        return lines >= many.requests.size();
      },
      120));
  EXPECT_EQ(lines, many.requests.size());
  EXPECT_EQ(ports.size(), 1u) << "the requests under way were streams of one connection";
}
