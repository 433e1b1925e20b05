// SPDX-License-Identifier: MIT
// An Env for tests of runs on a failing file system, in process. It counts a
// run's renames, links, unlinks and syncs in order from 1 (the steps at which
// a run changes what outlives it), traces them, and at a chosen step fails it,
// holds it until the test lets it go, or "crashes": from that step on every
// file operation fails without effect and the descriptors stay open until the
// test releases them, as if the process had been killed there; with power
// loss, what was not on the disk yet is dropped as well. It also fails writes
// as a full disk does, and refuses hard links as a file system without them.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "env.h"

namespace torve_test {

/// One counted step of a run.
struct FileStep {
  size_t number = 0;
  std::string op;    ///< "rename", "link", "unlink" or "fsync"
  std::string path;  ///< the path given; fsync: the path of the descriptor's file
  std::string to;    ///< rename and link: the new name; otherwise empty
  /// "N op path" or "N op path to".
  std::string line() const;
};

class FaultEnv final : public torve::ForwardingEnv {
 public:
  explicit FaultEnv(const torve::Env& base = torve::system_env());
  /// Releases what release() would.
  ~FaultEnv() override;
  FaultEnv(const FaultEnv&) = delete;
  FaultEnv& operator=(const FaultEnv&) = delete;

  // The plan, given before the run.

  /// Step `step` fails with `error`, without being made.
  void fail_step(size_t step, int error = EIO);
  /// Step `step` waits until resume() (at most two minutes), then is made.
  void pause_at_step(size_t step);
  /// The run "dies" at step `step`: it and every file operation after it fail
  /// with EIO without effect, and closes are put off until release(). With
  /// `power_loss`, release() then drops what was not synced: each file
  /// written through this Env goes back to its size at its last sync, and the
  /// names made, moved or removed in a folder since that folder was last synced
  /// are undone, the latest first.
  void crash_at_step(size_t step, bool power_loss = false);
  /// The `write`th write or pwrite (counted from 1, to descriptors opened
  /// through this Env) fails with `error`, without effect.
  void fail_write(size_t write, int error = ENOSPC);
  /// The disk holds `bytes` more: a write past them is cut short where they
  /// end, and one that starts there fails with ENOSPC.
  void limit_disk(size_t bytes);
  /// Every link fails with EPERM (still counted as a step).
  void refuse_links();

  // What the run did.

  /// The steps counted so far (none after a crash).
  std::vector<FileStep> steps() const;
  /// The writes (write and pwrite) made to descriptors opened through this
  /// Env so far, a failed one too: the path of each one's file, in order.
  std::vector<std::string> writes() const;
  /// Whether every fault of the plan was reached: each planned step and
  /// write, and the disk's limit.
  bool fired() const;
  /// Whether the run reached its crash.
  bool crashed() const;
  /// Whether a file or name in a folder the run changed was changed after the
  /// crash, which a killed process could not have done (known after release()).
  bool changed_after_crash() const;

  /// Waits until the paused step is reached (at most `bound`); false if it was not.
  bool wait_until_paused(std::chrono::seconds bound = std::chrono::seconds(120));
  /// Lets the paused step go on.
  void resume();

  /// After the run: applies the power loss (when planned and the run crashed),
  /// then closes every descriptor the run opened through this Env and left
  /// open, which also lets go of their locks, as a process's end does.
  void release();

  int open(const char* path, int flags, mode_t mode = 0) const override;
  int close(int fd) const override;
  ssize_t read(int fd, void* data, size_t size) const override;
  ssize_t pread(int fd, void* data, size_t size, off_t offset) const override;
  ssize_t write(int fd, const void* data, size_t size) const override;
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) const override;
  int sync(int fd) const override;
  int truncate(int fd, off_t size) const override;
  off_t seek(int fd, off_t offset, int whence) const override;
  int fstat(int fd, struct stat& status) const override;
  int stat(const char* path, struct stat& status) const override;
  int lstat(const char* path, struct stat& status) const override;
  int access(const char* path, int mode) const override;
  int real_path(const char* path, std::string& resolved) const override;
  int rename(const char* from, const char* to) const override;
  int link(const char* from, const char* to) const override;
  int unlink(const char* path) const override;
  int mkdir(const char* path, mode_t mode) const override;
  int rmdir(const char* path) const override;
  int chmod(const char* path, mode_t mode) const override;
  int list_directory(const char* path, std::vector<std::string>& names) const override;
  int fchmod(int fd, mode_t mode) const override;
  int futimens(int fd, const timespec times[2]) const override;
  int file_flags(int fd, int command, int flags = 0) const override;
  int flock(int fd, int operation) const override;

 private:
  enum class Action { None, Fail, Pause, Crash };
  struct Planned {
    Action action = Action::None;
    int error = 0;
  };
  /// A change of names that a power loss undoes until its folders are synced.
  struct NameChange {
    enum Kind { Made, Moved, Linked, Removed, MadeFolder, RemovedFolder } kind;
    std::string path;                ///< the name; Moved: the old name
    std::string to;                  ///< Moved: the new name
    std::string saved;               ///< the file that was at `to` (Moved) or `path` (Removed)
    std::set<std::string> unsynced;  ///< the folders not synced since
    mode_t mode = 0;                 ///< RemovedFolder: its mode
  };
  /// A file written through this Env, for the power loss.
  struct Written {
    int fd = -1;       ///< this Env's own descriptor of it
    off_t synced = 0;  ///< its size at its last sync (or when first opened)
  };

  /// Counts a step and acts on it: 0 to make the call, else the errno it fails with.
  int step(const char* op, const std::string& path, const std::string& to) const;
  /// EIO once the run has crashed (with errno set), else 0.
  int dead() const;
  /// The fault of a write of `size` bytes to `fd`: 0, the errno, or (through
  /// `size`) a shorter write.
  int write_fault(int fd, size_t& size) const;
  void note_folder(const std::string& path) const;
  std::string saved_copy(const std::string& path) const;
  void note_name_change(NameChange change) const;
  void folder_synced(const std::string& folder) const;
  void lose_power();
  std::map<std::string, std::string> snapshot() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable paused_changed_;
  std::map<size_t, Planned> steps_planned_;
  std::map<size_t, int> writes_planned_;
  bool limited_ = false;
  mutable size_t room_ = 0;
  bool no_links_ = false;
  bool power_loss_ = false;

  mutable size_t step_count_ = 0;
  mutable std::vector<std::string> writes_;
  mutable bool disk_full_ = false;
  mutable std::vector<FileStep> steps_;
  mutable std::set<size_t> steps_reached_;
  mutable std::set<size_t> writes_reached_;
  mutable bool crashed_ = false;
  mutable bool paused_ = false;
  bool resumed_ = false;
  bool changed_after_crash_ = false;

  mutable std::set<int> open_;             ///< descriptors opened through this Env and not closed
  mutable std::set<std::string> folders_;  ///< the folders the run changed
  mutable std::map<std::string, std::string> at_crash_;
  mutable std::map<std::pair<dev_t, ino_t>, Written> written_;
  mutable std::vector<NameChange> changes_;
  mutable std::string vault_;  ///< where files a power loss brings back are kept
  mutable size_t saved_count_ = 0;
};

}  // namespace torve_test
