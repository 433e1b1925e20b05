// SPDX-License-Identifier: MIT
// Unit tests of the stand-in's own pieces: the record decoding that checks a
// dataset, the residue ranges, the text helpers, the fault rules and body
// faults, and the search. Whole runs against the built program are in tests/.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "dataset.h"
#include "faults.h"
#include "search.h"
#include "text.h"

namespace standin {
namespace {

// Key lookup ignores case but not spelling: "PDB_ID" is a different key from "pdbid", so the later
// "other" must not overwrite "1abcA". The nested "Extra" value, fraction and null included, has to
// be skipped as a whole for decoding to reach "Length".
TEST(Records, KeysInAnyCaseUnknownKeysIgnoredNullLeavesZero) {
  ChainRecord chain;
  std::string error;
  // ASSERT rather than EXPECT, because the checks below read the record, which says nothing useful
  // once decoding has failed.
  ASSERT_TRUE(
      decode_chain(R"({"pdbid":"1abcA","SEQUENCE":"MKV","statusCODE":-1,"StatusMessage":null,)"
                   R"("Extra":{"deep":[1,2.5,{"x":null}]},"PDB_ID":"other","Length":3})",
                   chain, error))
      << error;
  EXPECT_EQ(chain.id, "1abcA");
  EXPECT_EQ(chain.sequence, "MKV");
  EXPECT_EQ(chain.status, -1);

  DomainRecord domain;
  ASSERT_TRUE(decode_domain(
      R"({"DomainID":"d1","PDBID":"c\u00e9","ResidueNumberInts":[1,-2],"StatusCode":null})", domain,
      error))
      << error;
  EXPECT_EQ(domain.domain_id, "d1");
  EXPECT_EQ(domain.chain_id, "c\xC3\xA9");
  EXPECT_EQ(domain.status, 0);

  AlignmentRecord alignment;
  ASSERT_TRUE(decode_alignment(R"({"id1":"a_b","Id2":"c","LOWSIMILARITY":true,"SCORE":-7})",
                               alignment, error));
  EXPECT_EQ(alignment.id1 + "|" + alignment.id2, "a_b|c");
}

TEST(Records, LinesThatAreNotTheirRecordAreRejected) {
  struct Case {
    char kind;  // c(hain), d(omain), a(lignment)
    std::string line;
    // A part of the expected error, not all of it. Field names appear here in the decoder's own
    // spelling: the line with "statuscode" is reported as "StatusCode".
    std::string message;
  };
  // The rows go from broken JSON to well-formed JSON of the wrong type. An unknown key is skipped
  // only if its value is valid, hence the row with "tru". 9223372036854775808 is one more than a
  // signed 64-bit integer holds, and 2.0 is refused although its fraction is zero.
  const std::vector<Case> cases = {
      {'c', "", "cannot decode RESTChain: empty line"},
      {'c', "[1]", "not a JSON object"},
      {'c', R"({"PDBID":"a"} x)", "cannot decode RESTChain"},
      {'c', R"({"PDBID":"a")", "cannot decode RESTChain"},
      {'c', R"({"Unknown":tru})", "cannot decode RESTChain"},
      {'c', R"({"Length":"5"})", "field \"Length\": a string where an integer is wanted"},
      {'c', R"({"statuscode":9223372036854775808})",
       "field \"StatusCode\": an integer out of 64-bit range"},
      {'c', R"({"PDBID":7})", "field \"PDBID\": an integer where a string is wanted"},
      {'d', R"({"Start":2.0})", "field \"Start\": a number with a fraction"},
      {'d', R"({"ResidueNumberInts":[1,"2"]})", "a string in a list of integers"},
      {'d', R"({"ResidueNumberInts":3})", "where a list of integers is wanted"},
      {'a', R"({"SCORE":1.5})", "cannot decode RESTAlignment: field \"SCORE\""},
      {'a', R"({"LOWSIMILARITY":1})", "where a boolean is wanted"},
  };
  for (const Case& c : cases) {
    // The error and the records are new for each row, so nothing left by an earlier row can make a
    // later one pass.
    std::string error;
    ChainRecord chain;
    DomainRecord domain;
    AlignmentRecord alignment;
    const bool ok = c.kind == 'c'   ? decode_chain(c.line, chain, error)
                    : c.kind == 'd' ? decode_domain(c.line, domain, error)
                                    : decode_alignment(c.line, alignment, error);
    EXPECT_FALSE(ok) << c.line;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.line << " -> " << error;
    // Each error also quotes the start of the offending line, with its quotation marks unescaped.
    // For the empty line, substr gives "" and only the opening ` in "` is looked for.
    EXPECT_NE(error.find(" in \"" + c.line.substr(0, 10)), std::string::npos) << error;
  }
}

// Turns both outcomes into one string, so that a single table can hold expansions and failures.
// Numbers are joined by single spaces, and a failure starts with "error: ", which no expansion
// can.
std::string expand_or_error(const std::string& ranges) {
  try {
    std::string text;
    for (int64_t n : expand_residue_ranges(ranges))
      text += (text.empty() ? "" : " ") + std::to_string(n);
    return text;
  } catch (const std::runtime_error& error) {
    return std::string("error: ") + error.what();
  }
}

TEST(ResidueRanges, Expansion) {
  // Ranges are separated by "; " with the space. Without it, "1-2;3-4" is one range cut at its
  // dashes into "1", "2;3" and "4", and the end "2;3" is no integer. A leading dash leaves an
  // empty start, so negative numbers cannot be written. The range up to 9223372036854775807 checks
  // that counting stops at the largest value instead of overflowing. The length limit covers the
  // whole list: 600000 + 400001 is 1000001, and the error names the range that went over it.
  const std::pair<std::string, std::string> cases[] = {
      {"1-3; 5", "1 2 3 5"},
      {"7-4; 2-2", "2"},  // a range ending before its start adds nothing
      {"1-2-9", "1 2"},   // text after a second '-' is ignored
      {"9223372036854775806-9223372036854775807", "9223372036854775806 9223372036854775807"},
      {"1-2;3-4", "error: invalid integer \"2;3\": invalid syntax"},
      {"", "error: invalid integer \"\": invalid syntax"},
      {"-3-5", "error: invalid integer \"\": invalid syntax"},
      {"1-", "error: invalid integer \"\": invalid syntax"},
      {"1-99999999999999999999",
       "error: invalid integer \"99999999999999999999\": value out of range"},
      {"1-1000001", "error: residue range \"1-1000001\" is too long"},
      {"1-600000; 1-400001", "error: residue range \"1-400001\" is too long"},
      {"-9223372036854775807-9223372036854775807", "error: invalid integer \"\": invalid syntax"},
  };
  for (const auto& [ranges, expected] : cases)
    EXPECT_EQ(expand_or_error(ranges), expected) << ranges;
  // The other side of the limit: exactly one million numbers are still accepted.
  EXPECT_EQ(expand_residue_ranges("1-1000000").size(), 1'000'000u);
}

TEST(Text, LinesTrimmingFieldsAndIntegers) {
  // A newline ends a line rather than starting another, so "a" and "a\n" both give one line, and
  // "a\n\n" gives a second, empty one. One carriage return is dropped at the end of a line, also
  // at the end of the text, but one at the start of a line stays.
  const std::pair<std::string, std::vector<std::string>> line_cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\r", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"\r\n\rx\n", {"", "\rx"}},
  };
  for (const auto& [text, lines] : line_cases) EXPECT_EQ(split_lines(text), lines) << text;

