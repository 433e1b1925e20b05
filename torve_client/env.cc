// SPDX-License-Identifier: MIT
#include "env.h"

#include <cstdlib>
#include <thread>

namespace torve {

namespace {

class SystemEnv final : public Env {
 public:
  Monotonic::time_point monotonic_now() const override { return Monotonic::now(); }
  Wall::time_point wall_now() const override { return Wall::now(); }
  void pause(Monotonic::duration duration) const override {
    if (duration > Monotonic::duration::zero()) std::this_thread::sleep_for(duration);
  }
  const char* variable(const char* name) const override { return std::getenv(name); }
};

// Constant-initialized, so it is there before any other static is made and
// reading it needs no guard (the live line is cleared by a signal handler).
constinit const SystemEnv the_system_env;

}  // namespace

const Env& system_env() { return the_system_env; }

}  // namespace torve
