// SPDX-License-Identifier: MIT
#include "signal_cleanup.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "report.h"

namespace torve {

namespace {

// What the signal handler may touch: C strings and counts, written by the
// run's main thread before the count that covers them grows. A signal fence
// after each entry keeps the compiler from moving the count's store ahead of
// it. The handler may run on any thread, but the lists change only while the
// main thread is the run's one thread (before the combining threads start or
// after they are joined, which orders the writes for them).
char* removable[MaxTracked];  // pending and transient files, removed unless committed
volatile sig_atomic_t removable_count = 0;
char* lock_paths[MaxTracked];
volatile sig_atomic_t lock_count = 0;
// Set while a journal of moves that could not be settled stays on disk: the
// lock files then stay too, since they lead the next run to it.
volatile sig_atomic_t journal_left = 0;

}  // namespace

void track_removable(const std::string& path) {
  if (removable_count >= MaxTracked) fatal("too many temporary files");
  removable[removable_count] = strdup(path.c_str());
  if (removable[removable_count] == nullptr) throw std::bad_alloc();
  std::atomic_signal_fence(std::memory_order_release);
  removable_count = removable_count + 1;
}

void remove_removable(const Env& env) noexcept {
  for (int i = 0; i < removable_count; ++i) env.unlink(removable[i]);
}

void forget_removable() noexcept {
  for (int i = 0; i < removable_count; ++i) {
    std::free(removable[i]);
    removable[i] = nullptr;
  }
  removable_count = 0;
}

bool lock_record_full() noexcept { return lock_count >= MaxTracked; }

bool track_lock(const std::string& path) noexcept {
  lock_paths[lock_count] = strdup(path.c_str());
  if (lock_paths[lock_count] == nullptr) return false;
  std::atomic_signal_fence(std::memory_order_release);
  lock_count = lock_count + 1;
  return true;
}

void forget_lock_records() noexcept {
  for (int i = 0; i < lock_count; ++i) {
    std::free(lock_paths[i]);
    lock_paths[i] = nullptr;
  }
  lock_count = 0;
  journal_left = 0;
}

void keep_journal_locks() noexcept { journal_left = 1; }

bool journal_locks_kept() noexcept { return journal_left != 0; }

void clean_up_from_signal() noexcept {
  // The handler's one call of the system: unlink(2), async-signal-safe, made
  // directly (an Env's members need not be safe in a handler).
  std::atomic_signal_fence(std::memory_order_acquire);
  for (int i = 0; i < removable_count; ++i) ::unlink(removable[i]);
  if (!journal_left) {
    for (int i = 0; i < lock_count; ++i) ::unlink(lock_paths[i]);
  }
}

SignalsHeld::SignalsHeld() noexcept {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : HandledSignals) sigaddset(&signals, s);
  held = ::pthread_sigmask(SIG_BLOCK, &signals, &previous) == 0;
}

SignalsHeld::~SignalsHeld() {
  if (held) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace torve