  // Unicode spaces count as well as ASCII ones: C2 A0 is the no-break space and E3 80 80 the
  // ideographic space. The space between x and y is inside the text and stays.
  EXPECT_EQ(trim_space("\xC2\xA0 \t x y\xE3\x80\x80\r\n"), "x y");
  EXPECT_EQ(trim_space("\xC2 x \xA0"), "\xC2 x \xA0");  // halves of a space are no space
  EXPECT_EQ(split_fields(" a\xE2\x80\x83 b\tc  "), (std::vector<std::string_view>{"a", "b", "c"}));

  const std::pair<std::string, std::string> integer_cases[] = {
      {"+42", "42"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "invalid integer \"9223372036854775808\": value out of range"},
      {"+-5", "invalid integer \"+-5\": invalid syntax"},
      {"-", "invalid integer \"-\": invalid syntax"},
      {" 1", "invalid integer \" 1\": invalid syntax"},
  };
  for (const auto& [text, expected] : integer_cases) {
    int64_t value = 0;
    std::string error;
    // A parsed value is printed again, so "+42" is compared as "42"; on failure the error text
    // takes its place.
    EXPECT_EQ(parse_int64(text, value, error) ? std::to_string(value) : error, expected) << text;
  }
  EXPECT_EQ(json_string("a\"b\\c\n\t\x01\x7f\xC3\xA9"), "\"a\\\"b\\\\c\\n\\t\\u0001\x7f\xC3\xA9\"");
}

TEST(Faults, RulesAndTheirErrors) {
  // One rule with many spellings: spaces around the endpoint are ignored, a no-break space
  // separates actions, "503*2" is queued twice, "crlf*0" not at all, and "200" becomes "ok". That
  // leaves six actions.
  FaultRule rule = parse_fault_rule(" chains :503*2 stall:3\xC2\xA0ok  200 crlf*0 trickle:40");
  EXPECT_EQ(rule.first, Chains);
  std::string texts;
  for (const Action& a : rule.second) texts += a.text() + " ";
  EXPECT_EQ(texts, "503 503 stall:3 ok ok trickle:40 ");

  const std::pair<std::string, std::string> bad[] = {
      {"search 503", "lacks \"ENDPOINT:\""},
      {"nowhere: ok", "unknown endpoint \"nowhere\""},
      {"search: 99", "unknown fault action \"99\""},
      {"search: 600", "bad status"},
      {"search: stall", "needs a value"},
      {"search: ok:1", "takes no value"},
      {"search: ok*x", "bad number"},
      {"search: trickle:1234567", "bad number"},
  };
  for (const auto& [text, message] : bad) {
    try {
      parse_fault_rule(text);
      // Reached only if nothing was thrown. It records the failure without ending the test, so the
      // remaining rows still run.
      ADD_FAILURE() << text << " was accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos)
          << text << " -> " << error.what();
    }
  }
  // Comment lines, blank lines and a comment after a rule are dropped, together with the carriage
  // return. The rules keep the order of the file.
  std::vector<FaultRule> file = parse_fault_file("# none\n\n  domains: reset # why\r\nany: 500\n");
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0].first, Domains);
  EXPECT_EQ(file[1].first, Any);
  EXPECT_EQ(file[1].second.front().text(), "500");
}

