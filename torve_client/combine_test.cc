// SPDX-License-Identifier: MIT
// The combining phase on a handful of templates: which domain alignments it
// finds for a pair of templates, what it hands on to the filter, and the
// memory of a very long pair; and, without a service, a bad setting of the
// combining under the download refused before any request. Whole runs that
// combine under the download are in tests/overlap_runs_test.cc.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "aligner.h"
#include "alignments.h"
#include "combine.h"
#include "driver.h"
#include "fault_fixtures.h"
#include "no_requests.h"
#include "output_file.h"
#include "report.h"
#include "unit_support.h"

using namespace torve_test;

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
  torve::OutputFile hat3 = torve::create_output(dir.file("hat3"), torve::system_env());
  torve::OutputFile listing = torve::create_output(dir.file("listing"), torve::system_env());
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
  EXPECT_EQ(outcome.partner_counts.partners, (std::vector<int64_t>{2, 1, 1, 2}));
  EXPECT_EQ(outcome.partner_counts.lines, 15);
}

// A pair whose alignment cannot be read ends the run in pair order, on any
// number of threads: the progress line due before it is printed (here the
// first pair's, "[0%]"), and the files hold exactly the pairs before it.
TEST(CombinePhase, FailingPairEndsTheRunAfterItsProgressLine) {
  auto templ = [](int64_t index) {
    torve::ZIRKInput t;
    t.FullID = "t" + std::to_string(index) + "||1||5";
    t.Hat3Index = index;
    t.Start = 1;
    t.End = 5;
    t.Sequence = "WWWWW";
    torve::RESTDomain d;
    d.DomainID = "d" + std::to_string(index);
    d.ResidueNumberInts.append_range(1, 5);
    t.Domains = {d};
    return t;
  };
  const std::vector<torve::ZIRKInput> templates = {templ(0), templ(1), templ(2)};
  for (const char* failing : {"d0_d1", "d0_d2"}) {
    torve::DomainAlignments alignments;
    for (const char* key : {"d0_d1", "d0_d2", "d1_d2"}) {
      torve::AlignmentEncoder columns;
      for (uint32_t k = 0; k < 5; ++k) {
        columns.add(k, k, std::string(key) == failing && k == 2 ? 'x' : '9');
      }
      alignments.insert_or_assign(key, columns);
    }
    for (size_t threads : {size_t{1}, size_t{3}}) {
      SCOPED_TRACE(std::string(failing) + ", threads " + std::to_string(threads));
      torve_test::TempDir dir;
      torve::OutputFile hat3 = torve::create_output(dir.file("hat3"), torve::system_env());
      torve::OutputFile listing = torve::create_output(dir.file("listing"), torve::system_env());
      testing::internal::CaptureStdout();
      const std::string message = torve_test::fatal_message([&] {
        torve::combine_domain_alignments(templates, alignments, 0.0, torve::Hat3Settings{}, hat3,
                                         listing, threads);
      });
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "Combining domain alignments - [0%]\n");
      EXPECT_NE(message.find("Equivalence character 'x' of the alignment " + std::string(failing)),
                std::string::npos)
          << message;
      torve::close_output(hat3);
      torve::close_output(listing);
      // The failing pair is the first or the second: what precedes it only.
      const std::string written = torve_test::read_file(dir.file("hat3"));
      EXPECT_EQ(written.empty(), std::string(failing) == "d0_d1") << written;
    }
  }
}

// A pair of a 3,000-residue and a 100,000-residue template joined by a
// structural alignment: the direct traceback of its 300 million cells would
// hold 150 MB. The pair is aligned within the aligner's budget, the
// background rows within theirs, and the rest is linear (the process's peak
// resident size, read from /proc, shows it), and its listing entry and
// restraint lines are those of the direct traceback, byte for byte.
TEST(CombinePhase, LongPairStaysWithinTheMemoryBudget) {
  const std::string letters = "ACDEFGHIKLMNPQRSTVWY";
  auto templ = [&](int64_t index, size_t length) {
    torve::ZIRKInput t;
    t.FullID = "long" + std::to_string(index) + "||1||" + std::to_string(length);
    t.Hat3Index = index;
    t.Start = 1;
    t.End = static_cast<int64_t>(length);
    for (size_t k = 0; k < length; ++k) t.Sequence += letters[(k * k + 7 * k + index) % 20];
    torve::RESTDomain d;
    d.DomainID = "d" + std::to_string(index);
    d.ResidueNumberInts.append_range(1, static_cast<int64_t>(length));
    t.Domains = {d};
    return t;
  };
  const std::vector<torve::ZIRKInput> templates = {templ(0, 3000), templ(1, 100000)};
  torve::DomainAlignments alignments;
  torve::AlignmentEncoder columns;
  for (uint32_t k = 0; k < 3000; ++k) {
    if (k % 50 < 40) columns.add(k, 30000 + k, static_cast<unsigned char>('5' + k % 5));
  }
  alignments.insert_or_assign("d0_d1", columns);
  struct Outputs {
    std::string hat3, listing;
    int64_t memory_rise;
  };
  auto run = [&](size_t budget) {
    torve_test::TempDir dir;
    torve::OutputFile hat3 = torve::create_output(dir.file("hat3"), torve::system_env());
    torve::OutputFile listing = torve::create_output(dir.file("listing"), torve::system_env());
    torve_test::reset_peak_memory();
    const int64_t before = torve_test::status_bytes("VmRSS");
    torve::combine_domain_alignments(templates, alignments, 0.75, torve::Hat3Settings{}, hat3,
                                     listing, 0, budget);
    const int64_t rise = torve_test::status_bytes("VmHWM") - before;
    torve::close_output(hat3);
    torve::close_output(listing);
    return Outputs{torve_test::read_file(dir.file("hat3")),
                   torve_test::read_file(dir.file("listing")), rise};
  };
  testing::internal::CaptureStdout();  // the progress lines
  const Outputs bounded = run(torve::AlignMemoryBudget);
  const Outputs direct = run(size_t{1} << 30);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(bounded.listing, direct.listing);
  EXPECT_EQ(bounded.hat3, direct.hat3);
  EXPECT_GT(bounded.hat3.size(), 50000u);
  // Resident sizes mean little under AddressSanitizer (shadow memory, freed
  // blocks held back).
  if (torve_test::under_address_sanitizer()) return;
  // The budget, 16 MiB of background rows, a few MB of rows and columns.
  EXPECT_LT(bounded.memory_rise, static_cast<int64_t>(torve::AlignMemoryBudget + (24 << 20)))
      << bounded.memory_rise << " bytes";
  // What the test would catch: the direct traceback alone is 150 MB.
  EXPECT_GT(direct.memory_rise, static_cast<int64_t>(2 * torve::AlignMemoryBudget));
}

TEST(Overlap, ABadSettingIsRefusedBeforeAnyRequest) {
  WideDataset wide;
  ScopedVariable bad(torve::OverlapVariable, "yes");
  TempDir out;
  const RunOutcome o = run_in_process(wide.scenario(), "http://127.0.0.1:9/", out.path,
                                      torve_test::no_request_link());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.message, "TORVE_ZIRK_OVERLAP is not a whole number from 0 to 1: \"yes\"");
}
