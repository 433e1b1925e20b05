// SPDX-License-Identifier: MIT
#include "env.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace torve {

namespace {

// Carries out the requests of `Env` on the real machine, mostly by handing the arguments straight
// to the system call and its result straight back. The leading `::` picks the global function;
// without it, a member such as `close` would call itself. The class has no data members, so one
// const object can serve every caller. File operations report failure as -1 with errno set, and
// `real_path` and `list_directory` do extra work to keep to that. The name lookups and the
// terminal width have no error channel: they answer "" and 0 instead.
class SystemEnv final : public Env {
 public:
  Monotonic::time_point monotonic_now() const override { return Monotonic::now(); }
  Wall::time_point wall_now() const override { return Wall::now(); }
  void pause(Monotonic::duration duration) const override {
    // A deadline that has already passed gives a negative duration, which returns at once here.
    if (duration > Monotonic::duration::zero()) std::this_thread::sleep_for(duration);
  }
  const char* variable(const char* name) const override { return std::getenv(name); }

  int open(const char* path, int flags, mode_t mode) const override {
    return ::open(path, flags, mode);
  }
  int close(int fd) const override { return ::close(fd); }
  ssize_t read(int fd, void* data, size_t size) const override { return ::read(fd, data, size); }
  ssize_t pread(int fd, void* data, size_t size, off_t offset) const override {
    return ::pread(fd, data, size, offset);
  }
  ssize_t write(int fd, const void* data, size_t size) const override {
    return ::write(fd, data, size);
  }
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) const override {
    return ::pwrite(fd, data, size, offset);
  }
  int sync(int fd) const override { return ::fsync(fd); }
  int truncate(int fd, off_t size) const override { return ::ftruncate(fd, size); }
  off_t seek(int fd, off_t offset, int whence) const override {
    return ::lseek(fd, offset, whence);
  }
  int fstat(int fd, struct stat& status) const override { return ::fstat(fd, &status); }
  int stat(const char* path, struct stat& status) const override { return ::stat(path, &status); }
  int lstat(const char* path, struct stat& status) const override { return ::lstat(path, &status); }
  int access(const char* path, int mode) const override { return ::access(path, mode); }
  int real_path(const char* path, std::string& resolved) const override {
    // The library's canonical: realpath(3), and its own walk of the links
    // for a path longer than realpath takes.
    std::error_code ec;
    // The error_code overload reports a missing path through `ec`, where the other overload would
    // throw.
    std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec) {
      // Puts the code where callers of a POSIX-style function look for it; `resolved` keeps its
      // old text on this path.
      errno = ec.value();
      return -1;
    }
    resolved = real.string();
    return 0;
  }
  int rename(const char* from, const char* to) const override { return ::rename(from, to); }
  int link(const char* from, const char* to) const override { return ::link(from, to); }
  int unlink(const char* path) const override { return ::unlink(path); }
  int mkdir(const char* path, mode_t mode) const override { return ::mkdir(path, mode); }
  int rmdir(const char* path) const override { return ::rmdir(path); }
  int chmod(const char* path, mode_t mode) const override { return ::chmod(path, mode); }
  int list_directory(const char* path, std::vector<std::string>& names) const override {
    // Cleared before the open, so a directory that can't be opened leaves the list empty and not
    // stale.
    names.clear();
    DIR* directory = ::opendir(path);
    if (!directory) return -1;
    int result = 0;
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // is reset each round because adding a name may have changed it.
      errno = 0;
      const dirent* entry = ::readdir(directory);
      if (!entry) {
        // Names read before the error stay in `names`, so the list is complete only when the
        // result is 0.
        if (errno != 0) result = -1;
        break;
      }
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      names.emplace_back(entry->d_name);
    }
    // closedir may overwrite errno, so the value readdir left is kept across it for the caller.
    const int error = errno;
    ::closedir(directory);
    errno = error;
    return result;
  }
  int fchmod(int fd, mode_t mode) const override { return ::fchmod(fd, mode); }
  int futimens(int fd, const timespec times[2]) const override { return ::futimens(fd, times); }
  int file_flags(int fd, int command, int flags) const override {
    // F_GETFL takes no third argument, so `flags` is dropped for it.
    return command == F_GETFL ? ::fcntl(fd, F_GETFL) : ::fcntl(fd, command, flags);
  }
  int flock(int fd, int operation) const override { return ::flock(fd, operation); }

  uid_t user() const override { return ::geteuid(); }
  bool in_group(gid_t group) const override {
    // Tested on its own because POSIX leaves open whether getgroups lists the effective group.
    if (group == ::getegid()) return true;
    // A size of 0 only asks how many groups there are, and nothing is written.
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // If this call fails, `got` is -1, the loop makes no round and the answer is false.
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
      if (groups[static_cast<size_t>(i)] == group) return true;
    }
    return false;
  }
  std::string user_name(uid_t uid) const override {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // An unknown id is not an error: the call returns 0 and leaves `found` null, hence both tests.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_name)
      return "";
    // The name points into `buffer`, so it is copied into the returned string before the buffer is
    // freed.
    return found->pw_name;
  }
  std::string group_name(gid_t gid) const override {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->gr_name)
      return "";
    return found->gr_name;
  }
  bool is_terminal(int fd) const override { return ::isatty(fd) == 1; }
  int terminal_columns(int fd) const override {
    winsize size{};
    // A terminal that reports no width has `ws_col` 0, the same answer as a failed ioctl.
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  }
};

// Constant-initialized, so it is there before any other static is made and
// reading it needs no guard (the live line is cleared by a signal handler).
constinit const SystemEnv the_system_env;

}  // namespace

// Hands out the same static object each time, so a `ForwardingEnv` can hold it by reference.
const Env& system_env() { return the_system_env; }

}  // namespace torve