TEST(Faults, AnyListGoesFirstThenTheEndpointsThenOk) {
  Faults faults;
  faults.queues[Any] = parse_fault_rule("any: 503").second;
  faults.queues[Chains] = parse_fault_rule("chains: crlf").second;
  std::string taken;
  // The first call is for Chains but uses up the Any list's 503. Search then finds both lists
  // empty and gets ok, and only the second Chains call reaches crlf.
  for (Endpoint e : {Chains, Search, Chains, Chains}) taken += faults.next(e).text() + " ";
  EXPECT_EQ(taken, "503 ok crlf ok ");
}

TEST(Faults, ControlFileReplacesTheListsItNames) {
  char path[] = "/tmp/standin_faults_XXXXXX";
  // mkstemp writes the real name into path, which is why path is an array and not a pointer to a
  // literal. The descriptor is closed at once because the file is written by name below.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The stream is a temporary, so it is flushed and closed when the statement ends, and the text
  // is in the file before the next call reads it.
  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  Faults faults;
  faults.queues[Search] = parse_fault_rule("search: 500 500").second;
  write("chains: reset\n");
  faults.follow(path);
  EXPECT_EQ(faults.next(Chains).text(), "reset");
  write("search: gzip\n");  // changed: search list replaced, others kept
  EXPECT_EQ(faults.next(Search).text(), "gzip");
  // Gives ok, not 500: the two actions queued before the file was followed are gone, and an
  // unchanged file does not refill the list.
  EXPECT_EQ(faults.next(Search).text(), "ok");
  write("search: nonsense\n");  // a bad change is ignored
  // Capturing has to start before next(), since that call reads the changed file and prints the
  // message.
  testing::internal::CaptureStderr();
  EXPECT_EQ(faults.next(Search).text(), "ok");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("(file ignored)"), std::string::npos);
  unlink(path);
}

