// SPDX-License-Identifier: MIT
// The seam to the machine: files, directories and locks, the clock
// (monotonic and wall), pauses, the process's environment variables, the
// user and the terminal, behind `Env`. `system_env()` is the program's own,
// the only code that calls the system for these; tests hand the units a fake
// whose clock they move and whose pauses take no time, or one that fails or
// "crashes" at a chosen file operation.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace torve {

/// What the units ask of the machine.
///
/// An abstract class rather than a struct of std::function: a test's fake is
/// one object with state shared by its members (a pause moves its clock), the
/// program's is one stateless object, and a pointer to it travels in the
/// settings structs that already go where it is needed. Every member may be
/// called from any thread at once.
///
/// The file operations have the meaning, arguments and results of the POSIX
/// call of the same name (-1 with errno set on failure), so that the units
/// keep the system's error texts and a fault-injecting Env fails them as the
/// system would. Every descriptor a unit opens through an Env is read,
/// written, synced, locked and closed through that Env.
class Env {
 public:
  using Monotonic = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;

  virtual ~Env() = default;

  // Time and the environment.

  /// The monotonic clock: for pauses, deadlines and rates.
  virtual Monotonic::time_point monotonic_now() const = 0;
  /// The wall clock: for times shown to a person or written down.
  virtual Wall::time_point wall_now() const = 0;
  /// Waits for `duration` (nothing when it is zero or less).
  virtual void pause(Monotonic::duration duration) const = 0;
  /// The value of the environment variable `name`, or null when it is unset.
  /// The text stays valid until the environment is changed.
  virtual const char* variable(const char* name) const = 0;

  // Files and directories.

  /// open(2); O_CLOEXEC is the caller's to add.
  virtual int open(const char* path, int flags, mode_t mode = 0) const = 0;
  /// close(2).
  virtual int close(int fd) const = 0;
  /// read(2) and pread(2).
  virtual ssize_t read(int fd, void* data, size_t size) const = 0;
  virtual ssize_t pread(int fd, void* data, size_t size, off_t offset) const = 0;
  /// write(2) and pwrite(2).
  virtual ssize_t write(int fd, const void* data, size_t size) const = 0;
  virtual ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) const = 0;
  /// fsync(2): what was written to `fd` (for a directory: its entries) is on
  /// the disk once it returns 0.
  virtual int sync(int fd) const = 0;
  /// ftruncate(2).
  virtual int truncate(int fd, off_t size) const = 0;
  /// lseek(2): where the next read or write of `fd` goes.
  virtual off_t seek(int fd, off_t offset, int whence) const = 0;
  /// fstat(2), stat(2) (links followed) and lstat(2) (a final link not followed).
  virtual int fstat(int fd, struct stat& status) const = 0;
  virtual int stat(const char* path, struct stat& status) const = 0;
  virtual int lstat(const char* path, struct stat& status) const = 0;
  /// access(2).
  virtual int access(const char* path, int mode) const = 0;
  /// realpath(3) of an absolute path: the path with every symbolic link, "."
  /// and ".." resolved, into `resolved`; 0, or -1 with errno set (the file or
  /// a folder on the way does not exist, say).
  virtual int real_path(const char* path, std::string& resolved) const = 0;
  /// rename(2), link(2) and unlink(2).
  virtual int rename(const char* from, const char* to) const = 0;
  virtual int link(const char* from, const char* to) const = 0;
  virtual int unlink(const char* path) const = 0;
  /// mkdir(2), rmdir(2) and chmod(2).
  virtual int mkdir(const char* path, mode_t mode) const = 0;
  virtual int rmdir(const char* path) const = 0;
  virtual int chmod(const char* path, mode_t mode) const = 0;
  /// The names of the entries of the directory `path`, "." and ".." left out,
  /// in no particular order, in place of what `names` held; 0, or -1 with
  /// errno set (opendir(3), readdir(3)).
  virtual int list_directory(const char* path, std::vector<std::string>& names) const = 0;
  /// fchmod(2) and futimens(2).
  virtual int fchmod(int fd, mode_t mode) const = 0;
  virtual int futimens(int fd, const timespec times[2]) const = 0;
  /// fcntl(2) with F_GETFL (`flags` ignored) or F_SETFL.
  virtual int file_flags(int fd, int command, int flags = 0) const = 0;
  /// flock(2).
  virtual int flock(int fd, int operation) const = 0;

  // The user and the terminal.

  /// The effective user id, geteuid(2).
  virtual uid_t user() const = 0;
  /// Whether `group` is the effective group or one of the supplementary
  /// groups of the process (getegid(2), getgroups(2)).
  virtual bool in_group(gid_t group) const = 0;
  /// The name of the user `uid` and of the group `gid` in the user and group
  /// databases (getpwuid_r(3), getgrgid_r(3)), or "" when they have none.
  virtual std::string user_name(uid_t uid) const = 0;
  virtual std::string group_name(gid_t gid) const = 0;
  /// Whether `fd` is a terminal, isatty(3).
  virtual bool is_terminal(int fd) const = 0;
  /// The width of the terminal on `fd` in columns, or 0 when it is not known.
  virtual int terminal_columns(int fd) const = 0;
};

