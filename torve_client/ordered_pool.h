// SPDX-License-Identifier: MIT
// The ordered worker pool: items are computed on several threads and emitted
// strictly in item order, one at a time, so that what is written does not
// depend on the number of threads or on timing.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace torve {

class Env;

/// Number of processors this process may run on (its CPU affinity).
size_t usable_processors();

/// The one setting of the worker threads of both programs (the client's
/// combining, the coverage program's aligning), so that a workflow engine
/// that gives a job N processors can hold it to N.
inline constexpr const char* ThreadsVariable = "TORVE_THREADS";
/// The largest value it may take.
inline constexpr int64_t MaxWorkerThreads = 1024;

/// Sets `threads` to the worker threads of a run: TORVE_THREADS in `env` when
/// it is set and not empty, else usable_processors(). Returns the message of
/// whole_number_from_environment when it is not a whole number from 1 to
/// MaxWorkerThreads, and then leaves `threads` as it was.
std::string worker_threads_from_environment(size_t& threads, const Env& env);

/// Computes items 0..count-1 and emits them in order.
///
/// `take()` describes the next item; it is called once per item, in item
/// order, one call at a time. `compute(state, item, output)` runs on a worker
/// with that worker's own default-made `State`. `emit(k, output)` is called
/// for k = 0, 1, ... in order, one call at a time, on whichever thread holds
/// the writing turn (the calling thread is one of the `threads` workers).
/// Whatever any of them throws, of any type (std::bad_alloc on a worker, say),
/// stops the workers and goes on to the caller on the calling thread once all
/// are joined: when compute throws for item k, items before k are emitted and
/// none after it, as when emit throws for item k. With `threads` <= 1
/// everything runs on the calling thread.
template <class State, class Output, class Take, class Compute, class Emit>
void run_ordered(size_t threads, int64_t count, Take take, Compute compute, Emit emit) {
  using Item = std::invoke_result_t<Take&>;
  if (threads <= 1) {
    State state;
    Output out;
    for (int64_t k = 0; k < count; ++k) {
      const Item item = take();
      compute(state, item, out);
      emit(k, out);
    }
    return;
  }
  // Workers take batches of consecutive items from a shared counter and leave
  // their output in a ring of slots. There is no writing thread of its own:
  // the worker that leaves the next item to be emitted takes the writing turn
  // and emits it and every finished item after it, then goes back to
  // computing; so `threads` threads keep as many processors busy. Batches keep
  // the hand-overs (a lock each) rare beside the work of an item. A worker may
  // run at most `window` items ahead of the writing, which bounds the memory
  // held by finished but unwritten items; it is wide enough that a slow write
  // does not stop the other workers at once.
  constexpr int64_t batch = 8;
  const int64_t window = static_cast<int64_t>(threads) * batch * 32;
  std::vector<Output> slots(static_cast<size_t>(window));
  std::vector<char> ready(static_cast<size_t>(window), 0);
  std::vector<std::exception_ptr> slot_failure(static_cast<size_t>(window));
  std::mutex mutex;
  std::condition_variable progress;  // items written, or the run stopped
  int64_t next_item = 0;             // next item a worker takes
  int64_t written = 0;               // items emitted so far
  bool writing = false;              // a worker holds the writing turn
  bool stop = false;
  std::exception_ptr failure;
  auto slot_of = [&](int64_t k) { return static_cast<size_t>(k % window); };

  // Emits the finished items from `written` on; called with the lock held and
  // returns with it held. The slots it emits are its own until `written`
  // passes them: no worker takes an item that would reuse them before.
  auto write_turn = [&](std::unique_lock<std::mutex>& lock) {
    while (!writing && !stop && written < count && ready[slot_of(written)]) {
      writing = true;
      const int64_t k = written;
      int64_t found = 0;
      while (k + found < count && found < window && ready[slot_of(k + found)]) ++found;
      lock.unlock();
      try {
        for (int64_t c = 0; c < found; ++c) {
          // A failed item ends the run here, in item order.
          if (slot_failure[slot_of(k + c)]) std::rethrow_exception(slot_failure[slot_of(k + c)]);
          emit(k + c, slots[slot_of(k + c)]);
        }
      } catch (...) {
        lock.lock();
        if (!failure) failure = std::current_exception();
        stop = true;
        writing = false;
        progress.notify_all();
        return;
      }
      lock.lock();
      for (int64_t c = 0; c < found; ++c) ready[slot_of(k + c)] = 0;
      written = k + found;
      writing = false;
      progress.notify_all();
    }
  };

  // Stops the run for a failure outside any item (a worker's own set-up).
  auto stop_for = [&](std::exception_ptr error) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(error);
    stop = true;
    progress.notify_all();
  };

  auto work_items = [&] {
    State state;
    std::vector<Output> outs(static_cast<size_t>(batch));
    std::vector<Item> items(static_cast<size_t>(batch));
    std::vector<std::exception_ptr> failures(static_cast<size_t>(batch));
    std::unique_lock lock(mutex);
    for (;;) {
      progress.wait(lock,
                    [&] { return stop || next_item >= count || next_item < written + window; });
      if (stop || next_item >= count) return;
      const int64_t first = next_item;
      const int64_t taken = std::min({batch, count - next_item, written + window - next_item});
      for (int64_t c = 0; c < taken; ++c) items[static_cast<size_t>(c)] = take();
      next_item += taken;
      lock.unlock();
      for (int64_t c = 0; c < taken; ++c) {
        const auto i = static_cast<size_t>(c);
        try {
          compute(state, items[i], outs[i]);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      }
      lock.lock();
      for (int64_t c = 0; c < taken; ++c) {
        std::swap(slots[slot_of(first + c)], outs[static_cast<size_t>(c)]);
        slot_failure[slot_of(first + c)] = std::move(failures[static_cast<size_t>(c)]);
        failures[static_cast<size_t>(c)] = nullptr;
        ready[slot_of(first + c)] = 1;
      }
      write_turn(lock);
    }
  };
  auto work = [&] {
    try {
      work_items();
    } catch (...) {
      stop_for(std::current_exception());
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  {
    std::lock_guard lock(mutex);  // a failed start below stops those already started
    try {
      for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (...) {
      stop = true;
      failure = std::current_exception();
    }
  }
  if (!failure) {
    work();
    // The last items may still be computed or written by another worker.
    std::unique_lock lock(mutex);
    progress.wait(lock, [&] { return stop || written >= count; });
  }
  progress.notify_all();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace torve
