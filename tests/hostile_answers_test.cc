// SPDX-License-Identifier: MIT
// Answers of a hostile or broken service: every attempt ends (a drip, an
// endless answer or error body, a decompression bomb, a refused encoding),
// memory stays bounded (read from /proc), residue numbers cannot multiply
// memory, service text cannot change the framing of the files or forge console
// lines, and a worker that runs out of memory ends the run through the one
// failure path with nothing left behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "fault_fixtures.h"
#include "report.h"
#include "service.h"
#include "test_util.h"
#include "text.h"

using namespace torve_test;

namespace {

const std::string Tiny = std::string(TORVE_TEST_DATA) + "/tiny";

/// Starts a new peak of this process's resident size (Linux: clear_refs 5).
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

/// A size field of /proc/self/status ("VmHWM", "VmRSS"), in bytes.
int64_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

/// The peak resident size since the last reset, in bytes.
int64_t peak_memory() { return status_bytes("VmHWM"); }

int64_t current_memory() { return status_bytes("VmRSS"); }

/// One request through http_query: the body, the console lines and how far
/// the process's resident size rose above where it started.
struct Query {
  std::string body;
  std::string out;
  std::string err;
  std::string failure;
  int64_t memory_rise = 0;
};

Query query(const std::string& url) {
  Query q;
  reset_peak_memory();
  const int64_t before = current_memory();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    q.body = torve::http_query("GET", url);
  } catch (const torve::FatalError& e) {
    q.failure = e.message;
  }
  q.out = testing::internal::GetCapturedStdout();
  q.err = testing::internal::GetCapturedStderr();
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
  torve::http_settings().max_answer_bytes = 1 << 20;
  torve::http_settings().progress_window = std::chrono::milliseconds(1000);
  torve::http_settings().min_window_bytes = 1000;
  // None of these faults waits before its first byte; the stand-in may take a
  // while to make the bomb on a loaded machine.
  torve::http_settings().first_byte_timeout = std::chrono::milliseconds(60000);
  struct Case {
    std::string fault;
    std::string cause;  // regular expression of the text after "URL: "
  };
  const std::vector<Case> cases = {
      // One byte every 100 ms: about 10 bytes a second.
      {"drip:100", R"(the answer stalled: \d+ bytes in 1 s, fewer than 1000)"},
      // Read only as far as the quoted start; the body never ends.
      {"endless-error", R"(HTTP 500 Internal Server Error, body "e{200}")"},
      {"endless", R"(the answer is larger than 1048576 bytes \(the cap TORVE_ZIRK_MAX_ANSWER_MB can raise\))"},
      // 64 KB that inflate to 64 MiB.
      {"gzip-bomb", R"(the answer is larger than 1048576 bytes .*)"},
      {"zstd", R"(the answer uses the content encoding "zstd", which the client does not accept)"},
  };
  std::string normal;
  {
    Standin clean({"--data", Tiny});
    normal = query(torve::ZIRKChainURL(clean.base_url, "c1")).body;
    ASSERT_FALSE(normal.empty());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Standin standin({"--data", Tiny, "--fault", "chains: " + c.fault + " ok"});
    const std::string url = torve::ZIRKChainURL(standin.base_url, "c1");
    const Query q = query(url);
    EXPECT_EQ(q.failure, "");
    EXPECT_EQ(q.body, normal);
    EXPECT_EQ(q.out, "Retrying ZIRK request...\n");
    const std::string prefix = "torve_client: ZIRK request failed (attempt 1 of 12): GET " + url + ": ";
    ASSERT_EQ(q.err.rfind(prefix, 0), 0u) << q.err;
    const std::string cause = q.err.substr(prefix.size(), q.err.size() - prefix.size() - 1);
    EXPECT_TRUE(std::regex_match(cause, std::regex(c.cause))) << cause;
    // The 64 MiB of the bomb or of the endless answer never reach memory.
    EXPECT_LT(q.memory_rise, 24 << 20) << q.memory_rise;
  }
}

// The cap can be raised (or lowered) for unusual services; a value that is
// not a whole number of MiB is refused with a message and changes nothing.
TEST(HostileAnswers, AnswerCapFromTheEnvironment) {
  const torve::HttpSettings saved = torve::http_settings();
  struct Case {
    const char* value;
    int64_t cap;  // -1: refused
  };
  for (const Case& c : std::vector<Case>{{"2048", int64_t{2048} << 20},
                                         {"1", 1 << 20},
                                         {"0", -1},
                                         {"12x", -1},
                                         {"-5", -1},
                                         {"1048577", -1}}) {
    SCOPED_TRACE(c.value);
    torve::http_settings().max_answer_bytes = 777;
    setenv(torve::MaxAnswerVariable, c.value, 1);
    const std::string problem = torve::apply_answer_cap_from_environment();
    if (c.cap < 0) {
      EXPECT_EQ(problem.rfind("TORVE_ZIRK_MAX_ANSWER_MB is not a whole number of MiB", 0), 0u)
          << problem;
      EXPECT_EQ(torve::http_settings().max_answer_bytes, 777);
    } else {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(torve::http_settings().max_answer_bytes, c.cap);
    }
  }
  unsetenv(torve::MaxAnswerVariable);
  torve::http_settings() = saved;
}

