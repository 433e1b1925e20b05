// SPDX-License-Identifier: MIT
// The line on standard error that says why an attempt of a request failed:
// one per failed attempt, before the retry line, naming the request and the
// cause in the server's or the transport library's words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "fault_fixtures.h"
#include "service.h"
#include "test_util.h"

using namespace torve;
using namespace torve_test;

namespace {

const std::string Tiny = std::string(TORVE_TEST_DATA) + "/tiny";

QueryOutcome query_with_causes(const FastRetries& fast, const std::string& url) {
  return captured_query([&] { return fast.query("GET", url); });
}

// Puts a backslash before each special character, "$&" being the matched text: "a.b?c" becomes
// "a\.b\?c". Without this, the "?" and dots of a URL and the parentheses of "(attempt 1 of 12)"
// would act as operators.
std::string regex_escape(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

}  // namespace

// Each fault makes the first attempt fail and the second succeed: exactly one
// cause line, ahead of the one retry line, and the answer arrives unchanged.
TEST(FailureCauses, OneLinePerFailedAttemptInTheCausesOwnWords) {
  FastRetries fast;
  struct Case {
    std::string fault;
    std::string cause;  // regular expression of the text after "URL: "
  };
  const std::vector<Case> cases = {
      {"503", R"(HTTP 503 Service Unavailable, body "[^"]+")"},
      {"404", R"(HTTP 404 Not Found, body "[^"]+")"},
      {"204", R"(HTTP 204 No Content)"},
      {"reset", R"(.*[Rr]eset.*)"},
      {"close-mid-body", R"(Transferred a partial file: .*)"},
      {"stall:600", R"(no answer within 4 s)"},
      {"redirect-loop", R"(Number of redirects hit maximum amount: .*)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Standin standin({"--data", Tiny, "--fault", "chains: " + c.fault});
    const std::string url = ZIRKChainURL(standin.base_url, "c1");
    QueryOutcome a = query_with_causes(fast, url);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.out, "Retrying ZIRK request...\n");
    ASSERT_EQ(a.err.size(), 1u);
    const std::string prefix =
        "torve_client: ZIRK request failed (attempt 1 of 12): GET " + url + ": ";
    EXPECT_TRUE(std::regex_match(a.err[0], std::regex(regex_escape(prefix) + c.cause))) << a.err[0];
  }
}

TEST(FailureCauses, EveryAttemptCountedWhenAllFail) {
  FastRetries fast;
  ClosedPort port;
  const std::string closed = ZIRKChainURL(port.base_url(), "c1");
  QueryOutcome a = query_with_causes(fast, closed);
  EXPECT_FALSE(a.ok);
  ASSERT_EQ(a.err.size(), 12u);
  for (int k = 1; k <= 12; ++k) {
    const std::string prefix = "torve_client: ZIRK request failed (attempt " + std::to_string(k) +
                               " of 12): GET " + closed + ": ";
    EXPECT_TRUE(std::regex_match(a.err[k - 1],
                                 std::regex(regex_escape(prefix) + "Couldn't connect to server.*")))
        << a.err[k - 1];
  }
}

TEST(FailureCauses, UntrustedCertificateSchemeAndCredentials) {
  FastRetries fast;
  CertificateFiles cert;
  Standin secure({"--data", Tiny, "--cert", cert.cert(), "--key", cert.key()});
  Standin plain({"--data", Tiny});
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string saved_value = saved ? saved : "";
  unsetenv("SSL_CERT_FILE");
  QueryOutcome untrusted = query_with_causes(fast, ZIRKChainURL(secure.base_url, "c1"));
  if (saved) setenv("SSL_CERT_FILE", saved_value.c_str(), 1);

  const std::string host_and_path = plain.base_url.substr(std::string("http://").size());
  QueryOutcome with_password =
      query_with_causes(fast, "http://reader:s3cret@" + host_and_path + "chains?x=1");
  QueryOutcome ftp = query_with_causes(fast, "ftp://127.0.0.1:1/x");
  QueryOutcome no_scheme = query_with_causes(fast, "user:s3cret@127.0.0.1:1/x");
  // A password with an unencoded "/": what libcurl reads as host and port is
  // the user name and the password's start, so the cause leaves them out.
  QueryOutcome mixed_up = query_with_causes(fast, "http://127.0.0.1:1/s3cret@h/x");
  // libcurl's words quote a proxy's URL as given; its credentials are left out.
  std::vector<QueryOutcome> proxied;
  {
    // The machine's own proxy settings are put aside for these two.
    std::vector<std::pair<std::string, std::string>> saved_proxy;
    for (const char* name : {"http_proxy", "no_proxy", "NO_PROXY"}) {
      if (const char* value = std::getenv(name)) saved_proxy.emplace_back(name, value);
      unsetenv(name);
    }
    for (const char* proxy :
         {"bogus9://alice:s3cret@127.0.0.1:1", "http://alice:s3cr#t@127.0.0.1:1"}) {
      setenv("http_proxy", proxy, 1);
      proxied.push_back(query_with_causes(fast, "http://127.0.0.1:1/x"));
    }
    unsetenv("http_proxy");
    for (const auto& [name, value] : saved_proxy) setenv(name.c_str(), value.c_str(), 1);
  }

  ASSERT_EQ(untrusted.err.size(), 12u);
  EXPECT_NE(untrusted.err[0].find("certificate"), std::string::npos) << untrusted.err[0];
  EXPECT_NE(untrusted.err[0].find("GET " + secure.base_url + "chains?"), std::string::npos);

  // The stand-in refuses a query without format=JSON; the password never shows.
  ASSERT_EQ(with_password.err.size(), 12u);
  EXPECT_NE(
      with_password.err[0].find("GET http://" + host_and_path + "chains?x=1: HTTP 400 Bad Request"),
      std::string::npos)
      << with_password.err[0];
  ASSERT_EQ(ftp.err.size(), 12u);
  EXPECT_EQ(ftp.err[0],
            "torve_client: ZIRK request failed (attempt 1 of 12): GET ftp://127.0.0.1:1/x: "
            "Unsupported protocol: scheme \"ftp\" is not http or https");
  ASSERT_EQ(no_scheme.err.size(), 12u);
  EXPECT_EQ(no_scheme.err[0],
            "torve_client: ZIRK request failed (attempt 1 of 12): GET ***: Unsupported "
            "protocol: scheme *** is not http or https");
  ASSERT_EQ(mixed_up.err.size(), 12u);
  EXPECT_EQ(mixed_up.err[0],
            "torve_client: ZIRK request failed (attempt 1 of 12): GET http://***: Couldn't "
            "connect to server");
  ASSERT_EQ(proxied[0].err.size(), 12u);
  EXPECT_EQ(proxied[0].err[0],
            "torve_client: ZIRK request failed (attempt 1 of 12): GET http://127.0.0.1:1/x: "
            "Couldn't connect to server: Unsupported proxy scheme for 'bogus9://127.0.0.1:1'");
  ASSERT_EQ(proxied[1].err.size(), 12u);
  EXPECT_EQ(proxied[1].err[0],
            "torve_client: ZIRK request failed (attempt 1 of 12): GET http://127.0.0.1:1/x: "
            "Couldn't resolve proxy name: Unsupported proxy syntax in 'http://***'");
  for (const auto* a :
       {&untrusted, &with_password, &ftp, &no_scheme, &mixed_up, &proxied[0], &proxied[1]}) {
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->out.find("s3cret"), std::string::npos);
    for (const std::string& line : a->err) EXPECT_EQ(line.find("s3cret"), std::string::npos);
  }
}
