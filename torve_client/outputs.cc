// SPDX-License-Identifier: MIT
#include "outputs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "file_checksum.h"
#include "output_file.h"
#include "progress.h"
#include "report.h"
#include "signal_cleanup.h"

namespace torve {

namespace {

// The permissions of the process's new files (its umask), read once when the
// signal handlers are installed: a new output gets them as a file the user
// made would.
mode_t creation_mask = 022;

void on_signal(int signal_number) {
  live_line_clear_from_signal();
  clean_up_from_signal();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Registers a further file (one that the run may create beside a pending one)
// for removal when the run fails or is interrupted; `shown` is the name that
// messages use for it.
void track_transient(const std::string& path, const std::string& shown) {
  track_removable(path);
  show_path_as(path, shown);
}

}  // namespace

void install_output_signal_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  creation_mask = ::umask(0);
  ::umask(creation_mask);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : HandledSignals) sigaddset(&action.sa_mask, s);
  for (int s : HandledSignals) {
    struct sigaction previous {};
    check(::sigaction(s, nullptr, &previous) == 0,
          [] { return system_error_text("sigaction", "signal handler"); });
    // A signal the process was started to ignore stays ignored.
    if (previous.sa_handler == SIG_IGN) continue;
    check(::sigaction(s, &action, nullptr) == 0,
          [] { return system_error_text("sigaction", "signal handler"); });
  }
  // A reader that went away or a file-size limit makes the write fail
  // (EPIPE, EFBIG) instead of killing the process, so the run ends through
  // the failure path, which removes the temporary files and the locks.
  check(::signal(SIGPIPE, SIG_IGN) != SIG_ERR,
        [] { return system_error_text("signal", "SIGPIPE"); });
  check(::signal(SIGXFSZ, SIG_IGN) != SIG_ERR,
        [] { return system_error_text("signal", "SIGXFSZ"); });
}

void RunOutputs::check_paths(const Settings& s) { check_output_paths(s, pipes_, env_); }

void RunOutputs::lock(const std::vector<std::string>& paths) { locks_.lock(paths); }

std::string RunOutputs::add_pending(const std::string& path) {
  const std::string target = resolved(path, env_).string();
  struct stat existing {};
  const bool exists = env_.stat(target.c_str(), existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    errno = EISDIR;
    fatal(system_error_text("open", path));
  }
  // A device or pipe cannot be replaced; it is written as it is.
  if (exists && !S_ISREG(existing.st_mode)) return path;
  if (exists && env_.access(target.c_str(), W_OK) != 0) fatal(system_error_text("open", path));

  // The name goes into the output's lock file before the file is made, so
  // that the next run can prove the file this run's if this run is killed.
  const int lock = locks_.hold(target, path);
  const mode_t mode = exists ? (existing.st_mode & 07777) : (0666 & ~creation_mask);
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    name = new_temporary_name(target);
    locks_.list_temporary(lock, name);
    fd = env_.open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) fatal(system_error_text("open", path));
  track_removable(name);
  if (env_.fchmod(fd, mode) != 0) {
    env_.close(fd);
    fatal(system_error_text("open", path));
  }
  env_.close(fd);
  pending_.push_back({name, target});
  show_path_as(name, path);
  return name;
}

void RunOutputs::know_content(const std::string& written, int64_t bytes,
                              const std::string& sha256_hex) {
  if (bytes < 0 || sha256_hex.size() != 64) return;
  for (PendingMove& p : pending_) {
    if (p.temporary != written) continue;
    p.content_known = true;
    p.size = static_cast<uint64_t>(bytes);
    p.sum = checksum_of_sha256(sha256_hex);
  }
}

OutputFile RunOutputs::open_pending(const std::string& pending_path) {
  for (auto it = pipes_.begin(); it != pipes_.end(); ++it) {
    if (it->path != pending_path) continue;
    const int fd = it->fd;
    // Writes wait for the reader from now on.
    const int flags = env_.file_flags(fd, F_GETFL);
    if (flags < 0 || env_.file_flags(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      fatal(system_error_text("open", pending_path));
    }
    pipes_.erase(it);
    return output_on_descriptor(fd, pending_path, env_);
  }
  return create_output(pending_path, env_);
}

void RunOutputs::create(const std::string& sequences_path, const std::string& alignments_path,
                        const std::string& hat3_path) {
  sequences_path_ = sequences_path;
  alignments_path_ = alignments_path;
  hat3_path_ = hat3_path;
  sequences_written_ = add_pending(sequences_path);
  listing_written_ = add_pending(alignments_path);
  hat3_written_ = add_pending(hat3_path);
  sequences_ = open_pending(sequences_written_);
  listing_ = open_pending(listing_written_);
  hat3_ = open_pending(hat3_written_);
  hat3_cleaned_ = hat3_written_ + "_cleaned";
  track_transient(hat3_cleaned_, hat3_path + "_cleaned");
}

OutputFile RunOutputs::open_cleaned_restraints() { return create_output(hat3_cleaned_, env_); }

void RunOutputs::take_cleaned_restraints() {
  if (env_.rename(hat3_cleaned_.c_str(), hat3_written_.c_str()) != 0) {
    fatal(system_error_text("rename " + shown_path(hat3_cleaned_) + " to", hat3_written_));
  }
}

void RunOutputs::commit_files() {
  close_output(sequences_);
  close_output(listing_);
  close_output(hat3_);
  commit();
}

void RunOutputs::commit() {
  std::string failure;
  {
    const SignalsHeld held;
    failure = locks_.move_into_place(pending_);
    if (failure.empty()) {
      pending_.clear();
      forget_removable();
    }
  }
  if (!failure.empty()) fatal("replace " + failure);
}

void RunOutputs::discard() noexcept {
  // Files still open (a run ending through the failure path) are closed
  // first, with what was written so far, before their names are removed.
  hat3_ = OutputFile();
  listing_ = OutputFile();
  sequences_ = OutputFile();
  const SignalsHeld held;
  remove_removable(env_);
  forget_removable();
  pending_.clear();
  for (const HeldPipe& pipe : pipes_) env_.close(pipe.fd);
  pipes_.clear();
  locks_.release();
}

}  // namespace torve
