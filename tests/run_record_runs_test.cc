// SPDX-License-Identifier: MIT
// The run record through whole runs of the built client against the stand-in:
// every field present, in order, and true to the files, the console and the
// stand-in's request log, on the sample and on a run with other settings and
// the answer store; no credential in it; no record after a failed run; a
// record path that cannot be used leaves the run as it was, said once.
#include <gtest/gtest.h>

#include <simdjson.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fasta.h"
#include "record_json.h"
#include "run_dir.h"
#include "run_record.h"
#include "sha256.h"
#include "templates.h"
#include "test_util.h"

using namespace torve_test;

namespace {

const std::string Sample = std::string(TORVE_SOURCE_DIR) + "/examples/sample";
const std::string Tiny = std::string(TORVE_TEST_DATA) + "/tiny";

/// The lines of `text` (without their line ends).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

/// A file as the record must show it: size and SHA-256 as sha256sum gives it.
void expect_file(simdjson::dom::element e, const std::string& shown, const std::string& path) {
  EXPECT_EQ(keys_of(e), (std::vector<std::string>{"path", "bytes", "sha256"}));
  EXPECT_EQ(text_of(e["path"]), shown);
  EXPECT_EQ(int64_t(e["bytes"]), static_cast<int64_t>(std::filesystem::file_size(path))) << shown;
  const RunResult sum = run_program("/usr/bin/sha256sum", {path});
  ASSERT_EQ(sum.status, 0);
  EXPECT_EQ(text_of(e["sha256"]), sum.out.substr(0, 64)) << shown;
}

/// What every record holds, checked against the run's files and console:
/// the layout, the times, the outputs, the counts (with the summary line on
/// standard error), every template (with the listing, the sequence file and
/// the note of dropped templates) and the requests (with the stand-in's log).
/// `dir` is the run's folder, `hat3`, `sequences`, `alignments` the paths as
/// given (relative to it).
void expect_record_true(simdjson::dom::element r, const std::string& dir, const RunResult& run,
                        const std::string& hat3, const std::string& sequences,
                        const std::string& alignments, const std::vector<LoggedRequest>& log,
                        bool offline = false) {
  EXPECT_EQ(keys_of(r), TopKeys);
  EXPECT_EQ(text_of(r["record"]), "torve-run-record");
  EXPECT_EQ(int64_t(r["record_version"]), 1);
  EXPECT_EQ(text_of(r["program"]["name"]), "torve_client");
  EXPECT_NE(run.out.find("TORVE-ZIRK Client v " + text_of(r["program"]["version"]) + "\n"),
            std::string::npos);
  const std::regex instant("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
  const std::string started = text_of(r["started"]);
  const std::string finished = text_of(r["finished"]);
  EXPECT_TRUE(std::regex_match(started, instant)) << started;
  EXPECT_TRUE(std::regex_match(finished, instant)) << finished;
  EXPECT_LE(started, finished);
  EXPECT_EQ(keys_of(r["settings"]),
            (std::vector<std::string>{"i", "templates", "url", "slice", "filter", "threshold",
                                      "scale", "length", "lookaround", "alpha", "structure_only",
                                      "hat3", "sequences", "alignments"}));
  EXPECT_EQ(text_of(r["settings"]["hat3"]), hat3);
  EXPECT_EQ(text_of(r["settings"]["sequences"]), sequences);
  EXPECT_EQ(text_of(r["settings"]["alignments"]), alignments);
  for (auto [name, value] : simdjson::dom::object(r["environment"])) {
    EXPECT_EQ(std::string(name).rfind("TORVE_", 0), 0u) << name;
  }

  auto at = [&](const std::string& path) { return path.front() == '/' ? path : dir + "/" + path; };
  simdjson::dom::element out = r["outputs"];
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"hat3", "sequences", "alignments"}));
  expect_file(out["hat3"], hat3, at(hat3));
  expect_file(out["sequences"], sequences, at(sequences));

  // The counts, against the files and the summary line.
  simdjson::dom::element c = r["counts"];
  EXPECT_EQ(keys_of(c),
            (std::vector<std::string>{"queries", "hits", "templates", "templates_kept",
                                      "templates_dropped", "domains", "domain_pairs", "alignments",
                                      "template_pairs", "pairs_joined", "restraint_lines",
                                      "templates_with_restraints", "filter_cutoff"}));
  const int64_t templates = c["templates"];
  const int64_t kept = c["templates_kept"];
  const int64_t domains = c["domains"];
  EXPECT_EQ(int64_t(c["queries"]), int64_t(r["input"]["sequences"]));
  EXPECT_GE(int64_t(c["hits"]), templates);
  EXPECT_EQ(int64_t(c["templates_dropped"]), templates - kept);
  EXPECT_EQ(int64_t(c["domain_pairs"]), domains * (domains - 1) / 2);
  EXPECT_EQ(int64_t(c["template_pairs"]), templates * (templates - 1) / 2);
  EXPECT_EQ(int64_t(c["restraint_lines"]),
            static_cast<int64_t>(lines_of(read_file(at(hat3))).size()));
  const std::string summary =
      "torve_client: " + std::to_string(templates) + " templates found, " + std::to_string(kept) +
      " kept and " + std::to_string(templates - kept) + " dropped by the filter; " +
      std::to_string(int64_t(c["pairs_joined"])) + " of " +
      std::to_string(int64_t(c["template_pairs"])) +
      " template pairs joined by structural alignments; " +
      std::to_string(int64_t(c["restraint_lines"])) + " restraint lines written\n";
  EXPECT_NE(run.err.find(summary), std::string::npos) << run.err;

  // Every template, against the listing's first entries, the kept records of
  // the sequence file and the filter's rule.
  const std::vector<std::string> sequence_lines = lines_of(read_file(at(sequences)));
  std::vector<std::string> listing;
  if (alignments != "/dev/null") listing = lines_of(read_file(at(alignments)));
  const int64_t m = c["templates_with_restraints"];
  const int64_t cutoff = c["filter_cutoff"];
  simdjson::dom::array list = r["templates"];
  EXPECT_EQ(static_cast<int64_t>(list.size()), templates);
  std::set<std::string> domain_ids;
  for (auto id : simdjson::dom::array(r["answers"]["domain_ids"])) domain_ids.insert(text_of(id));
  EXPECT_EQ(static_cast<int64_t>(domain_ids.size()), domains);
  std::vector<std::string> chains;
  int64_t index = 0;
  int64_t next_kept = 0;
  int64_t with_restraints = 0;
  std::vector<std::string> dropped_names;
  for (simdjson::dom::element t : list) {
    SCOPED_TRACE(text_of(t["label"]));
    EXPECT_EQ(keys_of(t),
              (std::vector<std::string>{"label", "chain", "start", "end", "index", "domains",
                                        "partners", "kept", "final_index", "dropped", "share"}));
    const std::string label = text_of(t["label"]);
    const std::string chain = text_of(t["chain"]);
    EXPECT_EQ(label, chain + "||" + std::to_string(int64_t(t["start"])) + "||" +
                         std::to_string(int64_t(t["end"])));
    EXPECT_EQ(int64_t(t["index"]), index);
    if (std::find(chains.begin(), chains.end(), chain) == chains.end()) chains.push_back(chain);
    for (auto d : simdjson::dom::array(t["domains"])) EXPECT_TRUE(domain_ids.count(text_of(d)));
    if (!listing.empty()) {
      ASSERT_GT(listing.size(), static_cast<size_t>(7 * index));
      EXPECT_EQ(listing[7 * index], "Query " + label + " Template " + label);
    }
    const int64_t partners = t["partners"];
    with_restraints += partners > 0;
    const bool is_kept = t["kept"];
    EXPECT_EQ(is_kept, partners > 0 && partners >= cutoff);
    if (is_kept) {
      EXPECT_EQ(int64_t(t["final_index"]), next_kept);
      EXPECT_TRUE(t["dropped"].is_null());
      ASSERT_GT(sequence_lines.size(), static_cast<size_t>(2 * next_kept));
      EXPECT_EQ(sequence_lines[2 * next_kept], ">ZIRK_" + label + "||" + std::to_string(partners));
      ++next_kept;
    } else {
      EXPECT_TRUE(t["final_index"].is_null());
      EXPECT_EQ(text_of(t["dropped"]), partners == 0 ? "no_restraints" : "filter");
      dropped_names.push_back(label);
    }
    if (partners > 0) {
      const double share = t["share"];
      EXPECT_DOUBLE_EQ(share, 100.0 * (partners + 1) / m);
      EXPECT_EQ(is_kept, share > double(r["settings"]["filter"]));
    } else {
      EXPECT_TRUE(t["share"].is_null());
    }
    ++index;
  }
  EXPECT_EQ(next_kept, kept);
  EXPECT_EQ(with_restraints, m);
  if (!dropped_names.empty()) {
    std::string note = "torve_client: " + std::to_string(dropped_names.size()) + " template" +
                       (dropped_names.size() == 1 ? "" : "s") + " dropped by the filter: ";
    for (size_t k = 0; k < dropped_names.size() && k < 20; ++k) {
      note += (k ? ", " : "") + dropped_names[k];
    }
    EXPECT_NE(run.err.find(note), std::string::npos) << run.err;
  }
  std::vector<std::string> recorded_chains;
  for (auto chain : simdjson::dom::array(r["answers"]["chains"])) {
    recorded_chains.push_back(text_of(chain));
  }
  EXPECT_EQ(recorded_chains, chains);

  // The requests, against the stand-in's log of this run.
  std::map<std::string, int64_t> sent;
  for (const LoggedRequest& q : log) {
    const std::string& target = q.target;
    if (target.find("/chain_search_sequence") != std::string::npos) ++sent["search"];
    if (target.find("/domains?") != std::string::npos) ++sent["domains"];
    if (target.find("/chains?") != std::string::npos) ++sent["chain"];
    if (target.find("/domain_alignments") != std::string::npos) ++sent["alignments"];
  }
  simdjson::dom::element q = r["requests"];
  EXPECT_EQ(keys_of(q), (std::vector<std::string>{"sent", "attempts", "from_store"}));
  EXPECT_EQ(keys_of(q["sent"]),
            (std::vector<std::string>{"search", "domains", "chain", "alignments"}));
  EXPECT_EQ(keys_of(q["from_store"]),
            (std::vector<std::string>{"search", "domains", "chain", "alignment_pairs"}));
  int64_t total = 0;
  for (const char* endpoint : {"search", "domains", "chain", "alignments"}) {
    EXPECT_EQ(int64_t(q["sent"][endpoint]), sent[endpoint]) << endpoint;
    total += sent[endpoint];
  }
  EXPECT_EQ(int64_t(q["attempts"]), static_cast<int64_t>(log.size()));
  EXPECT_EQ(bool(r["service"]["offline"]), offline);
  // The search body the record names is the one the service got.
  for (const LoggedRequest& l : log) {
    if (l.target.find("/chain_search_sequence") != std::string::npos) {
      EXPECT_EQ(text_of(r["answers"]["search_body_sha256"]), torve::sha256_hex(l.body));
    }
  }
}

