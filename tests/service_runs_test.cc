// SPDX-License-Identifier: MIT
// The service client against the local stand-in service: the HTTP query with
// its retry policy (faults injected per request), HTTPS, the retrieval
// functions, and the stand-in's own search and dataset checks. What needs no
// service is in torve_client/service_test.cc and torve_client/transport_test.cc.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "fasta.h"
#include "fault_fixtures.h"
#include "no_requests.h"
#include "options.h"
#include "printed.h"
#include "service.h"
#include "test_util.h"

using namespace torve;
using namespace torve_test;

namespace {

const std::string SampleDir = sample_dir();

// Turns a call that either returns a body or ends the run into a QueryOutcome the tests can
// compare: the body, or the failure message, plus the number of retry lines. A null body sends
// none, as for GET. Tests that need an exception to escape, or that pass a body watch, call
// fast.query directly.
QueryOutcome query(const FastRetries& fast, const std::string& method, const std::string& url,
                   const std::string* body = nullptr) {
  return captured_query([&] { return fast.query(method, url, body); });
}

}  // namespace

// ---------------------------------------------------------------------------
// HTTP query against the stand-in.

TEST(HttpQuery, RetryPathsOfAGet) {
  FastRetries fast;
  // The quotes belong to the search text, so a longer identifier that merely starts with 1a2pA
  // cannot match.
  const std::string chain = sample_line("chains.jsonl", "\"1a2pA\"");
  // The script in faults is used up one action per request, and "*12" repeats an action twelve
  // times. Retries and requests are counted apart because a followed redirect costs a request but
  // no retry.
  struct Case {
    std::string faults;
    bool ok;
    size_t retries;
    size_t requests;
  };
  // Anything but a 200 is retried, even 201 and 204. In "redirect307 302 ok" the first request is
  // redirected, the second gets a bare 302 that counts as a failed attempt, and the third
  // succeeds: one retry, three requests. In "500*12 ok" all twelve attempts fail and each prints a
  // retry line, the last one too, so the final "ok" is never reached.
  const std::vector<Case> cases = {
      {"ok", true, 0, 1},
      {"503 ok", true, 1, 2},
      {"201 204 ok", true, 2, 3},
      {"500*12 ok", false, 12, 12},
      {"close-mid-body reset ok", true, 2, 3},
      {"bad-gzip gzip", true, 1, 2},
      {"redirect ok", true, 0, 2},
      {"redirect307 302 ok", true, 1, 3},
      // At most 10 redirects are followed: 11 requests, then one retry.
      {"redirect-loop ok", true, 1, 12},
      {"stall:600 ok", true, 1, 2},
      {"trickle:20", true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    TempDir dir;
    Standin standin(
        {"--data", SampleDir, "--log", dir.file("log"), "--fault", "chains: " + c.faults});
    QueryOutcome outcome = query(fast, "GET", ZIRKChainURL(standin.base_url, "1a2pA"));
    EXPECT_EQ(outcome.ok, c.ok) << outcome.failure;
    if (c.ok)
      EXPECT_EQ(outcome.body, chain);
    else
      EXPECT_EQ(outcome.failure, connection_failure_message());
    EXPECT_EQ(outcome.retry_lines, c.retries);
    // Stopped before the log is read, so that the log is no longer being written when its entries
    // are counted.
    standin.stop();
    EXPECT_EQ(read_request_log(dir.file("log")).size(), c.requests);
  }
}

TEST(HttpQuery, PostSendsTheSameBodyOnEveryAttemptAndNoHeadersOfItsOwn) {
  FastRetries fast;
  TempDir dir;
  Standin standin({"--data", SampleDir, "--log", dir.file("log"), "--fault",
                   "alignments: 503 500 redirect307 ok"});
  // Large enough that libcurl would otherwise ask for "100-continue".
  std::string body = "1a2pA01_135lA01\n9rntA01_1a2pA01\nnope_none\n";
  while (body.size() < (3u << 20)) body += "x_y\n";
  // The 503 and the 500 cost one retry each. The third attempt is answered with a 307, which keeps
  // method and body, so the POST goes out again as the fourth request: two retry lines but four
  // log entries. The unknown pairs, "nope_none" and the padding, add no line to the answer.
  QueryOutcome outcome = query(fast, "POST", ZIRKDomainAlignmentURL(standin.base_url), &body);
  ASSERT_TRUE(outcome.ok) << outcome.failure;
  EXPECT_EQ(outcome.retry_lines, 2u);
  // Pairs are answered as stored, whichever order they were asked in.
  EXPECT_EQ(outcome.body,
            sample_line("alignments.jsonl", R"("ID1":"135lA01","ID2":"1a2pA01")") + "\n" +
                sample_line("alignments.jsonl", R"("ID1":"1a2pA01","ID2":"9rntA01")") + "\n");
  standin.stop();
  std::vector<LoggedRequest> log = read_request_log(dir.file("log"));
  ASSERT_EQ(log.size(), 4u);
  for (const LoggedRequest& r : log) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/zirk/REST1.0/domain_alignments?format=JSON");
    // Compared inside EXPECT_TRUE so that a mismatch reports a size instead of printing two bodies
    // of 3 MiB.
    EXPECT_TRUE(r.body == body) << "body of " << r.body.size() << " bytes differs";
    // Left to its defaults, libcurl adds Content-Type and Accept to a POST, and Expect to a large
    // one, so their absence shows that the client takes them out.
    for (const char* header : {"Content-Type", "Accept", "Expect", "Authorization", "Cookie"}) {
      EXPECT_FALSE(r.has_header(header)) << header;
    }
    // A length in the header means the body is sent in one known size, not chunked.
    EXPECT_TRUE(r.has_header("Content-Length"));
  }
}

