// SPDX-License-Identifier: MIT
#include "fault_env.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace torve_test {

namespace {

// Passes file operations to base() and plants the planned faults on the way. Renames, links,
// unlinks and syncs go through step(), which numbers them and looks them up in the plan; writes go
// through write_fault(); the other calls check for an earlier crash. With a power loss planned,
// successful calls also log name changes and synced sizes, which lose_power() uses when release()
// runs. The plan must be complete before the run, because the planning methods take no lock.
// mutex_ is not recursive: snapshot() and lose_power() expect it held, while the note and copy
// helpers take it themselves.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  return std::string(::getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + path;
}

/// The folder of `path`, as the kernel names it (so that it compares with
/// the path of a descriptor of the folder).
std::string folder_of(const std::string& path) {
  std::error_code ec;
  // The parent is taken before links are resolved, so for a symlink /d/l to /e/f the result is /d,
  // the folder whose entry changes, and not /e.
  const std::filesystem::path folder = std::filesystem::path(absolute(path)).parent_path();
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(folder, ec);
  return (ec ? folder : canonical).string();
}

std::string path_of_descriptor(int fd) {
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, path, sizeof path - 1);
  // readlink() adds no terminating zero, so the length bounds the string; a failure (-1) gives an
  // empty path.
  return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

/// Returns -1 with errno set to `error`.
int failed(int error) {
  errno = error;
  return -1;
}

}  // namespace

std::string FileStep::line() const {
  return std::to_string(number) + " " + op + " " + path + (to.empty() ? "" : " " + to);
}

FaultEnv::FaultEnv(const torve::Env& base) : ForwardingEnv(base) {}

FaultEnv::~FaultEnv() {
  release();
  if (!vault_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(vault_, ec);
  }
}

void FaultEnv::fail_step(size_t step, int error) { steps_planned_[step] = {Action::Fail, error}; }

void FaultEnv::pause_at_step(size_t step) { steps_planned_[step] = {Action::Pause, 0}; }

// Setting power_loss_ also switches on the logging in open(), sync() and the calls that change
// names, so files opened before this call are not known to lose_power().
void FaultEnv::crash_at_step(size_t step, bool power_loss) {
  steps_planned_[step] = {Action::Crash, EIO};
  power_loss_ = power_loss;
}

void FaultEnv::fail_write(size_t write, int error) { writes_planned_[write] = error; }

void FaultEnv::limit_disk(size_t bytes) {
  limited_ = true;
  room_ = bytes;
}

void FaultEnv::refuse_links() { no_links_ = true; }

std::vector<FileStep> FaultEnv::steps() const {
  std::lock_guard lock(mutex_);
  return steps_;
}

std::vector<std::string> FaultEnv::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

bool FaultEnv::fired() const {
  std::lock_guard lock(mutex_);
  for (const auto& [number, planned] : steps_planned_) {
    if (!steps_reached_.count(number)) return false;
  }
  for (const auto& [number, error] : writes_planned_) {
    if (!writes_reached_.count(number)) return false;
  }
  // A limit counts as reached only when a write was cut or refused. With 10 bytes of room, one
  // write of 10 fills the disk without setting disk_full_; the next non-empty write sets it.
  return !limited_ || disk_full_;
}

bool FaultEnv::crashed() const {
  std::lock_guard lock(mutex_);
  return crashed_;
}

bool FaultEnv::changed_after_crash() const {
  std::lock_guard lock(mutex_);
  return changed_after_crash_;
}

bool FaultEnv::wait_until_paused(std::chrono::seconds bound) {
  std::unique_lock lock(mutex_);
  return paused_changed_.wait_for(lock, bound, [&] { return paused_; });
}

void FaultEnv::resume() {
  std::lock_guard lock(mutex_);
  // The flag stays set, so a resume() that comes before the paused step lets that step through
  // without a wait.
  resumed_ = true;
  paused_changed_.notify_all();
}

void FaultEnv::release() {
  std::lock_guard lock(mutex_);
  if (crashed_) {
    // The comparison comes before lose_power(), whose own changes would otherwise be taken for the
    // run's.
    changed_after_crash_ = changed_after_crash_ || snapshot() != at_crash_;
    if (power_loss_) lose_power();
  }
  // Goes to base() directly: this class's close() would lock mutex_ again, and after a crash it
  // refuses to close. The descriptors in written_ are closed only now because lose_power() cuts
  // files through them.
  for (const int fd : open_) base().close(fd);
  open_.clear();
  for (const auto& [file, written] : written_) ::close(written.fd);
  written_.clear();
  changes_.clear();
}

