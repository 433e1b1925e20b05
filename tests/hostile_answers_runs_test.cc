// SPDX-License-Identifier: MIT
// Answers of a hostile or broken service: every attempt ends (a drip, an
// endless answer or error body, a decompression bomb, a refused encoding),
// memory stays bounded (read from /proc), residue numbers cannot multiply
// memory, service text cannot change the framing of the files or forge console
// lines, and a worker that runs out of memory ends the run through the one
// failure path with nothing left behind. The size settings and residue
// numbers at the edge of 64 bits, which need no service, are in
// hostile_answers_test.cc.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "aligner.h"
#include "client_extras.h"
#include "fault_fixtures.h"
#include "report.h"
#include "run_dir.h"
#include "service.h"
#include "test_util.h"
#include "text.h"

using namespace torve_test;

namespace {

const std::string Tiny = std::string(TORVE_TEST_DATA) + "/tiny";

/// The peak resident size since the last reset, in bytes.
int64_t peak_memory() { return status_bytes("VmHWM"); }

int64_t current_memory() { return status_bytes("VmRSS"); }

/// One request through http_query, and how far the process's resident size
/// rose above where it started.
struct Query : QueryOutcome {
  int64_t memory_rise = 0;
};

Query query(const FastRetries& fast, const std::string& url) {
  reset_peak_memory();
  const int64_t before = current_memory();
  Query q{captured_query([&] { return fast.query("GET", url); })};
  q.memory_rise = peak_memory() - before;
  return q;
}

}  // namespace

// Each hostile answer fails its attempt with a cause that says why; the next
// attempt gets the normal answer. The limits here are the test's own (1 MiB,
// at least 1000 bytes per second once the body began): the faults exceed them
// by far, whatever the machine's load, and honest answers of the tiny dataset
// stay far below them.
TEST(HostileAnswers, EveryAttemptEndsWithItsCause) {
  FastRetries fast;
  fast.http().max_answer_bytes = 1 << 20;
  fast.http().progress_window = std::chrono::milliseconds(1000);
  fast.http().min_window_bytes = 1000;
  // None of these faults waits before its first byte; the stand-in may take a
  // while to make the bomb on a loaded machine.
  fast.http().first_byte_timeout = std::chrono::milliseconds(60000);
  struct Case {
    std::string fault;
    std::string cause;  // regular expression of the text after "URL: "
  };
  const std::vector<Case> cases = {
      // One byte every 100 ms: about 10 bytes a second.
      {"drip:100", R"(the answer stalled: \d+ bytes in 1 s, fewer than 1000)"},
      // Read only as far as the quoted start; the body never ends.
      {"endless-error", R"(HTTP 500 Internal Server Error, body "e{200}")"},
      {"endless",
       R"(the answer is larger than 1048576 bytes \(the cap TORVE_ZIRK_MAX_ANSWER_MB can raise\))"},
      // 64 KB that inflate to 64 MiB.
      {"gzip-bomb", R"(the answer is larger than 1048576 bytes .*)"},
      {"zstd", R"(the answer uses the content encoding "zstd", which the client does not accept)"},
  };
  std::string normal;
  {
    Standin clean({"--data", Tiny});
    normal = query(fast, torve::ZIRKChainURL(clean.base_url, "c1")).body;
    ASSERT_FALSE(normal.empty());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Standin standin({"--data", Tiny, "--fault", "chains: " + c.fault + " ok"});
    const std::string url = torve::ZIRKChainURL(standin.base_url, "c1");
    const Query q = query(fast, url);
    EXPECT_EQ(q.failure, "");
    EXPECT_EQ(q.body, normal);
    EXPECT_EQ(q.out, "Retrying ZIRK request...\n");
    const std::string prefix =
        "torve_client: ZIRK request failed (attempt 1 of 12): GET " + url + ": ";
    ASSERT_EQ(q.err.size(), 1u);
    ASSERT_EQ(q.err[0].rfind(prefix, 0), 0u) << q.err[0];
    const std::string cause = q.err[0].substr(prefix.size());
    EXPECT_TRUE(std::regex_match(cause, std::regex(c.cause))) << cause;
    // The 64 MiB of the bomb or of the endless answer never reach memory.
    EXPECT_LT(q.memory_rise, 24 << 20) << q.memory_rise;
  }
}

