// SPDX-License-Identifier: MIT
// torve_coverage as a whole program: a small run made for the purpose (a
// query made of two templates' pieces joined by an unrelated stretch, a query
// without template, templates dropped by the filter and one without any
// restraint), with its record and as an older run without one, its tables
// and feature file checked exactly, its page parsed as XML (top lists,
// overview, every strip and chain stretch where its residue range says);
// -scale 0, gapped input, bad input, short writes, a full disk and a signal;
// and the sample's page in a real headless browser at 400 and 1400 pixels
// and in print.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "run_record_reader.h"
#include "sha256.h"
#include "test_util.h"

using namespace torve_test;

namespace {

const std::string Coverage = TORVE_COVERAGE_PATH;

// Template sequences of letters that never pair well with W or P, so the
// stretches of W and P in the queries align to nothing.
const std::string A = "EGHKGTSIIGRHGIIASKDESNGHLKTGIAMLDLESHIQDCSVQHRLRHKHMISAKICNQ";
const std::string B = "REVGVITSHSKTMTKKCASSLTGATQQDKRIEGEMTDGIHDTNVRRRDNKNQDNERMRTG";
const std::string C = "DRKCGMVIAGVATAKDESCCLVNNRQICQIANEEQDDIHLTRVHKQRLIR";
const std::string D = "CLVKQNMLQGSNCNKNRHNHQVARACNEVMLLSLERDVHDTMNKTHTLRD";
const std::string E = "SVRLIEESTIIHLLGKCMKHKVRSNKDMQSALRERLHCKMVKCKAGGINR";
const std::string F = "LEEKEICNSACMLLVRLQVGLDNLACEDGSHATMIARQINRMQIENNCAA";

std::string linker(size_t n) {
  std::string s;
  for (size_t k = 0; k < n; ++k) s += k % 2 ? 'P' : 'W';
  return s;
}

// Queries: A's residues 11-50, 30 unrelated, B's residues 6-45; nothing
// alike; all of C (dropped with one partner); all of F (no partner at all).
const std::string TwoPieces = A.substr(10, 40) + linker(30) + B.substr(5, 40);

std::string listing_entry(const std::string& id1, const std::string& id2, const std::string& s1,
                          const std::string& s2, const std::string& digits, bool low) {
  const std::string blank(s1.size(), ' ');
  return "Query " + id1 + " Template " + id2 + (low ? " lowsimilarity" : "") +
         "\nQUERY           " + s1 + "\nQUERY           " + blank + "\nTEMPL           " + s2 +
         "\nTEMPL           " + blank + "\nEquivalence     " + digits + "\n\n";
}

/// The run: templates tA..tF; pairs A-B, A-E, B-E and C-D joined by
/// restraints; with -filter 40 (5 templates with restraints, cutoff 2) A, B
/// and E are kept, C and D dropped with one partner each, F never had any.
void write_run(const TempDir& dir) {
  write_file(dir.file("queries.fa"), ">two_pieces first query\n" + TwoPieces + "\n>orphan\n" +
                                         linker(40) + "\n>dropped\n" + C + "\n>norestraint\n" + F +
                                         "\n");
  std::string sequences = ">ZIRK_tA||1||60||2\n" + A + "\n>ZIRK_tB||1||60||2\n" + B +
                          "\n>ZIRK_tE||1||50||2\n" + E + "\n";
  sequences += read_file(dir.file("queries.fa"));
  write_file(dir.file("zirk_sequences.fa"), sequences);
  std::string hat3;
  auto lines = [&](int i, int j, int count) {
    for (int r = 0; r < count; ++r) {
      hat3 += std::to_string(i) + " " + std::to_string(j) + " 1 9.00000 " + std::to_string(r) +
              " " + std::to_string(r) + " " + std::to_string(r) + " " + std::to_string(r) + " k\n";
    }
  };
  lines(0, 1, 30);  // A 0-29 with B 0-29
  lines(0, 2, 10);  // A 0-9 with E 0-9
  lines(1, 2, 10);  // B 0-9 with E 0-9
  write_file(dir.file("hat3"), hat3);
  struct T {
    std::string id, seq;
  };
  const std::vector<T> all = {{"tA||1||60", A}, {"tB||1||60", B}, {"tC||1||50", C},
                              {"tD||1||50", D}, {"tE||1||50", E}, {"tF||1||50", F}};
  std::string listing;
  for (const T& t : all)
    listing += listing_entry(t.id, t.id, t.seq, t.seq, std::string(t.seq.size(), '9'), false);
  auto joined = [](char a, char b) {
    const std::string pair = {a, b};
    return pair == "AB" || pair == "AE" || pair == "BE" || pair == "CD";
  };
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = i + 1; j < all.size(); ++j) {
      const std::string& s1 = all[i].seq;
      std::string s2 = all[j].seq;
      s2.resize(s1.size(), '-');
      std::string digits(s1.size(), '0');
      const bool tied = joined(all[i].id[1], all[j].id[1]);
      // Tied pairs: a run of six 9s gives restraints; the others get runs of
      // four, too short for the default -length 5.
      digits.replace(2, 6, tied ? "999999" : "999909");
      listing += listing_entry(all[i].id, all[j].id, s1, s2, digits, !tied && (i + j) % 2 == 0);
    }
  }
  write_file(dir.file("zirk_alignments"), listing);
}

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

