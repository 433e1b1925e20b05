// SPDX-License-Identifier: MIT
#include "fake_env.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>

namespace torve_test {

// Simulates time, variables and terminals in memory behind one mutex and hands what it does not
// simulate to ForwardingEnv. Both clocks are computed from the single offset elapsed_, which
// pause() and advance() move, so they move together. A descriptor registered through
// set_terminal() is answered from terminals_; for another one the lock is dropped before the base
// class is called, so a slow system call does not hold up threads that only read the clock.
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
  // Zero and negative pauses are recorded but leave the clocks alone: pauses of 2 s and 0 s give
  // two entries and 2 s elapsed.
  if (duration > Monotonic::duration::zero()) elapsed_ += duration;
}

const char* FakeEnv::variable(const char* name) const {
  std::lock_guard lock(mutex_);
  const auto found = variables_.find(name);
  // The pointer leads into the map's own string, so it holds only until the same variable is set
  // again.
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

ssize_t FakeEnv::write(int fd, const void* data, size_t size) const {
  {
    std::lock_guard lock(mutex_);
    // Presence alone decides, so a descriptor registered as NotATerminal is captured too.
    if (terminals_.count(fd)) {
      terminal_writes_.emplace_back(static_cast<const char*>(data), size);
      return static_cast<ssize_t>(size);
    }
  }
  return ForwardingEnv::write(fd, data, size);
}

int FakeEnv::fstat(int fd, struct stat& status) const {
  {
    std::lock_guard lock(mutex_);
    const auto found = terminals_.find(fd);
    if (found != terminals_.end()) {
      status = {};
      status.st_mode = found->second == NotATerminal ? S_IFIFO | 0600 : S_IFCHR | 0620;
      status.st_rdev = found->second == NotATerminal ? 0 : makedev(4095, 4095);
      return 0;
    }
  }
  return ForwardingEnv::fstat(fd, status);
}

bool FakeEnv::is_terminal(int fd) const {
  {
    std::lock_guard lock(mutex_);
    const auto found = terminals_.find(fd);
    if (found != terminals_.end()) return found->second != NotATerminal;
  }
  return ForwardingEnv::is_terminal(fd);
}

int FakeEnv::terminal_columns(int fd) const {
  {
    std::lock_guard lock(mutex_);
    const auto found = terminals_.find(fd);
    // Turns NotATerminal (-1) into 0 columns; 80 stays 80.
    if (found != terminals_.end()) return std::max(found->second, 0);
  }
  return ForwardingEnv::terminal_columns(fd);
}

void FakeEnv::set_terminal(int fd, int columns) {
  std::lock_guard lock(mutex_);
  terminals_[fd] = columns;
}

std::vector<std::string> FakeEnv::terminal_writes() const {
  std::lock_guard lock(mutex_);
  return terminal_writes_;
}

}  // namespace torve_test
