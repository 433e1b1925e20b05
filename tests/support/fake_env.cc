// SPDX-License-Identifier: MIT
#include "fake_env.h"

#include <cstdlib>

namespace torve_test {

FakeEnv::Monotonic::time_point FakeEnv::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return Start + elapsed_;
}

FakeEnv::Wall::time_point FakeEnv::wall_now() const {
  std::lock_guard lock(mutex_);
  // 2026-01-01 00:00:00 UTC, then as the monotonic clock moves.
  return Wall::time_point(std::chrono::seconds(1767225600)) +
         std::chrono::duration_cast<Wall::duration>(elapsed_);
}

void FakeEnv::pause(Monotonic::duration duration) const {
  std::lock_guard lock(mutex_);
  pauses_.push_back(duration);
  if (duration > Monotonic::duration::zero()) elapsed_ += duration;
}

const char* FakeEnv::variable(const char* name) const {
  std::lock_guard lock(mutex_);
  const auto found = variables_.find(name);
  if (found != variables_.end()) return found->second.c_str();
  return system_variables_ ? std::getenv(name) : nullptr;
}

void FakeEnv::set_variable(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  variables_[name] = value;
}

void FakeEnv::advance(Monotonic::duration duration) {
  std::lock_guard lock(mutex_);
  elapsed_ += duration;
}

std::vector<FakeEnv::Monotonic::duration> FakeEnv::pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

FakeEnv::Monotonic::duration FakeEnv::elapsed() const {
  std::lock_guard lock(mutex_);
  return elapsed_;
}

}  // namespace torve_test