TEST(HttpQuery, UnreachableAndUnsendableUrlsUseAllAttempts) {
  FastRetries fast;
  ClosedPort closed;
  const std::string closed_url = closed.base_url();
  // A refused connection, an address without a scheme, a host name under the reserved .invalid
  // domain, and two schemes other than HTTP. None is singled out as hopeless: each goes through
  // all the attempts and ends with the same message as a failing service.
  for (const std::string& url :
       {closed_url + "chains", std::string("127.0.0.1/zirk/REST1.0/chains"),
        std::string("zirk.invalid/x"), std::string("ftp://127.0.0.1:1/x"),
        std::string("file:///etc/hostname")}) {
    QueryOutcome outcome = query(fast, "GET", url);
    EXPECT_FALSE(outcome.ok) << url;
    EXPECT_EQ(outcome.failure, connection_failure_message()) << url;
    EXPECT_EQ(outcome.retry_lines, 12u) << url;
  }
}

// The clock of a libcurl transport that throws `failure` once armed, from its
// second reading on: the first is taken when the attempt begins, the others
// in libcurl's progress callback.
struct ThrowingClock : torve::ForwardingEnv {
  // Null means disarmed: the test in monotonic_now stops there, so readings are not counted and
  // the real time is returned.
  void (*failure)() = nullptr;
  // Mutable because monotonic_now is const. It must be set back to 0 before each armed query, or
  // the first reading of that query would already throw.
  mutable std::atomic<int> readings{0};
  mutable std::atomic<int> thrown{0};
  Monotonic::time_point monotonic_now() const override {
    // The increment yields the old value: the first armed reading compares 0 > 0 and passes, the
    // second compares 1 > 0 and throws.
    if (failure && readings++ > 0) {
      // Counted before the call, since failure() leaves by an exception.
      ++thrown;
      failure();
    }
    return base().monotonic_now();
  }
};