/// The run's record, as torve_client writes it beside hat3 (fields the
/// program reads; the times and checksums are left out or null). `scale` 0
/// makes a run that wrote no restraint line: every template dropped.
std::string record_json(const TempDir& dir, double scale = 1) {
  struct T {
    const char* id;
    int end, partners, final_index;
    const char* dropped;
    double share;
  };
  std::vector<T> all = {{"tA", 60, 2, 0, "", 60},        {"tB", 60, 2, 1, "", 60},
                        {"tC", 50, 1, -1, "filter", 40}, {"tD", 50, 1, -1, "filter", 40},
                        {"tE", 50, 2, 2, "", 60},        {"tF", 50, 0, -1, "no_restraints", 0}};
  if (scale == 0) {
    for (T& t : all) t = {t.id, t.end, 0, -1, "no_restraints", 0};
  }
  auto bytes = [&](const char* name) { return std::to_string(read_file(dir.file(name)).size()); };
  std::string j =
      "{\n  \"record\": \"torve-run-record\",\n  \"record_version\": 1,\n"
      "  \"program\": {\"name\": \"torve_client\", \"version\": \"1.2\"},\n"
      "  \"started\": \"2027-01-04T10:00:00Z\", \"finished\": \"2027-01-04T10:00:03Z\",\n"
      "  \"service\": {\"url\": \"http://127.0.0.1:1/zirk/REST1.0/\", \"offline\": false},\n"
      "  \"settings\": {\"i\": \"queries.fa\", \"templates\": \"\", \"slice\": true, "
      "\"url\": \"http://127.0.0.1:1/zirk/REST1.0/\", \"filter\": 40, \"threshold\": 1, "
      "\"scale\": " +
      number_text(scale) +
      ", \"length\": 5, \"lookaround\": 0, \"alpha\": 0.75, \"structure_only\": false, "
      "\"hat3\": \"./hat3\", \"sequences\": \"./zirk_sequences.fa\", \"alignments\": "
      "\"./zirk_alignments\"},\n  \"environment\": {},\n"
      "  \"input\": {\"path\": \"queries.fa\", \"kind\": \"fasta\", \"bytes\": " +
      bytes("queries.fa") +
      ", \"sha256\": null, \"sequences\": 4},\n  \"template_list\": null,\n"
      "  \"outputs\": {\n"
      "    \"hat3\": {\"path\": \"./hat3\", \"bytes\": " +
      bytes("hat3") +
      ", \"sha256\": null},\n    \"sequences\": {\"path\": \"./zirk_sequences.fa\", "
      "\"bytes\": " +
      bytes("zirk_sequences.fa") +
      ", \"sha256\": null},\n    \"alignments\": {\"path\": \"./zirk_alignments\", "
      "\"bytes\": " +
      bytes("zirk_alignments") +
      ", \"sha256\": null}\n  },\n  \"counts\": {\"queries\": 4, \"hits\": 6, "
      "\"templates\": 6, \"templates_kept\": " +
      std::string(scale == 0 ? "0" : "3") +
      ", \"templates_dropped\": " + std::string(scale == 0 ? "6" : "3") +
      ", \"domains\": 0, \"domain_pairs\": 0, \"alignments\": 0, \"template_pairs\": 15, "
      "\"pairs_joined\": 4, \"restraint_lines\": " +
      std::to_string(scale == 0 ? 0 : 50) +
      ", \"templates_with_restraints\": " + std::string(scale == 0 ? "0" : "5") +
      ", \"filter_cutoff\": " + std::string(scale == 0 ? "0" : "2") +
      ", \"unknown_count\": 7},\n  \"templates\": [";
  for (size_t k = 0; k < all.size(); ++k) {
    const T& t = all[k];
    const std::string id = std::string(t.id) + "||1||" + std::to_string(t.end);
    j += std::string(k ? "," : "") + "\n    {\"label\": \"" + id + "\", \"chain\": \"" + t.id +
         "\", \"start\": 1, \"end\": " + std::to_string(t.end) +
         ", \"index\": " + std::to_string(k) +
         ", \"domains\": [], \"partners\": " + std::to_string(t.partners) +
         ", \"kept\": " + (t.final_index >= 0 ? "true" : "false") +
         ", \"final_index\": " + (t.final_index >= 0 ? std::to_string(t.final_index) : "null") +
         ", \"dropped\": " + (*t.dropped ? "\"" + std::string(t.dropped) + "\"" : "null") +
         ", \"share\": " + (t.partners > 0 ? number_text(t.share) : "null") + "}";
  }
  j += "\n  ],\n  \"requests\": {},\n  \"answers\": {\"search_body_sha256\": null, \"chains\": [], "
       "\"domain_ids\": []}\n}\n";
  return j;
}

/// The run with its record, as a run of today's client leaves it.
void write_recorded_run(const TempDir& dir) {
  write_run(dir);
  write_file(dir.file("hat3.run.json"), record_json(dir));
}

std::string fixture_page_summary() {
  return "1 g1-20 c21-40 u41-70 g71-95 c96-110 tA:g1-20,c21-40 tB:g71-95,c96-110\n"
         "2 u1-40 \n"
         "3 c1-50 tC:c1-50\n"
         "4 c1-50 tF:c1-50\n"
         "top no-template: 2\n"
         "top no-guided: 3 4\n"
         "overview: 2 3 4 1\n";
}

const std::string ExpectedCoverage =
    "query\tlength\ttemplates\tcovered\tguided\tlongest_unguided\n"
    "two_pieces first query\t110\ttA||1||60,tB||1||60\t80\t45\t21-70\n"
    "orphan\t40\t-\t0\t0\t1-40\n"
    "dropped\t50\ttC||1||50\t50\t0\t1-50\n"
    "norestraint\t50\ttF||1||50\t50\t0\t1-50\n";

const std::string ExpectedTemplates =
    "template\tchain\tlength\thit_range\tstatus\tdropped_why\tpartners\tshare\trestraints\n"
    "tA||1||60\ttA\t60\t1-60\tkept\t-\t2\t60.0\t40\n"
    "tB||1||60\ttB\t60\t1-60\tkept\t-\t2\t60.0\t40\n"
    "tC||1||50\ttC\t50\t1-50\tdropped\tfilter\t1\t40.0\t0\n"
    "tD||1||50\ttD\t50\t1-50\tdropped\tfilter\t1\t40.0\t0\n"
    "tE||1||50\ttE\t50\t1-50\tkept\t-\t2\t60.0\t20\n"
    "tF||1||50\ttF\t50\t1-50\tdropped\tno_restraints\t0\t-\t0\n";

const std::vector<std::string> OutputNames = {"coverage.tsv", "templates.tsv", "hits.tsv",
                                              "coverage.features", "coverage.html"};

RunResult check_page(const TempDir& dir, const std::string& sub = "") {
  return run_program("/usr/bin/env",
                     {"python3", std::string(TORVE_SOURCE_DIR) + "/tests/coverage/check_page.py",
                      dir.file(sub + "coverage.html"), dir.file(sub + "hits.tsv")});
}

// With its record the run needs no option at all: the queries, the files and
// the filter's settings and reasons all come from it.
TEST(Coverage, ARecordedRunNeedsNoOption) {
  TempDir dir;
  write_recorded_run(dir);
  RunResult r = run_program(Coverage, {"-threads", "3"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "torve_coverage: no template covers \"orphan\"\n"
            "torve_coverage: 1 of 4 queries have residues guided by structure, 45 of 250 residues "
            "in all; "
            "coverage.html, coverage.tsv, templates.tsv, hits.tsv and coverage.features are in the "
            "current folder\n");
  EXPECT_EQ(read_file(dir.file("coverage.tsv")), ExpectedCoverage);
  EXPECT_EQ(read_file(dir.file("templates.tsv")), ExpectedTemplates);
  const std::string guided = "structure-guided: aligned to template residues with restraints\t";
  const std::string covered = "covered by a template, without restraints\t";
  EXPECT_EQ(read_file(dir.file("coverage.features")),
            "guided\t253494\ncovered\t74a9cf\nSTARTGROUP\ttorve_coverage\n" + guided +
                "two_pieces\t-1\t1\t20\tguided\n" + covered + "two_pieces\t-1\t21\t40\tcovered\n" +
                guided + "two_pieces\t-1\t71\t95\tguided\n" + covered +
                "two_pieces\t-1\t96\t110\tcovered\n" + covered + "dropped\t-1\t1\t50\tcovered\n" +
                covered +
                "norestraint\t-1\t1\t50\tcovered\n"
                "ENDGROUP\ttorve_coverage\n");
  const std::string hits = read_file(dir.file("hits.tsv"));
  EXPECT_NE(hits.find("two_pieces first query\ttA||1||60\t"), std::string::npos) << hits;
  EXPECT_NE(hits.find("\t1-40\t11-50\t11-50\t40\t20\tkept\n"), std::string::npos) << hits;
  EXPECT_NE(hits.find("\t71-110\t6-45\t6-45\t40\t25\tkept\n"), std::string::npos) << hits;

  RunResult page = check_page(dir);
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out, fixture_page_summary());
  const std::string html = read_file(dir.file("coverage.html"));
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("no-record"), std::string::npos);
  EXPECT_NE(html.find("<code>-filter 40</code>"), std::string::npos) << "the run's settings shown";
  EXPECT_NE(html.find("dropped: no restraint line with any template"), std::string::npos);
  for (const char* name : {"coverage.tsv", "templates.tsv", "hits.tsv", "coverage.features"}) {
    EXPECT_NE(html.find("href=\"" + std::string(name) + "\""), std::string::npos) << name;
  }
  // Chains named like structure entries link there; -structure-url changes the address.
  EXPECT_EQ(html.find("https://"), std::string::npos) << "no chain here is named like an entry";

  // The same run gives the same bytes, on one thread too; -o puts them
  // elsewhere; options the record holds are not used.
  RunResult again =
      run_program(Coverage, {"-threads", "1", "-o", "again", "-filter", "10"}, dir.path);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("torve_coverage: the run's record ./hat3.run.json gives its settings; "
                           "-filter 10 is not used\n"),
            std::string::npos)
      << again.err;
  for (const std::string& name : OutputNames) {
    EXPECT_EQ(read_file(dir.file("again/" + name)), read_file(dir.file(name))) << name;
  }

  // The record's paths are the run's own, relative to where it ran: named
  // from elsewhere, the files are found beside the restraint file.
  std::filesystem::create_directory(dir.file("moved"));
  for (const char* name :
       {"queries.fa", "zirk_sequences.fa", "hat3", "zirk_alignments", "hat3.run.json"}) {
    write_file(dir.file(std::string("moved/") + name), read_file(dir.file(name)));
  }
  RunResult moved = run_program(Coverage, {"-hat3", "moved/hat3"}, dir.path);
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_NE(moved.err.find("are in moved\n"), std::string::npos) << moved.err;
  for (const char* name : {"coverage.tsv", "templates.tsv", "hits.tsv", "coverage.features"}) {
    EXPECT_EQ(read_file(dir.file(std::string("moved/") + name)), read_file(dir.file(name))) << name;
  }
}

