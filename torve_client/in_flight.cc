// SPDX-License-Identifier: MIT
#include "in_flight.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "env.h"
#include "report.h"
#include "text.h"

namespace torve {

// Sends queued requests from a pool of worker threads and hands the answers back in the order they
// were queued, with fewer under way after a refusal. start() appends to jobs_, a worker runs the
// job at next_to_run_ and stores its answer, and take() waits for the front job and removes it.
// mutex_ guards the queue and counters, and changed_ wakes workers and taker alike. Jobs must be
// taken in the order they were started.
std::string connections_from_environment(int& connections, const Env& env) {
  int64_t value = connections;
  const std::string problem =
      whole_number_from_environment(ConnectionsVariable, 1, MaxConnections, value, "", env);
  if (problem.empty()) connections = static_cast<int>(value);
  return problem;
}

RequestsAhead::RequestsAhead(int limit, const Env& env)
    : limit_(std::clamp(limit, 1, MaxConnections)), env_(env) {
  try {
    for (int t = 0; t < limit_; ++t) workers_.emplace_back([this] { work(); });
  } catch (...) {
    // Fewer threads than asked: the requests go with those there are.
    if (workers_.empty()) throw;
  }
  live_in_flight(limit_);
}

RequestsAhead::~RequestsAhead() {
  cancel_.store(true);
  {
    // Set under the mutex so that a worker about to wait cannot miss it. Jobs not yet begun are
    // never sent.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : workers_) t.join();
  live_in_flight(0);
}

int RequestsAhead::allowed_locked() {
  // After a refusal the number under way is halved, once per refusal, until
  // the service has had its rest.
  if (halvings_ > 0 && env_.monotonic_now() >= halved_until_) halvings_ = 0;
  // A limit of 16 goes 8, 4, 2, 1; the shift stops at 4 and the result at 1.
  return std::max(1, limit_ >> std::min(halvings_, 4));
}

int RequestsAhead::allowed() {
  std::lock_guard lock(mutex_);
  return allowed_locked();
}

void RequestsAhead::refused(int64_t retry_after_ms) {
  std::lock_guard lock(mutex_);
  const auto rest = retry_after_ms >= 0 ? std::chrono::milliseconds(retry_after_ms)
                                        : std::chrono::milliseconds(BackOffTime);
  // A later refusal with a shorter rest does not cut short a longer one.
  halved_until_ = std::max(halved_until_, env_.monotonic_now() + rest);
  ++halvings_;
  live_in_flight(allowed_locked());
}

void RequestsAhead::start(int64_t k, Send send) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{k, std::move(send), false, {}, nullptr, {}});
  }
  changed_.notify_all();
}

bool RequestsAhead::started(int64_t k) {
  std::lock_guard lock(mutex_);
  return std::any_of(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.k == k; });
}

void RequestsAhead::work() {
  RequestContext context;
  context.cancel = &cancel_;
  context.refused = [this](int64_t retry_after_ms) { refused(retry_after_ms); };
  RequestsOfThread requests(context);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] {
      return stopping_ || (next_to_run_ < jobs_.size() && running_ < allowed_locked());
    });
    if (stopping_) return;
    Job& job = jobs_[next_to_run_++];  // a deque keeps its elements where they are
    ++running_;
    // The send runs unlocked so that others can work, and because refused() locks the same mutex.
    lock.unlock();
    std::string answer;
    std::exception_ptr failure;
    {
      HoldConsole hold(job.console);
      try {
        answer = job.send();
      } catch (...) {
        // Kept for take() to rethrow; an exception leaving the thread would end the program.
        failure = std::current_exception();
      }
    }
    lock.lock();
    job.answer = std::move(answer);
    job.failure = failure;
    job.done = true;
    --running_;
    changed_.notify_all();
  }
}

// Waits for the request like take(), but discards its answer, console text and failure.
void RequestsAhead::drop(int64_t k) {
  try {
    HeldConsole ignored;
    HoldConsole hold(ignored);
    take(k);
  } catch (...) {
  }
}

std::string RequestsAhead::take(int64_t k) {
  std::unique_lock lock(mutex_);
  auto it = jobs_.begin();
  if (it == jobs_.end() || it->k != k) fatal("request " + std::to_string(k) + " taken out of turn");
  // The live line goes on moving while the request is awaited.
  while (!changed_.wait_for(lock, std::chrono::seconds(1), [&] { return it->done; })) {
    live_pause_tick();
  }
  Job job = std::move(*it);
  // Requests are taken in order: this one is the first, and done.
  jobs_.erase(it);
  // The jobs behind have moved up one place, so the index follows: with 2 begun, the next is now
  // at 1.
  --next_to_run_;
  lock.unlock();
  changed_.notify_all();
  job.console.write();
  if (job.failure) std::rethrow_exception(job.failure);
  return std::move(job.answer);
}

}  // namespace torve