int FaultEnv::step(const char* op, const std::string& path, const std::string& to) const {
  std::unique_lock lock(mutex_);
  if (crashed_) return EIO;
  // The number is given out before the plan is consulted, so a step that fails still counts and
  // the next one gets the following number.
  const size_t number = ++step_count_;
  steps_.push_back({number, op, path, to});
  const auto found = steps_planned_.find(number);
  if (found == steps_planned_.end()) return 0;
  steps_reached_.insert(number);
  switch (found->second.action) {
    case Action::Crash:
      crashed_ = true;
      // Taken before the call is made, so the step at which the run dies has no effect on the
      // files. note_folder() adds no folders from here on, so release() compares the same set.
      at_crash_ = snapshot();
      return EIO;
    case Action::Fail: return found->second.error;
    case Action::Pause:
      paused_ = true;
      paused_changed_.notify_all();
      // Waiting lets go of mutex_, so other threads can go on and resume() can get in. If the time
      // runs out the step is made all the same.
      paused_changed_.wait_for(lock, std::chrono::seconds(120), [&] { return resumed_; });
      return 0;
    case Action::None: break;
  }
  return 0;
}

int FaultEnv::dead() const {
  std::lock_guard lock(mutex_);
  return crashed_ ? EIO : 0;
}

int FaultEnv::write_fault(int fd, size_t& size) const {
  std::lock_guard lock(mutex_);
  if (crashed_) return EIO;
  // Writes to descriptors not opened through this Env, such as the console, are neither counted
  // nor charged to the disk.
  if (!open_.count(fd)) return 0;
  writes_.push_back(path_of_descriptor(fd));
  const size_t number = writes_.size();
  const auto found = writes_planned_.find(number);
  if (found != writes_planned_.end()) {
    writes_reached_.insert(number);
    return found->second;
  }
  if (!limited_) return 0;
  // With 10 bytes of room, a write of 8 passes and leaves 2, a write of 5 is cut to 2, and the
  // next one fails with ENOSPC. An empty write still succeeds on the full disk.
  if (size > 0 && room_ == 0) {
    disk_full_ = true;
    return ENOSPC;
  }
  if (size > room_) {
    size = room_;
    disk_full_ = true;
  }
  room_ -= size;
  return 0;
}

void FaultEnv::note_folder(const std::string& path) const {
  const std::string folder = folder_of(path);
  std::lock_guard lock(mutex_);
  // What the crash found is what a later change is told from.
  if (!crashed_) folders_.insert(folder);
}

std::string FaultEnv::saved_copy(const std::string& path) const {
  struct stat status {};
  // An empty result tells the caller that there is nothing to bring back. lstat() makes a dangling
  // symlink count as present.
  if (base().lstat(path.c_str(), status) != 0) return "";
  std::lock_guard lock(mutex_);
  if (vault_.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "fault_env-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return "";
    vault_ = pattern;
  }
  const std::string saved = vault_ + "/" + std::to_string(++saved_count_);
  // A hard link keeps the very same file, with its mode and content, at no cost. It cannot cross
  // file systems, so a copy is the fallback.
  if (base().link(path.c_str(), saved.c_str()) == 0) return saved;
  std::error_code ec;
  std::filesystem::copy(path, saved, std::filesystem::copy_options::copy_symlinks, ec);
  return ec ? "" : saved;
}

void FaultEnv::note_name_change(NameChange change) const {
  change.unsynced.insert(folder_of(change.path));
  // A move touches two folders and is permanent only when both are synced: after /a/x moves to
  // /b/x, a sync of /a leaves /b in the set, and the move is still undone by a power loss.
  if (change.kind == NameChange::Moved) change.unsynced.insert(folder_of(change.to));
  std::lock_guard lock(mutex_);
  changes_.push_back(std::move(change));
}

void FaultEnv::folder_synced(const std::string& folder) const {
  std::lock_guard lock(mutex_);
  for (NameChange& change : changes_) change.unsynced.erase(folder);
  std::erase_if(changes_, [](const NameChange& change) { return change.unsynced.empty(); });
}

void FaultEnv::lose_power() {
  for (const auto& [file, written] : written_) {
    struct stat status {};
    // Only growth is undone: a file synced at 100 bytes and now 160 long is cut to 100, while
    // bytes overwritten within the first 100 keep their new values.
    if (::fstat(written.fd, &status) == 0 && status.st_size > written.synced) {
      // A power loss the test cannot stage would make the test prove nothing.
      if (::ftruncate(written.fd, written.synced) != 0) {
        throw std::runtime_error(
            "FaultEnv: a file written through it cannot be cut back to its synced size");
      }
    }
  }
  // Latest first, because later changes build on earlier ones. If a was made and then moved to b,
  // b is renamed back to a and a is unlinked; in the other order a would be left behind.
  for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
    const char* path = change->path.c_str();
    switch (change->kind) {
      case NameChange::Made:
      case NameChange::Linked: base().unlink(path); break;
      case NameChange::Moved:
        base().rename(change->to.c_str(), path);
        // The rename has freed the new name, so the file that the move replaced can be linked back
        // there.
        if (!change->saved.empty()) base().link(change->saved.c_str(), change->to.c_str());
        break;
      case NameChange::Removed: base().link(change->saved.c_str(), path); break;
      case NameChange::MadeFolder: base().rmdir(path); break;
      case NameChange::RemovedFolder: base().mkdir(path, change->mode); break;
    }
  }
}