// A run without a record (an older client's) says so, and the listing's
// pairs are counted again with the client's own rules and the settings given.
TEST(Coverage, ARunWithoutRecordIsSaidAndCountedAgain) {
  TempDir dir;
  write_run(dir);
  RunResult none = run_program(Coverage, {}, dir.path);
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("torve_coverage: -i names the FASTA file the run was made on (the run "
                          "has no record)"),
            std::string::npos)
      << none.err;
  RunResult r = run_program(Coverage, {"-i", "queries.fa", "-filter", "40"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("torve_coverage: no run record at ./hat3.run.json: the run was made by an "
                        "older torve_client;",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(read_file(dir.file("coverage.tsv")), ExpectedCoverage);
  EXPECT_EQ(read_file(dir.file("templates.tsv")), ExpectedTemplates);
  const std::string html = read_file(dir.file("coverage.html"));
  EXPECT_NE(html.find("<p class=\"note\" id=\"no-record\">This run has no record"),
            std::string::npos);
  EXPECT_NE(html.find("-filter 40"), std::string::npos);
  RunResult page = check_page(dir);
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out, fixture_page_summary());

  // Without the listing as well, the dropped templates are not known.
  ::unlink(dir.file("zirk_alignments").c_str());
  RunResult bare = run_program(Coverage, {"-i", "queries.fa"}, dir.path);
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_NE(bare.err.find("torve_coverage: no alignment listing at ./zirk_alignments, so the "
                          "templates the filter dropped are not known"),
            std::string::npos)
      << bare.err;
  EXPECT_EQ(read_file(dir.file("templates.tsv")),
            "template\tchain\tlength\thit_range\tstatus\tdropped_why\tpartners\tshare\trestraints\n"
            "tA||1||60\ttA\t60\t1-60\tkept\t-\t2\t-\t40\n"
            "tB||1||60\ttB\t60\t1-60\tkept\t-\t2\t-\t40\n"
            "tE||1||50\ttE\t50\t1-50\tkept\t-\t2\t-\t20\n");
  EXPECT_NE(read_file(dir.file("coverage.tsv")).find("dropped\t50\t-\t0\t0\t1-50\n"),
            std::string::npos);
}

// A run with -scale 0 writes no restraint line and drops every template:
// its queries may be covered, but nothing is guided, and the page says why.
TEST(Coverage, WithScaleZeroNothingIsGuided) {
  TempDir dir;
  write_run(dir);
  write_file(dir.file("zirk_sequences.fa"), read_file(dir.file("queries.fa")));
  write_file(dir.file("hat3"), "");
  write_file(dir.file("hat3.run.json"), record_json(dir, 0));
  RunResult r = run_program(Coverage, {}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("torve_coverage: 0 of 4 queries have residues guided by structure, 0 of "
                       "250 residues in all"),
            std::string::npos)
      << r.err;
  const std::string table = read_file(dir.file("coverage.tsv"));
  EXPECT_NE(table.find("two_pieces first query\t110\ttA||1||60,tB||1||60\t80\t0\t1-110\n"),
            std::string::npos)
      << table;
  const std::string templates = read_file(dir.file("templates.tsv"));
  EXPECT_NE(templates.find("tA||1||60\ttA\t60\t1-60\tdropped\tno_restraints\t0\t-\t0\n"),
            std::string::npos)
      << templates;
  RunResult page = check_page(dir);
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find("top no-guided: 1 3 4\n"), std::string::npos) << page.out;
  EXPECT_NE(read_file(dir.file("coverage.html"))
                .find("With <code>-scale 0</code> the run writes no "
                      "restraint line at all."),
            std::string::npos);
}

// Gaps, stop signs, digits and spaces in the user's sequences are no
// residues: every output numbers the residues without them, as the aligner
// and a viewer do.
TEST(Coverage, GappedInputGivesUngappedNumbers) {
  TempDir plain, gapped;
  write_recorded_run(plain);
  ASSERT_EQ(run_program(Coverage, {}, plain.path).status, 0);
  write_run(gapped);
  std::string with_gaps = "   1 " + TwoPieces.substr(0, 15) + "--" + TwoPieces.substr(15, 30) +
                          "...\n  46 " + TwoPieces.substr(45) + "*";
  std::string queries = ">two_pieces first query\n" + with_gaps + "\n>orphan\n" + linker(40) +
                        "\n>dropped\n" + C + "\n>norestraint\n" + F + "\n";
  write_file(gapped.file("queries.fa"), queries);
  std::string sequences = read_file(gapped.file("zirk_sequences.fa"));
  sequences = sequences.substr(0, sequences.find(">two_pieces")) + queries;
  write_file(gapped.file("zirk_sequences.fa"), sequences);
  write_file(gapped.file("hat3.run.json"), record_json(gapped));
  RunResult r = run_program(Coverage, {}, gapped.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("torve_coverage: 1 queries hold characters that are not residues (gaps, "
                       "stop signs, digits, spaces): \"two_pieces first query\"; residues are "
                       "counted and numbered without them"),
            std::string::npos)
      << r.err;
  for (const char* name : {"coverage.tsv", "hits.tsv", "coverage.features"}) {
    EXPECT_EQ(read_file(gapped.file(name)), read_file(plain.file(name))) << name;
  }
  EXPECT_NE(read_file(gapped.file("coverage.html"))
                .find("characters of its sequence that are no residue"),
            std::string::npos);
}