// libcurl is C: what a callback throws (the caller's body watch, in the write
// callback, or an allocation that fails inside one) must not unwind through
// it. It aborts the transfer and leaves http_query once libcurl has returned,
// as the run's failure, without a retry; the client serves the next request as
// before.
TEST(HttpQuery, ExceptionInACallbackLeavesAfterTheTransfer) {
  FastRetries fast;
  ThrowingClock clock;
  // Puts a transport that reads its time from this clock in place of the link's own, which is how
  // the clock can throw inside a transfer.
  fast.link.transport = torve::curl_transport(clock);
  Standin standin({"--data", SampleDir});
  const std::string url = ZIRKChainURL(standin.base_url, "1a2pA");
  using Failure = void (*)();
  // Lambdas without captures convert to plain function pointers, the type that ThrowingClock
  // stores. One throws a standard exception and the other ends the run through fatal(), so both
  // kinds have to come out unchanged.
  const Failure out_of_memory = [] { throw std::bad_alloc(); };
  const Failure failed = [] { fatal("failed inside the callback"); };
  for (const char* callback : {"write", "progress"}) {
    SCOPED_TRACE(callback);
    const bool in_write = std::string(callback) == "write";
    Failure failure = nullptr;
    // Holds failure by reference, so the same watch is armed or disarmed by assigning that
    // variable. While it is null the watch does nothing.
    const torve::BodyWatch watch = [&](std::string_view, bool) {
      if (failure) failure();
    };
    // Arms exactly one of the two sources: the watch for "write", the clock for "progress". The
    // counters are reset before the clock is armed, so each query starts with a reading that
    // passes.
    auto query_failing_with = [&](Failure f) {
      failure = in_write ? f : nullptr;
      clock.readings = 0;
      clock.thrown = 0;
      clock.failure = in_write ? nullptr : f;
      fast.query("GET", url, nullptr, &watch);
    };
    testing::internal::CaptureStdout();
    EXPECT_THROW(query_failing_with(out_of_memory), std::bad_alloc);
    // Retry lines go to standard output, so empty output shows that there was a single attempt.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // not retried
    EXPECT_EQ(fatal_message([&] { query_failing_with(failed); }), "failed inside the callback");
    // The counter was reset for the second query, so 1 means that the progress callback threw once
    // and did not read the clock again afterwards. In the write case the clock was never armed.
    EXPECT_EQ(clock.thrown.load(), in_write ? 0 : 1);
    // Both sources are disarmed before the ordinary query, which uses the same link to show that
    // the aborted transfers left it usable.
    clock.failure = nullptr;
    failure = nullptr;
    const QueryOutcome after = query(fast, "GET", url);
    EXPECT_TRUE(after.ok) << after.failure;
    EXPECT_EQ(after.body, sample_line("chains.jsonl", "\"1a2pA\""));
  }
}

TEST(HttpQuery, HttpsWithTheTestsOwnCertificate) {
  FastRetries fast;
  CertificateFiles cert;
  Standin standin({"--data", SampleDir, "--cert", cert.cert(), "--key", cert.key()});
  const std::string url = ZIRKChainURL(standin.base_url, "1a2pA");

  // The value is copied because the pointer from getenv may become invalid once the variable is
  // changed. The null check keeps an unset variable apart from an empty one, so the right state
  // can be put back.
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string saved_value = saved ? saved : "";
  // Not trusted: every attempt fails in the handshake.
  unsetenv("SSL_CERT_FILE");
  QueryOutcome untrusted = query(fast, "GET", url);
  EXPECT_FALSE(untrusted.ok);
  EXPECT_EQ(untrusted.retry_lines, 12u);
  // Trusted through SSL_CERT_FILE.
  setenv("SSL_CERT_FILE", cert.cert().c_str(), 1);
  // The environment is restored before the result is checked. The same FastRetries serves both
  // queries, so the variable has to take effect on a client that has already been used.
  QueryOutcome trusted = query(fast, "GET", url);
  if (saved)
    setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(trusted.ok) << trusted.failure;
  EXPECT_EQ(trusted.body, sample_line("chains.jsonl", "\"1a2pA\""));
  EXPECT_EQ(trusted.retry_lines, 0u);
}

// ---------------------------------------------------------------------------
// Retrieval.

TEST(Retrieval, ChainAndSelfAlignmentOfTheSample) {
  FastRetries fast;
  Standin standin({"--data", SampleDir});
  Service service(standin.base_url, fast.link);
  RESTChain expected = decode_or_fail<RESTChain>(sample_line("chains.jsonl", "\"9rntA\""));
  EXPECT_EQ(get_chain(service, "9rntA"), expected);

  RESTAlignment self = get_chain_self_alignment(service, "9rntA");
  const std::string n_spaces(expected.Sequence.size(), ' ');
  // Filled by position: both identifiers name the chain, both sequences are the chain's own, the
  // two secondary structure strings are blank, and the equivalence string has one '9' per residue.
  RESTAlignment wanted{0,        "",
                       0,        "9rntA",
                       "9rntA",  expected.Sequence,
                       n_spaces, expected.Sequence,
                       n_spaces, std::string(expected.Sequence.size(), '9'),
                       false};
  EXPECT_EQ(self, wanted);

  // An unknown chain is answered with an error record, which ends the run
  // with the record printed. The identifier travels escaped.
  try {
    // Unescaped, the space would break the request line and the '&' would start a new query
    // parameter. The record printed below shows the identifier arriving whole; its empty fields
    // leave the run of spaces before the length 0.
    get_chain(service, "no such&chain");
    ADD_FAILURE() << "an unknown chain was returned";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message, "{2 chain not found no such&chain   0}");
  }
}

