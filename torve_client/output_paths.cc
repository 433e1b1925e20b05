// SPDX-License-Identifier: MIT
#include "output_paths.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "path_safety.h"
#include "printed.h"
#include "report.h"

namespace torve {

namespace {

/// A file beside `target` named ".<name><suffix>".
std::string beside(const std::filesystem::path& target, const std::string& suffix) {
  return (target.parent_path() / ("." + target.filename().string() + suffix)).string();
}

/// Letters and digits of the random part of a temporary file's name.
constexpr std::string_view NameLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t RandomLength = 10;

/// Whether the two paths name one file: the same file as the kernel opens it
/// (`resolved`, the one identity of a path, with its one fallback), or the
/// same device and inode (a hard link).
bool same_file(const std::string& a, const std::string& b, const Env& env) {
  if (resolved(a, env) == resolved(b, env)) return true;
  struct stat first {};
  struct stat second {};
  return env.stat(a.c_str(), first) == 0 && env.stat(b.c_str(), second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

/// Whether something that is not a regular file is at `path` (links followed).
bool exists_not_regular(const std::string& path, const Env& env) {
  struct stat st {};
  return env.stat(path.c_str(), st) == 0 && !S_ISREG(st.st_mode);
}

/// Whether a look at `path` (links followed) tells whether something is
/// there, in `exists`: false when it fails for another reason than a missing
/// file or folder.
bool look_at(const std::filesystem::path& path, bool& exists, const Env& env) {
  struct stat st {};
  exists = env.stat(path.c_str(), st) == 0;
  return exists || errno == ENOENT || errno == ENOTDIR;
}

/// std::filesystem::weakly_canonical of the absolute path `p`, step for step,
/// with every look at the disk made through `env`: the longest part of the
/// path that exists resolved by Env::real_path, the rest appended, the whole
/// made lexically normal (a path that exists whole is only resolved). False
/// when a look fails for another reason than a missing file.
bool weakly_canonical(const std::filesystem::path& p, std::filesystem::path& out, const Env& env) {
  bool exists = false;
  if (!look_at(p, exists, env)) return false;
  std::string real;
  if (exists) {
    if (env.real_path(p.c_str(), real) != 0) return false;
    out = real;
    return true;
  }
  std::filesystem::path result;
  auto part = p.begin();
  for (; part != p.end(); ++part) {
    std::filesystem::path longer = result / *part;
    if (!look_at(longer, exists, env)) return false;
    if (!exists) break;
    result = std::move(longer);
  }
  if (!result.empty()) {
    if (env.real_path(result.c_str(), real) != 0) return false;
    result = real;
  }
  for (; part != p.end(); ++part) result /= *part;
  out = result.lexically_normal();
  return true;
}

/// What keeps an output that is not a regular file from being written as it
/// is, as the rest of a sentence that starts with the option's name; empty for
/// a regular file, a path that does not exist yet and a character device (such
/// as /dev/null). A pipe (a FIFO, or bash's `>(...)`) is refused unless
/// something reads from it, since the run would otherwise wait for a reader for
/// ever; a pipe that has one is held open in `pipes` from now on, so that the
/// reader stays.
std::string direct_output_problem(const std::string& path, std::vector<HeldPipe>& pipes,
                                  const Env& env) {
  struct stat existing {};
  if (env.stat(path.c_str(), existing) != 0) return "";
  if (S_ISREG(existing.st_mode) || S_ISDIR(existing.st_mode) || S_ISCHR(existing.st_mode))
    return "";
  if (S_ISFIFO(existing.st_mode)) {
    // Opening a pipe without a reader for writing waits for one; without
    // waiting it fails with ENXIO, which tells that nothing reads it.
    const int fd = env.open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENXIO) {
      return "names a pipe that nothing reads from: " + path +
             " (the run would wait for a reader for ever); start its reader first, or give a "
             "regular file";
    }
    if (fd < 0) return "names a pipe that cannot be opened: " + path + ": " + std::strerror(errno);
    pipes.push_back({path, fd});
    return "";
  }
  const char* kind = S_ISBLK(existing.st_mode)    ? "a block device"
                     : S_ISSOCK(existing.st_mode) ? "a socket"
                                                  : "a special file";
  return std::string("names ") + kind + ", which is not written as an output: " + path;
}

}  // namespace

/// The file a path stands for, as an absolute path: a symbolic link is
/// followed, a missing file is named through the real path of its directory.
std::filesystem::path resolved(const std::string& path, const Env& env) {
  std::error_code ec;
  // Made absolute from the working folder as the process knows it.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::filesystem::path p;
  return weakly_canonical(absolute, p, env) ? p : absolute.lexically_normal();
}

std::string lock_path_for(const std::filesystem::path& target) {
  return beside(target, ".torve-lock");
}

/// The journal of a run whose first output is `target`.
std::string journal_path_for(const std::filesystem::path& target) {
  return beside(target, ".torve-journal");
}

/// Where a move keeps the earlier file of the output that `temporary` replaces.
std::string keep_path_for(const std::string& temporary) { return temporary + ".keep"; }

/// The output whose lock file is `lock` (".<name>.torve-lock" beside it).
std::filesystem::path target_of_lock(const std::string& lock) {
  const std::filesystem::path p(lock);
  std::string name = p.filename().string();
  constexpr std::string_view Suffix = ".torve-lock";
  name = name.substr(1, name.size() - 1 - Suffix.size());
  return p.parent_path() / name;
}

/// Whether `path` has the form of a temporary file of `target`:
/// ".<name>.tmp-" and ten letters or digits, in the target's folder.
bool temporary_name_of(const std::string& path, const std::filesystem::path& target) {
  const std::filesystem::path p(path);
  if (p.parent_path() != target.parent_path()) return false;
  const std::string name = p.filename().string();
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  if (name.size() != prefix.size() + RandomLength || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return NameLetters.find(c) != std::string_view::npos; });
}

/// A new name for a temporary file of `target`, with a random part from the
/// kernel's generator.
std::string new_temporary_name(const std::filesystem::path& target) {
  unsigned char bytes[RandomLength];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fatal(system_error_text("getrandom", "a temporary file name"));
    got += static_cast<size_t>(n);
  }
  std::string random;
  for (unsigned char b : bytes) random += NameLetters[b % NameLetters.size()];
  return beside(target, ".tmp-" + random);
}