// A near-identical pair of thousands of residues scores past what the vector
// kernel's 16-bit scores hold: left out and said, not shown cut short.
TEST(Coverage, HitsTooLongToPlaceAreLeftOutAndSaid) {
  TempDir dir;
  std::string chain;
  for (int k = 0; k < 140; ++k) chain += A;  // 8,400 residues
  write_file(dir.file("queries.fa"), ">long\n" + chain + "\n");
  write_file(dir.file("zirk_sequences.fa"),
             ">ZIRK_x||1||8400||0\n" + chain + "\n>long\n" + chain + "\n");
  write_file(dir.file("hat3"), "");
  RunResult r = run_program(Coverage, {"-i", "queries.fa"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("torve_coverage: 1 hits were left out as too long to place"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(
      read_file(dir.file("coverage.tsv")),
      "query\tlength\ttemplates\tcovered\tguided\tlongest_unguided\nlong\t8400\t-\t0\t0\t1-8400\n");
}

/// The names in `dir` that begin with a dot: temporary files left behind.
std::vector<std::string> hidden_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') names.push_back(name);
  }
  return names;
}

TEST(Coverage, BadInputIsNamedWithANonZeroStatus) {
  struct Case {
    const char* what;
    bool recorded;
    std::vector<std::string> args;
    std::string file, content;  // written over the run's file before the run
    int status;
    std::string message;
  };
  const std::string hat3 = "./hat3 line 1: not a restraint line a run writes, ";
  const std::vector<Case> cases = {
      {"unknown option",
       false,
       {"-i", "queries.fa", "-nope"},
       "",
       "",
       2,
       "torve_coverage: unknown option -nope\n"},
      {"bad number",
       false,
       {"-i", "queries.fa", "-min-score", "0"},
       "",
       "",
       2,
       "torve_coverage: -min-score takes a whole number from 1 to 65535 (got \"0\")\n"},
      {"word that is no option",
       false,
       {"-i", "queries.fa", "--", "extra"},
       "",
       "",
       2,
       "torve_coverage: unexpected word \"extra\"\n"},
      {"value missing", false, {"-i"}, "", "", 2, "torve_coverage: -i needs a value\n"},
      {"not a finite number",
       false,
       {"-i", "queries.fa", "-scale", "1e999"},
       "",
       "",
       2,
       "torve_coverage: -scale takes a finite number (got \"1e999\")\n"},
      {"no chance hits allowed",
       false,
       {"-i", "queries.fa", "-evalue=0"},
       "",
       "",
       2,
       "torve_coverage: -evalue takes a number above 0 (got \"0\")\n"},
      {"structure address not of the web",
       false,
       {"-i", "queries.fa", "-structure-url", "javascript:alert({pdb})"},
       "",
       "",
       2,
       "torve_coverage: -structure-url takes an address beginning https:// or http://"},
      {"missing query file",
       false,
       {"-i", "none.fa"},
       "",
       "",
       1,
       "torve_coverage: open none.fa: No such file or directory\n"},
      {"sequence file of another run",
       false,
       {"-i", "queries.fa"},
       "zirk_sequences.fa",
       ">ZIRK_tA||1||60||2\n" + A + "\n",
       1,
       "torve_coverage: ./zirk_sequences.fa does not end with the 4 sequences of queries.fa; give "
       "the sequence file of a finished torve_client run on that file (-sequences)\n"},
      {"too few fields",
       false,
       {"-i", "queries.fa"},
       "hat3",
       "0 1 1 9.00000 3 3 4 4 k\n0 1 2\n",
       1,
       "torve_coverage: ./hat3 line 2: not a restraint line a run writes, not nine fields "
       "separated by single spaces: \"0 1 2\"\n"},
      {"not a number",
       false,
       {"-i", "queries.fa"},
       "hat3",
       "0 1 1 nan 3 3 4 4 k\n",
       1,
       "torve_coverage: " + hat3 + "a score that is not a number from 0 with five decimals"},
      {"infinite",
       false,
       {"-i", "queries.fa"},
       "hat3",
       "0 1 1 inf 3 3 4 4 k\n",
       1,
       "torve_coverage: " + hat3 + "a score that is not a number from 0 with five decimals"},
      {"negative",
       false,
       {"-i", "queries.fa"},
       "hat3",
       "0 1 1 -9.00000 3 3 4 4 k\n",
       1,
       "torve_coverage: " + hat3 + "a score that is not a number from 0 with five decimals"},
      {"self-pair",
       false,
       {"-i", "queries.fa"},
       "hat3",
       "1 1 1 9.00000 3 3 4 4 k\n",
       1,
       "torve_coverage: " + hat3 +
           "a sequence restrained with itself: \"1 1 1 9.00000 3 3 4 4 k\"\n"},
      {"unequal residue fields",
       false,
       {"-i", "queries.fa"},
       "hat3",
       "0 1 1 9.00000 3 4 4 4 k\n",
       1,
       "torve_coverage: " + hat3 + "residue fields that differ"},
      {"restraint of a template not kept",
       false,
       {"-i", "queries.fa"},
       "hat3",
       "0 3 1 9.00000 3 3 4 4 k\n",
       1,
       "torve_coverage: ./hat3 line 1: names a sequence that is not among the 3 templates at the "
       "head of the sequence file: \"0 3 1 9.00000 3 3 4 4 k\"\n"},
      {"restraint past a template's end",
       false,
       {"-i", "queries.fa"},
       "hat3",
       "1 2 1 9.00000 3 3 50 50 k\n",
       1,
       "torve_coverage: ./hat3 line 1: a residue position lies outside its template's sequence: "
       "\"1 2 1 9.00000 3 3 50 50 k\"\n"},
      {"listing cut short",
       false,
       {"-i", "queries.fa", "-alignments", "zirk_alignments"},
       "zirk_alignments",
       "Query tA||1||60 Template tA||1||60\nQUERY           " + A + "\n",
       1,
       "torve_coverage: zirk_alignments line 3: the file ends inside an entry (is it the alignment "
       "listing of this run?)\n"},
      {"listing given but missing",
       false,
       {"-i", "queries.fa", "-alignments", "gone"},
       "",
       "",
       1,
       "torve_coverage: open gone: No such file or directory\n"},
      {"restraint file changed after the run",
       true,
       {},
       "hat3",
       std::string(1000, ' ') + "\n",
       1,
       "torve_coverage: \"./hat3\" has 1001 bytes where the run's record \"./hat3.run.json\" "
       "says"},
      {"not a run record",
       true,
       {},
       "hat3.run.json",
       "{\"record\": \"other\"}",
       1,
       "torve_coverage: run record \"./hat3.run.json\" is not a run record of torve_client (its "
       "\"record\" is not \"torve-run-record\")"},
      {"a later record",
       true,
       {},
       "hat3.run.json",
       "{\"record\": \"torve-run-record\", \"record_version\": 2}",
       1,
       "torve_coverage: run record \"./hat3.run.json\" has record_version 2, newer than 1, the one "
       "this program reads"},
      {"output folder in the way",
       false,
       {"-i", "queries.fa", "-o", "queries.fa"},
       "",
       "",
       1,
       "torve_coverage: cannot make the output folder queries.fa"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.recorded) {
      write_recorded_run(dir);
    } else {
      write_run(dir);
    }
    if (!c.file.empty()) write_file(dir.file(c.file), c.content);
    RunResult r = run_program(Coverage, c.args, dir.path);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    const size_t at = r.err.find(c.message);
    EXPECT_TRUE(at == 0 || (at != std::string::npos && r.err[at - 1] == '\n')) << c.what << "\n"
                                                                               << r.err;
    EXPECT_FALSE(file_exists(dir.file("coverage.html"))) << c.what;
    EXPECT_EQ(hidden_files(dir.path), std::vector<std::string>{}) << c.what;
  }
}

TEST(Coverage, VersionAlone) {
  RunResult r = run_program(Coverage, {"-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.2\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run_program(Coverage, {"--version"}).out, "1.2\n");
}

// Under a file-size limit the page cannot be written whole: the program says
// so with status 1 and the earlier outputs stay as they were, with no
// temporary file left.
TEST(Coverage, AShortWriteKeepsTheEarlierOutputs) {
  TempDir dir;
  write_recorded_run(dir);
  ASSERT_EQ(run_program(Coverage, {}, dir.path).status, 0);
  const std::string page = read_file(dir.file("coverage.html"));
  ASSERT_GT(page.size(), 12u * 1024);
  write_file(dir.file("hat3.run.json"), read_file(dir.file("hat3.run.json")));  // same run again
  RunResult r = run_program("/bin/sh", {"-c", "ulimit -f 10; exec \"$0\"", Coverage}, dir.path);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("torve_coverage: write ./coverage.html: File too large; no output was "
                       "replaced, the earlier ones (if any) are as they were\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(dir.file("coverage.html")), page);
  EXPECT_EQ(hidden_files(dir.path), std::vector<std::string>{});
}

// Ended by a signal while it works, the program leaves no temporary file:
// the queries come from a pipe that it waits on after making them.
TEST(Coverage, ASignalLeavesNoTemporaryFile) {
  TempDir dir;
  write_run(dir);
  const std::string fifo = dir.file("pipe.fa");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  StartedProgram program(Coverage, {"-i", "pipe.fa"}, dir.path);
  // Opening the pipe for writing returns once the program opened it to read.
  auto opened = std::async(std::launch::async, [&] { return ::open(fifo.c_str(), O_WRONLY); });
  if (opened.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    opened.wait();
    ::close(unblock);
    FAIL() << "the program never read its queries";
  }
  const int writer = opened.get();
  ASSERT_GE(writer, 0);
  EXPECT_EQ(hidden_files(dir.path).size(), 5u) << "its temporary outputs, made before it reads";
  program.signal(SIGTERM);
  RunResult r = program.finish(60);
  ::close(writer);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_EQ(hidden_files(dir.path), std::vector<std::string>{});
  EXPECT_FALSE(file_exists(dir.file("coverage.html")));
}

// A full disk: a small file system of its own (root only; skipped elsewhere).
// The program finds an output folder it cannot write before it aligns, and a
// disk that fills while it writes leaves the earlier outputs.
TEST(Coverage, AFullDiskKeepsTheEarlierOutputs) {
  TempDir dir;
  write_recorded_run(dir);
  const std::string disk = dir.file("disk");
  std::filesystem::create_directory(disk);
  if (::geteuid() != 0 ||
      run_program("/bin/mount", {"-t", "tmpfs", "-o", "size=48k", "tmpfs", disk}).status != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { run_program("/bin/umount", {path}); }
  } unmount{disk};
  ASSERT_EQ(run_program(Coverage, {"-o", "disk", "-bars", "0"}, dir.path).status, 0);
  const std::string page = read_file(dir.file("disk/coverage.html"));
  // Fill the rest of the disk, then try again with the full page.
  run_program("/bin/dd", {"if=/dev/zero", "of=" + dir.file("disk/filler"), "bs=1024"});
  RunResult r = run_program(Coverage, {"-o", "disk"}, dir.path);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.file("disk/coverage.html")), page);
  EXPECT_EQ(hidden_files(disk), std::vector<std::string>{});
  // A folder that cannot be written is found before any aligning.
  ASSERT_EQ(run_program("/bin/mount", {"-o", "remount,ro", disk}).status, 0);
  RunResult ro = run_program(Coverage, {"-o", "disk"}, dir.path);
  EXPECT_EQ(ro.status, 1);
  EXPECT_NE(ro.err.find("torve_coverage: cannot write in the output folder disk: Read-only file "
                        "system (nothing was aligned"),
            std::string::npos)
      << ro.err;
}

// ---------------------------------------------------------------------------
// The page in a real browser.

/// The browser: $TORVE_CHROMIUM, else chromium or chromium-browser on the PATH.
std::string find_browser() {
  if (const char* set = std::getenv("TORVE_CHROMIUM"); set && *set) return set;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string d = dirs.substr(start, end - start);
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::string candidate = (d.empty() ? "." : d) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;  ///< row by row, three bytes a pixel
  const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[(size_t{y} * width + x) * 3]; }
};

uint32_t big_endian(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

/// Decodes the 8-bit RGB or RGBA, non-interlaced PNG a browser writes.
bool decode_png(const std::string& png, Image& image, std::string& why) {
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
    return why = "not a PNG", false;
  std::string data;
  uint32_t channels = 0;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = big_endian(png, at);
    const std::string type = png.substr(at + 4, 4);
    if (at + 12 + length > png.size()) return why = "a chunk runs past the end", false;
    if (type == "IHDR") {
      image.width = big_endian(png, at + 8);
      image.height = big_endian(png, at + 12);
      const int depth = uint8_t(png[at + 16]), colour = uint8_t(png[at + 17]),
                interlace = uint8_t(png[at + 20]);
      if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0)
        return why = "an unexpected PNG form", false;
      channels = colour == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      data += png.substr(at + 8, length);
    }
    at += 12 + length;
  }
  if (channels == 0 || image.width == 0 || image.height == 0 || image.width > 10000 ||
      image.height > 20000) {
    return why = "no usable header", false;
  }
  const size_t stride = size_t{image.width} * channels;
  std::vector<uint8_t> raw((stride + 1) * image.height);
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(data.data()), data.size()) !=
          Z_OK ||
      raw_size != raw.size()) {
    return why = "the image data does not inflate", false;
  }
  std::vector<uint8_t> prev(stride, 0), cur(stride);
  image.rgb.resize(size_t{image.width} * image.height * 3);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* line = &raw[y * (stride + 1) + 1];
    for (size_t i = 0; i < stride; ++i) {
      const int a = i >= channels ? cur[i - channels] : 0, b = prev[i],
                c = i >= channels ? prev[i - channels] : 0;
      int predictor = 0;
      switch (filter) {
        case 0: break;
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) / 2; break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: return why = "an unknown row filter", false;
      }
      cur[i] = static_cast<uint8_t>(line[i] + predictor);
    }
    for (uint32_t x = 0; x < image.width; ++x) {
      for (int k = 0; k < 3; ++k)
        image.rgb[(size_t{y} * image.width + x) * 3 + k] = cur[x * channels + k];
    }
    std::swap(prev, cur);
  }
  return true;
}

