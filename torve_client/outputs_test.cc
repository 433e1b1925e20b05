// SPDX-License-Identifier: MIT
// The run's outputs (RunOutputs): a move into place that fails part-way puts
// back every file already replaced, so the paths hold all new files or none;
// a killed run's temporaries go only when its lock lists them; an owner that
// goes away leaves the folder as it was.
#include "outputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "env.h"
#include "output_file.h"
#include "report.h"
#include "unit_support.h"

using namespace torve_test;

namespace {

// The clean-up runs in a destructor on every way out of a run: an exception
// from it would end the process in std::terminate.
static_assert(noexcept(std::declval<torve::RunOutputs&>().discard()));
static_assert(noexcept(std::declval<torve::RunOutputs&>().~RunOutputs()));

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
    std::map<std::string, std::string> before = directory_entries(dir.path);
    torve::RunOutputs outputs(torve::system_env());
    outputs.lock({dir.file(names[0]), dir.file(names[1]), dir.file(names[2])});
    for (const std::string& name : names) {
      const std::string temporary = outputs.add_pending(dir.file(name));
      write_file(temporary, "new " + name + "\n");
    }
    std::filesystem::remove(dir.file(names[c.failing]));
    std::filesystem::create_directories(dir.file(names[c.failing] + "/inside"));
    before[names[c.failing]] = "<dir>";

    std::string message;
    try {
      outputs.commit();
    } catch (const torve::FatalError& e) {
      message = e.message;
    }
    outputs.discard();
    EXPECT_EQ(message.rfind("replace " + dir.file(names[c.failing]) + ": ", 0), 0u) << message;
    EXPECT_NE(message.find("Is a directory"), std::string::npos) << message;
    EXPECT_EQ(message.find(".tmp-"), std::string::npos) << message;
    EXPECT_EQ(directory_entries(dir.path), before);
  }
}

// Once the lock of an output is held, the temporaries that the killed run
// which held it before listed there go, with their "_cleaned" and journal
// files; a user's file that only looks alike (unlisted, or listed without the
// form of a temporary, or in another folder), other outputs' files, and an
// earlier file kept aside by a move (which only a journal may remove) stay.
TEST(Outputs, StaleTemporariesGoOnlyWhenTheirLockListsThem) {
  TempDir dir;
  TempDir elsewhere;
  const std::string temporary = dir.file(".hat3.tmp-Ab3dE9Xy12");
  const std::vector<std::string> stale = {temporary, temporary + "_cleaned",
                                          temporary + ".journal"};
  const std::vector<std::string> kept = {dir.file(".hat3.tmp-backup"),
                                         dir.file(".hat3.tmp-Zz9yX8wV76"),
                                         dir.file(".hat3.tmp-Ab3dE9Xy12.keep"),
                                         dir.file(".other.tmp-Ab3dE9Xy12"),
                                         dir.file(".zirk_alignments.tmp-notes1.journal"),
                                         dir.file("hat3"),
                                         elsewhere.file(".hat3.tmp-Ab3dE9Xy12")};
  for (const std::string& name : stale) write_file(name, "left over");
  for (const std::string& name : kept) write_file(name, "mine");
  std::filesystem::create_directory(dir.file(".hat3.tmp-Dir1234567"));
  auto listed = [](const std::string& path) {
    return "temporary " + std::to_string(path.size()) + ":" + path + "\n";
  };
  write_file(dir.file(".hat3.torve-lock"),
             listed(temporary) + listed(dir.file(".hat3.tmp-backup")) +
                 listed(dir.file(".other.tmp-Ab3dE9Xy12")) +
                 listed(elsewhere.file(".hat3.tmp-Ab3dE9Xy12")) +
                 listed(dir.file(".hat3.tmp-Dir1234567")) + "temporary 99:cut sh");
  ASSERT_EQ(chmod(dir.file(".hat3.torve-lock").c_str(), 0644), 0);
  torve::RunOutputs outputs(torve::system_env());
  outputs.lock({dir.file("hat3")});
  for (const std::string& name : stale) EXPECT_FALSE(file_exists(name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(file_exists(name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir.file(".hat3.tmp-Dir1234567")));
  // The list is this run's from now on.
  EXPECT_EQ(read_file(dir.file(".hat3.torve-lock")), "");
  outputs.discard();
}

// The owner discards what it was not told to commit when it goes out of
// scope, on any way out: the pending files, the file the filter would have
// written beside the restraint file, and the lock files; the earlier files
// stay as they were.
TEST(Outputs, OwnerThatGoesAwayLeavesTheFolderAsItWas) {
  TempDir dir;
  write_file(dir.file("hat3"), "earlier hat3\n");
  const auto before = directory_entries(dir.path);
  std::string cleaned;
  {
    torve::RunOutputs outputs(torve::system_env());
    outputs.lock({dir.file("hat3"), dir.file("zirk_sequences.fa"), dir.file("zirk_alignments")});
    outputs.create(dir.file("zirk_sequences.fa"), dir.file("zirk_alignments"), dir.file("hat3"));
    torve::write_output(outputs.restraints(), "new hat3\n");
    torve::OutputFile file = outputs.open_cleaned_restraints();
    torve::write_output(file, "cleaned\n");
    torve::close_output(file);
    cleaned = outputs.restraints_written() + "_cleaned";
    EXPECT_TRUE(file_exists(cleaned));
    EXPECT_TRUE(file_exists(dir.file(".hat3.torve-lock")));
  }
  EXPECT_FALSE(file_exists(cleaned));
  EXPECT_EQ(directory_entries(dir.path), before);
}
