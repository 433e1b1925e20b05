// SPDX-License-Identifier: MIT
// torve_coverage as a whole program: a small run made for the purpose (a
// query made of two templates' pieces joined by an unrelated stretch, a query
// without template, templates dropped by the filter and one without any
// restraint), its tables and feature file checked exactly, its page parsed as
// XML with every bar and strip stretch where its residue range says; bad input;
// and the sample's page looked at in a real headless browser.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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

std::string fixture_page_summary() {
  return "1 g1-20 c21-40 u41-70 g71-95 c96-110 "
         "tA||1||60:1-40 tB||1||60:71-110\n"
         "2 u1-40 \n"
         "3 c1-50 tC||1||50:1-50\n"
         "4 c1-50 tF||1||50:1-50\n";
}

TEST(Coverage, PiecesOrphanDroppedAndUnrestrainedTemplates) {
  TempDir dir;
  write_run(dir);
  RunResult r =
      run_program(Coverage, {"-i", "queries.fa", "-filter", "40", "-threads", "3"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "torve_coverage: no template covers \"orphan\"\n"
            "torve_coverage: 1 of 4 queries have residues guided by structure, 45 of 250 residues "
            "in all; "
            "coverage.html, coverage.tsv, templates.tsv, hits.tsv and coverage.features are in the "
            "current folder\n");
  EXPECT_EQ(read_file(dir.file("coverage.tsv")),
            "query\tlength\ttemplates\tcovered\tguided\tlongest_unguided\n"
            "two_pieces first query\t110\ttA||1||60,tB||1||60\t80\t45\t21-70\n"
            "orphan\t40\t-\t0\t0\t1-40\n"
            "dropped\t50\ttC||1||50\t50\t0\t1-50\n"
            "norestraint\t50\ttF||1||50\t50\t0\t1-50\n");
  EXPECT_EQ(read_file(dir.file("templates.tsv")),
            "template\tlength\thit_range\tstatus\tpartners\tshare\trestraints\n"
            "tA||1||60\t60\t1-60\tkept\t2\t40.0\t40\n"
            "tB||1||60\t60\t1-60\tkept\t2\t40.0\t40\n"
            "tC||1||50\t50\t1-50\tdropped\t1\t20.0\t0\n"
            "tD||1||50\t50\t1-50\tdropped\t1\t20.0\t0\n"
            "tE||1||50\t50\t1-50\tkept\t2\t40.0\t20\n"
            "tF||1||50\t50\t1-50\tdropped\t0\t0.0\t0\n");
  const std::string guided = "structure-guided: aligned to template residues with restraints\t";
  const std::string covered = "covered by a template, without restraints\t";
  EXPECT_EQ(read_file(dir.file("coverage.features")),
            "guided\t1b7837\ncovered\ta6dba0\nSTARTGROUP\ttorve_coverage\n" + guided +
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

  RunResult page = run_program(
      "/usr/bin/env", {"python3", std::string(TORVE_SOURCE_DIR) + "/tests/coverage/check_page.py",
                       dir.file("coverage.html"), dir.file("hits.tsv")});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out, fixture_page_summary());
  const std::string html = read_file(dir.file("coverage.html"));
  EXPECT_NE(html.find("<li><a href=\"#q2\">orphan</a></li>"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("http"), std::string::npos) << "the page names no outside file";

  // The same run gives the same bytes, on one thread too; -o puts them elsewhere.
  RunResult again = run_program(
      Coverage, {"-i", "queries.fa", "-filter", "40", "-threads", "1", "-o", "again"}, dir.path);
  ASSERT_EQ(again.status, 0) << again.err;
  for (const char* name :
       {"coverage.tsv", "templates.tsv", "hits.tsv", "coverage.features", "coverage.html"}) {
    EXPECT_EQ(read_file(dir.file(std::string("again/") + name)), read_file(dir.file(name))) << name;
  }
}

TEST(Coverage, WithoutListingTheDroppedTemplatesAreUnknown) {
  TempDir dir;
  write_run(dir);
  ::unlink(dir.file("zirk_alignments").c_str());
  RunResult r = run_program(Coverage, {"-i", "queries.fa"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.err.find(
          "torve_coverage: no alignment listing at ./zirk_alignments, so the templates the filter "
          "dropped are not known"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(dir.file("templates.tsv")),
            "template\tlength\thit_range\tstatus\tpartners\tshare\trestraints\n"
            "tA||1||60\t60\t1-60\tkept\t2\t-\t40\n"
            "tB||1||60\t60\t1-60\tkept\t2\t-\t40\n"
            "tE||1||50\t50\t1-50\tkept\t2\t-\t20\n");
  EXPECT_NE(read_file(dir.file("coverage.tsv")).find("dropped\t50\t-\t0\t0\t1-50\n"),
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

TEST(Coverage, BadInputIsNamedWithANonZeroStatus) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string file, content;  // written over the run's file before the run
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no -i",
       {},
       "",
       "",
       2,
       "torve_coverage: -i names the FASTA file the run was made on\nusage:"},
      {"unknown option",
       {"-i", "queries.fa", "-nope"},
       "",
       "",
       2,
       "torve_coverage: unknown option -nope\n"},
      {"bad number",
       {"-i", "queries.fa", "-min-score", "0"},
       "",
       "",
       2,
       "torve_coverage: -min-score takes a whole number from 1 to 65535 (got \"0\")\n"},
      {"missing query file",
       {"-i", "none.fa"},
       "",
       "",
       1,
       "torve_coverage: open none.fa: No such file or directory\n"},
      {"sequence file of another run",
       {"-i", "queries.fa"},
       "zirk_sequences.fa",
       ">ZIRK_tA||1||60||2\n" + A + "\n",
       1,
       "torve_coverage: ./zirk_sequences.fa does not end with the 4 sequences of queries.fa; give "
       "the sequence file "
       "of a finished torve_client run on that file (-sequences)\n"},
      {"restraint line of another format",
       {"-i", "queries.fa"},
       "hat3",
       "0 1 1 9.00000 3 3 4 4 k\n0 1 2\n",
       1,
       "torve_coverage: ./hat3 line 2: not a restraint line (nine fields, the third 1, the last "
       "k): \"0 1 2\"\n"},
      {"restraint of a template not kept",
       {"-i", "queries.fa"},
       "hat3",
       "0 3 1 9.00000 3 3 4 4 k\n",
       1,
       "torve_coverage: ./hat3 line 1: names a sequence that is not among the 3 templates at the "
       "head of the "
       "sequence file: \"0 3 1 9.00000 3 3 4 4 k\"\n"},
      {"restraint past a template's end",
       {"-i", "queries.fa"},
       "hat3",
       "1 2 1 9.00000 3 3 50 50 k\n",
       1,
       "torve_coverage: ./hat3 line 1: a residue position lies outside its template's sequence: "
       "\"1 2 1 9.00000 3 3 50 50 k\"\n"},
      {"listing cut short",
       {"-i", "queries.fa", "-alignments", "zirk_alignments"},
       "zirk_alignments",
       "Query tA||1||60 Template tA||1||60\nQUERY           " + A + "\n",
       1,
       "torve_coverage: zirk_alignments line 2: the file ends inside an entry (is it the alignment "
       "listing of this "
       "run?)\n"},
      {"listing given but missing",
       {"-i", "queries.fa", "-alignments", "gone"},
       "",
       "",
       1,
       "torve_coverage: open gone: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_run(dir);
    if (!c.file.empty()) write_file(dir.file(c.file), c.content);
    RunResult r = run_program(Coverage, c.args, dir.path);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.substr(0, c.message.size()), c.message) << c.what;
    EXPECT_FALSE(file_exists(dir.file("coverage.html"))) << c.what;
  }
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
constexpr uint32_t GuidedColour = 0x1b7837, CoveredColour = 0xa6dba0, UncoveredColour = 0xe4e4e4;

TEST(CoverageBrowser, SampleFirstQueryShowsItsStripWhereTheTableSays) {
  const std::string browser = find_browser();
  if (browser.empty()) {
    GTEST_SKIP() << "no Chromium found (looked for $TORVE_CHROMIUM, chromium and chromium-browser "
                    "on the PATH); "
                    "scripts/setup.sh installs Debian's chromium";
  }
  TempDir dir;
  const std::string sample = std::string(TORVE_SOURCE_DIR) + "/examples/sample";
  {
    Standin standin({"--data", sample});
    RunResult client =
        run_client({"-url", standin.base_url, "-i", sample + "/queries.fa"}, dir.path);
    ASSERT_EQ(client.status, 0) << client.err;
  }
  RunResult r = run_program(Coverage, {"-i", sample + "/queries.fa"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  // The first query's row of the table: length, covered, guided.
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

  // A window 1020 pixels wide gives the page's 1000-pixel column (10 pixels of
  // padding each side), so the drawings' 980 units are 1000 pixels.
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + dir.file("profile"),
                                   "--hide-scrollbars",
                                   "--window-size=1020,1600",
                                   "--screenshot=" + dir.file("page.png"),
                                   "file://" + dir.file("coverage.html")};
  if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
  RunResult shot = run_program(browser, args, dir.path, {}, 120);
  ASSERT_EQ(shot.status, 0) << shot.err;
  if (const char* keep = std::getenv("TORVE_KEEP_SCREENSHOT"); keep && *keep) {
    write_file(keep, read_file(dir.file("page.png")));
  }
  Image image;
  std::string why;
  ASSERT_TRUE(decode_png(read_file(dir.file("page.png")), image, why)) << why;
  ASSERT_EQ(image.width, 1020u);

  // The first pixel row with a long run of the guided or covered colour is
  // the first query's strip (the legend's swatches are 16 pixels wide; table
  // borders are grey like uncovered residues).
  const double scale = 1000.0 / 980.0;
  const auto track_left = static_cast<uint32_t>(10 + 170 * scale),
             track_right = static_cast<uint32_t>(10 + 960 * scale);
  int64_t strip_y = -1;
  for (uint32_t y = 0; y < image.height && strip_y < 0; ++y) {
    uint32_t run = 0;
    for (uint32_t x = track_left; x < track_right; ++x) {
      const uint8_t* p = image.at(x, y);
      run = near_colour(p, GuidedColour) || near_colour(p, CoveredColour) ? run + 1 : 0;
      if (run > 200) strip_y = y + 2;
    }
  }
  ASSERT_GE(strip_y, 0) << "no strip drawn in the screenshot";
  int64_t guided_px = 0, covered_px = 0, first = -1, last = -1;
  // Along that row, from just left of the track (its label ends 6 units
  // before it) to the page's edge.
  for (uint32_t x = track_left - 5; x < image.width; ++x) {
    const uint8_t* p = image.at(x, static_cast<uint32_t>(strip_y));
    const bool g = near_colour(p, GuidedColour), c = near_colour(p, CoveredColour),
               u = near_colour(p, UncoveredColour);
    guided_px += g;
    covered_px += c;
    if (g || c || u) {
      if (first < 0) first = x;
      last = x;
    }
  }
  const double width = 790 * scale;
  EXPECT_NEAR(first, 10 + 170 * scale, 2);
  EXPECT_NEAR(last, 10 + 960 * scale, 2);
  EXPECT_NEAR(guided_px, guided / length * width, 3);
  EXPECT_NEAR(covered_px, (covered - guided) / length * width, 3);
}

}  // namespace