bool near_colour(const uint8_t* p, uint32_t rgb) {
  return std::abs(p[0] - int((rgb >> 16) & 255)) <= 12 &&
         std::abs(p[1] - int((rgb >> 8) & 255)) <= 12 && std::abs(p[2] - int(rgb & 255)) <= 12;
}

// The page's colours of guided, covered-only and uncovered residues.
constexpr uint32_t GuidedColour = 0x253494, CoveredColour = 0x74a9cf, UncoveredColour = 0xeeeeee;

/// Headless Chromium with the given further arguments; its own profile.
RunResult browse(const std::string& browser, const TempDir& dir, std::vector<std::string> more) {
  static int profiles = 0;
  std::vector<std::string> args = {
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--hide-scrollbars",
      "--user-data-dir=" + dir.file("profile" + std::to_string(++profiles))};
  if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
  args.insert(args.end(), more.begin(), more.end());
  return run_program(browser, args, dir.path, {}, 120);
}

/// The sample run and its page, made once for the browser tests.
struct SamplePage {
  TempDir dir;
  std::string error;
  SamplePage() {
    const std::string sample = std::string(TORVE_SOURCE_DIR) + "/examples/sample";
    Standin standin({"--data", sample});
    RunResult client =
        run_client({"-url", standin.base_url, "-i", sample + "/queries.fa"}, dir.path);
    if (client.status != 0) error = "client: " + client.err;
    RunResult r = run_program(Coverage, {"-i", sample + "/queries.fa"}, dir.path);
    if (error.empty() && r.status != 0) error = "coverage: " + r.err;
  }
};

SamplePage& sample_page() {
  static SamplePage page;
  return page;
}

