// SPDX-License-Identifier: MIT
// The move of the output files into place: a move that fails part-way puts
// back every file already replaced, so the paths hold all new files or none.
#include "outputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "report.h"
#include "test_util.h"

using namespace torve_test;

namespace {

// Every entry of a directory: regular files with their content, others as "<dir>".
std::map<std::string, std::string> entries(const std::string& dir) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    found[name] = entry.is_regular_file() ? read_file(entry.path().string()) : "<dir>";
  }
  return found;
}

// The clean-up runs in a destructor on every way out of a run: an exception
// from it would end the process in std::terminate.
static_assert(noexcept(torve::discard_outputs()));

}  // namespace

// Three outputs, in the order the run creates them; the move of one fails
// because a non-empty directory took its path during the run. Earlier files
// are put back (and paths that had none stay empty), the message names the
// path and the reason, and no temporary or kept-aside file is left.
TEST(Outputs, MoveThatFailsPartWayPutsBackEveryEarlierFile) {
  const std::vector<std::string> names = {"zirk_sequences.fa", "zirk_alignments", "hat3"};
  struct Case {
    size_t failing;
    bool earlier_files;
  };
  const Case cases[] = {{0, true}, {1, true}, {2, true}, {2, false}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(names[c.failing] + (c.earlier_files ? " with earlier files" : " in a new folder"));
    TempDir dir;
    if (c.earlier_files) {
      for (const std::string& name : names) write_file(dir.file(name), "earlier " + name + "\n");
    }
    std::map<std::string, std::string> before = entries(dir.path);
    torve::lock_outputs({dir.file(names[0]), dir.file(names[1]), dir.file(names[2])});
    for (const std::string& name : names) {
      const std::string temporary = torve::create_pending_output(dir.file(name));
      write_file(temporary, "new " + name + "\n");
    }
    std::filesystem::remove(dir.file(names[c.failing]));
    std::filesystem::create_directories(dir.file(names[c.failing] + "/inside"));
    before[names[c.failing]] = "<dir>";

    std::string message;
    try {
      torve::commit_outputs();
    } catch (const torve::FatalError& e) {
      message = e.message;
    }
    torve::discard_outputs();
    EXPECT_EQ(message.rfind("replace " + dir.file(names[c.failing]) + ": ", 0), 0u) << message;
    EXPECT_NE(message.find("Is a directory"), std::string::npos) << message;
    EXPECT_EQ(message.find(".tmp-"), std::string::npos) << message;
    EXPECT_EQ(entries(dir.path), before);
  }
}

// Once the lock of an output is held, what killed runs left of that output
// goes; names that only look alike, other outputs' files, and an earlier file
// kept aside by a move (which only a journal may remove) stay.
TEST(Outputs, StaleTemporariesGoOnceTheLockIsHeld) {
  TempDir dir;
  const std::vector<std::string> stale = {".hat3.tmp-Ab3dE9", ".hat3.tmp-Ab3dE9_cleaned",
                                          ".hat3.tmp-Ab3dE9.journal"};
  const std::vector<std::string> kept = {".hat3.tmp-short",   ".hat3.tmp-Ab3dE9.old",
                                         ".other.tmp-Ab3dE9", "hat3.tmp-Ab3dE9",
                                         "hat3",              ".hat3.tmp-zz09QQ.keep"};
  for (const std::string& name : stale) write_file(dir.file(name), "left over");
  for (const std::string& name : kept) write_file(dir.file(name), "mine");
  std::filesystem::create_directory(dir.file(".hat3.tmp-Dir123"));
  torve::lock_outputs({dir.file("hat3")});
  for (const std::string& name : stale) EXPECT_FALSE(file_exists(dir.file(name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(file_exists(dir.file(name))) << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir.file(".hat3.tmp-Dir123")));
  torve::discard_outputs();
}

TEST(Outputs, HandOffPathsCannotBeTakenForOptions) {
  const std::pair<std::string, std::string> cases[] = {
      {"-r.hat3", "./-r.hat3"},       {"--x", "./--x"},       {"-my file", "'./-my file'"},
      {"out/-r.hat3", "out/-r.hat3"}, {"/abs/-r", "/abs/-r"}, {"r-", "r-"},
  };
  for (const auto& [path, shown] : cases) EXPECT_EQ(torve::handoff_path(path), shown) << path;
}
