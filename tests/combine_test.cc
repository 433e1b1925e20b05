// SPDX-License-Identifier: MIT
// The combining phase on a handful of templates: which domain alignments it
// finds for a pair of templates, and what it hands on to the filter.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alignments.h"
#include "combine.h"
#include "report.h"
#include "test_util.h"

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