std::string browser_or_skip_reason(std::string& browser) {
  browser = find_browser();
  if (!browser.empty()) return "";
  return "no Chromium found (looked for $TORVE_CHROMIUM, chromium and chromium-browser on the "
         "PATH); scripts/setup.sh installs Debian's chromium";
}

// The sample's chains are named like structure entries: each chain row links
// to its entry, by the default address or the one -structure-url gives.
TEST(Coverage, SampleChainsLinkToTheirStructureEntries) {
  SamplePage& sample = sample_page();
  ASSERT_EQ(sample.error, "");
  const std::string html = read_file(sample.dir.file("coverage.html"));
  EXPECT_NE(html.find("<a href=\"https://www.rcsb.org/structure/1a6m\">1a6mA</a>"),
            std::string::npos);
  const std::string sample_queries = std::string(TORVE_SOURCE_DIR) + "/examples/sample/queries.fa";
  RunResult r = run_program(Coverage,
                            {"-i", sample_queries, "-o", "own", "-structure-url",
                             "https://example.org/entry/{pdb}/chain/{chain}"},
                            sample.dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string own = read_file(sample.dir.file("own/coverage.html"));
  EXPECT_NE(own.find("<a href=\"https://example.org/entry/1a6m/chain/A\">1a6mA</a>"),
            std::string::npos);
  RunResult none = run_program(Coverage, {"-i", sample_queries, "-o", "none", "-structure-url", ""},
                               sample.dir.path);
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(read_file(sample.dir.file("none/coverage.html")).find("https://"), std::string::npos);
}

// The first query's strip in a screenshot at 1400 pixels: as wide as its
// track, guided and covered where the table says.
TEST(CoverageBrowser, SampleFirstQueryShowsItsStripWhereTheTableSays) {
  std::string browser;
  if (std::string why = browser_or_skip_reason(browser); !why.empty()) GTEST_SKIP() << why;
  SamplePage& sample = sample_page();
  ASSERT_EQ(sample.error, "");
  const TempDir& dir = sample.dir;
  const std::string table = read_file(dir.file("coverage.tsv"));
  const std::string row = table.substr(
      table.find('\n') + 1, table.find('\n', table.find('\n') + 1) - table.find('\n') - 1);
  std::vector<std::string> cells;
  for (size_t start = 0;;) {
    size_t tab = row.find('\t', start);
    cells.push_back(row.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  ASSERT_EQ(cells.size(), 6u) << row;
  const double length = std::stod(cells[1]), covered = std::stod(cells[3]),
               guided = std::stod(cells[4]);
  RunResult shot = browse(browser, dir,
                          {"--window-size=1400,3000", "--screenshot=" + dir.file("page1400.png"),
                           "file://" + dir.file("coverage.html")});
  ASSERT_EQ(shot.status, 0) << shot.err;
  if (const char* keep = std::getenv("TORVE_KEEP_SCREENSHOT"); keep && *keep) {
    write_file(keep, read_file(dir.file("page1400.png")));
  }
  Image image;
  std::string why;
  ASSERT_TRUE(decode_png(read_file(dir.file("page1400.png")), image, why)) << why;
  ASSERT_EQ(image.width, 1400u);
  // The strip is the first band of the state colours 14 pixels high and more
  // than 400 wide (the overview's rows above it are 9 high).
  auto state_pixel = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = image.at(x, y);
    return near_colour(p, GuidedColour) || near_colour(p, CoveredColour) ||
           near_colour(p, UncoveredColour);
  };
  int64_t strip_y = -1, strip_x = -1;
  for (uint32_t y = 0; y + 12 < image.height && strip_y < 0; ++y) {
    uint32_t run = 0;
    for (uint32_t x = 0; x < image.width && strip_y < 0; ++x) {
      bool band = near_colour(image.at(x, y), GuidedColour);
      for (uint32_t dy = 1; band && dy <= 12; ++dy) band = state_pixel(x, y + dy);
      run = band ? run + 1 : 0;
      if (run > 400) strip_y = y + 6, strip_x = x;
    }
  }
  ASSERT_GE(strip_y, 0) << "no strip drawn in the screenshot";
  // The track: the unbroken run of state colours through the band found.
  const auto y = static_cast<uint32_t>(strip_y);
  int64_t first = strip_x, last = strip_x;
  while (first > 0 && state_pixel(static_cast<uint32_t>(first - 1), y)) --first;
  while (last + 1 < image.width && state_pixel(static_cast<uint32_t>(last + 1), y)) ++last;
  int64_t guided_px = 0, covered_px = 0;
  for (int64_t x = first; x <= last; ++x) {
    const uint8_t* p = image.at(static_cast<uint32_t>(x), y);
    guided_px += near_colour(p, GuidedColour);
    covered_px += near_colour(p, CoveredColour);
  }
  const double width = static_cast<double>(last - first + 1);
  EXPECT_GT(width, 1000) << "the track fills the column beside its labels";
  EXPECT_LE(last, 1400 - 12) << "the track ends inside the page's margin";
  EXPECT_NEAR(guided_px, guided / length * width, 3);
  EXPECT_NEAR(covered_px, (covered - guided) / length * width, 3);
}

/// Loads the page in an iframe `width` pixels wide and measures it (a
/// wrapper page's script; the page itself has none): its width against the
/// frame's, boxes that scroll sideways, and the smallest text.
std::string measure(const std::string& browser, const TempDir& dir, int width) {
  const std::string wrapper = dir.file("measure" + std::to_string(width) + ".html");
  write_file(
      wrapper,
      "<!DOCTYPE html><html><body style=\"margin:0\"><iframe id=\"f\" src=\"file://" +
          dir.file("coverage.html") + "\" style=\"width:" + std::to_string(width) +
          "px;height:900px;border:0\"></iframe><pre id=\"out\">pending</pre><script>\n"
          "document.getElementById('f').onload = function () {\n"
          "  var d = this.contentDocument, w = this.contentWindow, smallest = 1000, wide = 0;\n"
          "  var all = d.body.getElementsByTagName('*');\n"
          "  for (var i = 0; i < all.length; i++) {\n"
          "    var e = all[i], own = false;\n"
          "    for (var n = e.firstChild; n; n = n.nextSibling)\n"
          "      if (n.nodeType == 3 && n.textContent.trim()) own = true;\n"
          "    var r = e.getBoundingClientRect();\n"
          "    if (r.right > d.documentElement.clientWidth + 1) wide++;\n"
          "    if (!own || (r.width == 0 && r.height == 0)) continue;\n"
          "    smallest = Math.min(smallest, parseFloat(w.getComputedStyle(e).fontSize));\n"
          "  }\n"
          "  document.getElementById('out').textContent = 'overflow ' +\n"
          "    (d.documentElement.scrollWidth - d.documentElement.clientWidth) +\n"
          "    ' wide ' + wide + ' smallest ' + smallest;\n"
          "};\n</script></body></html>\n");
  RunResult r = browse(browser, dir,
                       {"--allow-file-access-from-files", "--virtual-time-budget=10000",
                        "--window-size=" + std::to_string(std::max(width + 20, 500)) + ",1000",
                        "--dump-dom", "file://" + wrapper});
  const size_t at = r.out.find("<pre id=\"out\">");
  if (r.status != 0 || at == std::string::npos) return "browser failed: " + r.err;
  return r.out.substr(at + 14, r.out.find('<', at + 14) - at - 14);
}

// Readable at 400 and 1400 pixels: nothing wider than the frame, no box
// that scrolls sideways, no text below 11 pixels. Screenshots of both are
// kept where TORVE_KEEP_SCREENSHOTS names a folder.
TEST(CoverageBrowser, ReadableAt400And1400Pixels) {
  std::string browser;
  if (std::string why = browser_or_skip_reason(browser); !why.empty()) GTEST_SKIP() << why;
  SamplePage& sample = sample_page();
  ASSERT_EQ(sample.error, "");
  for (int width : {400, 1400}) {
    EXPECT_EQ(measure(browser, sample.dir, width), "overflow 0 wide 0 smallest 11") << width;
  }
  if (const char* keep = std::getenv("TORVE_KEEP_SCREENSHOTS"); keep && *keep) {
    const std::string wrapper = sample.dir.file("narrow.html");
    write_file(wrapper,
               "<!DOCTYPE html><html><body style=\"margin:0\"><iframe src=\"file://" +
                   sample.dir.file("coverage.html") +
                   "\" style=\"width:400px;height:6000px;border:0\"></iframe></body></html>\n");
    browse(browser, sample.dir,
           {"--window-size=500,6000", "--screenshot=" + std::string(keep) + "/coverage_400.png",
            "file://" + wrapper});
    browse(browser, sample.dir,
           {"--window-size=1400,6000", "--screenshot=" + std::string(keep) + "/coverage_1400.png",
            "file://" + sample.dir.file("coverage.html")});
  }
}

// In print no query heading is left at a page's foot without its chart: every
// page of the print preview that names a query also shows its chart's words.
TEST(CoverageBrowser, PrintKeepsEachHeadingWithItsChart) {
  std::string browser;
  if (std::string why = browser_or_skip_reason(browser); !why.empty()) GTEST_SKIP() << why;
  SamplePage& sample = sample_page();
  ASSERT_EQ(sample.error, "");
  const std::string pdf = sample.dir.file("page.pdf");
  RunResult printed = browse(browser, sample.dir,
                             {"--no-pdf-header-footer", "--print-to-pdf=" + pdf,
                              "file://" + sample.dir.file("coverage.html")});
  ASSERT_EQ(printed.status, 0) << printed.err;
  ASSERT_GT(read_file(pdf).size(), 10000u);
  if (const char* keep = std::getenv("TORVE_KEEP_SCREENSHOTS"); keep && *keep) {
    write_file(std::string(keep) + "/coverage_print.pdf", read_file(pdf));
  }
  if (::access("/usr/bin/pdftotext", X_OK) != 0) {
    GTEST_SKIP() << "the print preview was made; pdftotext (poppler-utils) is not installed to "
                    "read its pages";
  }
  RunResult text = run_program("/usr/bin/pdftotext", {"-layout", pdf, "-"});
  ASSERT_EQ(text.status, 0) << text.err;
  // Pages are separated by form feeds; a query's heading "N. <label>" must
  // be followed on its page by its chart's "guided / covered" line.
  size_t page_start = 0;
  int headings = 0;
  while (page_start < text.out.size()) {
    size_t page_end = text.out.find('\f', page_start);
    if (page_end == std::string::npos) page_end = text.out.size();
    // The page's lines without their layout indentation.
    std::string page = "\n";
    for (size_t at = page_start; at < page_end;) {
      size_t eol = text.out.find('\n', at);
      if (eol == std::string::npos || eol > page_end) eol = page_end;
      size_t begin = text.out.find_first_not_of(' ', at);
      if (begin > eol) begin = eol;
      page += text.out.substr(begin, eol - begin) + "\n";
      at = eol + 1;
    }
    for (int q = 1; q <= 16; ++q) {
      const std::string heading = "\n" + std::to_string(q) + ". ";
      const size_t at = page.find(heading);
      if (at == std::string::npos || page.find("residues; guided", at) == std::string::npos)
        continue;
      ++headings;
      EXPECT_NE(page.find("guided / covered", at), std::string::npos)
          << "query " << q << "'s heading without its chart on its page";
    }
    page_start = page_end + 1;
  }
  EXPECT_GE(headings, 16);
}

}  // namespace

// Another user's symbolic link planted at an output in a shared folder (sticky,
// writable by all) is not followed: the run ends before its work, saying why,
// and the file it points to stays as it was (never replaced by the page).
// Needs root, to plant the link as nobody.
TEST(Coverage, StrangersSymlinkAtAnOutputIsNotFollowed) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to plant a link as nobody";
  }
  TempDir home;
  write_file(home.file("notes.txt"), "the user's notes\n");
  TempDir shared;
  write_run(shared);
  ASSERT_EQ(chmod(shared.path.c_str(), 01777), 0);
  const RunResult planted = run_program(
      "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/ln", "-s",
                           home.file("notes.txt"), shared.file("coverage.html")});
  ASSERT_EQ(planted.status, 0) << planted.err;
  const RunResult r = run_program(Coverage, {"-i", "queries.fa"}, shared.path, {}, 60);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find("torve_coverage: the output ./coverage.html is a symbolic link of user \"nobody\" "
                 "(uid 65534) in a shared folder with the sticky bit, so it is not followed"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(home.file("notes.txt")), "the user's notes\n");
  EXPECT_FALSE(file_exists(shared.file("coverage.tsv")));
}