/// The run's record, parsed; the text is kept in `text`.
simdjson::dom::element parsed_record(simdjson::dom::parser& parser, const std::string& path,
                                     std::string& text) {
  text = read_file(path);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  return parser.parse(text);
}

}  // namespace

// The sample, with a user name and password in the URL: every field present
// and true, and no credential anywhere in the record.
TEST(RunRecord, SampleRunRecordsWhatItDidWithoutCredentials) {
  TempDir logs;
  Standin standin({"--data", Sample, "--log", logs.file("requests.log")});
  TempDir dir;
  std::filesystem::copy_file(Sample + "/queries.fa", dir.file("queries.fa"));
  const std::string url = replace_all(standin.base_url, "http://", "http://reader:s3cr3t-pw@");
  const RunResult run = run_client({"-url", url, "-i", "queries.fa"}, dir.path,
                                   {"TORVE_ZIRK_MAX_CHAIN_DOMAINS=3000"});
  ASSERT_EQ(run.status, 0) << run.err;
  simdjson::dom::parser parser;
  std::string text;
  simdjson::dom::element r = parsed_record(parser, dir.file("hat3.run.json"), text);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("reader"), std::string::npos);
  EXPECT_EQ(text_of(r["service"]["url"]), standin.base_url);
  EXPECT_EQ(text_of(r["settings"]["url"]), standin.base_url);
  expect_record_true(r, dir.path, run, "./hat3", "./zirk_sequences.fa", "./zirk_alignments",
                     read_request_log(logs.file("requests.log")));
  expect_file(r["outputs"]["alignments"], "./zirk_alignments", dir.file("zirk_alignments"));

  simdjson::dom::element s = r["settings"];
  EXPECT_EQ(text_of(s["i"]), "queries.fa");
  EXPECT_EQ(text_of(s["templates"]), "");
  EXPECT_TRUE(bool(s["slice"]));
  EXPECT_EQ(double(s["filter"]), 22.5);
  EXPECT_EQ(double(s["threshold"]), 1.0);
  EXPECT_EQ(double(s["scale"]), 1.0);
  EXPECT_EQ(int64_t(s["length"]), 5);
  EXPECT_EQ(int64_t(s["lookaround"]), 0);
  EXPECT_EQ(double(s["alpha"]), 0.75);
  EXPECT_FALSE(bool(s["structure_only"]));
  EXPECT_EQ(text_of(r["environment"]["TORVE_ZIRK_MAX_CHAIN_DOMAINS"]), "3000");

  simdjson::dom::element in = r["input"];
  EXPECT_EQ(keys_of(in),
            (std::vector<std::string>{"path", "kind", "bytes", "sha256", "sequences"}));
  EXPECT_EQ(text_of(in["path"]), "queries.fa");
  EXPECT_EQ(text_of(in["kind"]), "fasta");
  const std::string queries = read_file(dir.file("queries.fa"));
  EXPECT_EQ(int64_t(in["bytes"]), static_cast<int64_t>(queries.size()));
  EXPECT_EQ(text_of(in["sha256"]), torve::sha256_hex(queries));
  EXPECT_EQ(int64_t(in["sequences"]), 16);
  EXPECT_TRUE(r["template_list"].is_null());
  EXPECT_EQ(text_of(r["answers"]["search_body_sha256"]),
            torve::sha256_hex(torve::chain_search_body(torve::parse_fasta_text(queries))));
  EXPECT_EQ(int64_t(r["requests"]["sent"]["search"]), 1);
  for (const char* kind : {"search", "domains", "chain", "alignment_pairs"}) {
    EXPECT_EQ(int64_t(r["requests"]["from_store"][kind]), 0) << kind;
  }
  // The sample drops templates for the filter: the record says which.
  EXPECT_GT(int64_t(r["counts"]["templates_dropped"]), 0);
}

