// SPDX-License-Identifier: MIT
// The fault-injecting Env of the tests: how it numbers a run's steps, what a
// crash leaves (and lets go of at release), what a power loss takes back, and
// a disk that fills up.
#include "fault_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "unit_support.h"

using namespace torve_test;

namespace {

/// Creates `path` through `env` holding `text`, synced when `synced`.
void put(const torve::Env& env, const std::string& path, const std::string& text, bool synced) {
  const int fd = env.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(env.write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  if (synced) {
    ASSERT_EQ(env.sync(fd), 0);
  }
  ASSERT_EQ(env.close(fd), 0);
}

void sync_folder(const torve::Env& env, const std::string& dir) {
  const int fd = env.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(env.sync(fd), 0);
  ASSERT_EQ(env.close(fd), 0);
}

std::vector<std::string> lines(const FaultEnv& env) {
  std::vector<std::string> found;
  for (const FileStep& s : env.steps()) found.push_back(s.line());
  return found;
}

}  // namespace

// Renames, links, unlinks and syncs are the steps, numbered from 1; a failed
// step has no effect, and links can be refused as a whole.
TEST(FaultEnv, NumbersTheStepsAndFailsTheChosenOnes) {
  TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
  FaultEnv env;
  env.fail_step(3);
  put(env, a, "x", true);
  EXPECT_EQ(env.rename(a.c_str(), b.c_str()), 0);
  EXPECT_EQ(env.link(b.c_str(), c.c_str()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(file_exists(c));
  EXPECT_EQ(env.unlink(b.c_str()), 0);
  sync_folder(env, dir.path);
  EXPECT_EQ(lines(env), (std::vector<std::string>{"1 fsync " + a, "2 rename " + a + " " + b,
                                                  "3 link " + b + " " + c, "4 unlink " + b,
                                                  "5 fsync " + dir.path}));
  EXPECT_TRUE(env.fired());

  FaultEnv no_links;
  no_links.refuse_links();
  no_links.fail_step(9);
  put(no_links, a, "x", false);
  EXPECT_EQ(no_links.link(a.c_str(), c.c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(no_links.steps().size(), 1u);
  EXPECT_FALSE(no_links.fired()) << "step 9 was never reached";
}

// From the crash on nothing has an effect; the descriptors stay open, their
// locks held, until release(), which also tells whether anything was changed
// after the crash.
TEST(FaultEnv, CrashStopsEveryFileOperationUntilReleased) {
  TempDir dir;
  const std::string lock = dir.file("lock"), a = dir.file("a");
  for (const bool touched : {false, true}) {
    SCOPED_TRACE(touched ? "a file changed after the crash" : "nothing changed after it");
    FaultEnv env;
    env.crash_at_step(2);
    const int fd = env.open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(env.flock(fd, LOCK_EX | LOCK_NB), 0);
    put(env, a, "x", true);  // step 1
    EXPECT_FALSE(env.crashed());
    EXPECT_EQ(env.unlink(a.c_str()), -1);  // step 2: the crash
    EXPECT_TRUE(env.crashed());
    EXPECT_TRUE(file_exists(a));
    EXPECT_EQ(env.open(a.c_str(), O_RDONLY | O_CLOEXEC), -1);
    EXPECT_EQ(env.write(fd, "y", 1), -1);
    EXPECT_EQ(env.close(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(env.steps().size(), 2u) << "steps after the crash are not counted";
    EXPECT_TRUE(env.fired());
    // Still open and locked, as in a process that was killed but not yet reaped.
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    const int other = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    if (touched) write_file(a, "changed");
    env.release();
    EXPECT_EQ(env.changed_after_crash(), touched);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  }
}

// A power loss takes back what was written and not synced, the names made
// since their folder was synced, and a move not yet synced (the file replaced
// comes back); what was synced stays.
TEST(FaultEnv, PowerLossDropsWhatWasNotSynced) {
  TempDir dir;
  const std::string target = dir.file("target"), temporary = dir.file("temporary");
  const std::string log = dir.file("log"), later = dir.file("later");
  write_file(target, "earlier");
  FaultEnv env;
  env.crash_at_step(6, true);
  put(env, temporary, "new", true);  // step 1
  const int fd = env.open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_EQ(env.write(fd, "kept ", 5), 5);
  ASSERT_EQ(env.sync(fd), 0);  // step 2
  sync_folder(env, dir.path);  // step 3
  ASSERT_EQ(env.write(fd, "lost", 4), 4);
  ASSERT_EQ(env.rename(temporary.c_str(), target.c_str()), 0);  // step 4
  put(env, later, "later", true);                               // step 5
  EXPECT_EQ(env.unlink(log.c_str()), -1);                       // step 6: the crash
  env.release();
  EXPECT_FALSE(env.changed_after_crash());
  EXPECT_EQ(read_file(target), "earlier");
  EXPECT_EQ(read_file(temporary), "new");
  EXPECT_EQ(read_file(log), "kept ");
  EXPECT_FALSE(file_exists(later));
}

// A full disk: the chosen write fails, or the writes past the room left are
// cut short and then fail, with ENOSPC.
TEST(FaultEnv, FullDiskFailsWrites) {
  TempDir dir;
  const std::string a = dir.file("a");
  FaultEnv second;
  second.fail_write(2);
  int fd = second.open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_EQ(second.write(fd, "ab", 2), 2);
  EXPECT_EQ(second.pwrite(fd, "cd", 2, 2), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(second.write(fd, "ef", 2), 2);
  EXPECT_EQ(second.writes(), std::vector<std::string>(3, a));
  EXPECT_TRUE(second.fired());
  second.close(fd);
  EXPECT_EQ(read_file(a), "abef");

  FaultEnv full;
  full.limit_disk(5);
  fd = full.open(a.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  EXPECT_EQ(full.write(fd, "abc", 3), 3);
  EXPECT_FALSE(full.fired());
  EXPECT_EQ(full.write(fd, "defg", 4), 2);
  EXPECT_EQ(full.write(fd, "h", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(full.fired());
  full.close(fd);
  EXPECT_EQ(read_file(a), "abcde");
}

// A paused step waits for the test, then is made.
TEST(FaultEnv, PausedStepWaitsUntilResumed) {
  TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b");
  write_file(a, "x");
  FaultEnv env;
  env.pause_at_step(1);
  std::thread run([&] { EXPECT_EQ(env.rename(a.c_str(), b.c_str()), 0); });
  ASSERT_TRUE(env.wait_until_paused());
  EXPECT_TRUE(file_exists(a));
  env.resume();
  run.join();
  EXPECT_TRUE(file_exists(b));
  EXPECT_TRUE(env.fired());
}