// ---------------------------------------------------------------------------
// The companion on runs of the real client against the stand-in.

namespace {

std::vector<std::string> split_text(const std::string& text, char at) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t to; (to = text.find(at, from)) != std::string::npos; from = to + 1) {
    parts.push_back(text.substr(from, to - from));
  }
  parts.push_back(text.substr(from));
  return parts;
}

/// A run of the client on `queries` (with `args`, and the further files
/// `files`, name and content) in a fresh folder, and the companion on it
/// without any option.
struct RealRun {
  TempDir dir;
  RunResult client, coverage;
  RealRun(const Standin& standin, const std::string& queries, std::vector<std::string> args = {},
          const std::map<std::string, std::string>& files = {}) {
    write_file(dir.file("queries.fa"), queries);
    for (const auto& [name, content] : files) write_file(dir.file(name), content);
    args.insert(args.begin(), {"-url", standin.base_url, "-i", "queries.fa"});
    client = run_client(args, dir.path);
    if (client.status == 0) coverage = run_program(Coverage, {}, dir.path);
  }
};

/// templates.tsv says of every template what the run's record says: kept or
/// dropped and why, its partners, its share, and the restraint lines the
/// final restraint file holds for it.
void expect_templates_as_recorded(const TempDir& dir) {
  const torve::RecordedRun record =
      torve::read_run_record(dir.file("hat3.run.json"), torve::system_env());
  std::vector<int64_t> lines_of(static_cast<size_t>(record.counts.templates_kept), 0);
  for (const std::string& line : split_text(read_file(dir.file("hat3")), '\n')) {
    if (line.empty()) continue;
    const std::vector<std::string> fields = split_text(line, ' ');
    ++lines_of.at(std::stoul(fields.at(0)));
    ++lines_of.at(std::stoul(fields.at(1)));
  }
  std::map<std::string, std::vector<std::string>> rows;
  for (const std::string& line : split_text(read_file(dir.file("templates.tsv")), '\n')) {
    const std::vector<std::string> cells = split_text(line, '\t');
    if (cells.size() == 9 && cells[0] != "template") rows[cells[0]] = cells;
  }
  ASSERT_EQ(rows.size(), record.templates.size());
  for (const torve::RecordedTemplate& t : record.templates) {
    SCOPED_TRACE(t.label);
    ASSERT_TRUE(rows.count(t.label));
    const std::vector<std::string>& row = rows[t.label];
    const bool kept = t.final_index >= 0;
    std::string share = "-";
    if (t.share_known) {
      const auto permille = static_cast<int64_t>(t.share * 10 + 0.5);
      share = std::to_string(permille / 10) + "." + std::to_string(permille % 10);
    }
    EXPECT_EQ(row[1], t.chain);
    EXPECT_EQ(row[3], std::to_string(t.start) + "-" + std::to_string(t.end));
    EXPECT_EQ(row[4], kept ? "kept" : "dropped");
    EXPECT_EQ(row[5], kept ? "-" : t.dropped);
    EXPECT_EQ(row[6], std::to_string(t.partners));
    EXPECT_EQ(row[7], share);
    EXPECT_EQ(row[8], std::to_string(kept ? lines_of.at(t.final_index) : 0));
  }
}

}  // namespace