TEST(Retrieval, SampleDomainsOverlappingTheHit) {
  FastRetries fast;
  Standin standin({"--data", SampleDir});
  Service service(standin.base_url, fast.link);
  struct Case {
    std::string chain;
    int64_t start, end;
    std::vector<std::string> domains;
  };
  // Overlap is judged by a domain's residues, not by its first and last number: 1dsbA01 has
  // residue 150 but none in 61..147. Both ends of the hit are included, and an unknown chain gives
  // an empty list, not an error.
  const std::vector<Case> cases = {
      {"1dsbA", 1, 188, {"1dsbA01", "1dsbA02"}},
      {"1dsbA", 61, 147, {"1dsbA02"}},
      {"1dsbA", 150, 150, {"1dsbA01"}},
      {"1hngA", 3, 98, {"1hngA01", "1hngA02"}},
      {"1mekA", 14, 91, {"1mekA01"}},
      {"1igyB", 216, 223, {}},  // the hinge belongs to no domain
      {"1igyB", 200, 230, {"1igyB02", "1igyB03"}},
      {"nosuchchain", 1, 100, {}},
  };
  for (const Case& c : cases) {
    ZIRKInput input;
    input.PDBID = c.chain;
    input.Start = c.start;
    input.End = c.end;
    std::vector<RESTDomain> domains = get_chain_domains(service, input);
    std::vector<std::string> ids;
    for (const RESTDomain& d : domains) {
      ids.push_back(d.DomainID);
      // ResidueNumberInts holds the numbers expanded from the ranges, so its size has to agree
      // with the length stored in the record.
      EXPECT_EQ(static_cast<int64_t>(d.ResidueNumberInts.size()), d.Length) << d.DomainID;
    }
    EXPECT_EQ(ids, c.domains) << c.chain << " " << c.start << "-" << c.end;
  }
}

