// SPDX-License-Identifier: MIT
#include "path_safety.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "printed.h"

namespace torve {

std::string user_text(uid_t uid, const Env& env) {
  const std::string name = env.user_name(uid);
  if (!name.empty()) return "user " + quoted_text(name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

std::string planted_symlink_problem(const std::string& path, const Env& env) {
  struct stat link {};
  if (path.empty() || env.lstat(path.c_str(), link) != 0 || !S_ISLNK(link.st_mode)) return "";
  if (link.st_uid == env.user()) return "";
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  struct stat dir {};
  if (env.stat(folder.c_str(), dir) != 0) return "";
  const bool sticky = (dir.st_mode & S_ISVTX) != 0;
  const bool shared = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // The folder's owner can replace any of its entries anyway.
  if ((!sticky && !shared) || link.st_uid == dir.st_uid) return "";
  const std::string kind =
      sticky ? (shared ? "a shared folder with the sticky bit" : "a folder with the sticky bit")
             : "a folder that other users can write";
  return "is a symbolic link of " + user_text(link.st_uid, env) + " in " + kind +
         ", so it is not followed: a link there may have been planted to make this run write "
         "over a file of yours (the kernel refuses such links too where it protects symlinks: "
         "one in a sticky folder that others can write is followed only by its owner or the "
         "folder's owner). Remove the link, or give another path.";
}

}  // namespace torve
