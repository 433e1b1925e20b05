// SPDX-License-Identifier: MIT
// An Env for tests: fixed variables, a clock that moves only when a test moves
// it or a pause is taken, and pauses that take no time but are recorded, so a
// test of the retries never sleeps and can say which pauses were taken; and,
// when a test says so, a terminal on chosen descriptors that keeps what is
// written to it. Files and the user are the system's.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "env.h"

namespace torve_test {

class FakeEnv final : public torve::ForwardingEnv {
 public:
  /// With `system_variables`, a variable the fake was not given is read from
  /// the process's environment (for tests that set one with setenv, such as
  /// SSL_CERT_FILE); otherwise it is unset.
  explicit FakeEnv(bool system_variables = false) : system_variables_(system_variables) {}

  Monotonic::time_point monotonic_now() const override;
  /// From 2026-01-01 00:00:00 UTC on: answers an answer store keeps on this
  /// clock look months old to a store opened on the real one.
  Wall::time_point wall_now() const override;
  /// Records `duration` and moves both clocks on by it, at once.
  void pause(Monotonic::duration duration) const override;
  const char* variable(const char* name) const override;
  /// On a descriptor of set_terminal: the bytes are kept, in order, one entry
  /// per call; elsewhere the system's write.
  ssize_t write(int fd, const void* data, size_t size) const override;
  /// A descriptor made a terminal is the one terminal device; one of
  /// set_terminal that is not a terminal is a pipe; elsewhere the system's.
  int fstat(int fd, struct stat& status) const override;
  bool is_terminal(int fd) const override;
  int terminal_columns(int fd) const override;

  /// Gives the variable `name` the value `value` (an empty value is set, not unset).
  void set_variable(const std::string& name, const std::string& value);
  /// Moves both clocks on by `duration`.
  void advance(Monotonic::duration duration);
  /// The pauses taken so far, in order.
  std::vector<Monotonic::duration> pauses() const;
  /// The time the monotonic clock has moved since the fake was made.
  Monotonic::duration elapsed() const;
  /// Makes `fd` a terminal of `columns` columns (0: its width is not known),
  /// the same terminal as every other descriptor made one; NotATerminal
  /// makes it something else. Either way nothing written to `fd` reaches the
  /// system: it is kept.
  void set_terminal(int fd, int columns);
  static constexpr int NotATerminal = -1;
  /// What was written to the descriptors of set_terminal so far, one entry
  /// per call, in order.
  std::vector<std::string> terminal_writes() const;

 private:
  bool system_variables_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> variables_;
  // Far from zero, so that a time before the start is still a valid time point.
  static constexpr Monotonic::time_point Start{std::chrono::hours(24 * 365)};
  mutable Monotonic::duration elapsed_{};
  mutable std::vector<Monotonic::duration> pauses_;
  std::map<int, int> terminals_;  // descriptor: columns
  mutable std::vector<std::string> terminal_writes_;
};

}  // namespace torve_test