// Settings other than the defaults (and -structure-only, which sets -alpha to
// 0), the listing to /dev/null, outputs in a folder with a space, the
// template list as the input, and the answer store: the second run takes
// every answer the store keeps from it and writes the same outputs.
TEST(RunRecord, OtherSettingsAndTheStoreAreRecorded) {
  TempDir logs;
  Standin standin({"--data", Tiny, "--log", logs.file("requests.log")});
  RunDir dir;
  std::filesystem::create_directories(dir.file("out dir"));
  const std::vector<std::string> args = {"-url",         standin.base_url,
                                         "-templates",   "templates.txt",
                                         "-slice=false", "-structure-only",
                                         "-alpha",       "0.3",
                                         "-filter",      "0",
                                         "-threshold",   "2",
                                         "-scale",       "2.5",
                                         "-length",      "2",
                                         "-lookaround",  "1",
                                         "-hat3",        "out dir/r.hat3",
                                         "-sequences",   "out dir/s.fa",
                                         "-alignments",  "/dev/null"};
  const std::vector<std::string> env = {"TORVE_ZIRK_CACHE=" + dir.file("store.sqlite")};
  std::string first_outputs;
  size_t logged_before = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first run" : "run from the store");
    const RunResult run = run_client(args, dir.dir.path, env);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(file_exists(dir.file("out dir/r.hat3.run.json.tmp")));
    simdjson::dom::parser parser;
    std::string text;
    simdjson::dom::element r = parsed_record(parser, dir.file("out dir/r.hat3.run.json"), text);
    // This run's requests: those the log gained.
    std::vector<LoggedRequest> log;
    if (file_exists(logs.file("requests.log"))) log = read_request_log(logs.file("requests.log"));
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(logged_before));
    logged_before += log.size();
    expect_record_true(r, dir.dir.path, run, "out dir/r.hat3", "out dir/s.fa", "/dev/null", log);

    simdjson::dom::element s = r["settings"];
    EXPECT_EQ(text_of(s["i"]), "");
    EXPECT_EQ(text_of(s["templates"]), "templates.txt");
    EXPECT_FALSE(bool(s["slice"]));
    EXPECT_EQ(double(s["filter"]), 0.0);
    EXPECT_EQ(double(s["threshold"]), 2.0);
    EXPECT_EQ(double(s["scale"]), 2.5);
    EXPECT_EQ(int64_t(s["length"]), 2);
    EXPECT_EQ(int64_t(s["lookaround"]), 1);
    EXPECT_EQ(double(s["alpha"]), 0.0);  // in effect: -structure-only
    EXPECT_TRUE(bool(s["structure_only"]));
    EXPECT_EQ(text_of(r["environment"]["TORVE_ZIRK_CACHE"]), dir.file("store.sqlite"));

    const std::string list = read_file(dir.file("templates.txt"));
    for (const char* key : {"input", "template_list"}) {
      EXPECT_EQ(text_of(r[key]["path"]), "templates.txt") << key;
      EXPECT_EQ(int64_t(r[key]["bytes"]), static_cast<int64_t>(list.size())) << key;
      EXPECT_EQ(text_of(r[key]["sha256"]), torve::sha256_hex(list)) << key;
    }
    EXPECT_EQ(text_of(r["input"]["kind"]), "templates");
    EXPECT_EQ(int64_t(r["input"]["sequences"]), 0);
    EXPECT_EQ(int64_t(r["counts"]["hits"]), 4);  // the list's four lines, one a duplicate
    EXPECT_TRUE(r["answers"]["search_body_sha256"].is_null());
    // The listing went to a device: what was written, without a checksum.
    simdjson::dom::element listing = r["outputs"]["alignments"];
    EXPECT_EQ(text_of(listing["path"]), "/dev/null");
    EXPECT_GT(int64_t(listing["bytes"]), 0);
    EXPECT_TRUE(listing["sha256"].is_null());

    simdjson::dom::element q = r["requests"];
    const int64_t templates = r["counts"]["templates"];
    if (round == 0) {
      // A chain of two templates is asked for once; its second answer comes from the store.
      EXPECT_EQ(int64_t(q["sent"]["domains"]) + int64_t(q["from_store"]["domains"]), templates);
      EXPECT_EQ(int64_t(q["sent"]["chain"]) + int64_t(q["from_store"]["chain"]), templates);
      EXPECT_EQ(int64_t(q["from_store"]["domains"]), 1);
      first_outputs = read_file(dir.file("out dir/r.hat3")) + read_file(dir.file("out dir/s.fa"));
    } else {
      EXPECT_EQ(int64_t(q["from_store"]["domains"]), templates);
      EXPECT_EQ(int64_t(q["from_store"]["chain"]), templates);
      EXPECT_EQ(int64_t(q["sent"]["domains"]) + int64_t(q["sent"]["chain"]), 0);
      // The store keeps no answer of the pair the service fails, which is
      // asked for again; the others come from the store, as the run says.
      const int64_t stored = q["from_store"]["alignment_pairs"];
      EXPECT_EQ(stored, int64_t(r["counts"]["domain_pairs"]) - 1);
      EXPECT_NE(run.err.find(std::to_string(stored) + " of them from the answer store"),
                std::string::npos)
          << run.err;
      EXPECT_EQ(read_file(dir.file("out dir/r.hat3")) + read_file(dir.file("out dir/s.fa")),
                first_outputs);
    }
  }
}

