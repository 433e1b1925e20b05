// SPDX-License-Identifier: MIT
// The option parser: values of every kind, defaults, rejected values, and the
// option summary against its golden text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"
#include "unit_support.h"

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
  // Each refusal: status 2, the complaint, the usage heading and the summary.
  const std::string usage = "Usage of torve_client:\n" + torve::option_summary();
  struct Bad {
    const char* word;
    std::string complaint;
  };
  for (const Bad& bad : std::vector<Bad>{
           {"-length=1.5", "invalid value \"1.5\" for flag -length: parse error"},
           {"-length=", "invalid value \"\" for flag -length: parse error"},
           {"-alpha=x", "invalid value \"x\" for flag -alpha: parse error"},
           {"-alpha= 1", "invalid value \" 1\" for flag -alpha: parse error"},
           {"-lookaround=99999999999999999999",
            "invalid value \"99999999999999999999\" for flag -lookaround: value out of range"},
           {"-lookaround=99999999999999999999z",
            "invalid value \"99999999999999999999z\" for flag -lookaround: parse error"},
           {"-slice=yes", "invalid boolean value \"yes\" for -slice: parse error"},
           {"---x", "bad flag syntax: ---x"},
           {"-=1", "bad flag syntax: -=1"},
           {"--nope=1", "flag provided but not defined: -nope"},
           {"-alpha", "flag needs an argument: -alpha"},
       }) {
    const torve::ParsedOptions parsed = parse_options({bad.word});
    EXPECT_EQ(parsed.exit_status, 2) << bad.word;
    EXPECT_EQ(parsed.error_output, bad.complaint + "\n" + usage) << bad.word;
  }
  // -h is no option, but asks for the usage without a complaint.
  EXPECT_EQ(parse_options({"-h"}).error_output, usage);
  // The words from the first one that is not an option are left unread and
  // named; those after "--" are not.
  EXPECT_EQ(parse_options({"-i", "q", "x", "-alpha=x"}).ignored_words,
            (std::vector<std::string>{"x", "-alpha=x"}));
  const torve::ParsedOptions ended = parse_options({"-i", "q", "--", "x"});
  EXPECT_EQ(ended.exit_status, -1);
  EXPECT_TRUE(ended.ignored_words.empty());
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