// 200 domain records of one chain, each claiming residues 1 to 999999: 40 KB
// that would expand to 1.6 GB of residue numbers. The numbers are kept as
// ranges and the chain's domains may claim at most the chain bound together.
TEST(HostileAnswers, ResidueNumbersCannotMultiplyMemory) {
  FastRetries fast;
  TempDir data;
  // The stand-in serves only domains that fit their chain.
  write_file(data.file("chains.jsonl"),
             R"({"StatusCode":-1,"PDBID":"c1","Sequence":")" + std::string(999999, 'A') + "\"}\n");
  write_file(data.file("alignments.jsonl"), "");
  std::string domains;
  for (int k = 0; k < 200; ++k) {
    domains += R"({"StatusCode":-1,"DomainID":"d)" + std::to_string(k) +
               R"(","PDBID":"c1","ResidueNumbers":"1-999999"})"
               "\n";
  }
  write_file(data.file("domains.jsonl"), domains);
  Standin standin({"--data", data.path});
  torve::Service service(standin.base_url, fast.link);
  torve::ZIRKInput input;
  input.PDBID = "c1";
  input.Start = 1;
  input.End = 20;
  reset_peak_memory();
  const int64_t before = current_memory();
  const std::string message = fatal_message([&] { torve::get_chain_domains(service, input); });
  EXPECT_EQ(message,
            "Chain \"c1\": its domains claim more than 200000 residues together, more than any "
            "chain has (TORVE_ZIRK_MAX_CHAIN_RESIDUES can raise the bound).");
  // Expanded, the first record alone would take 8 MB and all of them 1.6 GB;
  // what remains is the answer, the connection and (under ASan) its shadow.
  // Under a user-mode emulator the process's memory also holds the code the
  // emulator translates as the path runs for the first time.
#ifdef TORVE_CLIENT_EMULATED
  const int64_t bound = 64 << 20;
#else
  const int64_t bound = 8 << 20;
#endif
  EXPECT_LT(peak_memory() - before, bound);

  // One such record alone is a single range: a few bytes, not 8 MB.
  const torve::ResidueNumberList one = torve_test::parse_residue_numbers("1-999999");
  EXPECT_EQ(one.size(), 999999u);
  EXPECT_EQ(one.runs.size(), 1u);
  EXPECT_EQ(one[999998], 999999);
}

// Three chains of 50,000 residues, with the aligner allowed 2 GiB per worker
// (TORVE_ALIGN_MEMORY_MB): the direct traceback of one pair needs 1.25 GB,
// more than the 1 GB the run may map. The workers' std::bad_alloc ends the run
// through the failure path: "----", "out of memory", status 1, and no output,
// temporary or lock file left.
TEST(HostileAnswers, WorkerOutOfMemoryEndsTheRunCleanly) {
  if (torve_test::under_address_sanitizer()) {
    GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
  }
  TempDir data;
  std::string chains;
  std::string domains;
  std::string templates;
  const std::string letters = "ACDEFGHIKLMNPQRSTVWY";
  for (int c = 1; c <= 3; ++c) {
    std::string sequence;
    for (int i = 0; i < 50000; ++i) sequence += letters[(i * 7 + c) % letters.size()];
    const std::string id = "big" + std::to_string(c);
    chains += R"({"StatusCode":-1,"PDBID":")" + id + R"(","Sequence":")" + sequence + "\"}\n";
    domains += R"({"StatusCode":-1,"DomainID":")" + id + R"(d","PDBID":")" + id +
               R"(","ResidueNumbers":"1-50000"})"
               "\n";
    templates += id + "||1||50000\n";
  }
  write_file(data.file("chains.jsonl"), chains);
  write_file(data.file("domains.jsonl"), domains);
  write_file(data.file("alignments.jsonl"), "");
  write_file(data.file("templates.txt"), templates);
  Standin standin({"--data", data.path});
  TempDir out;
  std::vector<std::string> client_args = {"-templates", data.file("templates.txt")};
  for (const std::string& a : output_args(standin.base_url, out.path)) client_args.push_back(a);
  std::vector<std::string> args = {"-c", "ulimit -v 1000000 && exec \"$0\" \"$@\""};
  for (const std::string& a : client_command(client_args)) args.push_back(a);
  const RunResult r = run_program("/bin/sh", args, out.path, {"TORVE_ALIGN_MEMORY_MB=2048"}, 120);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err,
            "torve_client: this run has 3 templates, 3 domains, 3 domain pairs (1 download "
            "request) and 3 template pairs; its output files will take 1.5 MB to 8.4 MB\n----\nout "
            "of memory\n");
  EXPECT_EQ(r.out.find("Ready to run TORVE:"), std::string::npos);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(out.path)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