std::map<std::string, std::string> FaultEnv::snapshot() const {
  std::map<std::string, std::string> files;
  for (const std::string& folder : folders_) {
    std::error_code ec;
    // With the error code, a folder that no longer exists is listed as empty instead of throwing.
    // Subfolders are not entered; they appear as "other".
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::string path = entry.path().string();
      if (entry.is_symlink(ec)) {
        files[path] = "link " + std::filesystem::read_symlink(entry.path(), ec).string();
      } else if (entry.is_regular_file(ec)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        files[path] = "file " + content.str();
      } else {
        files[path] = "other";
      }
    }
  }
  return files;
}

int FaultEnv::open(const char* path, int flags, mode_t mode) const {
  if (dead()) return failed(EIO);
  const bool creating = (flags & O_CREAT) != 0;
  const bool writable = (flags & O_ACCMODE) != O_RDONLY;
  struct stat status {};
  // Must be asked before the open, which itself creates the file. When it does not matter, the
  // value is true and no lookup is made.
  const bool existed = !creating || !power_loss_ || base().lstat(path, status) == 0;
  const int fd = base().open(path, flags, mode);
  if (fd < 0) return fd;
  {
    std::lock_guard lock(mutex_);
    open_.insert(fd);
  }
  if (creating || writable) note_folder(path);
  if (!power_loss_) return fd;
  if (!existed) note_name_change({NameChange::Made, absolute(path), "", "", {}});
  if (writable && base().fstat(fd, status) == 0 && S_ISREG(status.st_mode)) {
    std::lock_guard lock(mutex_);
    const auto file = std::make_pair(status.st_dev, status.st_ino);
    // Only the first open registers a file; replacing the entry later would count unsynced bytes
    // as synced. The size was read after the open, so a file opened with O_TRUNC starts at 0.
    if (!written_.count(file)) {
      const std::string own = "/proc/self/fd/" + std::to_string(fd);
      // Opening the file anew, unlike dup(), gives a separate open file description, so this
      // descriptor does not keep the run's flock alive. It also survives the run's close and still
      // reaches the file after a rename or unlink.
      const int own_fd = ::open(own.c_str(), O_WRONLY | O_CLOEXEC);
      if (own_fd >= 0) written_[file] = {own_fd, status.st_size};
    }
  }
  return fd;
}

int FaultEnv::close(int fd) const {
  {
    std::lock_guard lock(mutex_);
    if (crashed_) {
      // Left open until release(), as a killed process's descriptors are
      // open until it is gone, so that its locks are held till then.
      open_.insert(fd);
      return failed(EIO);
    }
    // Erased before the real close: once the number is free another thread may get it from open(),
    // and erasing it afterwards would drop that new entry.
    open_.erase(fd);
  }
  return base().close(fd);
}

ssize_t FaultEnv::read(int fd, void* data, size_t size) const {
  if (dead()) return failed(EIO);
  return base().read(fd, data, size);
}

ssize_t FaultEnv::pread(int fd, void* data, size_t size, off_t offset) const {
  if (dead()) return failed(EIO);
  return base().pread(fd, data, size, offset);
}

ssize_t FaultEnv::write(int fd, const void* data, size_t size) const {
  // write_fault() may shrink the local size, so the caller sees an ordinary short write and has to
  // send the rest itself.
  if (const int error = write_fault(fd, size)) return failed(error);
  return base().write(fd, data, size);
}

ssize_t FaultEnv::pwrite(int fd, const void* data, size_t size, off_t offset) const {
  if (const int error = write_fault(fd, size)) return failed(error);
  return base().pwrite(fd, data, size, offset);
}

int FaultEnv::sync(int fd) const {
  if (const int error = step("fsync", path_of_descriptor(fd), "")) return failed(error);
  const int result = base().sync(fd);
  struct stat status {};
  if (result != 0 || !power_loss_ || base().fstat(fd, status) != 0) return result;
  // Syncing a folder settles the name changes in it, and syncing a file settles its size. Neither
  // covers the other, so a new file synced without its folder still loses its name.
  if (S_ISDIR(status.st_mode)) {
    folder_synced(path_of_descriptor(fd));
  } else {
    std::lock_guard lock(mutex_);
    const auto written = written_.find(std::make_pair(status.st_dev, status.st_ino));
    if (written != written_.end()) written->second.synced = status.st_size;
  }
  return result;
}

