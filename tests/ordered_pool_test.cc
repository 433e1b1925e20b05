// The ordered worker pool of the combining phase: every item computed once and
// emitted in item order whatever the number of workers, and a failure raised
// by emit stopping the pool with the items before it emitted; and the domain
// pairs of the combining phase found as their joined identifiers. Whole runs of
// the combining phase on one and on several processors are in threads_test.cc.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alignments.h"
#include "combine.h"
#include "ordered_pool.h"
#include "report.h"
#include "test_util.h"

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

// Domain pairs are looked up by the text "ID1_ID2", then "ID2_ID1" (reversed).
// Identifiers holding "_" make one text serve several pairs of domains; the
// combining phase must find exactly what those texts find.
TEST(CombinePhase, DomainPairsFoundAsTheirJoinedIdentifiers) {
  auto templ = [](int64_t index, const std::string& domain) {
    torve::ZIRKInput t;
    t.FullID = "t" + std::to_string(index) + "||1||5";
    t.Hat3Index = index;
    t.Start = 1;
    t.End = 5;
    t.Sequence = "WWWWW";
    torve::RESTDomain d;
    d.DomainID = domain;
    d.ResidueNumberInts.append_range(1, 5);
    t.Domains = {d};
    return t;
  };
  const std::vector<torve::ZIRKInput> templates = {templ(0, "a"), templ(1, "b_c"), templ(2, "a_b"),
                                                   templ(3, "c")};
  torve::DomainAlignments alignments;
  auto keep = [&](const std::string& key, char digit) {
    torve::AlignmentEncoder columns;
    for (uint32_t k = 0; k < 5; ++k) columns.add(k, k, static_cast<unsigned char>(digit));
    alignments.insert_or_assign(key, columns);
  };
  keep("a_b_c", '9');  // pairs (a, b_c) and (a_b, c)
  keep("c_a_b", '5');  // (c, a_b): loses to "a_b_c" for the pair (a_b, c)
  keep("c_a", '7');    // (a, c) reversed
  torve_test::TempDir dir;
  torve::OutputFile hat3 = torve::create_output(dir.file("hat3"));
  torve::OutputFile listing = torve::create_output(dir.file("listing"));
  torve::Hat3Settings settings;
  const torve::CombineOutcome outcome =
      torve::combine_domain_alignments(templates, alignments, 0.0, settings, hat3, listing);
  torve::close_output(hat3);
  torve::close_output(listing);
  auto block = [](int a, int b, int digit) {
    std::string text;
    for (int r = 0; r < 5; ++r) {
      const std::string p = std::to_string(r);
      text += std::to_string(a) + " " + std::to_string(b) + " 1 " + std::to_string(digit) +
              ".00000 " + p + " " + p + " " + p + " " + p + " k\n";
    }
    return text;
  };
  EXPECT_EQ(torve_test::read_file(dir.file("hat3")),
            block(0, 1, 9) + block(0, 3, 7) + block(2, 3, 9));
  EXPECT_EQ(outcome.joined_pairs, 3);
  EXPECT_EQ(outcome.restraints.partners, (std::vector<int64_t>{2, 1, 1, 2}));
  EXPECT_EQ(outcome.restraints.lines, 15);
}
