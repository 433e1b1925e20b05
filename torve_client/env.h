// SPDX-License-Identifier: MIT
// The seam to the machine for time and the environment: the clock (monotonic
// and wall), pauses, and the process's environment variables, behind `Env`.
// `system_env()` is the program's own, the only code that calls the system for
// these; tests hand the units a fake whose clock they move and whose pauses
// take no time. Files, locks and the terminal do not go through it yet.
#pragma once

#include <chrono>

namespace torve {

/// What the units ask of the machine about time and the environment.
///
/// An abstract class rather than a struct of std::function: a test's fake is
/// one object with state shared by its members (a pause moves its clock), the
/// program's is one stateless object, and a pointer to it travels in the
/// settings structs that already go where it is needed. Every member may be
/// called from any thread at once.
class Env {
 public:
  using Monotonic = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;

  virtual ~Env() = default;
  /// The monotonic clock: for pauses, deadlines and rates.
  virtual Monotonic::time_point monotonic_now() const = 0;
  /// The wall clock: for times shown to a person or written down.
  virtual Wall::time_point wall_now() const = 0;
  /// Waits for `duration` (nothing when it is zero or less).
  virtual void pause(Monotonic::duration duration) const = 0;
  /// The value of the environment variable `name`, or null when it is unset.
  /// The text stays valid until the environment is changed.
  virtual const char* variable(const char* name) const = 0;
};

/// The program's Env: the system's clocks, real sleeps and getenv.
const Env& system_env();

}  // namespace torve