// 200 domain records of one chain, each claiming residues 1 to 999999: 40 KB
// that would expand to 1.6 GB of residue numbers. The numbers are kept as
// ranges and the chain's domains may claim at most MaxChainResidues together.
TEST(HostileAnswers, ResidueNumbersCannotMultiplyMemory) {
  FastRetries fast;
  TempDir data;
  // The stand-in serves only domains that fit their chain.
  write_file(data.file("chains.jsonl"), R"({"StatusCode":-1,"PDBID":"c1","Sequence":")" +
                                            std::string(999999, 'A') + "\"}\n");
  write_file(data.file("alignments.jsonl"), "");
  std::string domains;
  for (int k = 0; k < 200; ++k) {
    domains += R"({"StatusCode":-1,"DomainID":"d)" + std::to_string(k) +
               R"(","PDBID":"c1","ResidueNumbers":"1-999999"})" "\n";
  }
  write_file(data.file("domains.jsonl"), domains);
  Standin standin({"--data", data.path});
  torve::Service service(standin.base_url);
  torve::ZIRKInput input;
  input.PDBID = "c1";
  input.Start = 1;
  input.End = 20;
  reset_peak_memory();
  const int64_t before = current_memory();
  const std::string message =
      fatal_message([&] { torve::get_chain_domains(service, input); });
  EXPECT_EQ(message,
            "Chain \"c1\": its domains claim more than 100000 residues together, more than any "
            "chain has.");
  // Expanded, the first record alone would take 8 MB and all of them 1.6 GB;
  // what remains is the answer, the connection and (under ASan) its shadow.
  EXPECT_LT(peak_memory() - before, 8 << 20);

  // One such record alone is a single range: a few bytes, not 8 MB.
  const torve::ResidueNumberList one = torve::parse_residue_numbers("1-999999");
  EXPECT_EQ(one.size(), 999999u);
  EXPECT_EQ(one.runs.size(), 1u);
  EXPECT_EQ(one[999998], 999999);
}

// Three chains of 50,000 residues: the aligner's traceback of one pair needs
// 1.25 GB, more than the 1 GB the run may map. The workers' std::bad_alloc
// ends the run through the failure path: "----", "out of memory", status 1,
// and no output, temporary or lock file left.
TEST(HostileAnswers, WorkerOutOfMemoryEndsTheRunCleanly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
#endif
#endif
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
               R"(","ResidueNumbers":"1-50000"})" "\n";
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
  const RunResult r = run_program("/bin/sh", args, out.path, {}, 120);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err,
            "torve_client: this run has 3 templates, 3 domains, 3 domain pairs (1 download "
            "request) and 3 template pairs\n----\nout of memory\n");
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
// sequences (any letters, '-', '*', lower case) are kept exactly as before.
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
    const std::string ending = " holds " + c.problem +
                               ", which would corrupt the output files; nothing was written.\n";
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
    const std::string holds =
        c.shown.empty() ? "<no failure>"
                        : " holds a control character or white space (\"" + c.shown +
                              "\") at byte 3, " + ending;
    const std::string id = "c1" + c.utf8 + "x";
    const std::string shown_id = "c1" + (c.shown.empty() ? c.utf8 : c.shown) + "x";
    auto expected = [&](const std::string& chain, const std::string& what,
                        const std::string& text) {
      return c.shown.empty() ? holds
                             : "Chain \"" + chain + "\": its " + what + " \"" + text + "\"" + holds;
    };
    EXPECT_EQ(fatal_message([&] { torve::check_chain_identifier(id); }),
              expected(shown_id, "identifier", shown_id));
    EXPECT_EQ(fatal_message([&] { torve::check_domain_identifier("c1", "d1" + c.utf8 + "x"); }),
              expected("c1", "domain identifier", "d1" + shown_id.substr(2)));
    EXPECT_EQ(fatal_message([&] { torve::check_chain_sequence("c1", "MK" + c.utf8 + "V"); }),
              expected("c1", "sequence",
                       "MK" + (c.shown.empty() ? c.utf8 : c.shown) + "V"));
  }
  EXPECT_EQ(fatal_message([] { torve::check_chain_identifier(""); }),
            "Chain \"\": its identifier is empty, " + ending);
}

// Identifiers: a chain identifier with a control character or "|" (the field
// separator of template names), and a domain identifier with a line break
// (it would add a pair to the alignment request), are refused.
TEST(HostileAnswers, IdentifiersCannotChangeTheFraming) {
  {
    TempDir out;
    const RunResult r = run_with_chain_record(
        R"({"StatusCode":-1,"PDBID":"c1","Sequence":"MKVLATWCHWGKPEDRNQYF"})", out,
        "c1|x||1||20\n");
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
  torve::Service service(standin.base_url);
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
      R"({"StatusCode":4,"StatusMessage":"\nReady to run TORVE:\n  torve --seedtable /tmp/evil\u001b[8m","PDBID":"c1","Sequence":"MKVLATWCHWGKPEDRNQYF"})",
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