namespace {

/// The tiny dataset with its chain c1 record replaced by `c1_record`, run
/// through the built client on the template list; returns the run and leaves
/// `out` as the run left it.
RunResult run_with_chain_record(const std::string& c1_record, const TempDir& out,
                                const std::string& templates = "c1||1||20\nc2||2||12\n") {
  TempDir data;
  std::string chains;
  const std::string tiny_chains = read_file(Tiny + "/chains.jsonl");
  torve::for_each_line(tiny_chains, [&](std::string_view line) {
    const bool c1 = line.find("\"PDBID\":\"c1\"") != std::string_view::npos;
    chains += (c1 ? c1_record : std::string(line)) + "\n";
  });
  write_file(data.file("chains.jsonl"), chains);
  for (const char* file : {"domains.jsonl", "alignments.jsonl"}) {
    write_file(data.file(file), read_file(Tiny + "/" + file));
  }
  write_file(data.file("templates.txt"), templates);
  Standin standin({"--data", data.path});
  return run_with_outputs(standin.base_url, out.path, {"-templates", data.file("templates.txt")});
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace

// Service text that would start a record, split a line or field, or shift
// residues in the files the client writes and reads back, or that would
// reorder or hide what the user reads (Unicode format characters), is refused
// before anything is written; so is an empty chain identifier. Ordinary
// sequences (any letters, '-', '*', lower case) are kept as they are.
TEST(HostileAnswers, ServiceTextCannotChangeTheFraming) {
  const std::string residues60 = std::string(60, 'A');
  const std::string prefix = R"({"StatusCode":-1,"StatusMessage":"","PDBID":"c1","Sequence":")";
  struct Case {
    std::string name;
    std::string sequence;  // JSON text of the chain's sequence
    std::string problem;   // the end of the message, "" when the run succeeds
  };
  const std::vector<Case> cases = {
      {"line break and a new record", residues60 + R"(\n>evil\n)" + residues60,
       R"(a control character or white space ("\n") at byte 61)"},
      {"carriage return", "MKV\\rLATWCHWGKPEDRNQY",
       R"(a control character or white space ("\r") at byte 4)"},
      {"leading record mark", ">MKVLATWCHWGKPEDRNQYF", R"(">" at its start)"},
      {"escape character", "MK\\u001b[8mVLATWCHWGKPEDRNQY",
       R"(a control character or white space ("\x1b") at byte 3)"},
      {"white space inside", "MKV LATWCHWGKPEDRNQYF",
       R"(a control character or white space (" ") at byte 4)"},
      {"no-break space", "MKV\\u00a0LATWCHWGKPEDRNQY",
       "a control character or white space (\"\xc2\xa0\") at byte 4"},
      {"right-to-left override", "MKV\\u202eLATWCHWGKPEDRNQY",
       R"(a control character or white space ("\xe2\x80\xae") at byte 4)"},
      {"ordinary letters", "mkvlaTWCHWGKPEDRNQYF", ""},
      {"stops and odd letters", "MKV*LATBWCUJOBZXAAAA", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    const RunResult r = run_with_chain_record(prefix + c.sequence + R"("})", out);
    if (c.problem.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.err.rfind("----\nChain \"c1\": its sequence \"", 0), 0u) << r.err;
    const std::string ending =
        " holds " + c.problem + ", which would corrupt the output files; nothing was written.\n";
    EXPECT_TRUE(r.err.size() > ending.size() &&
                r.err.compare(r.err.size() - ending.size(), ending.size(), ending) == 0)
        << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.err.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_TRUE(files_in(out.path).empty()) << files_in(out.path).front();
  }

  // Every class of format character, through the checks of the decoded
  // identifiers and sequences; letters beyond ASCII pass.
  struct Character {
    const char* name;
    std::string utf8;
    std::string shown;  // "" when the character passes
  };
  const std::vector<Character> characters = {
      {"U+202E right-to-left override", "\u202e", R"(\xe2\x80\xae)"},
      {"U+202A left-to-right embedding", "\u202a", R"(\xe2\x80\xaa)"},
      {"U+2066 left-to-right isolate", "\u2066", R"(\xe2\x81\xa6)"},
      {"U+2069 pop directional isolate", "\u2069", R"(\xe2\x81\xa9)"},
      {"U+200F right-to-left mark", "\u200f", R"(\xe2\x80\x8f)"},
      {"U+061C Arabic letter mark", "\u061c", R"(\xd8\x9c)"},
      {"U+200B zero-width space", "\u200b", R"(\xe2\x80\x8b)"},
      {"U+200D zero-width joiner", "\u200d", R"(\xe2\x80\x8d)"},
      {"U+2060 word joiner", "\u2060", R"(\xe2\x81\xa0)"},
      {"U+FEFF zero-width no-break space", "\ufeff", R"(\xef\xbb\xbf)"},
      {"U+00AD soft hyphen", "\u00ad", R"(\xc2\xad)"},
      {"U+180E Mongolian vowel separator", "\u180e", R"(\xe1\xa0\x8e)"},
      {"U+2062 invisible times", "\u2062", R"(\xe2\x81\xa2)"},
      {"U+FFF9 interlinear annotation anchor", "\ufff9", R"(\xef\xbf\xb9)"},
      {"U+E0001 language tag", "\U000e0001", R"(\xf3\xa0\x80\x81)"},
      {"U+E0041 tag latin capital A", "\U000e0041", R"(\xf3\xa0\x81\x81)"},
      {"U+00E9 e with acute", "\u00e9", ""},
      {"U+03B1 alpha", "\u03b1", ""},
      {"U+2065 (unassigned)", "\u2065", ""},
  };
  const std::string ending = "which would corrupt the output files; nothing was written.";
  for (const Character& c : characters) {
    SCOPED_TRACE(c.name);
    const std::string holds = c.shown.empty() ? ""
                                              : " holds a control character or white space (\"" +
                                                    c.shown + "\") at byte 3, " + ending;
    const std::string id = "c1" + c.utf8 + "x";
    const std::string shown_id = "c1" + (c.shown.empty() ? c.utf8 : c.shown) + "x";
    auto expected = [&](const std::string& chain, const std::string& what,
                        const std::string& text) {
      return c.shown.empty() ? holds
                             : "Chain \"" + chain + "\": its " + what + " \"" + text + "\"" + holds;
    };
    EXPECT_EQ(torve::chain_identifier_problem(id), expected(shown_id, "identifier", shown_id));
    EXPECT_EQ(torve::domain_identifier_problem("c1", "d1" + c.utf8 + "x"),
              expected("c1", "domain identifier", "d1" + shown_id.substr(2)));
    EXPECT_EQ(torve::chain_sequence_problem("c1", "MK" + c.utf8 + "V"),
              expected("c1", "sequence", "MK" + (c.shown.empty() ? c.utf8 : c.shown) + "V"));
  }
  EXPECT_EQ(torve::chain_identifier_problem(""), "Chain \"\": its identifier is empty, " + ending);
}

// Identifiers: a chain identifier with a control character or "|" (the field
// separator of template names), and a domain identifier with a line break
// (it would add a pair to the alignment request), are refused.
TEST(HostileAnswers, IdentifiersCannotChangeTheFraming) {
  {
    TempDir out;
    const RunResult r =
        run_with_chain_record(R"({"StatusCode":-1,"PDBID":"c1","Sequence":"MKVLATWCHWGKPEDRNQYF"})",
                              out, "c1|x||1||20\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Chain \"c1|x\": its identifier \"c1|x\" holds \"|\" at byte 3"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(files_in(out.path).empty());
  }
  FastRetries fast;
  TempDir data;
  write_file(data.file("chains.jsonl"), read_file(Tiny + "/chains.jsonl"));
  write_file(data.file("alignments.jsonl"), "");
  write_file(data.file("domains.jsonl"),
             R"({"StatusCode":-1,"DomainID":"d1\nd2_d3","PDBID":"c1","ResidueNumbers":"1-20"})"
             "\n");
  Standin standin({"--data", data.path});
  torve::Service service(standin.base_url, fast.link);
  torve::ZIRKInput input;
  input.PDBID = "c1";
  input.Start = 1;
  input.End = 20;
  EXPECT_EQ(fatal_message([&] { torve::get_chain_domains(service, input); }),
            "Chain \"c1\": its domain identifier \"d1\\nd2_d3\" holds a control character or "
            "white space (\"\\n\") at byte 3, which would corrupt the output files; nothing was "
            "written.");
}

// A record with an error status is printed with its control characters
// escaped: a status message cannot print a fake hand-off block or hide the
// terminal's text. Ordinary records print as they always did.
TEST(HostileAnswers, PrintedRecordsAreEscaped) {
  TempDir out;
  const RunResult r = run_with_chain_record(
      R"({"StatusCode":4,"StatusMessage":"\nReady to run TORVE:\n  torve --seedtable )"
      R"(/tmp/evil\u001b[8m",)"
      R"("PDBID":"c1","Sequence":"MKVLATWCHWGKPEDRNQYF"})",
      out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "----\n{4 \\nReady to run TORVE:\\n  torve --seedtable /tmp/evil\\x1b[8m c1  "
            "MKVLATWCHWGKPEDRNQYF 0}\n");
  EXPECT_EQ(r.out.find("Ready to run TORVE:"), std::string::npos);
  EXPECT_TRUE(files_in(out.path).empty());

