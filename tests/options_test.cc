// The option parser: values of every kind, defaults, rejected values, and the
// option summary against its golden text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"
#include "test_util.h"

TEST(OptionSummary, MatchesGoldenText) {
  EXPECT_EQ(torve::option_summary(), torve_test::golden_option_summary());
}

TEST(Options, ValuesAndDefaults) {
  using torve::parse_options;
  auto p = parse_options({"-alpha=0.5", "-length", "0x10", "--threshold", "2.5", "-slice=false",
                          "-structure-only", "-url", "http://h/", "-filter", "1e1", "rest",
                          "-alpha", "9"});
  ASSERT_EQ(p.exit_status, -1);
  EXPECT_EQ(p.settings.blosum_alpha, 0.5);
  EXPECT_EQ(p.settings.minimum_segment_length, 16);
  EXPECT_EQ(p.settings.equivalence_threshold, 2.5);
  EXPECT_FALSE(p.settings.slice);
  EXPECT_TRUE(p.settings.structure_only);
  EXPECT_EQ(p.settings.zirk_url, "http://h/");
  EXPECT_EQ(p.settings.filter, 10.0);

  torve::Settings d = parse_options({}).settings;
  EXPECT_TRUE(d.slice);
  EXPECT_EQ(d.filter, 22.5);
  EXPECT_EQ(d.minimum_segment_length, 5);
  EXPECT_EQ(d.hat3_output_path, "./hat3");
  EXPECT_EQ(d.zirk_url, torve::DefaultServiceURL);
  for (const char* bad :
       {"-length=1.5", "-length=", "-alpha=x", "-lookaround=99999999999999999999", "---x", "-=1"}) {
    EXPECT_EQ(parse_options({bad}).exit_status, 2) << bad;
  }
}