int FaultEnv::truncate(int fd, off_t size) const {
  if (dead()) return failed(EIO);
  return base().truncate(fd, size);
}

off_t FaultEnv::seek(int fd, off_t offset, int whence) const {
  if (dead()) return failed(EIO);
  return base().seek(fd, offset, whence);
}

int FaultEnv::fstat(int fd, struct stat& status) const {
  if (dead()) return failed(EIO);
  return base().fstat(fd, status);
}

int FaultEnv::stat(const char* path, struct stat& status) const {
  if (dead()) return failed(EIO);
  return base().stat(path, status);
}

int FaultEnv::lstat(const char* path, struct stat& status) const {
  if (dead()) return failed(EIO);
  return base().lstat(path, status);
}

int FaultEnv::access(const char* path, int mode) const {
  if (dead()) return failed(EIO);
  return base().access(path, mode);
}

int FaultEnv::real_path(const char* path, std::string& resolved) const {
  if (dead()) return failed(EIO);
  return base().real_path(path, resolved);
}

int FaultEnv::rename(const char* from, const char* to) const {
  // Both folders are noted before the step, so that a crash at this very rename has them in its
  // snapshot.
  note_folder(from);
  note_folder(to);
  if (const int error = step("rename", from, to)) return failed(error);
  // Saved before the call, since the rename drops whatever was at the new name.
  const std::string saved = power_loss_ ? saved_copy(to) : "";
  const int result = base().rename(from, to);
  const int error = errno;
  if (result == 0 && power_loss_) {
    note_name_change({NameChange::Moved, absolute(from), absolute(to), saved, {}});
  } else if (!saved.empty()) {
    ::unlink(saved.c_str());
  }
  // Logging the change or removing the unused copy can overwrite errno, and the caller must see
  // the one from the rename.
  errno = error;
  return result;
}

int FaultEnv::link(const char* from, const char* to) const {
  note_folder(to);
  if (const int error = step("link", from, to)) return failed(error);
  // Refused only after the step was counted, so the step numbers stay the same up to here with or
  // without hard links.
  if (no_links_) return failed(EPERM);
  const int result = base().link(from, to);
  if (result == 0 && power_loss_) note_name_change({NameChange::Linked, absolute(to), "", "", {}});
  return result;
}

int FaultEnv::unlink(const char* path) const {
  note_folder(path);
  if (const int error = step("unlink", path, "")) return failed(error);
  const std::string saved = power_loss_ ? saved_copy(path) : "";
  const int result = base().unlink(path);
  const int error = errno;
  // Logged only with a saved copy, since undoing the removal means linking that copy back.
  if (result == 0 && !saved.empty()) {
    note_name_change({NameChange::Removed, absolute(path), "", saved, {}});
  } else if (!saved.empty()) {
    ::unlink(saved.c_str());
  }
  errno = error;
  return result;
}

int FaultEnv::mkdir(const char* path, mode_t mode) const {
  if (dead()) return failed(EIO);
  // Making a folder is not a numbered step, but its parent is noted so that the snapshot covers
  // it.
  note_folder(path);
  const int result = base().mkdir(path, mode);
  if (result == 0 && power_loss_) {
    note_name_change({NameChange::MadeFolder, absolute(path), "", "", {}});
  }
  return result;
}

int FaultEnv::rmdir(const char* path) const {
  if (dead()) return failed(EIO);
  note_folder(path);
  struct stat status {};
  // The mode has to be read while the folder still exists; the mask below keeps the permission
  // bits and drops the file type.
  const bool known = power_loss_ && base().lstat(path, status) == 0;
  const int result = base().rmdir(path);
  if (result == 0 && known) {
    note_name_change(
        {NameChange::RemovedFolder, absolute(path), "", "", {}, status.st_mode & 07777});
  }
  return result;
}

int FaultEnv::list_directory(const char* path, std::vector<std::string>& names) const {
  if (dead()) return failed(EIO);
  return base().list_directory(path, names);
}

int FaultEnv::chmod(const char* path, mode_t mode) const {
  if (dead()) return failed(EIO);
  return base().chmod(path, mode);
}

int FaultEnv::fchmod(int fd, mode_t mode) const {
  if (dead()) return failed(EIO);
  return base().fchmod(fd, mode);
}

int FaultEnv::futimens(int fd, const timespec times[2]) const {
  if (dead()) return failed(EIO);
  return base().futimens(fd, times);
}

int FaultEnv::file_flags(int fd, int command, int flags) const {
  if (dead()) return failed(EIO);
  return base().file_flags(fd, command, flags);
}

// Unlocking is refused after a crash as well, so a lock held at that moment stays until release()
// closes its descriptor.
int FaultEnv::flock(int fd, int operation) const {
  if (dead()) return failed(EIO);
  return base().flock(fd, operation);
}

}  // namespace torve_test