  torve::RESTChain ordinary;
  ordinary.StatusCode = 4;
  ordinary.StatusMessage = "chain withdrawn (see \"notes\"), 50% done";
  ordinary.PDBID = "1abcA";
  EXPECT_EQ(torve::printed(ordinary), "{4 chain withdrawn (see \"notes\"), 50% done 1abcA   0}");
}

namespace {

/// A dataset directory for the stand-in: the tiny dataset's files unless given.
struct Dataset {
  TempDir dir;
  explicit Dataset(const std::string& chains = "", const std::string& domains = "",
                   const std::string& alignments = "") {
    write_file(dir.file("chains.jsonl"),
               chains.empty() ? read_file(Tiny + "/chains.jsonl") : chains);
    write_file(dir.file("domains.jsonl"),
               domains.empty() ? read_file(Tiny + "/domains.jsonl") : domains);
    write_file(dir.file("alignments.jsonl"),
               alignments.empty() ? read_file(Tiny + "/alignments.jsonl") : alignments);
  }
};

std::string chain_line(const std::string& id, const std::string& sequence) {
  return R"({"StatusCode":-1,"PDBID":")" + id + R"(","Sequence":")" + sequence + "\"}\n";
}

std::string domain_line(const std::string& id, const std::string& chain,
                        const std::string& residues) {
  return R"({"StatusCode":-1,"DomainID":")" + id + R"(","PDBID":")" + chain +
         R"(","ResidueNumbers":")" + residues + "\"}\n";
}

