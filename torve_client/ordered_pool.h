// The ordered worker pool: items are computed on several threads and handed to
// the calling thread strictly in item order, so that what the caller writes
// does not depend on the number of threads or on timing.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace torve {

/// Number of processors this process may run on (its CPU affinity).
size_t usable_processors();

/// Computes items 0..count-1 and emits them in order.
///
/// `take()` describes the next item; it is called once per item, in item
/// order, one call at a time. `compute(state, item, output)` runs on a worker
/// with that worker's own default-made `State`. `emit(k, output)` runs on the
/// calling thread for k = 0, 1, ... in order. Whatever any of them throws, of
/// any type (std::bad_alloc on a worker, say), reaches the caller on the
/// calling thread: an item's failure in item order, after the items before it
/// were emitted; the workers are stopped and joined first. With `threads` <= 1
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
  // their output in a ring of slots; the calling thread emits the slots in
  // item order, as many finished ones at a time as it finds. Batches keep the
  // hand-overs (a lock and a wake-up each) rare beside the work of an item. A
  // worker may run at most `window` items ahead of the writer, which bounds
  // the memory held by finished but unwritten items; it is wide enough that a
  // writer held up for a while (a slow write, a descheduled thread) does not
  // stop the workers at once.
  constexpr int64_t batch = 8;
  const int64_t window = static_cast<int64_t>(threads) * batch * 32;
  std::vector<Output> slots(static_cast<size_t>(window));
  std::vector<char> ready(static_cast<size_t>(window), 0);
  std::vector<std::exception_ptr> slot_failure(static_cast<size_t>(window));
  // A failure of a worker outside any item (its own set-up); it ends the run
  // as soon as the writer sees it.
  std::exception_ptr worker_failure;
  std::mutex mutex;
  std::condition_variable slot_filled;
  std::condition_variable slot_freed;
  int64_t next_item = 0;  // next item a worker takes
  int64_t written = 0;    // items emitted so far
  bool stop = false;

  auto work = [&] {
    State state;
    std::vector<Output> outs(static_cast<size_t>(batch));
    std::vector<Item> items(static_cast<size_t>(batch));
    std::vector<std::exception_ptr> failures(static_cast<size_t>(batch));
    for (;;) {
      int64_t first;
      int64_t taken;
      {
        std::unique_lock lock(mutex);
        slot_freed.wait(lock,
                        [&] { return stop || next_item >= count || next_item < written + window; });
        if (stop || next_item >= count) return;
        first = next_item;
        taken = std::min({batch, count - next_item, written + window - next_item});
        for (int64_t c = 0; c < taken; ++c) items[static_cast<size_t>(c)] = take();
        next_item += taken;
      }
      for (int64_t c = 0; c < taken; ++c) {
        const size_t i = static_cast<size_t>(c);
        try {
          compute(state, items[i], outs[i]);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      }
      {
        std::lock_guard lock(mutex);
        for (int64_t c = 0; c < taken; ++c) {
          const size_t slot = static_cast<size_t>((first + c) % window);
          std::swap(slots[slot], outs[static_cast<size_t>(c)]);
          slot_failure[slot] = std::move(failures[static_cast<size_t>(c)]);
          failures[static_cast<size_t>(c)] = nullptr;
          ready[slot] = 1;
        }
      }
      slot_filled.notify_one();  // only the writer waits for filled slots
    }
  };
  auto worker = [&] {
    try {
      work();
    } catch (...) {
      {
        std::lock_guard lock(mutex);
        if (!worker_failure) worker_failure = std::current_exception();
        stop = true;
      }
      slot_filled.notify_one();
      slot_freed.notify_all();
    }
  };

  std::vector<std::thread> pool;
  auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    slot_freed.notify_all();
    for (std::thread& t : pool) t.join();
  };
  try {
    pool.reserve(threads);
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    std::vector<Output> finished(static_cast<size_t>(window));
    std::vector<std::exception_ptr> finished_failure(static_cast<size_t>(window));
    int64_t k = 0;
    while (k < count) {
      int64_t found = 0;
      {
        std::unique_lock lock(mutex);
        slot_filled.wait(lock, [&] {
          return ready[static_cast<size_t>(k % window)] != 0 || worker_failure != nullptr;
        });
        while (k + found < count && found < window) {
          const size_t slot = static_cast<size_t>((k + found) % window);
          if (!ready[slot]) break;
          std::swap(slots[slot], finished[static_cast<size_t>(found)]);
          finished_failure[static_cast<size_t>(found)] = std::move(slot_failure[slot]);
          slot_failure[slot] = nullptr;
          ready[slot] = 0;
          ++found;
        }
        if (found == 0) std::rethrow_exception(worker_failure);
      }
      for (int64_t c = 0; c < found; ++c) {
        if (finished_failure[static_cast<size_t>(c)]) {
          std::rethrow_exception(finished_failure[static_cast<size_t>(c)]);
        }
        emit(k + c, finished[static_cast<size_t>(c)]);
      }
      k += found;
      {
        std::lock_guard lock(mutex);
        written = k;
      }
      slot_freed.notify_all();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace torve
