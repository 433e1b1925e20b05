// SPDX-License-Identifier: MIT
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
                          "-structure-only", "-url", "http://h/", "-filter", "1e1", "-scale", "2",
                          "-lookaround", "3", "rest", "-alpha", "9"});
  ASSERT_EQ(p.exit_status, -1);
  EXPECT_EQ(p.settings.blosum_alpha, 0.5);
  // The restraint settings travel as one struct.
  EXPECT_EQ(p.settings.restraints.minimum_segment_length, 16);
  EXPECT_EQ(p.settings.restraints.equivalence_threshold, 2.5);
  EXPECT_EQ(p.settings.restraints.equivalence_scale, 2.0);
  EXPECT_EQ(p.settings.restraints.equivalence_lookaround, 3);
  EXPECT_FALSE(p.settings.slice);
  EXPECT_TRUE(p.settings.structure_only);
  EXPECT_EQ(p.settings.zirk_url, "http://h/");
  EXPECT_EQ(p.settings.filter, 10.0);
  // -structure-only sets -alpha to 0 in the settings the run uses.
  EXPECT_EQ(torve::settings_in_effect(p.settings).blosum_alpha, 0.0);
  EXPECT_EQ(torve::settings_in_effect(parse_options({"-alpha=0.5"}).settings).blosum_alpha, 0.5);

  torve::Settings d = parse_options({}).settings;
  EXPECT_TRUE(d.slice);
  EXPECT_EQ(d.filter, 22.5);
  EXPECT_EQ(d.restraints.minimum_segment_length, 5);
  EXPECT_EQ(d.hat3_output_path, "./hat3");
  EXPECT_EQ(d.zirk_url, torve::DefaultServiceURL);
  for (const char* bad :
       {"-length=1.5", "-length=", "-alpha=x", "-lookaround=99999999999999999999", "---x", "-=1"}) {
    EXPECT_EQ(parse_options({bad}).exit_status, 2) << bad;
  }
}

// A base URL that can never work is refused before anything is sent, shown
// without its user name and password; the default must pass the same check.
TEST(Options, BaseURLsThatCannotWorkAreRefused) {
  const std::string slash_message =
      ", since the endpoints are appended to it; a base URL looks "
      "like https://host/zirk/REST1.0/";
  const std::string scheme_message = "; a base URL looks like https://host/zirk/REST1.0/";
  struct Case {
    std::string url;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {torve::DefaultServiceURL, ""},
      {"https://h/zirk/REST1.0/", ""},
      {"http://127.0.0.1:8080/zirk/REST1.0/", ""},
      {"HTTPS://h/zirk/REST1.0/", ""},
      {"https://alice:s3cret@h/zirk/REST1.0/", ""},
      {"https://h/zirk/REST1.0",
       "Option -url must end with \"/\" (got https://h/zirk/REST1.0)" + slash_message},
      {"http://alice:s3cret@h:81/zirk/REST1.0",
       "Option -url must end with \"/\" (got http://h:81/zirk/REST1.0)" + slash_message},
      {"https://alice:pass/word@h/zirk",
       "Option -url must end with \"/\" (got https://***)" + slash_message},
      {"https://h/zirk/REST1.0/?x=1",
       "Option -url must not have a query or fragment (got https://h/zirk/REST1.0/?x=1)" +
           slash_message},
      {"https://h/zirk/REST1.0/?x=/",
       "Option -url must not have a query or fragment (got https://h/zirk/REST1.0/?x=/)" +
           slash_message},
      {"https://h/zirk/REST1.0/#/",
       "Option -url must not have a query or fragment (got https://h/zirk/REST1.0/#/)" +
           slash_message},
      // Every parser reads a '#' or '?' as the end of the host part, so a
      // password holding one is not shown, and the message says how to write it.
      {"http://alice:S3cr#et@h/zirk/REST1.0/",
       "Option -url must not have a query or fragment (got http://***)" + slash_message +
           " (a \"?\" or \"#\" in a user name or password is written %3F or %23)"},
      {"https://alice:S3cr?et@h/zirk/REST1.0/",
       "Option -url must not have a query or fragment (got https://***)" + slash_message +
           " (a \"?\" or \"#\" in a user name or password is written %3F or %23)"},
      {"https://alice:S3cr%23et@h/zirk/REST1.0/", ""},
      {"ftp://h/zirk/REST1.0/",
       "Option -url must be an http or https URL (got ftp://h/zirk/REST1.0/)" + scheme_message},
      {"ftp://bob:s3cret@h/zirk/",
       "Option -url must be an http or https URL (got ftp://h/zirk/)" + scheme_message},
      {"h/zirk/REST1.0/",
       "Option -url must be an http or https URL (got h/zirk/REST1.0/)" + scheme_message},
      {"alice:s3cret@h/zirk/",
       "Option -url must be an http or https URL (got ***)" + scheme_message},
      {"httpx://h/", "Option -url must be an http or https URL (got httpx://h/)" + scheme_message},
      {"", "Option -url must be an http or https URL (got )" + scheme_message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const torve::ParsedOptions parsed = torve::parse_options({"-url", c.url});
    ASSERT_EQ(parsed.exit_status, -1);
    EXPECT_EQ(torve_test::fatal_message([&] { torve::check_option_values(parsed); }),
              c.message.empty() ? "<no failure>" : c.message);
  }
}