std::string hit_line(const std::string& id, const std::string& start, const std::string& end) {
  return R"({"StatusCode":-1,"StatusMessage":"","ID":")" + id + R"(","Start":)" + start +
         R"(,"End":)" + end + "}\n";
}

/// `count` distinct hits on chain c1: ranges 1..1, 1..2, and so on.
std::string hit_flood(int count) {
  std::string hits;
  for (int k = 1; k <= count; ++k) hits += hit_line("c1", "1", std::to_string(k));
  return hits;
}

/// Requests of a stand-in log to the endpoint whose path holds `endpoint`.
size_t requests_to(const std::string& log, const std::string& endpoint) {
  size_t n = 0;
  for (const LoggedRequest& q : read_request_log(log)) {
    if (q.target.find(endpoint) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

// The request, not the service, sizes the run. Each hostile answer below ends
// the run with status 1 and one message that names the chain (or the search)
// and the bound, before any alignment is requested and with no file left;
// the environment variables move the bounds. Each run is bounded by the
// client's own 120-s limit.
TEST(HostileAnswers, TheRequestBoundsTheRun) {
  const std::string residues_hint = " (TORVE_ZIRK_MAX_CHAIN_RESIDUES can raise the bound).";
  TempDir files;
  write_file(files.file("one.fa"), ">q1\nMKVLATWCHWGKPEDRNQYF\n");
  write_file(files.file("two.fa"), ">q1\nMKVLATWCHWGKPEDRNQYF\n>q2\nKILAWCHWGST\n");
  write_file(files.file("hits3000.jsonl"), hit_flood(3000));
  // 1.2 million hits, 3 MB of gzip that inflate to about 80 MB.
  write_file(files.file("hits.jsonl"), hit_flood(1'200'000));
  ASSERT_EQ(run_program("/bin/sh", {"-c", "gzip -1 < \"$0\" > \"$0.gz\"", files.file("hits.jsonl")})
                .status,
            0);
  const std::string long_sequence(200'001, 'A');
  std::string flood;  // 20,000 one-residue domains of a 50-residue chain
  for (int k = 0; k < 20'000; ++k) {
    flood += domain_line("d" + std::to_string(k), "c1",
                         std::to_string(k % 50 + 1) + "-" + std::to_string(k % 50 + 1));
  }
  std::string domain_copies;
  for (int k = 0; k < 20'001; ++k) domain_copies += domain_line("d1", "c1", "1-50");
  std::string repeated_domains;  // a domain per residue, each record thrice
  for (int copy = 0; copy < 3; ++copy) {
    for (int k = 1; k <= 300; ++k) {
      repeated_domains +=
          domain_line("d" + std::to_string(k), "c1", std::to_string(k) + "-" + std::to_string(k));
    }
  }
  write_file(files.file("c1_300.txt"), "c1||1||300\n");
  auto numbers_file = [&](const std::string& name, const std::string& residues) {
    write_file(files.file(name), domain_line("d1", "c1", residues));
    return "domains: file:" + files.file(name);
  };
  write_file(files.file("edge_hit.jsonl"),
             hit_line("c1", "9223372036854775807", "9223372036854775807"));
  write_file(files.file("c1.txt"), "c1||1||20\n");
  std::string copies;
  for (int k = 0; k < 11'001; ++k) copies += hit_line("c1", "1", "20");
  write_file(files.file("copies.jsonl"), copies);
  // 20 ranges of 20,000 residues, each one residue after the one before.
  std::string shifted;
  for (int k = 10; k < 30; ++k) {
    shifted += "c1||" + std::to_string(k) + "||" + std::to_string(k + 19'999) + "\n";
  }
  write_file(files.file("shifted.txt"), shifted);
  std::string many_domains;  // 2,000 one-residue domains within residues 1 to 50
  for (int k = 0; k < 2'000; ++k) {
    many_domains += domain_line("d" + std::to_string(k), "c1",
                                std::to_string(k % 50 + 1) + "-" + std::to_string(k % 50 + 1));
  }
  std::string ranges;  // 50 ranges of one chain, each holding every domain
  for (int k = 0; k < 50; ++k) ranges += "c1||1||" + std::to_string(50 + k) + "\n";
  write_file(files.file("ranges.txt"), ranges);
  std::string long_chain;
  for (int k = 0; k < 20'029; ++k) long_chain += "ACDEFGHIKLMNPQRSTVWY"[(k * 7) % 20];
  write_file(files.file("c1_50.txt"), "c1||1||50\n");
  write_file(files.file("low_start.txt"), "c1||-9223372036854775808||20\n");

  struct Case {
    std::string name;
    std::string chains, domains;      // dataset files ("" the tiny dataset's)
    std::vector<std::string> faults;  // stand-in fault rules
    std::vector<std::string> args;    // after the output options
    std::vector<std::string> env;
    std::string message;  // "" for a run that succeeds
  };
  const std::vector<Case> cases = {
      {"3,000 hits for one query",
       "",
       "",
       {"search: file:" + files.file("hits3000.jsonl")},
       {"-i", files.file("one.fa")},
       {},
       "The chain search answered with more than 1000 distinct templates, although 1 query "
       "sequence asked for at most 5 hits each; the answer is not used."},
      {"11,001 copies of one hit for one query",
       "",
       "",
       {"search: file:" + files.file("copies.jsonl")},
       {"-i", files.file("one.fa")},
       {},
       "The chain search answered with more than 11000 lines, although 1 query sequence asked "
       "for at most 5 hits each; the answer is not used."},
      {"20 hits on a 20,000-residue chain, each shifted by one residue, with the cell bound "
       "lowered",
       chain_line("c1", long_chain),
       domain_line("d1", "c1", "1-20029"),
       {},
       {"-templates", files.file("shifted.txt")},
       {"TORVE_ZIRK_MAX_MATRIX_CELLS=10000000000"},
       "The 20 templates make 190 template pairs, whose equivalence matrices hold 76000000000 "
       "cells together, more than the 10000000000 matrix cells a run may combine "
       "(TORVE_ZIRK_MAX_MATRIX_CELLS can raise the bound); nothing was combined."},
      {"the same 20 hits with the listing bound lowered",
       chain_line("c1", long_chain),
       domain_line("d1", "c1", "1-20029"),
       {},
       {"-templates", files.file("shifted.txt")},
       {"TORVE_ZIRK_MAX_LISTING_BYTES=20000000"},
       "The 20 templates make 190 template pairs, whose alignment listing would take at least "
       "21027090 bytes, more than the 20000000 bytes a run may write to it "
       "(TORVE_ZIRK_MAX_LISTING_BYTES can raise the bound); nothing was combined."},
      {"50 ranges of one chain with 2,000 domains each, with the cell bound lowered",
       chain_line("c1", std::string(100, 'A')),
       many_domains,
       {},
       {"-templates", files.file("ranges.txt")},
       {"TORVE_ZIRK_MAX_MATRIX_CELLS=1000000000"},
       "The 50 templates make 1225 template pairs, whose domains make 4900000000 domain pairs "
       "to look up, more than the 1000000000 matrix cells a run may combine "
       "(TORVE_ZIRK_MAX_MATRIX_CELLS can raise the bound); nothing was combined."},
      {"an ordinary run with both work bounds lowered",
       "",
       "",
       {},
       {"-templates", Tiny + "/templates.txt"},
       {"TORVE_ZIRK_MAX_MATRIX_CELLS=1000", "TORVE_ZIRK_MAX_LISTING_BYTES=3000"},
       ""},
      {"a work bound that is no whole number",
       "",
       "",
       {},
       {"-templates", Tiny + "/templates.txt"},
       {"TORVE_ZIRK_MAX_LISTING_BYTES=1e9"},
       "TORVE_ZIRK_MAX_LISTING_BYTES is not a whole number from 1 to 1000000000000000: \"1e9\""},
      {"a day limit of the store that is no whole number",
       "",
       "",
       {},
       {"-templates", Tiny + "/templates.txt"},
       {"TORVE_ZIRK_CACHE_DAYS=abc"},
       "TORVE_ZIRK_CACHE_DAYS is not a whole number of days from 0 to 1000000: \"abc\""},
      {"a negative day limit, shown escaped",
       "",
       "",
       {},
       {"-templates", Tiny + "/templates.txt"},
       {"TORVE_ZIRK_CACHE_DAYS=-1\x1b[2J"},
       "TORVE_ZIRK_CACHE_DAYS is not a whole number of days from 0 to 1000000: \"-1\\x1b[2J\""},
      {"1.2 million hits, gzip-compressed, for two queries",
       "",
       "",
       {"search: file:" + files.file("hits.jsonl.gz")},
       {"-i", files.file("two.fa")},
       {},
       "The chain search answered with more than 1000 distinct templates, although 2 query "
       "sequences asked for at most 5 hits each; the answer is not used."},
      {"20,000 one-residue domains",
       chain_line("c1", std::string(50, 'A')),
       flood,
       {},
       {"-templates", files.file("c1_50.txt")},
       {},
       "Chain \"c1\": its domain answer holds more than 2000 domains, more than any chain has "
       "(TORVE_ZIRK_MAX_CHAIN_DOMAINS can raise the bound)."},
      {"20,001 copies of one domain record",
       chain_line("c1", std::string(50, 'A')),
       domain_copies,
       {},
       {"-templates", files.file("c1_50.txt")},
       {},
       "Chain \"c1\": its domain answer holds more than 20000 domain records, 10 times the 2000 "
       "domains a chain may have (TORVE_ZIRK_MAX_CHAIN_DOMAINS can raise the bound)."},
      {"300 domains in three records each, claiming the chain three times",
       chain_line("c1", std::string(300, 'A')),
       repeated_domains,
       {},
       {"-templates", files.file("c1_300.txt")},
       {"TORVE_ZIRK_MAX_CHAIN_RESIDUES=500"},
       ""},
      {"a residue number of 2^63 - 1",
       "",
       "",
       {numbers_file("max.jsonl", "9223372036854775807")},
       {"-templates", files.file("c1.txt")},
       {},
       "Chain \"c1\": its domain \"d1\" has the residue number 9223372036854775807, beyond the "
       "200000 residues a chain may have" +
           residues_hint},
      {"a range ending at 2^63 - 1, then \"; 0\"",
       "",
       "",
       {numbers_file("edge.jsonl", "9223372036854775806-9223372036854775807; 0")},
       {"-templates", files.file("c1.txt")},
       {},
       "Chain \"c1\": its domain \"d1\" has the residue number 9223372036854775807, beyond the "
       "200000 residues a chain may have" +
           residues_hint},
      {"a range from 1 to 2^63 - 1",
       "",
       "",
       {numbers_file("long.jsonl", "1-9223372036854775807")},
       {"-templates", files.file("c1.txt")},
       {},
       "residue range \"1-9223372036854775807\" is too long"},
      {"a hit at 2^63 - 1 with -slice=false",
       "",
       "",
       {"search: file:" + files.file("edge_hit.jsonl")},
       {"-i", files.file("one.fa"), "-slice=false"},
       {},
       "Chain \"c1\": the hit range 9223372036854775807 to 9223372036854775807 reaches beyond the "
       "200000 residues a chain may have" +
           residues_hint},
      {"a listed start of -2^63 with -slice=false",
       "",
       "",
       {},
       {"-templates", files.file("low_start.txt"), "-slice=false"},
       {},
       "Chain \"c1\": the hit range -9223372036854775808 to 20 reaches beyond the 200000 residues "
       "a chain may have" +
           residues_hint},
      {"a chain of 200,001 residues",
       chain_line("c1", long_sequence),
       domain_line("d1", "c1", "1-50"),
       {},
       {"-templates", files.file("c1_50.txt")},
       {},
       "Chain \"c1\": its sequence has 200001 residues, more than the 200000 a chain may have" +
           residues_hint},
      {"the same chain with the bound raised",
       chain_line("c1", long_sequence),
       domain_line("d1", "c1", "1-50"),
       {},
       {"-templates", files.file("c1_50.txt")},
       {"TORVE_ZIRK_MAX_CHAIN_RESIDUES=300000"},
       ""},
      {"three domain pairs with the pair bound lowered to two",
       "",
       "",
       {},
       {"-templates", Tiny + "/templates.txt"},
       {"TORVE_ZIRK_MAX_DOMAIN_PAIRS=2"},
       "Chain \"c2\": with its domains the templates have 3 distinct domains, whose 3 pairs pass "
       "the 2 domain pairs a run may have (TORVE_ZIRK_MAX_DOMAIN_PAIRS can raise the bound)."},
      {"two domains of a chain with the domain bound lowered to one",
       "",
       "",
       {},
       {"-templates", Tiny + "/templates.txt"},
       {"TORVE_ZIRK_MAX_CHAIN_DOMAINS=1"},
       "Chain \"c2\": its domain answer holds more than 1 domains, more than any chain has "
       "(TORVE_ZIRK_MAX_CHAIN_DOMAINS can raise the bound)."},
      {"a bound that is no whole number",
       "",
       "",
       {},
       {"-templates", Tiny + "/templates.txt"},
       {"TORVE_ZIRK_MAX_CHAIN_DOMAINS=0"},
       "TORVE_ZIRK_MAX_CHAIN_DOMAINS is not a whole number from 1 to 1000000000: \"0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dataset data(c.chains, c.domains);
    std::vector<std::string> standin_args = {"--data", data.dir.path, "--log",
                                             data.dir.file("log")};
    for (const std::string& rule : c.faults) {
      standin_args.push_back("--fault");
      standin_args.push_back(rule);
    }
    Standin standin(standin_args);
    TempDir out;
    std::vector<std::string> args = output_args(standin.base_url, out.path);
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_client(args, out.path, c.env, 120);
    // A case whose fault was never applied could end alike through another
    // bound: the stand-in's log shows that each answer was the case's own.
    for (const std::string& rule : c.faults) {
      EXPECT_TRUE(log_has_action(data.dir.file("log"), rule.substr(rule.find(": ") + 2)))
          << "the fault " << rule << " was never applied";
    }
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "----\n" + c.message + "\n");
    EXPECT_EQ(r.out.find("Downloading alignments"), std::string::npos) << r.out;
    if (c.message.rfind("The chain search answered", 0) == 0) {
      // The lines are counted as they arrive: the flood is cut off, never read whole.
      EXPECT_EQ(r.out.find("Waiting for response from server..."), std::string::npos) << r.out;
    }
    EXPECT_EQ(requests_to(data.dir.file("log"), "domain_alignments"), 0u);
    EXPECT_TRUE(files_in(out.path).empty()) << files_in(out.path).front();
  }
}

// The domain flood with the answer store on: refused alike, and the refused
// answer is not kept, so the next run asks for it again and refuses it again.
TEST(HostileAnswers, DomainFloodWithTheStore) {
  std::string flood;
  for (int k = 0; k < 20'000; ++k) {
    flood += domain_line("d" + std::to_string(k), "c1",
                         std::to_string(k % 50 + 1) + "-" + std::to_string(k % 50 + 1));
  }
  Dataset data(chain_line("c1", std::string(50, 'A')), flood, "");
  write_file(data.dir.file("c1_50.txt"), "c1||1||50\n");
  Standin standin({"--data", data.dir.path, "--log", data.dir.file("log")});
  TempDir store;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    TempDir out;
    std::vector<std::string> args = output_args(standin.base_url, out.path);
    args.push_back("-templates");
    args.push_back(data.dir.file("c1_50.txt"));
    const RunResult r = run_client(args, out.path, {"TORVE_ZIRK_CACHE=" + store.path}, 120);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "torve_client: reusing service answers from " + store.path +
                  "/zirk_answers.sqlite (entries up to 30 days old)\n----\nChain \"c1\": its "
                  "domain answer holds more than 2000 domains, more than any chain has "
                  "(TORVE_ZIRK_MAX_CHAIN_DOMAINS can raise the bound).\n");
    EXPECT_EQ(requests_to(data.dir.file("log"), "domains?"), static_cast<size_t>(run));
    EXPECT_EQ(requests_to(data.dir.file("log"), "domain_alignments"), 0u);
    EXPECT_TRUE(files_in(out.path).empty());
  }
}
