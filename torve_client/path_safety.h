// SPDX-License-Identifier: MIT
// Paths that a stranger may have prepared in a shared folder: the owner of a
// file named for messages, and the symbolic links that a program must not
// follow when it writes, by the rule the kernel applies to protected symlinks
// (a link in a folder that others can write is followed only when it is the
// user's own or that of the folder's owner), looked at through the `Env` the
// caller hands in. Used by both programs.
#pragma once

#include <sys/types.h>

#include <string>

#include "env.h"

namespace torve {

/// A user as messages name them: "user \"name\" (uid N)", or "uid N" when the
/// user has no name in the user database of `env`.
std::string user_text(uid_t uid, const Env& env);

/// What makes writing through `path` unsafe, as the rest of a sentence that
/// starts with the path ("is a symbolic link of user ... in a folder that ...,
/// so it is not followed: ..."); empty when `path` is not a symbolic link, is
/// one of the user's own or of the folder's owner, or lies in a folder that
/// only its owner can change (neither sticky nor writable by group or others).
std::string planted_symlink_problem(const std::string& path, const Env& env);

}  // namespace torve
