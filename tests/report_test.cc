// SPDX-License-Identifier: MIT
// Reporting: the printed form of records, lists, texts and numbers, and the
// failure path (fatal, check).
#include <gtest/gtest.h>

#include <string>

#include "records.h"
#include "report.h"

TEST(PrintedForm, RecordsListsAndTexts) {
  torve::RESTSearch search{3, "No hits", "", 0, 0};
  EXPECT_EQ(torve::printed(search), "{3 No hits  0 0}");
  torve::RESTDomain domain;
  domain.StatusCode = 2;
  domain.DomainID = "d1";
  EXPECT_EQ(torve::printed(domain), "{2  d1  0    0 0 0 0 []}");
  for (int64_t n : {1, -2, 3}) domain.ResidueNumberInts.push_back(n);
  EXPECT_EQ(torve::printed(domain), "{2  d1  0    0 0 0 0 [1 -2 3]}");
  torve::RESTAlignment a;
  a.LOWSIMILARITY = true;
  EXPECT_EQ(torve::printed(a), "{0  0        true}");
  EXPECT_EQ(torve::shortest_decimal(1.2), "1.2");
  EXPECT_EQ(torve::shortest_decimal(1.0), "1");
  EXPECT_EQ(torve::shortest_decimal(22.5), "22.5");
  EXPECT_EQ(torve::shortest_decimal(1e21), "1e+21");
}

TEST(FailurePath, FatalThrowsAndCheckBuildsItsMessageOnlyOnFailure) {
  bool built = false;
  EXPECT_NO_THROW(torve::check(true, [&] {
    built = true;
    return std::string("never");
  }));
  EXPECT_FALSE(built);
  try {
    torve::check(false, [] { return "broken\nacross lines"; });
    FAIL() << "check did not end the run";
  } catch (const torve::FatalError& e) {
    EXPECT_EQ(e.message, "broken\nacross lines");
  }
  // The message is made after the condition: it sees what the condition set.
  std::string why;
  auto parse = [&] {
    why = "set by the failed step";
    return false;
  };
  try {
    torve::check(parse(), [&] { return why; });
    FAIL() << "check did not end the run";
  } catch (const torve::FatalError& e) {
    EXPECT_EQ(e.message, "set by the failed step");
  }
  try {
    torve::fatal(torve::RESTSearch{2, "bad query", "", 0, 0});
  } catch (const torve::FatalError& e) {
    EXPECT_EQ(e.message, "{2 bad query  0 0}");
  }
}

TEST(PrintedForm, UrlsWithoutTheirSecrets) {
  struct Case {
    const char* url;
    const char* without_credentials;
    const char* password_hidden;
  };
  const Case cases[] = {
      {"https://host/x", "https://host/x", "https://host/x"},
      {"https://user@host/x", "https://host/x", "https://user@host/x"},
      {"https://user:s3cret@host/x", "https://host/x", "https://user:***@host/x"},
      {"https://user:a/b@c@host/x?q=@", "https://host/x?q=@", "https://user:***@host/x?q=@"},
      {"https://:s3cret@host/", "https://host/", "https://:***@host/"},
      {"user:s3cret@host/x", "host/x", "user:***@host/x"},
      {"https://host/x?to=a:b@c", "https://host/x?to=a:b@c", "https://host/x?to=a:b@c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(torve::url_without_credentials(c.url), c.without_credentials) << c.url;
    EXPECT_EQ(torve::url_with_password_hidden(c.url), c.password_hidden) << c.url;
  }
}
