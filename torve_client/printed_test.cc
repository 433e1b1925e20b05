// SPDX-License-Identifier: MIT
// The printed form of records, lists, texts and numbers, and URLs shown
// without their user name and password.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "printed.h"
#include "records.h"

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

// User name and password, however they are spelled, are found by the URL
// parser the transport sends with and left out; a URL whose credentials cannot
// be told apart from its other parts shows only its scheme and keys no store.
TEST(PrintedForm, UrlsWithoutTheirSecrets) {
  struct Case {
    const char* url;
    const char* shown;
    bool separable;  // shown with more than its scheme; may key the answer store
  };
  const Case cases[] = {
      {"https://host/x", "https://host/x", true},
      {"https://host/zirk/%7Euser/", "https://host/zirk/%7Euser/", true},
      {"https://user:s3cret@host/x", "https://host/x", true},
      {"http://tok3nSECRET@host/", "http://host/", true},
      {"https://:s3cret@host/", "https://host/", true},
      {"https://@host/", "https://host/", true},
      {"http://alice:p%40ss%23w%3Fd@host/zirk/", "http://host/zirk/", true},
      {"http://alice:S3cr%zz@host/zirk/", "http://host/zirk/", true},
      {"http://alice:pw@[::1]:8080/zirk/", "http://[::1]:8080/zirk/", true},
      {"http://[2001:db8::1]/zirk/", "http://[2001:db8::1]/zirk/", true},
      {"HTTPS://u;opt:pw@Host:443/a/../b/", "HTTPS://Host:443/a/../b/", true},
      {"http:/alice:pw@host/x", "http:/host/x", true},
      {"http://alice:pw@host/a b\x01/", "http://host/a b\x01/", true},
      {"http://h:99999/zirk/", "http://h:99999/zirk/", true},
      {"h/zirk/REST1.0/", "h/zirk/REST1.0/", true},
      // A '#', '?' or '/' in the password ends the host part early, and a
      // second '@' leaves a host that does not parse.
      {"http://alice:S3cr#et@host/zirk/", "http://***", false},
      {"http://alice:S3cr?et@host/zirk/", "http://***", false},
      {"http://alice:123#et@host/zirk/", "http://***", false},
      {"http://alice:12/w@host/zirk/", "http://***", false},
      {"https://user:a/b@c@host/x?q=@", "https://***", false},
      {"http://alice:p@ss@host/zirk/", "http://***", false},
      {"http://alice:pw@host:99999/zirk/", "http://***", false},
      {"user:s3cret@host/x", "***", false},
      {"https://host/x?to=a:b@c", "https://***", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(torve::url_without_credentials(c.url), c.shown) << c.url;
    EXPECT_EQ(torve::url_credentials_separable(c.url), c.separable) << c.url;
  }
}
