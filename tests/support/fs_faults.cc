// SPDX-License-Identifier: MIT
// Preloaded into the client by tests of whole runs (LD_PRELOAD), to stop a
// run at any step of the moves of its output files. It counts the process's
// calls of rename, link, unlink and fsync, in order from 1, and acts before
// the calls that TORVE_FS_FAULTS names, a comma-separated list of "N:ACTION":
//   kill   the process gets SIGKILL before call N is made;
//   fail   call N fails with EIO without being made;
//   pause  creates the file "$TORVE_FS_PAUSE.reached", waits until the file
//          "$TORVE_FS_PAUSE.go" exists (at most 120 s), then makes the call.
// With TORVE_FS_TRACE set, every call is appended to that file as one line,
// "N NAME PATH" (rename and link: "N NAME FROM TO"; fsync: the file's path).
// With TORVE_FS_NO_LINKS set, every link fails with EPERM, as on a file system
// without hard links (the call is still counted).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

long call_count = 0;

template <class F>
F next_function(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void trace(long n, const char* name, const char* first, const char* second) {
  const char* file = std::getenv("TORVE_FS_TRACE");
  if (!file || !*file) return;
  char line[8192];
  int length = std::snprintf(line, sizeof line, "%ld %s %s%s%s\n", n, name, first,
                             second ? " " : "", second ? second : "");
  if (length < 0) return;
  if (static_cast<size_t>(length) >= sizeof line) length = static_cast<int>(sizeof line) - 1;
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, line, static_cast<size_t>(length));
  static_cast<void>(written);
  ::close(fd);
}

void pause_here() {
  const char* base = std::getenv("TORVE_FS_PAUSE");
  if (!base || !*base) return;
  char reached[4096], go[4096];
  std::snprintf(reached, sizeof reached, "%s.reached", base);
  std::snprintf(go, sizeof go, "%s.go", base);
  const int fd = ::open(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  const timespec step = {0, 5 * 1000 * 1000};
  for (int i = 0; i < 120 * 200 && ::access(go, F_OK) != 0; ++i) nanosleep(&step, nullptr);
}

/// The action for call `n`: 'k', 'f', 'p', or 0 for none.
char action_for(long n) {
  const char* plan = std::getenv("TORVE_FS_FAULTS");
  if (!plan) return 0;
  while (*plan) {
    char* end = nullptr;
    const long at = std::strtol(plan, &end, 10);
    if (end == plan || *end != ':') return 0;
    const char* action = end + 1;
    const size_t length = std::strcspn(action, ",");
    if (at == n) {
      if (length == 4 && std::strncmp(action, "kill", 4) == 0) return 'k';
      if (length == 4 && std::strncmp(action, "fail", 4) == 0) return 'f';
      if (length == 5 && std::strncmp(action, "pause", 5) == 0) return 'p';
      return 0;
    }
    plan = action + length;
    if (*plan == ',') ++plan;
  }
  return 0;
}

/// Counts a call and acts on it; returns whether the call must fail.
bool before_call(const char* name, const char* first, const char* second) {
  const long n = __atomic_add_fetch(&call_count, 1, __ATOMIC_SEQ_CST);
  trace(n, name, first, second);
  switch (action_for(n)) {
    case 'k': ::kill(::getpid(), SIGKILL); break;
    case 'f': errno = EIO; return true;
    case 'p': pause_here(); break;
    default: break;
  }
  return false;
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  if (before_call("rename", from, to)) return -1;
  return next_function<int (*)(const char*, const char*)>("rename")(from, to);
}

int link(const char* from, const char* to) noexcept {
  if (before_call("link", from, to)) return -1;
  const char* no_links = std::getenv("TORVE_FS_NO_LINKS");
  if (no_links && *no_links) {
    errno = EPERM;
    return -1;
  }
  return next_function<int (*)(const char*, const char*)>("link")(from, to);
}

int unlink(const char* path) noexcept {
  if (before_call("unlink", path, nullptr)) return -1;
  return next_function<int (*)(const char*)>("unlink")(path);
}

int fsync(int fd) {
  char link_name[64], path[4096];
  std::snprintf(link_name, sizeof link_name, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link_name, path, sizeof path - 1);
  path[length > 0 ? length : 0] = '\0';
  if (before_call("fsync", path, nullptr)) return -1;
  return next_function<int (*)(int)>("fsync")(fd);
}

}  // extern "C"