// On the sample, and on it with -scale 0 (no restraint line at all, every
// template dropped for want of restraints): the tables say what the record
// says, and with -scale 0 no residue is guided.
TEST(Coverage, RealRunsAgreeWithTheirRecord) {
  Standin standin({"--data", sample_dir()});
  const std::string queries = read_file(sample_dir() + "/queries.fa");
  RealRun sample(standin, queries);
  ASSERT_EQ(sample.client.status, 0) << sample.client.err;
  ASSERT_EQ(sample.coverage.status, 0) << sample.coverage.err;
  expect_templates_as_recorded(sample.dir);
  const torve::RecordedRun record =
      torve::read_run_record(sample.dir.file("hat3.run.json"), torve::system_env());
  EXPECT_GT(record.counts.templates_dropped, 0);
  EXPECT_NE(read_file(sample.dir.file("coverage.html"))
                .find("<p class=\"small\">" + std::to_string(record.counts.templates_kept) +
                      " templates kept, " + std::to_string(record.counts.templates_dropped) +
                      " dropped by the filter; " + std::to_string(record.counts.restraint_lines) +
                      " restraint lines."),
            std::string::npos);

  RealRun unscaled(standin, queries, {"-scale", "0"});
  ASSERT_EQ(unscaled.client.status, 0) << unscaled.client.err;
  ASSERT_EQ(unscaled.coverage.status, 0) << unscaled.coverage.err;
  expect_templates_as_recorded(unscaled.dir);
  const torve::RecordedRun none =
      torve::read_run_record(unscaled.dir.file("hat3.run.json"), torve::system_env());
  EXPECT_EQ(none.counts.restraint_lines, 0);
  for (const torve::RecordedTemplate& t : none.templates) EXPECT_EQ(t.dropped, "no_restraints");
  EXPECT_NE(unscaled.coverage.err.find("torve_coverage: 0 of 16 queries have residues guided by "
                                       "structure, 0 of "),
            std::string::npos)
      << unscaled.coverage.err;
  for (const std::string& line : split_text(read_file(unscaled.dir.file("coverage.tsv")), '\n')) {
    const std::vector<std::string> cells = split_text(line, '\t');
    if (cells.size() == 6 && cells[0] != "query") {
      EXPECT_EQ(cells[4], "0") << line;
    }
  }
  EXPECT_NE(read_file(unscaled.dir.file("coverage.html"))
                .find("With <code>-scale 0</code> the run writes no restraint line at all."),
            std::string::npos);
  // The dropped templates still cover: the listing gave their sequences.
  EXPECT_NE(read_file(unscaled.dir.file("coverage.tsv")).find("\t0\t1-"), std::string::npos);
}

// A file of the run changed after it, even with its size kept, is refused
// by its SHA-256, naming the file and the record; the outputs stay as they were.
TEST(Coverage, FilesThatAreNotTheRunsAreRefusedByTheirChecksum) {
  Standin standin({"--data", sample_dir()});
  RealRun run(standin, read_file(sample_dir() + "/queries.fa"));
  ASSERT_EQ(run.coverage.status, 0) << run.coverage.err;
  const std::string page = read_file(run.dir.file("coverage.html"));
  struct Case {
    std::string file, role;
  } cases[] = {{"queries.fa", "the run read"},
               {"hat3", "the run wrote"},
               {"zirk_sequences.fa", "the run wrote"},
               {"zirk_alignments", "the run wrote"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = run.dir.file(c.file);
    const std::string good = read_file(path);
    std::string changed = good;
    // One residue letter or digit of the middle changed: the same size,
    // another checksum, a file the program would read as well.
    const size_t at = changed.find_first_of("ACDEFGHIKLMNPQRSTVWY123456789", changed.size() / 2);
    ASSERT_NE(at, std::string::npos);
    changed[at] = changed[at] == 'A'   ? 'C'
                  : changed[at] == '1' ? '2'
                  : changed[at] < 'A'  ? '1'
                                       : 'A';
    write_file(path, changed);
    const RunResult r = run_program(Coverage, {}, run.dir.path);
    EXPECT_EQ(r.status, 1);
    // The restraint file as -hat3 names it by default, the others where the record puts them.
    const std::string shown = c.file == "hat3" ? "./hat3" : c.file;
    EXPECT_EQ(r.err.rfind("torve_coverage: \"" + shown + "\" has SHA-256 ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" where the run's record \"./hat3.run.json\" says " +
                         torve::sha256_hex(good) + ": it is not the file " + c.role +
                         " (was it changed since, or made by another run?)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(run.dir.file("coverage.html")), page);
    write_file(path, good);
  }
  EXPECT_EQ(run_program(Coverage, {}, run.dir.path).status, 0);
}

// Gapped input through whole runs: the same templates (one list for both
// runs) for the sample as it is and with "--", "..." and a trailing "*" in
// every sequence give the same tables and feature file, numbered without the
// gaps; the lysozyme of 129 letters stays 129 residues.
TEST(Coverage, GappedRealRunGivesUngappedNumbers) {
  Standin standin({"--data", sample_dir()});
  const std::string queries = read_file(sample_dir() + "/queries.fa");
  RealRun found(standin, queries);
  ASSERT_EQ(found.client.status, 0) << found.client.err;
  std::string list;
  for (const torve::RecordedTemplate& t :
       torve::read_run_record(found.dir.file("hat3.run.json"), torve::system_env()).templates) {
    list += t.label + "\n";
  }
  std::string gapped;
  for (const std::string& record : split_text(queries, '>')) {
    if (record.empty()) continue;
    const size_t end = record.find('\n');
    std::string sequence;
    for (char c : record.substr(end + 1))
      if (c != '\n') sequence += c;
    gapped += ">" + record.substr(0, end) + "\n" + sequence.substr(0, 15) + "--" +
              sequence.substr(15, 25) + "..." + sequence.substr(40) + "*\n";
  }
  RealRun plain(standin, queries, {"-templates", "list.txt"}, {{"list.txt", list}});
  RealRun with_gaps(standin, gapped, {"-templates", "list.txt"}, {{"list.txt", list}});
  for (const RealRun* run : {&plain, &with_gaps}) {
    ASSERT_EQ(run->client.status, 0) << run->client.err;
    ASSERT_EQ(run->coverage.status, 0) << run->coverage.err;
  }
  EXPECT_EQ(read_file(with_gaps.dir.file("hat3")), read_file(plain.dir.file("hat3")));
  EXPECT_NE(with_gaps.coverage.err.find("torve_coverage: 16 queries hold characters that are not "
                                        "residues"),
            std::string::npos)
      << with_gaps.coverage.err;
  for (const char* name : {"coverage.tsv", "templates.tsv", "hits.tsv", "coverage.features"}) {
    EXPECT_EQ(read_file(with_gaps.dir.file(name)), read_file(plain.dir.file(name))) << name;
  }
  EXPECT_NE(read_file(with_gaps.dir.file("coverage.tsv"))
                .find("6lyzA|lysozyme|Lysozyme C, hen egg white (tetragonal form)\t129\t"),
            std::string::npos);
}