TEST(Retrieval, DomainRulesOnASmallDataset) {
  FastRetries fast;
  TempDir dir;
  // Chain c1 has 3 + 57 = 60 residues, so the range 50-60 of d1 ends exactly on its last one. The
  // lower-case letters and the 'U' are there for the clean-up checked at the end of this test.
  write_file(dir.file("chains.jsonl"),
             R"({"StatusCode":-1,"PDBID":"c1","Sequence":"mkU)" + std::string(57, 'A') +
                 R"(","Length":60})"
                 "\n"
                 R"({"StatusCode":-1,"PDBID":"c2","Sequence":"AAAAAAAAAA","Length":10})"
                 "\n"
                 R"({"StatusCode":-1,"PDBID":"empty","Sequence":"","Length":0})"
                 "\n");
  write_file(
      dir.file("domains.jsonl"),
      R"({"StatusCode":-1,"DomainID":"d1","PDBID":"c1","ResidueNumbers":"1-10; 50-60"})"
      "\n"
      R"({"StatusCode":-1,"DomainID":"d2","PDBID":"c1","ResidueNumbers":"20-25","Length":6})"
      "\n"
      R"({"StatusCode":-1,"DomainID":"d2","PDBID":"c1","ResidueNumbers":"11-30","Length":20})"
      "\n"
      R"({"StatusCode":-1,"DomainID":"d3","PDBID":"c1","ResidueNumbers":"40-35"})"
      "\n"
      R"({"StatusCode":-1,"DomainID":"e1","PDBID":"c2","ResidueNumbers":"1-10"})"
      "\n"
      R"({"StatusCode":2,"StatusMessage":"broken","DomainID":"e2","PDBID":"c2"})"
      "\n");
  write_file(dir.file("alignments.jsonl"), "");
  Standin standin({"--data", dir.path});
  Service service(standin.base_url, fast.link);

  // The length is compared only when a d2 comes back; in the rows without one the 0 is a filler.
  struct Case {
    int64_t start, end;
    std::vector<std::string> domains;
    int64_t d2_length;  // which of the two d2 lines was kept
  };
  // Repeats are dropped after the overlap test, not before. For 26..30 the first d2 line, 20-25,
  // has already gone, so the second, 11-30, is kept with length 20. For 1..60 both overlap and the
  // first wins with length 6.
  const std::vector<Case> cases = {
      {11, 49, {"d2"}, 6},   // d1's numbers all lie outside 11..49
      {10, 10, {"d1"}, 0},   // both ends of the hit count
      {21, 21, {"d2"}, 6},   // the first d2 line is kept
      {26, 30, {"d2"}, 20},  // only the second d2 line overlaps: it is the first kept
      {35, 40, {}, 0},       // 40-35 adds no residue
      {1, 60, {"d1", "d2"}, 6},
  };
  for (const Case& c : cases) {
    ZIRKInput input;
    input.PDBID = "c1";
    input.Start = c.start;
    input.End = c.end;
    std::vector<std::string> ids;
    for (const RESTDomain& d : get_chain_domains(service, input)) {
      ids.push_back(d.DomainID);
      if (d.DomainID == "d2") {
        EXPECT_EQ(d.Length, c.d2_length) << c.start << "-" << c.end;
      }
    }
    EXPECT_EQ(ids, c.domains) << c.start << "-" << c.end;
  }

  // An error line ends the run after the "Query:" line, whatever the overlap.
  ZIRKInput c2;
  // The hit 1..1 overlaps e1, which is valid, while e2 carries no residue numbers at all. The run
  // ends all the same, so the status of a record is checked whether or not it overlaps.
  c2.PDBID = "c2";
  c2.Start = 1;
  c2.End = 1;
  testing::internal::CaptureStdout();
  try {
    get_chain_domains(service, c2);
    ADD_FAILURE() << "the error line was accepted";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message, "{2 broken e2 c2 0    0 0 0 0 []}");
  }
  // Read after the try block, so that the capture is closed whether or not the call threw.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Query: c2\n");

  // Self alignments: letters cleaned, counts taken before clean-up.
  RESTAlignment self = get_chain_self_alignment(service, "c1");
  // "mkU" followed by 'A' becomes "MKXA": lower case is raised and 'U' is replaced by 'X'. The
  // length does not change.
  EXPECT_EQ(self.PRIMS1.substr(0, 4), "MKXA");
  EXPECT_EQ(self.PRIMS2, self.PRIMS1);
  EXPECT_EQ(self.SECOS1, std::string(60, ' '));
  EXPECT_EQ(self.EQUIVALENCE, std::string(60, '9'));
  // An empty sequence is a valid chain: every string built from its length is empty, and nothing
  // ends the run.
  EXPECT_EQ(get_chain_self_alignment(service, "empty"),
            (RESTAlignment{0, "", 0, "empty", "empty", "", "", "", "", "", false}));
}

