// SPDX-License-Identifier: MIT
// The ordered worker pool of the combining phase: every item computed once and
// emitted in item order whatever the number of workers, a failure raised by
// emit stopping the pool with the items before it emitted, and any exception
// of a worker reaching the caller in item order. Whole runs of
// the combining phase on one and on several processors are in threads_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ordered_pool.h"

namespace {

struct Item {
  int64_t index = -1;
};

struct Output {
  int64_t index = -1;
  int64_t value = 0;
};

// Uneven work, so that later items often finish before earlier ones.
int64_t work(int64_t index) {
  int64_t value = index;
  for (int64_t k = 0; k < (index % 7) * 2000; ++k) value = (value * 31 + k) % 1000003;
  return value;
}

struct Worker {
  std::thread::id id = std::this_thread::get_id();
};

}  // namespace

TEST(OrderedPool, EveryItemOnceInOrder) {
  for (size_t threads : {1u, 2u, 5u}) {
    for (int64_t count : {0, 1, 7, 2000}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", items " + std::to_string(count));
      int64_t next = 0;
      auto take = [&] { return Item{next++}; };
      std::mutex mutex;
      std::set<std::thread::id> workers;
      auto compute = [&](Worker& worker, const Item& item, Output& out) {
        {
          std::lock_guard lock(mutex);
          workers.insert(worker.id);
        }
        out.index = item.index;
        out.value = work(item.index);
      };
      std::vector<int64_t> emitted;
      bool all_match = true;
      // Emits never overlap, and only the computing threads emit (there is
      // no writing thread besides them).
      std::atomic<int> emitting{0};
      bool overlapped = false;
      std::set<std::thread::id> emitters;
      auto emit = [&](int64_t k, Output& out) {
        overlapped = overlapped || emitting.fetch_add(1) != 0;
        emitted.push_back(k);
        emitters.insert(std::this_thread::get_id());
        all_match = all_match && out.index == k && out.value == work(k);
        emitting.fetch_sub(1);
      };
      torve::run_ordered<Worker, Output>(threads, count, take, compute, emit);
      EXPECT_FALSE(overlapped);
      for (std::thread::id id : emitters) EXPECT_EQ(workers.count(id), 1u);
      ASSERT_EQ(emitted.size(), static_cast<size_t>(count));
      for (int64_t k = 0; k < count; ++k) ASSERT_EQ(emitted[static_cast<size_t>(k)], k);
      EXPECT_TRUE(all_match);
      EXPECT_EQ(next, count) << "take() called once per item";
      EXPECT_LE(workers.size(), std::max<size_t>(threads, 1));
      if (threads == 1 && count > 0) {
        EXPECT_EQ(*workers.begin(), std::this_thread::get_id()) << "one thread: the caller's";
      }
    }
  }
}

TEST(OrderedPool, FailureInEmitStopsThePoolAfterTheItemsBeforeIt) {
  for (size_t threads : {1u, 3u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    int64_t next = 0;
    auto take = [&] { return Item{next++}; };
    auto compute = [](Worker&, const Item& item, Output& out) { out.index = item.index; };
    std::vector<int64_t> emitted;
    auto emit = [&](int64_t k, Output& out) {
      if (out.index == 700) throw std::runtime_error("item 700 failed");
      emitted.push_back(k);
    };
    auto run = [&] { torve::run_ordered<Worker, Output>(threads, 5000, take, compute, emit); };
    EXPECT_THROW(run(), std::runtime_error);
    ASSERT_EQ(emitted.size(), 700u);
    for (int64_t k = 0; k < 700; ++k) ASSERT_EQ(emitted[static_cast<size_t>(k)], k);
    // Workers run ahead of the writer only by a bounded window.
    EXPECT_LT(next, 5000);
  }
}

// Any exception on a worker, of any type, reaches the caller in item order:
// the items before it are emitted, none after it, and the workers are joined.
TEST(OrderedPool, WorkerExceptionsTravelInItemOrder) {
  struct Throws {
    int64_t item;
    bool bad_alloc;
  };
  for (const Throws& t : {Throws{37, true}, Throws{0, false}, Throws{999, true}}) {
    for (size_t threads : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(t.item) + " on " + std::to_string(threads) + " threads");
      int64_t next = 0;
      std::vector<int64_t> emitted;
      auto take = [&] { return next++; };
      auto compute = [&](int&, int64_t item, int64_t& out) {
        // Later items fail too, with another error: only the first in item order counts.
        if (item == t.item + 5) throw std::runtime_error("a later item");
        if (item == t.item) {
          if (t.bad_alloc) throw std::bad_alloc();
          throw 42;  // not even an exception class
        }
        out = item;
      };
      auto emit = [&](int64_t k, int64_t& out) {
        EXPECT_EQ(out, k);
        emitted.push_back(k);
      };
      bool caught_bad_alloc = false;
      bool caught_int = false;
      try {
        torve::run_ordered<int, int64_t>(threads, 1000, take, compute, emit);
      } catch (const std::bad_alloc&) {
        caught_bad_alloc = true;
      } catch (int) {
        caught_int = true;
      }
      EXPECT_EQ(caught_bad_alloc, t.bad_alloc && t.item < 1000);
      EXPECT_EQ(caught_int, !t.bad_alloc);
      EXPECT_EQ(static_cast<int64_t>(emitted.size()), std::min<int64_t>(t.item, 1000));
    }
  }
}
