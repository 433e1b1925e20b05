// SPDX-License-Identifier: MIT
// The run record's one reader: it reads back what the writer writes (also for
// random records) and refuses what is not a record it knows.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "report.h"
#include "run_record.h"
#include "run_record_reader.h"

namespace {

/// A record of two templates, one kept and one dropped, with every kind of
/// field set, as the writer holds it.
torve::RunRecord two_template_record() {
  // Both edit-based tests search the JSON of this record for exact text such as "restraint_lines":
  // 10 or "filter": 40, so a value changed here must be changed in their cases too.
  torve::RunRecord r;
  r.version = "1.2";
  r.started = 1798970400;
  r.finished = 1798970403;
  r.service_url = "https://zirk.example/zirk/REST1.0/";
  r.settings.input_path = "in/queries.fa";
  // The URL is stored twice, as the service's and as a setting; the reader returns both, and the
  // first test checks each.
  r.settings.zirk_url = r.service_url;
  r.settings.filter = 40;
  r.settings.restraints.equivalence_scale = 0.125;
  r.settings.restraints.minimum_segment_length = -7;  // the options allow it
  r.settings.blosum_alpha = 0;
  r.settings.structure_only = true;
  r.settings.hat3_output_path = "out/hat3";
  r.input_kind = "fasta";
  // A digest has to be 64 hex digits, so one repeated letter from a to d will do. A different
  // letter for each digest makes swapped fields show up.
  r.input = {"in/queries.fa", 120, std::string(64, 'a')};
  r.input_sequences = 2;
  r.hat3 = {"out/hat3", 90, std::string(64, 'b')};
  r.sequences = {"./zirk_sequences.fa", 300, std::string(64, 'c')};
  // An output that is not a regular file keeps its byte count but has no checksum, which covers
  // the null digest.
  r.alignments = {"/dev/null", 4000, ""};
  r.counts.queries = 2;
  // These three have to agree with the list built below: 2 templates, 1 kept and 1 dropped. The
  // reader refuses a record whose counts differ from its templates.
  r.counts.templates = 2;
  r.counts.templates_kept = 1;
  r.counts.templates_dropped = 1;
  r.counts.restraint_lines = 10;
  r.counts.templates_with_restraints = 1;
  torve::RecordedTemplate kept;
  kept.label = "1abcA||1||50";
  kept.chain = "1abcA";
  kept.start = 1;
  kept.end = 50;
  kept.domains = {"d1", "d2"};
  kept.partners = 1;
  kept.final_index = 0;
  // A third has no finite decimal or binary form, so the exact comparison in the first test holds
  // only if the written digits lead back to the same double.
  kept.share = 100.0 / 3;
  kept.share_known = true;
  // Copied from the kept one, so whatever is not set below, such as the domains, stays the same in
  // both.
  torve::RecordedTemplate dropped = kept;
  dropped.label = "2xyzB||3||40";
  dropped.chain = "2xyzB";
  // The index must equal the position in the list, here 1; the reader refuses anything else as out
  // of order.
  dropped.index = 1;
  dropped.partners = 0;
  // A final index of -1 goes with a reason for dropping; a kept template has an index from 0 and
  // an empty reason.
  dropped.final_index = -1;
  dropped.dropped = "no_restraints";
  dropped.share_known = false;
  r.templates = {kept, dropped};
  r.search_body_sha256 = std::string(64, 'd');
  r.chains = {"1abcA", "2xyzB"};
  r.domain_ids = {"d1", "d2"};
  return r;
}

// Changes the first occurrence only. If `from` is absent, the test fails here and the text comes
// back unchanged, so a change in the writer's layout cannot turn an edit into a silent no-op.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// What the writer writes, the one reader reads back: every field the
// companion and torve_store use; a key it does not know is accepted.
TEST(RunRecordReader, ReadsWhatTheWriterWrites) {
  const torve::RunRecord w = two_template_record();
  // The unknown key holds an array, an object and a null and stands between known fields, so the
  // reader must step over nested values and still find what follows.
  const std::string json = replaced(torve::run_record_json(w), "\"record_version\": 1,",
                                    "\"record_version\": 1,\n  \"later\": [1, {\"x\": null}],");
  // The text is parsed directly; "r.json" serves as the record's name and no such file is needed.
  const torve::RecordedRun r = torve::run_record_from_text(json, "r.json");
  EXPECT_EQ(r.path, "r.json");
  EXPECT_EQ(r.version, "1.2");
  // The writer holds times as numbers and the reader as text, so the expected value goes through
  // the same formatting function.
  EXPECT_EQ(r.started, torve::utc_timestamp(w.started));
  EXPECT_EQ(r.finished, torve::utc_timestamp(w.finished));
  EXPECT_EQ(r.service_url, w.service_url);
  EXPECT_FALSE(r.offline);
  EXPECT_EQ(r.settings.input_path, "in/queries.fa");
  EXPECT_EQ(r.settings.zirk_url, w.service_url);
  EXPECT_EQ(r.settings.filter, 40);
  EXPECT_EQ(r.settings.restraints.equivalence_scale, 0.125);
  EXPECT_EQ(r.settings.restraints.minimum_segment_length, -7);
  EXPECT_EQ(r.settings.blosum_alpha, 0);
  EXPECT_TRUE(r.settings.structure_only);
  EXPECT_EQ(r.settings.hat3_output_path, "out/hat3");
  // Stops the test before the fixed positions below could index past the end.
  ASSERT_GE(r.settings_shown.size(), 5u);
  // Settings are shown in the order they were written, so a setting added ahead of these moves the
  // positions 0 and 4.
  EXPECT_EQ(r.settings_shown[0], (std::pair<std::string, std::string>{"i", "in/queries.fa"}));
  EXPECT_EQ(r.settings_shown[4], (std::pair<std::string, std::string>{"filter", "40"}));
  EXPECT_EQ(r.input_kind, "fasta");
  EXPECT_EQ(r.input.bytes, 120);
  EXPECT_EQ(r.input.sha256, std::string(64, 'a'));
  EXPECT_EQ(r.input_sequences, 2);
  EXPECT_FALSE(r.template_list_known);
  EXPECT_EQ(r.hat3.path, "out/hat3");
  EXPECT_EQ(r.sequences.sha256, std::string(64, 'c'));
  EXPECT_EQ(r.alignments.bytes, 4000);
  EXPECT_EQ(r.alignments.sha256, "");
  EXPECT_EQ(r.counts.restraint_lines, 10);
  EXPECT_EQ(r.counts.templates_with_restraints, 1);
  ASSERT_EQ(r.templates.size(), 2u);
  EXPECT_EQ(r.templates[0].label, "1abcA||1||50");
  EXPECT_EQ(r.templates[0].domains, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(r.templates[0].final_index, 0);
  EXPECT_TRUE(r.templates[0].share_known);
  EXPECT_EQ(r.templates[0].share, 100.0 / 3);
  EXPECT_EQ(r.templates[1].final_index, -1);
  EXPECT_EQ(r.templates[1].dropped, "no_restraints");
  EXPECT_FALSE(r.templates[1].share_known);
  EXPECT_EQ(r.search_body_sha256, std::string(64, 'd'));
  EXPECT_EQ(r.chains, w.chains);
  EXPECT_EQ(r.domain_ids, w.domain_ids);
}

// A record that is not one this reader knows, or that contradicts itself,
// is refused with a message naming the record and the field.
TEST(RunRecordReader, RefusesWhatIsNotARecordItKnows) {
  // Each case makes one edit to this valid record, so the refusal can be put down to that edit.
  const std::string good = torve::run_record_json(two_template_record());
  const std::string prefix = "run record \"r.json\"";
  struct Case {
    // `message` is what must follow the prefix. As the first match is edited, "kept": false hits
    // templates[1], the only dropped one, and the quote before index keeps "index": 1 from
    // matching inside "final_index".
    std::string from, to, message;
  } cases[] = {
      {"\"torve-run-record\"", "\"other-record\"",
       " is not a run record of torve_client (its \"record\" is not \"torve-run-record\")"},
      {"\"record\": \"torve-run-record\"", "\"record\": 1", " is not a run record of torve_client"},
      {"\"record_version\": 1", "\"record_version\": 2",
       " has record_version 2, newer than 1, the one this program reads: read it with the "
       "programs of the torve_client release that made the run"},
      {"\"record_version\": 1", "\"record_version\": \"1\"",
       ": record_version is not a whole number from 0"},
      {"\"offline\": false", "\"offline\": 0", ": service.offline is not true or false"},
      {"\"filter\": 40", "\"filter_percent\": 40", ": settings.filter is missing"},
      {"\"kind\": \"fasta\"", "\"kind\": \"dna\"",
       ": input.kind is not \"fasta\" or \"templates\""},
      {"\"sha256\": \"bbbb", "\"sha256\": \"xbbb",
       ": outputs.hat3.sha256 is not a SHA-256 digest in hex"},
      {"\"restraint_lines\": 10", "\"restraint_lines\": -10",
       ": counts.restraint_lines is not a whole number from 0"},
      {"\"index\": 1", "\"index\": 0", ": templates[1].index is out of order"},
      {"\"kept\": false", "\"kept\": true", ": templates[1].kept disagrees with its final_index"},
      {"\"dropped\": \"no_restraints\"", "\"dropped\": \"later\"",
       ": templates[1].dropped is not \"filter\" or \"no_restraints\""},
      {"\"templates_kept\": 1", "\"templates_kept\": 2",
       ": counts do not count its templates (2, 1 kept)"},
      {"\"domain_ids\": [", "\"domain_ids\": [3, ", ": answers.domain_ids is not a text"},
      {"\n}\n", "\n", " is not one JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    try {
      // A refusal arrives as a thrown FatalError. If the call returns instead, the next line
      // records a failure and the loop goes on to the remaining cases.
      torve::run_record_from_text(replaced(good, c.from, c.to), "r.json");
      ADD_FAILURE() << "read";
    } catch (const torve::FatalError& e) {
      // With start position 0, rfind matches only at the beginning, so this checks how the message
      // starts and leaves its ending free.
      EXPECT_EQ(e.message.rfind(prefix + c.message, 0), 0u) << e.message;
    }
  }
  // Upper-case digests read as the same digest.
  const torve::RecordedRun upper = torve::run_record_from_text(
      replaced(good, "\"search_body_sha256\": \"dddd", "\"search_body_sha256\": \"DDDD"), "r.json");
  // Only the first four digits were made upper-case; the result is all lower-case, so digests can
  // be compared as plain strings.
  EXPECT_EQ(upper.search_body_sha256, std::string(64, 'd'));
}

// Random records the writer may write (any text in the paths and labels, any
// finite settings, counts up to the largest, templates kept or dropped) all
// read back as written: the reader refuses nothing the client writes.
TEST(RunRecordReader, RandomRecordsReadBackAsWritten) {
  // The fixed seed makes a failing round come up again when the same build is rerun.
  std::mt19937_64 random(20270104);
  // Quotes, backslashes and control characters need JSON escapes, and "||" is the separator inside
  // labels. Every piece is whole, valid UTF-8: the writer turns other bytes into U+FFFD, which
  // would not read back equal.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           "7",
                                           " ",
                                           "\"",
                                           "\\",
                                           "\n",
                                           "\t",
                                           "\x01",
                                           "/",
                                           "||",
                                           "caf\xc3\xa9",
                                           "\xf0\x9f\xa7\xac",
                                           ""};
  auto text = [&] {
    std::string t;
    // Joins 0 to 5 pieces, so empty text turns up too.
    for (int n = static_cast<int>(random() % 6); n > 0; --n) t += pieces[random() % pieces.size()];
    return t;
  };
  auto real = [&] {
    const double values[] = {0, -0.5, 1e-300, 22.5, 1e300, -3, 100.0 / 3};
    // The factor runs from 1/7 to 1000/7, so the extremes, about 1.4e302 and 1.4e-301, neither
    // overflow nor lose precision as subnormal numbers.
    return values[random() % std::size(values)] * static_cast<double>(random() % 1000 + 1) / 7;
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // Starting from the valid record keeps every field that is not randomized acceptable to the
    // reader.
    torve::RunRecord w = two_template_record();
    w.settings.input_path = text();
    w.settings.hat3_output_path = text();
    w.settings.filter = real();
    w.settings.restraints.equivalence_threshold = real();
    // The cast comes before the subtraction, as unsigned arithmetic would wrap below zero. The
    // range is -1000 to 1000.
    w.settings.restraints.minimum_segment_length = static_cast<int64_t>(random() % 2001) - 1000;
    w.settings.restraints.equivalence_lookaround = static_cast<int64_t>(random() % 1000000);
    w.offline = random() % 2 == 0;
    w.input_kind = random() % 2 ? "fasta" : "templates";
    // One draw in three gives -1, an input that could not be read again. Otherwise the shift
    // leaves 62 bits, which fit a signed 64-bit value.
    w.input.bytes = random() % 3 ? static_cast<int64_t>(random() >> 2) : -1;
    // An unreadable input has no digest either; any other gets one hex digit repeated 64 times.
    w.input.sha256 = w.input.bytes < 0 ? "" : std::string(64, "0123456789abcdef"[random() % 16]);
    w.templates.clear();
    int64_t kept = 0;
    // Makes 0 to 7 templates, so a record with an empty list is tried too.
    for (int k = static_cast<int>(random() % 8); k > 0; --k) {
      torve::RecordedTemplate t;
      t.label = text();
      t.chain = text();
      // Start and end are drawn independently, so an end below its start must also read back.
      t.start = static_cast<int64_t>(random() % 200000);
      t.end = static_cast<int64_t>(random() % 200000);
      t.index = static_cast<int64_t>(w.templates.size());
      t.domains = {text(), text()};
      t.partners = static_cast<int64_t>(random() % 4000);
      const bool keep = random() % 2 == 0;
      // Kept templates are numbered in list order without gaps: kept, dropped, kept gives 0, -1,
      // 1.
      t.final_index = keep ? kept++ : -1;
      t.dropped = keep ? "" : t.partners == 0 ? "no_restraints" : "filter";
      t.share_known = t.partners > 0;
      // The share is compared below even when it is not known, so it has to be the 0 that
      // RecordedTemplate starts with.
      t.share = t.share_known ? real() : 0;
      w.templates.push_back(t);
    }
    // Taken from the finished list, since the counts left over from the base record would be
    // refused as soon as the list differs from them.
    w.counts.templates = static_cast<int64_t>(w.templates.size());
    w.counts.templates_kept = kept;
    w.counts.templates_dropped = w.counts.templates - kept;
    // Dropping one bit gives values up to the largest signed 64-bit number, which would lose
    // digits if they passed through a double.
    w.counts.domain_pairs = static_cast<int64_t>(random() >> 1);
    w.chains = {text()};
    // Empty stands for a run that made no chain search.
    w.search_body_sha256 = random() % 2 ? "" : std::string(64, 'e');
    const torve::RecordedRun r =
        torve::run_record_from_text(torve::run_record_json(w), "random.json");
    EXPECT_EQ(r.settings.input_path, w.settings.input_path);
    EXPECT_EQ(r.settings.hat3_output_path, w.settings.hat3_output_path);
    // Reals are compared exactly, without a tolerance: the text in the record must give back the
    // same double.
    EXPECT_EQ(r.settings.filter, w.settings.filter);
    EXPECT_EQ(r.settings.restraints.equivalence_threshold,
              w.settings.restraints.equivalence_threshold);
    EXPECT_EQ(r.settings.restraints.minimum_segment_length,
              w.settings.restraints.minimum_segment_length);
    EXPECT_EQ(r.settings.restraints.equivalence_lookaround,
              w.settings.restraints.equivalence_lookaround);
    EXPECT_EQ(r.offline, w.offline);
    EXPECT_EQ(r.input_kind, w.input_kind);
    EXPECT_EQ(r.input.bytes, w.input.bytes);
    EXPECT_EQ(r.input.sha256, w.input.sha256);
    EXPECT_EQ(r.counts.domain_pairs, w.counts.domain_pairs);
    EXPECT_EQ(r.chains, w.chains);
    EXPECT_EQ(r.search_body_sha256, w.search_body_sha256);
    // The loop below indexes both lists by one counter, so a difference in length has to end the
    // test here.
    ASSERT_EQ(r.templates.size(), w.templates.size());
    for (size_t k = 0; k < r.templates.size(); ++k) {
      EXPECT_EQ(r.templates[k].label, w.templates[k].label);
      EXPECT_EQ(r.templates[k].domains, w.templates[k].domains);
      EXPECT_EQ(r.templates[k].final_index, w.templates[k].final_index);
      EXPECT_EQ(r.templates[k].dropped, w.templates[k].dropped);
      EXPECT_EQ(r.templates[k].share_known, w.templates[k].share_known);
      EXPECT_EQ(r.templates[k].share, w.templates[k].share);
    }
  }
}
