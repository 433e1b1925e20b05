// SPDX-License-Identifier: MIT
// The run record without a run: text from outside written as valid JSON, and
// every environment setting of the client recorded. Its reader is tried in
// run_record_reader_test.cc; whole runs of the built client are in
// tests/run_record_runs_test.cc.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fake_env.h"
#include "record_json.h"
#include "run_record.h"
#include "unit_support.h"

using namespace torve_test;

// Text from outside (paths, labels) reaches the record as valid JSON: quotes,
// backslashes and control characters escaped, UTF-8 kept, bytes that are not
// UTF-8 (a lone byte, an overlong form, a surrogate, past U+10FFFF, cut short)
// as U+FFFD; reals read back to the same value.
TEST(RunRecord, OutsideTextIsValidJson) {
  struct Case {
    std::string text;
    std::string read_back;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a \"quoted\" \\ path", "a \"quoted\" \\ path"},
      {"line\nbreak\ttab\x01\x1f\x7f", "line\nbreak\ttab\x01\x1f\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa7\xac", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa7\xac"},
      {"lone \xff byte", "lone \xef\xbf\xbd byte"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"past \xf4\x90\x80\x80", "past \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    torve::RunRecord record;
    record.settings.hat3_output_path = c.text;
    record.settings.filter = 0.1;
    record.settings.restraints.equivalence_scale = 1e-300;
    record.environment = {{"TORVE_ZIRK_CACHE", c.text}};
    torve::RecordedTemplate t;
    t.label = c.text;
    t.domains = {c.text, ""};
    t.share = 100.0 / 3;
    t.share_known = true;
    record.templates = {t};
    const std::string json = torve::run_record_json(record);
    SCOPED_TRACE(json.substr(0, 400));
    simdjson::dom::parser parser;
    simdjson::dom::element r;
    ASSERT_EQ(parser.parse(json).get(r), simdjson::SUCCESS);
    EXPECT_EQ(text_of(r["settings"]["hat3"]), c.read_back);
    EXPECT_EQ(text_of(r["environment"]["TORVE_ZIRK_CACHE"]), c.read_back);
    EXPECT_EQ(text_of(r["templates"].at(0)["label"]), c.read_back);
    EXPECT_EQ(text_of(r["templates"].at(0)["domains"].at(0)), c.read_back);
    EXPECT_EQ(double(r["settings"]["filter"]), 0.1);
    EXPECT_EQ(double(r["settings"]["scale"]), 1e-300);
    EXPECT_EQ(double(r["templates"].at(0)["share"]), 100.0 / 3);
    EXPECT_EQ(keys_of(r), TopKeys);
  }
}

// Every environment setting the client defines (a `...Variable = "TORVE_..."`
// constant in its headers) is recorded when set, by name and value as given,
// so that a new setting cannot be left out of the record unnoticed.
TEST(RunRecord, EveryEnvironmentSettingOfTheClientIsRecorded) {
  std::set<std::string> defined;
  const std::regex constant("Variable = \"(TORVE_[A-Z_]+)\"");
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(TORVE_SOURCE_DIR) + "/torve_client")) {
    if (entry.path().extension() != ".h") continue;
    const std::string text = read_file(entry.path().string());
    for (std::sregex_iterator m(text.begin(), text.end(), constant), end; m != end; ++m) {
      defined.insert((*m)[1]);
    }
  }
  ASSERT_GE(defined.size(), 10u);
  torve_test::FakeEnv env;
  for (const std::string& name : defined) env.set_variable(name, "v " + name);
  std::set<std::string> recorded;
  for (const auto& [name, value] : torve::recorded_environment(env)) {
    recorded.insert(name);
    EXPECT_EQ(value, "v " + name);
  }
  EXPECT_EQ(recorded, defined);
}