TEST(Retrieval, DomainAnswersThatReadTheSameOrEndTheRun) {
  FastRetries fast;
  ZIRKInput input;
  input.PDBID = "1dsbA";
  input.Start = 1;
  input.End = 188;
  std::vector<RESTDomain> plain;
  {
    Standin standin({"--data", SampleDir});
    Service service(standin.base_url, fast.link);
    // The answer without faults, against which the altered answers below are compared.
    plain = get_chain_domains(service, input);
    ASSERT_EQ(plain.size(), 2u);
  }
  // These change only the form of the answer: line ends, case of the keys, extra keys, line
  // length, compression or pace. The decoded domains have to stay the same, in the same order.
  for (const char* fault :
       {"crlf", "upper-keys", "lower-keys", "unknown-keys", "long-line", "gzip", "trickle:10"}) {
    Standin standin({"--data", SampleDir, "--fault", std::string("domains: ") + fault});
    Service service(standin.base_url, fast.link);
    EXPECT_EQ(get_chain_domains(service, input), plain) << fault;
  }
  for (const char* fault : {"blank-line", "malformed-line", "wrong-type", "error-record"}) {
    Standin standin({"--data", SampleDir, "--fault", std::string("domains: ") + fault});
    Service service(standin.base_url, fast.link);
    testing::internal::CaptureStdout();
    EXPECT_THROW(get_chain_domains(service, input), FatalError) << fault;
    std::string out = testing::internal::GetCapturedStdout();
    // The "Query:" line is printed only once the whole answer has been decoded. A line that cannot
    // be decoded therefore leaves the output empty, while an error record decodes well and fails
    // after the line. No retry line appears in either case: a bad answer is not requested again.
    EXPECT_EQ(out, std::string(fault) == "error-record" ? "Query: 1dsbA\n" : "") << fault;
  }
  // The chain answer is one object, however it is cut.
  for (const char* fault : {"malformed-line", "wrong-type", "error-record"}) {
    Standin standin({"--data", SampleDir, "--fault", std::string("chains: ") + fault});
    Service service(standin.base_url, fast.link);
    EXPECT_THROW(get_chain(service, "1dsbA"), FatalError) << fault;
  }
}

// ---------------------------------------------------------------------------
// The stand-in itself.

TEST(Standin, SearchGivesTheDatasetsHits) {
  FastRetries fast;
  Standin standin({"--data", SampleDir});
  const std::string fasta = read_file(SampleDir + "/queries.fa");
  std::string answer = fast.query("POST", ZIRKChainSearchURL(standin.base_url), &fasta);

  std::vector<std::string> expected;
  bool header = true;
  // The first line holds the column names and is skipped. Columns 2, 3 and 4, counted from zero,
  // are the hit's identifier, start and end, joined in the form built from the answer below.
  for_each_line(read_file(SampleDir + "/queries_hits.tsv"), [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    std::vector<std::string_view> fields = split_at(line, "\t");
    expected.push_back(std::string(fields[2]) + " " + std::string(fields[3]) + " " +
                       std::string(fields[4]));
  });
  std::vector<std::string> hits;
  for_each_line(answer, [&](std::string_view line) {
    RESTSearch hit = decode_or_fail<RESTSearch>(line);
    EXPECT_EQ(hit.StatusCode, -1);
    hits.push_back(hit.ID + " " + std::to_string(hit.Start) + " " + std::to_string(hit.End));
  });
  // Comparing the lists in full checks the order of the hits as well as their content.
  EXPECT_EQ(hits, expected);
  // The fixed count keeps the comparison from passing on two empty or shortened lists.
  ASSERT_EQ(expected.size(), 47u);

  // The limit bounds the hits per query; an empty body has none.
  const std::string one = ">q\n" + parse_fasta_text(fasta)[0].Sequence + "\n";
  std::string top = fast.query("POST", standin.base_url + "chain_search_sequence?limit=1", &one);
  EXPECT_EQ(top, R"({"StatusCode":-1,"StatusMessage":"","ID":"4hhbA","Start":1,"End":141})"
                 "\n");
  // An empty string passed by pointer is still a body, of length 0, unlike the null pointer used
  // for GET.
  const std::string empty;
  EXPECT_EQ(fast.query("POST", ZIRKChainSearchURL(standin.base_url), &empty), "");
}