// A failed run writes no record and leaves an earlier one as it was; a run
// that fails before any output in an empty folder leaves none.
TEST(RunRecord, FailedRunLeavesNoRecord) {
  Standin standin({"--data", Tiny});
  RunDir dir;
  ASSERT_EQ(
      run_client({"-url", standin.base_url, "-templates", "templates.txt"}, dir.dir.path).status,
      0);
  const std::string earlier = read_file(dir.file("hat3.run.json"));
  const RunResult failed =
      run_client({"-url", standin.base_url, "-templates", "chain_error.txt"}, dir.dir.path);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(read_file(dir.file("hat3.run.json")), earlier);

  TempDir empty;
  std::filesystem::copy_file(dir.file("chain_error.txt"), empty.file("chain_error.txt"));
  EXPECT_EQ(
      run_client({"-url", standin.base_url, "-templates", "chain_error.txt"}, empty.path).status,
      1);
  for (const auto& entry : std::filesystem::directory_iterator(empty.path)) {
    EXPECT_EQ(entry.path().filename().string(), "chain_error.txt");
  }
}

// A record path that holds a folder, or that another option names, leaves the
// run without a record and says so once; the outputs and standard output are
// those of a run with a record.
TEST(RunRecord, RecordPathThatCannotBeUsedLeavesTheRunAsItWas) {
  Standin standin({"--data", Tiny});
  RunDir reference;
  const std::vector<std::string> args = {"-url", standin.base_url, "-templates", "templates.txt"};
  const RunResult good = run_client(args, reference.dir.path);
  ASSERT_EQ(good.status, 0);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"a folder",
       {},
       "torve_client: no run record is written: ./hat3.run.json is not a regular file\n"},
      {"the listing's path",
       {"-alignments", "hat3.run.json"},
       "torve_client: no run record is written: ./hat3.run.json is also named by -alignments\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir dir;
    if (c.extra.empty()) std::filesystem::create_directory(dir.file("hat3.run.json"));
    std::vector<std::string> with = args;
    with.insert(with.end(), c.extra.begin(), c.extra.end());
    const RunResult run = run_client(with, dir.dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, good.out);
    EXPECT_EQ(count_of(run.err, c.said), 1u) << run.err;
    EXPECT_EQ(run.err, std::string(c.said) + good.err);
    EXPECT_EQ(read_file(dir.file("hat3")), read_file(reference.file("hat3")));
    if (!c.extra.empty()) {
      EXPECT_EQ(read_file(dir.file("hat3.run.json")), read_file(reference.file("zirk_alignments")));
    }
  }
}