TEST(Faults, BodyChanges) {
  // The value a\"b: holds an escaped quote and a colon, so a key change that merely looked for
  // quotes and colons would alter it. The nested "k" shows that inner keys change too.
  const std::string two = R"({"StatusCode":-1,"PDBID":"a\"b:","N":{"k":1}})"
                          "\n"
                          R"({"StatusCode":-1})"
                          "\n";
  struct Case {
    const char* action;
    Endpoint endpoint;
    std::string body, expected;
  };
  // Some actions depend on the endpoint: malformed-line cuts a Chains body in half but adds an
  // unfinished record to a Domains body, and error-record uses status 2 with PDBID or status 3
  // with ID1 and ID2. It replaces the whole body, even an empty one. The gzip row expects no
  // change to the body here.
  const std::vector<Case> cases = {
      {"upper-keys", Domains, two,
       R"({"STATUSCODE":-1,"PDBID":"a\"b:","N":{"K":1}})"
       "\n"
       R"({"STATUSCODE":-1})"
       "\n"},
      {"lower-keys", Domains, R"({"StatusCode" : -1})",
       R"({"statuscode" : -1})"
       "\n"},
      {"crlf", Domains, two,
       R"({"StatusCode":-1,"PDBID":"a\"b:","N":{"k":1}})"
       "\r\n"
       R"({"StatusCode":-1})"
       "\r\n"},
      {"blank-line", Alignments, "x\ny\n", "x\n\ny\n"},
      {"malformed-line", Domains, "x\n", "x\n{\"StatusCode\":-1,\"StatusMessage\":\n"},
      {"malformed-line", Chains, "0123456789", "01234"},
      {"wrong-type", Chains, R"({"A":1,"StatusCode":-1})", R"({"A":1,"StatusCode":"-1"})"},
      {"error-record", Chains, two,
       R"({"StatusCode":2,"StatusMessage":"injected error","PDBID":"q\"1"})"
       "\n"},
      {"error-record", Alignments, "",
       R"({"StatusCode":3,"StatusMessage":"injected error","ID1":"","ID2":""})"
       "\n"},
      {"unknown-keys", Search, "{}\n",
       R"({"Extra":{"nested":[1,2.5,-3e2,{"deep":null}],"flag":true},"Note":"x\"y",})"
       "\n"},
      {"gzip", Search, two, two},
  };
  for (const Case& c : cases) {
    // A copy, because apply_body_fault edits the body in place and the row is const.
    std::string body = c.body;
    apply_body_fault(c.action, c.endpoint, "q\"1", body);
    EXPECT_EQ(body, c.expected) << c.action;
  }
  std::string body = "{\"A\":1}\n";
  apply_body_fault("long-line", Search, "", body);
  // The body's own 8 bytes, 4194304 bytes of filler, and 13 for `"Padding":"` (11) with the
  // closing quote and comma (2). The 13 in the next check is another count: it includes the
  // opening brace and the first x.
  EXPECT_EQ(body.size(), 8 + 13 + (4u << 20));
  EXPECT_EQ(body.substr(0, 13), "{\"Padding\":\"x");
}