TEST(Standin, RejectsBadDatasetsAndOptions) {
  const std::string chain = R"({"StatusCode":-1,"PDBID":"c1","Sequence":"AAAAA","Length":5})";
  struct Case {
    std::string chains, domains, alignments;
    std::string message;
  };
  // Residue numbers must lie in 1..5 for this chain, and the first one outside is reported: "1-2;
  // 7-9; 0-1" names 7, not 0. Ranges are separated by "; " with the space, so "1-2;3-4" stays one
  // piece, and cutting it at '-' leaves "2;3" as a number.
  const std::vector<Case> cases = {
      {chain, "", "", "alignments.jsonl: No such file"},
      {chain + "\n\n", "", "", "chains.jsonl:2: cannot decode RESTChain"},
      {chain, R"({"StatusCode":-1,"DomainID":"d","PDBID":"c1","ResidueNumbers":"3-6"})", "",
       "residue 6 lies outside chain c1"},
      {chain, R"({"StatusCode":-1,"DomainID":"d","PDBID":"c1","ResidueNumbers":"1-2; 7-9; 0-1"})",
       "", "residue 7 lies outside chain c1"},
      {chain, R"({"StatusCode":-1,"DomainID":"d","PDBID":"c1","ResidueNumbers":"2-3; 0-1"})", "",
       "residue 0 lies outside chain c1"},
      {chain, R"({"StatusCode":-1,"DomainID":"d","PDBID":"c1","ResidueNumbers":"1-2;3-4"})", "",
       "invalid integer \"2;3\""},
      {chain, R"({"StatusCode":-1,"DomainID":"d","PDBID":"c9","ResidueNumbers":"1-2"})", "",
       "unknown chain c9"},
      {chain, "", R"({"SCORE":1.5})", "alignments.jsonl:1: cannot decode RESTAlignment"},
  };
  for (const Case& c : cases) {
    TempDir data;
    write_file(data.file("chains.jsonl"), c.chains);
    write_file(data.file("domains.jsonl"), c.domains);
    if (c.message.find("No such file") == std::string::npos)
      write_file(data.file("alignments.jsonl"), c.alignments);
    RunResult r = run_program(ZIRK_STANDIN_PATH, {"--data", data.path}, "", {}, 30);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The first element is spelled out as a vector because the element type of the braced list is
  // deduced from it. The rows are: no dataset, an unknown action, an unknown endpoint, a stall
  // without its duration, a port above 65535, and a certificate without its key.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--data", SampleDir, "--fault", "search: 99"},
                                               {"--data", SampleDir, "--fault", "nowhere: ok"},
                                               {"--data", SampleDir, "--fault", "chains: stall"},
                                               {"--data", SampleDir, "--port", "70000"},
                                               {"--data", SampleDir, "--cert", "x.pem"}}) {
    RunResult r = run_program(ZIRK_STANDIN_PATH, args, "", {}, 30);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("usage: zirk_standin"), std::string::npos) << r.err;
  }
}

// --version prints the version alone. With a time limit the stand-in stops by
// itself and says so; without one it serves until it is stopped (the help
// text says so, and the test's own stand-ins always pass a limit).
TEST(Standin, VersionAndTheTimeLimit) {
  const RunResult version = run_program(ZIRK_STANDIN_PATH, {"--version"}, "", {}, 30);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, torve::shortest_decimal(torve::VersionNumber) + "\n");
  EXPECT_EQ(version.err, "");
  const RunResult limited =
      run_program(ZIRK_STANDIN_PATH, {"--data", SampleDir, "--exit-after", "1"}, "", {}, 60);
  // Reaching the limit is a normal end with status 0; the notice goes to standard error.
  EXPECT_EQ(limited.status, 0);
  EXPECT_EQ(limited.err, "zirk_standin: the time limit of --exit-after 1 has passed; stopping\n");
  const RunResult help = run_program(ZIRK_STANDIN_PATH, {"--help"}, "", {}, 30);
  EXPECT_NE(help.out.find("(default: serve until stopped)"), std::string::npos) << help.out;
}

TEST(Standin, ControlFileIsReadBeforeEveryRequest) {
  FastRetries fast;
  TempDir dir;
  write_file(dir.file("faults"), "# none yet\n");
  Standin standin({"--data", SampleDir, "--faults", dir.file("faults"), "--log", dir.file("log")});
  const std::string url = ZIRKChainURL(standin.base_url, "1a2pA");
  EXPECT_EQ(query(fast, "GET", url).retry_lines, 0u);
  write_file(dir.file("faults"), "chains: 503*2  # two failures\n");
  EXPECT_EQ(query(fast, "GET", url).retry_lines, 2u);
  // The file still says "503*2", but reading it again unchanged does not start the script over:
  // the two failures are used up.
  EXPECT_EQ(query(fast, "GET", url).retry_lines, 0u);
  standin.stop();
  std::vector<std::string> actions;
  for (const LoggedRequest& r : read_request_log(dir.file("log"))) actions.push_back(r.action);
  // One request for the first query, three for the second and one for the third.
  EXPECT_EQ(actions, (std::vector<std::string>{"ok", "503", "503", "ok", "ok"}));
}