// A template list that cannot be read again (a device) beside -i: the record
// names it without size or checksum; the FASTA input is the run's input. A run
// without templates records none.
TEST(RunRecord, ListThatCannotBeReadAgainHasNoChecksum) {
  Standin standin({"--data", Tiny});
  RunDir dir;
  const RunResult run = run_client(
      {"-url", standin.base_url, "-i", "queries.fa", "-templates", "/dev/null"}, dir.dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  simdjson::dom::parser parser;
  std::string text;
  simdjson::dom::element r = parsed_record(parser, dir.file("hat3.run.json"), text);
  EXPECT_EQ(text_of(r["input"]["kind"]), "fasta");
  EXPECT_EQ(text_of(r["input"]["sha256"]), torve::sha256_hex(read_file(dir.file("queries.fa"))));
  EXPECT_EQ(text_of(r["template_list"]["path"]), "/dev/null");
  EXPECT_TRUE(r["template_list"]["bytes"].is_null());
  EXPECT_TRUE(r["template_list"]["sha256"].is_null());
  EXPECT_EQ(int64_t(r["counts"]["templates"]), 0);
  EXPECT_EQ(simdjson::dom::array(r["templates"]).size(), 0u);
  EXPECT_NE(text.find("\"templates\": [],"), std::string::npos);
  EXPECT_TRUE(r["answers"]["search_body_sha256"].is_null());
  EXPECT_EQ(int64_t(r["requests"]["attempts"]), 0);
}

// A run with TORVE_ZIRK_OFFLINE=1 after one that filled the store: the record
// says it was offline, sent nothing and took every answer from the store, and
// its outputs are those of the first run.
TEST(RunRecord, OfflineRunTakesEveryAnswerFromTheStore) {
  TempDir logs;
  Standin standin({"--data", Sample, "--log", logs.file("requests.log")});
  TempDir dir;
  std::filesystem::copy_file(Sample + "/queries.fa", dir.file("queries.fa"));
  const std::vector<std::string> args = {"-url", standin.base_url, "-i", "queries.fa"};
  const std::string store = "TORVE_ZIRK_CACHE=" + dir.file("store");
  ASSERT_EQ(run_client(args, dir.path, {store}).status, 0);
  simdjson::dom::parser first_parser;
  std::string first_text;
  simdjson::dom::element first = parsed_record(first_parser, dir.file("hat3.run.json"), first_text);
  const size_t logged = read_request_log(logs.file("requests.log")).size();

  const RunResult run = run_client(args, dir.path, {store, "TORVE_ZIRK_OFFLINE=1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_request_log(logs.file("requests.log")).size(), logged);
  simdjson::dom::parser parser;
  std::string text;
  simdjson::dom::element r = parsed_record(parser, dir.file("hat3.run.json"), text);
  expect_record_true(r, dir.path, run, "./hat3", "./zirk_sequences.fa", "./zirk_alignments", {},
                     true);
  EXPECT_EQ(text_of(r["environment"]["TORVE_ZIRK_OFFLINE"]), "1");
  simdjson::dom::element q = r["requests"]["from_store"];
  const int64_t templates = r["counts"]["templates"];
  EXPECT_EQ(int64_t(q["search"]), 1);
  EXPECT_EQ(int64_t(q["domains"]), templates);
  EXPECT_EQ(int64_t(q["chain"]), templates);
  EXPECT_EQ(int64_t(q["alignment_pairs"]), int64_t(r["counts"]["domain_pairs"]));
  for (const char* file : {"hat3", "sequences", "alignments"}) {
    EXPECT_EQ(text_of(r["outputs"][file]["sha256"]), text_of(first["outputs"][file]["sha256"]))
        << file;
  }
}