/// The program's Env: the system's calls, clocks, real sleeps and getenv.
const Env& system_env();

/// An Env that passes every call on to another (the program's by default), for
/// tests that change a few members and keep the rest.
class ForwardingEnv : public Env {
 public:
  explicit ForwardingEnv(const Env& base = system_env()) : base_(base) {}

  Monotonic::time_point monotonic_now() const override { return base_.monotonic_now(); }
  Wall::time_point wall_now() const override { return base_.wall_now(); }
  void pause(Monotonic::duration duration) const override { base_.pause(duration); }
  const char* variable(const char* name) const override { return base_.variable(name); }
  int open(const char* path, int flags, mode_t mode = 0) const override {
    return base_.open(path, flags, mode);
  }
  int close(int fd) const override { return base_.close(fd); }
  ssize_t read(int fd, void* data, size_t size) const override {
    return base_.read(fd, data, size);
  }
  ssize_t pread(int fd, void* data, size_t size, off_t offset) const override {
    return base_.pread(fd, data, size, offset);
  }
  ssize_t write(int fd, const void* data, size_t size) const override {
    return base_.write(fd, data, size);
  }
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) const override {
    return base_.pwrite(fd, data, size, offset);
  }
  int sync(int fd) const override { return base_.sync(fd); }
  int truncate(int fd, off_t size) const override { return base_.truncate(fd, size); }
  off_t seek(int fd, off_t offset, int whence) const override {
    return base_.seek(fd, offset, whence);
  }
  int fstat(int fd, struct stat& status) const override { return base_.fstat(fd, status); }
  int stat(const char* path, struct stat& status) const override {
    return base_.stat(path, status);
  }
  int lstat(const char* path, struct stat& status) const override {
    return base_.lstat(path, status);
  }
  int access(const char* path, int mode) const override { return base_.access(path, mode); }
  int real_path(const char* path, std::string& resolved) const override {
    return base_.real_path(path, resolved);
  }
  int rename(const char* from, const char* to) const override { return base_.rename(from, to); }
  int link(const char* from, const char* to) const override { return base_.link(from, to); }
  int unlink(const char* path) const override { return base_.unlink(path); }
  int mkdir(const char* path, mode_t mode) const override { return base_.mkdir(path, mode); }
  int rmdir(const char* path) const override { return base_.rmdir(path); }
  int chmod(const char* path, mode_t mode) const override { return base_.chmod(path, mode); }
  int list_directory(const char* path, std::vector<std::string>& names) const override {
    return base_.list_directory(path, names);
  }
  int fchmod(int fd, mode_t mode) const override { return base_.fchmod(fd, mode); }
  int futimens(int fd, const timespec times[2]) const override { return base_.futimens(fd, times); }
  int file_flags(int fd, int command, int flags = 0) const override {
    return base_.file_flags(fd, command, flags);
  }
  int flock(int fd, int operation) const override { return base_.flock(fd, operation); }
  uid_t user() const override { return base_.user(); }
  bool in_group(gid_t group) const override { return base_.in_group(group); }
  std::string user_name(uid_t uid) const override { return base_.user_name(uid); }
  std::string group_name(gid_t gid) const override { return base_.group_name(gid); }
  bool is_terminal(int fd) const override { return base_.is_terminal(fd); }
  int terminal_columns(int fd) const override { return base_.terminal_columns(fd); }

 protected:
  const Env& base() const { return base_; }

 private:
  const Env& base_;
};

}  // namespace torve
