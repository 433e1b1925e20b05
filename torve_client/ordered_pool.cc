// SPDX-License-Identifier: MIT
#include "ordered_pool.h"

#include <sched.h>

#include <thread>

#include "text.h"

namespace torve {

size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails with EINVAL when the kernel's CPU mask is larger than cpu_set_t; the hardware count
  // below then serves instead.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  unsigned hw = std::thread::hardware_concurrency();
  // The library may report 0 for an unknown count; callers still get at least 1.
  return hw ? hw : 1;
}

std::string worker_threads_from_environment(size_t& threads, const Env& env) {
  // Starts as the default, which stands when the variable is unset or empty.
  int64_t number = static_cast<int64_t>(usable_processors());
  std::string problem =
      whole_number_from_environment(ThreadsVariable, 1, MaxWorkerThreads, number, "threads", env);
  if (problem.empty()) threads = static_cast<size_t>(number);
  return problem;
}

}  // namespace torve
