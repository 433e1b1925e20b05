// SPDX-License-Identifier: MIT
// Whole runs in this process through an Env of the test's: every rename, link,
// removal and sync of the output set reaches the system through it, every
// write of an output file too, and the reads of the input and the template list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "driver.h"
#include "env.h"
#include "fault_fixtures.h"
#include "report.h"
#include "test_util.h"

using namespace torve_test;

namespace {

/// The path of the open descriptor `fd`, as the fault library names it.
std::string path_of_descriptor(int fd) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
  return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

/// An Env that writes down the renames, links, removals and syncs it passes
/// on, as the fault library traces them ("rename FROM TO", "fsync PATH").
class RecordingEnv final : public torve::ForwardingEnv {
 public:
  int rename(const char* from, const char* to) const override {
    note(std::string("rename ") + from + " " + to);
    return base().rename(from, to);
  }
  int link(const char* from, const char* to) const override {
    note(std::string("link ") + from + " " + to);
    return base().link(from, to);
  }
  int unlink(const char* path) const override {
    note(std::string("unlink ") + path);
    return base().unlink(path);
  }
  int sync(int fd) const override {
    note("fsync " + path_of_descriptor(fd));
    return base().sync(fd);
  }
  std::vector<std::string> calls() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

 private:
  void note(const std::string& call) const {
    const std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(call);
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

/// The calls with the folder named DIR and the random part of each temporary
/// name masked, so that two runs in two folders compare.
std::vector<std::string> masked_calls(std::vector<std::string> calls, const std::string& dir) {
  const std::regex random(R"(\.tmp-[A-Za-z0-9]{10})");
  for (std::string& call : calls) {
    call = std::regex_replace(replace_all(call, dir, "DIR"), random, ".tmp-R");
  }
  return calls;
}

/// Runs the client in this process, as main() would, with `env`; returns the
/// FatalError's message or "".
std::string run_with_env(const std::vector<std::string>& args, const torve::Env& env) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::string message;
  try {
    torve::run(args, {}, env);
  } catch (const torve::FatalError& e) {
    message = e.message;
  }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return message;
}

}  // namespace

// A run handed an Env makes every rename, link, removal and sync of its output
// set through it, the calls the system saw the built program make when a
// library preloaded into it traced them: in a folder with an earlier set of
// outputs, the syncs of the new files and of the locks, the journal, the kept
// earlier files, the moves, the mark, then the removals. And it writes what
// the built program writes.
TEST(OutputsRuns, RunMakesEveryMoveThroughItsEnv) {
  Standin standin({"--data", tiny_dir()});
  TempDir traced, recorded;
  for (const TempDir* dir : {&traced, &recorded}) {
    for (const char* name : {"hat3", "zirk_sequences.fa", "zirk_alignments", "hat3.run.json"})
      write_file(dir->file(name), std::string("earlier ") + name + "\n");
  }
  const Scenario scenario = tiny_list_scenario();
  const RunResult r = run_client(scenario.args(standin.base_url, traced.path), traced.path);
  ASSERT_EQ(r.status, 0) << r.err;

  RecordingEnv env;
  EXPECT_EQ(run_with_env(scenario.args(standin.base_url, recorded.path), env), "");
  const std::vector<std::string> system_calls = {
      "fsync DIR/.zirk_sequences.fa.tmp-R",
      "fsync DIR/.zirk_alignments.tmp-R",
      "fsync DIR/.hat3.tmp-R",
      "fsync DIR/.hat3.run.json.tmp-R",
      "fsync DIR/.zirk_sequences.fa.torve-lock",
      "fsync DIR/.zirk_alignments.torve-lock",
      "fsync DIR/.hat3.torve-lock",
      "fsync DIR/.hat3.run.json.torve-lock",
      "fsync DIR/.zirk_sequences.fa.tmp-R.journal",
      "rename DIR/.zirk_sequences.fa.tmp-R.journal DIR/.zirk_sequences.fa.torve-journal",
      "fsync DIR",
      "link DIR/zirk_sequences.fa DIR/.zirk_sequences.fa.tmp-R.keep",
      "link DIR/zirk_alignments DIR/.zirk_alignments.tmp-R.keep",
      "link DIR/hat3 DIR/.hat3.tmp-R.keep",
      "link DIR/hat3.run.json DIR/.hat3.run.json.tmp-R.keep",
      "fsync DIR",
      "rename DIR/.zirk_sequences.fa.tmp-R DIR/zirk_sequences.fa",
      "rename DIR/.zirk_alignments.tmp-R DIR/zirk_alignments",
      "rename DIR/.hat3.tmp-R DIR/hat3",
      "rename DIR/.hat3.run.json.tmp-R DIR/hat3.run.json",
      "fsync DIR",
      "fsync DIR/.zirk_sequences.fa.torve-journal",
      "unlink DIR/.zirk_sequences.fa.tmp-R.keep",
      "unlink DIR/.zirk_alignments.tmp-R.keep",
      "unlink DIR/.hat3.tmp-R.keep",
      "unlink DIR/.hat3.run.json.tmp-R.keep",
      "unlink DIR/.zirk_sequences.fa.torve-journal",
      "fsync DIR",
      "unlink DIR/.hat3.torve-lock",
      "unlink DIR/.zirk_sequences.fa.torve-lock",
      "unlink DIR/.zirk_alignments.torve-lock",
      "unlink DIR/.hat3.run.json.torve-lock",
  };
  EXPECT_EQ(masked_calls(env.calls(), recorded.path), system_calls);
  for (const char* name : {"hat3", "zirk_sequences.fa", "zirk_alignments"})
    EXPECT_EQ(read_file(recorded.file(name)), read_file(traced.file(name))) << name;
}

// Every write of an output file goes through the run's Env: one that finds the
// disk full for the listing ends the run with the system's words for it, and
// the earlier files stay as they were, with nothing left beside them.
TEST(OutputsRuns, RunWritesThroughItsEnvAndAFullDiskEndsIt) {
  class FullDisk final : public torve::ForwardingEnv {
   public:
    ssize_t write(int fd, const void* data, size_t size) const override {
      if (path_of_descriptor(fd).find("/.zirk_alignments.tmp-") != std::string::npos) {
        ++refused;
        errno = ENOSPC;
        return -1;
      }
      return base().write(fd, data, size);
    }
    mutable int refused = 0;
  };
  Standin standin({"--data", tiny_dir()});
  TempDir dir;
  write_file(dir.file("zirk_alignments"), "earlier listing\n");
  const auto before = directory_entries(dir.path);
  FullDisk env;
  EXPECT_EQ(run_with_env(tiny_list_scenario().args(standin.base_url, dir.path), env),
            "write " + dir.file("zirk_alignments") + ": No space left on device");
  EXPECT_GE(env.refused, 1);
  EXPECT_EQ(directory_entries(dir.path), before);
}

// The run reads its input and its template list through its Env: one whose
// reads of that file fail ends the run with the system's words for it.
TEST(OutputsRuns, RunReadsItsInputsThroughItsEnv) {
  class FailingReads final : public torve::ForwardingEnv {
   public:
    explicit FailingReads(std::string path) : path_(std::move(path)) {}
    ssize_t read(int fd, void* data, size_t size) const override {
      if (path_of_descriptor(fd) == path_) {
        ++refused;
        errno = EIO;
        return -1;
      }
      return base().read(fd, data, size);
    }
    mutable int refused = 0;

   private:
    std::string path_;
  };
  Standin standin({"--data", tiny_dir()});
  for (const Scenario& scenario : {tiny_search_scenario(), tiny_list_scenario()}) {
    const std::string& file = scenario.input.empty() ? scenario.templates : scenario.input;
    SCOPED_TRACE(file);
    TempDir dir;
    const std::string real = std::filesystem::canonical(file).string();
    FailingReads env(real);
    EXPECT_EQ(run_with_env(scenario.args(standin.base_url, dir.path), env),
              "read " + file + ": Input/output error");
    EXPECT_GE(env.refused, 1);
  }
}