TEST(Search, HitsPerQueryBestFirstWithinTheLimit) {
  const std::string globin =
      "VLSPADKTNVKAAWGKVGAHAGEYGAEALERMFLSFPTTKTYFPHFDLSHGSAQVKGHGKKVADALTNAVAHVDDMPNALSALSDLHAHKLR"
      "VDPVNFKLLSHCLLVT"
      "LAAHLPAEFTPAVHASLDKFLASVSTVLTSKYR";
  // The second chain holds the globin after ten other residues; the third is unrelated.
  SearchIndex index = make_search_index({"g1", "g2", "other", "empty"},
                                        {globin, "WWWWWWWWWW" + globin, std::string(60, 'G'), ""});
  // The first query has a space before its ">" and is split over two lines by CRLF and a no-break
  // space, yet must match as one sequence. The second has no residues and adds no hits. The third
  // is the 60 residues from offset 20, which are positions 21 to 80 counted from 1.
  const std::string fasta = " >first query\n" + globin.substr(0, 70) + "\r\n\xC2\xA0" +
                            globin.substr(70) + "\n>no residues\n\n>lower case\n" +
                            std::string(globin.substr(20, 60)) + "\n";
  std::string lower = fasta;
  // The search for a newline starts before the final one, so it finds the start of the last line,
  // and only the third query's residues become lower case.
  for (size_t i = fasta.rfind('\n', fasta.size() - 2) + 1; i < lower.size(); ++i)
    lower[i] = static_cast<char>(std::tolower(lower[i]));
  const std::string end = std::to_string(globin.size());
  // Start and End count from 1 in the chain found, both ends included, not in the query. In g2
  // everything lies ten further on, so 21 to 80 becomes 31 to 90.
  const std::string expected =
      R"({"StatusCode":-1,"StatusMessage":"","ID":"g1","Start":1,"End":)" + end + "}\n" +
      R"({"StatusCode":-1,"StatusMessage":"","ID":"g2","Start":11,"End":)" +
      std::to_string(globin.size() + 10) + "}\n" +
      R"({"StatusCode":-1,"StatusMessage":"","ID":"g1","Start":21,"End":80})"
      "\n"
      R"({"StatusCode":-1,"StatusMessage":"","ID":"g2","Start":31,"End":90})"
      "\n";
  EXPECT_EQ(search(index, lower, 5), expected);
  // The limit holds for each query, not for the whole answer: with 1, the first and the third
  // query each keep their best hit.
  EXPECT_EQ(search(index, fasta, 1),
            expected.substr(0, expected.find('\n') + 1) +
                R"({"StatusCode":-1,"StatusMessage":"","ID":"g1","Start":21,"End":80})"
                "\n");
  EXPECT_EQ(search(index, fasta, 0), "");
  EXPECT_EQ(search(index, ">short\nVLSPADK\n", 5), "");  // scores below the threshold
}

TEST(Dataset, LoadsAndIndexesAndRejectsATwiceGivenChain) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const std::string dir =
      std::filesystem::temp_directory_path() / ("standin_data_" + std::to_string(getpid()));
  std::filesystem::create_directory(dir);
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir + "/" + name) << text;
  };
  // Mixes key case, a CRLF ending and a last line without a newline. The chain with status 2 must
  // stay available by its id but be left out of the search lists.
  write("chains.jsonl", R"({"statuscode":-1,"pdbid":"c1","sequence":"MKVL"})"
                        "\n"
                        R"({"StatusCode":2,"PDBID":"gone","Sequence":"AAAA"})"
                        "\r\n"
                        R"({"StatusCode":-1,"PDBID":"c2","Sequence":"AC"})");
  // The last record has a chain that is not in chains.jsonl and residue numbers that are no range,
  // yet with status 2 it must load.
  write("domains.jsonl",
        R"({"StatusCode":-1,"DomainID":"d1","PDBID":"c1","ResidueNumbers":"1-2; 4"})"
        "\n"
        R"({"StatusCode":-1,"DomainID":"d2","PDBID":"c1","ResidueNumbers":"3-4"})"
        "\n"
        R"({"StatusCode":2,"DomainID":"d3","PDBID":"unknown","ResidueNumbers":"none"})"
        "\n");
  write("alignments.jsonl", R"({"ID1":"d1","ID2":"d2","SCORE":5})"
                            "\n");
  Dataset data = load_dataset(dir);
  EXPECT_EQ(data.search_ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(data.search_sequences, (std::vector<std::string>{"MKVL", "AC"}));
  // The line is kept as written in the file, less its carriage return.
  EXPECT_EQ(data.chain_lines.at("gone"), R"({"StatusCode":2,"PDBID":"gone","Sequence":"AAAA"})");
  EXPECT_EQ(data.domain_lines.at("c1").size(), 2u);
  EXPECT_EQ(data.domain_lines.at("unknown").size(), 1u);
  EXPECT_EQ(data.alignment_lines.count("d1_d2"), 1u);

  write("chains.jsonl", R"({"PDBID":"c1"})"
                        "\n"
                        R"({"PDBID":"c1"})"
                        "\n");
  write("domains.jsonl", "");
  try {
    load_dataset(dir);
    ADD_FAILURE() << "a chain given twice was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), dir + "/chains.jsonl:2: chain c1 appears twice");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace standin
