// SPDX-License-Identifier: MIT
// Requests in flight: the requests of a phase sent ahead of their turn, up to a
// number under way at once, each on a thread of its own with its console lines
// held back, and taken in their order, so that the console, the files and the
// failure that ends a run are those of requests sent one at a time. A status
// 429 or 503 halves the number under way for a while.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "progress.h"
#include "transport.h"

namespace torve {

/// The environment variable that sets the requests in flight.
inline constexpr const char* ConnectionsVariable = "TORVE_ZIRK_CONNECTIONS";
/// The most requests a run may have under way at once.
inline constexpr int MaxConnections = 16;

/// Sets `connections` from TORVE_ZIRK_CONNECTIONS in `env`, if set; returns a message
/// when it is not a whole number from 1 to MaxConnections, and then leaves
/// `connections` as it was.
std::string connections_from_environment(int& connections, const Env& env);

/// How long the requests under way stay halved after a refusal without a
/// Retry-After.
inline constexpr std::chrono::seconds BackOffTime{30};

/// The requests of one phase, numbered in their order. Request k is sent
/// ahead by `start(k, send)` (in increasing k) and taken by `take(k)` (in
/// increasing k); `send` runs on a worker thread with its console held.
/// Destroying the window calls off the requests still under way and waits
/// for them: a run that ends at request k sends at most those already started.
class RequestsAhead {
 public:
  using Send = std::function<std::string()>;
  /// Up to `limit` under way; the rest after a refusal is kept by the clock of `env`.
  RequestsAhead(int limit, const Env& env);
  ~RequestsAhead();
  RequestsAhead(const RequestsAhead&) = delete;
  RequestsAhead& operator=(const RequestsAhead&) = delete;

  /// How many requests may be started beyond the one taken next.
  int limit() const { return limit_; }
  /// How many may be under way now: the limit, halved for each refusal of
  /// the last while (until the rest the service asked for, or BackOffTime).
  int allowed();
  /// Queues request `k`; it is sent once fewer than the current number in
  /// flight are under way.
  void start(int64_t k, Send send);
  /// Whether request `k` was started.
  bool started(int64_t k);
  /// Waits for request `k`, writes its held console lines, and returns its
  /// answer or rethrows what ended it.
  std::string take(int64_t k);
  /// Waits for request `k`, started but not wanted after all, and forgets it
  /// and its console lines.
  void drop(int64_t k);

 private:
  struct Job {
    int64_t k;
    Send send;
    bool done = false;
    std::string answer;
    std::exception_ptr failure;
    HeldConsole console;
  };
  void work();
  int allowed_locked();
  void refused(int64_t retry_after_ms);

  int limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;    // started and not yet taken, in order of k
  size_t next_to_run_ = 0;  // index in jobs_ of the first not yet running
  int running_ = 0;
  std::atomic<bool> cancel_{false};
  bool stopping_ = false;
  const Env& env_;
  std::chrono::steady_clock::time_point halved_until_{};
  int halvings_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace torve