bool journal_name(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  constexpr std::string_view Suffix = ".torve-journal";
  return p.is_absolute() && name.size() > Suffix.size() + 1 && name[0] == '.' &&
         name.compare(name.size() - Suffix.size(), Suffix.size(), Suffix) == 0;
}

std::string bookkeeping_name_problem(const std::string& path,
                                     const std::vector<std::string>& outputs, const Env& env) {
  const std::filesystem::path p = resolved(path, env);
  for (const std::string& output : outputs) {
    const std::filesystem::path target = resolved(output, env);
    if (p.parent_path() != target.parent_path()) continue;
    const std::string name = p.filename().string();
    const std::string own = "." + target.filename().string();
    const char* kind = nullptr;
    if (p.string() == lock_path_for(target))
      kind = "the lock file";
    else if (p.string() == journal_path_for(target))
      kind = "the journal";
    else if (name.compare(0, own.size() + 5, own + ".tmp-") == 0)
      kind = "a temporary file";
    if (kind == nullptr) continue;
    return "names " + std::string(kind) + " that the run keeps beside " + output + ": " + path +
           "; that name is the run's own, and the run removes or replaces it. Give another path.";
  }
  return "";
}

std::string output_path_problem(const std::string& path, const Env& env) {
  if (path.empty()) return "is empty; it needs the path of a file";
  const std::string planted = planted_symlink_problem(path, env);
  if (!planted.empty()) return "names " + path + ", which " + planted;
  struct stat link {};
  const bool is_link = env.lstat(path.c_str(), link) == 0 && S_ISLNK(link.st_mode);
  const std::filesystem::path target = is_link ? resolved(path, env) : std::filesystem::path(path);
  struct stat existing {};
  if (env.stat(target.c_str(), existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return "names a directory: " + path;
    // A device or pipe is written as it is; whether it may be is checked elsewhere.
    if (!S_ISREG(existing.st_mode)) return "";
    if (env.access(target.c_str(), W_OK) != 0) {
      return "names a file that cannot be written: " + path + ": " + std::strerror(errno);
    }
  } else if (errno != ENOENT) {
    return "names a path that cannot be used: " + path + ": " + std::strerror(errno);
  }
  // The file is written under a temporary name in this folder, then moved.
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  struct stat folder_status {};
  if (env.stat(folder.c_str(), folder_status) != 0) {
    return "names a file in a folder that does not exist: " + path + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(folder_status.st_mode)) {
    return "names a file in a folder that does not exist: " + path + ": " + std::strerror(ENOTDIR);
  }
  if (env.access(folder.c_str(), W_OK | X_OK) != 0) {
    return "names a file in a folder that cannot be written: " + path + ": " + std::strerror(errno);
  }
  return "";
}

namespace {

/// An option that names a file, as the checks of the paths see it.
struct NamedFile {
  const char* option;
  const std::string* path;
  const char* regular_because;  ///< why it must be a regular file, or null
};

/// Ends the run when an output names the same file as an input or as another
/// output.
void refuse_shared_files(const NamedFile (&outputs)[3], const NamedFile (&inputs)[2],
                         const Env& env) {
  for (const NamedFile& in : inputs) {
    if (in.path->empty()) continue;
    // Reading a device or a pipe twice does not destroy it: only files count.
    if (exists_not_regular(*in.path, env)) continue;
    for (const NamedFile& out : outputs) {
      if (!same_file(*in.path, *out.path, env)) continue;
      std::string names = *in.path;
      if (*out.path != *in.path) names += " and " + *out.path;
      fatal(std::string("Options ") + in.option + " and " + out.option + " name the same file: " +
            names + "; the run would overwrite its input with its output. Give " + out.option +
            " another path.");
    }
  }
  for (size_t a = 0; a < std::size(outputs); ++a) {
    for (size_t b = a + 1; b < std::size(outputs); ++b) {
      if (same_file(*outputs[a].path, *outputs[b].path, env)) {
        fatal(std::string("Options ") + outputs[a].option + " and " + outputs[b].option +
              " name the same file: " + *outputs[b].path);
      }
    }
  }
}

}  // namespace

// The three output files are opened independently and each is emptied, so two
// options naming one file would leave it holding a mixture (or, for the
// restraint and sequence files, neither); an output that names an input would
// replace it. The restraint file is also read back by the filter, and both it
// and the sequence file are replaced at the end, which only makes sense for
// regular files: a device such as /dev/full would be read without end, and
// /dev/null would be replaced by a regular file. The listing may go to a
// device or a pipe, written as it is.
void check_output_paths(const Settings& s, std::vector<HeldPipe>& pipes, const Env& env) {
  const NamedFile outputs[] = {
      {"-hat3", &s.hat3_output_path, "the file is read back and replaced at the end of the run"},
      {"-sequences", &s.sequences_output_path, "the file is replaced at the end of the run"},
      {"-alignments", &s.alignments_output_path, nullptr}};
  // Refused before any request: a run whose files cannot be written would
  // otherwise fail only at its end, after all its work.
  for (const NamedFile& o : outputs) {
    const std::string problem = output_path_problem(*o.path, env);
    if (!problem.empty()) fatal(std::string("Option ") + o.option + " " + problem);
  }
  for (const NamedFile& o : outputs) {
    const std::string problem = bookkeeping_name_problem(
        *o.path, {s.hat3_output_path, s.sequences_output_path, s.alignments_output_path}, env);
    if (!problem.empty()) fatal(std::string("Option ") + o.option + " " + problem);
  }
  const NamedFile inputs[] = {{"-i", &s.input_path, nullptr},
                              {"-templates", &s.template_list_path, nullptr}};
  refuse_shared_files(outputs, inputs, env);
  for (const NamedFile& o : outputs) {
    if (o.regular_because && exists_not_regular(*o.path, env)) {
      fatal(std::string("Option ") + o.option + " must name a regular file: " + *o.path +
            " is not one (" + o.regular_because + ").");
    }
  }
  for (const NamedFile& o : outputs) {
    const std::string problem = direct_output_problem(*o.path, pipes, env);
    if (!problem.empty()) fatal(std::string("Option ") + o.option + " " + problem);
  }
}

std::string record_path_problem(const Settings& s, const std::string& record_path, const Env& env) {
  const std::pair<const char*, const std::string*> named[] = {
      {"-i", &s.input_path},
      {"-templates", &s.template_list_path},
      {"-hat3", &s.hat3_output_path},
      {"-sequences", &s.sequences_output_path},
      {"-alignments", &s.alignments_output_path}};
  for (const auto& [option, path] : named) {
    if (!path->empty() && same_file(*path, record_path, env)) {
      return escaped_text(record_path) + " is also named by " + option;
    }
  }
  if (exists_not_regular(record_path, env)) {
    return escaped_text(record_path) + " is not a regular file";
  }
  const std::string problem = output_path_problem(record_path, env);
  if (!problem.empty()) return "its path " + problem;
  return "";
}

}  // namespace torve
