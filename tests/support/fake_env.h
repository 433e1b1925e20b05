// SPDX-License-Identifier: MIT
// An Env for tests: fixed variables, a clock that moves only when a test moves
// it or a pause is taken, and pauses that take no time but are recorded (files,
// the user and the terminal are the system's), so a
// test of the retries never sleeps and can say which pauses were taken.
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
  Wall::time_point wall_now() const override;
  /// Records `duration` and moves both clocks on by it, at once.
  void pause(Monotonic::duration duration) const override;
  const char* variable(const char* name) const override;

  /// Gives the variable `name` the value `value` (an empty value is set, not unset).
  void set_variable(const std::string& name, const std::string& value);
  /// Moves both clocks on by `duration`.
  void advance(Monotonic::duration duration);
  /// The pauses taken so far, in order.
  std::vector<Monotonic::duration> pauses() const;
  /// The time the monotonic clock has moved since the fake was made.
  Monotonic::duration elapsed() const;

 private:
  bool system_variables_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> variables_;
  // Far from zero, so that a time before the start is still a valid time point.
  static constexpr Monotonic::time_point Start{std::chrono::hours(24 * 365)};
  mutable Monotonic::duration elapsed_{};
  mutable std::vector<Monotonic::duration> pauses_;
};

}  // namespace torve_test
