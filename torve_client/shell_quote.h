// SPDX-License-Identifier: MIT
// Paths as a shell reads them back: the quoting of the hand-off line that
// prints the aligner's command with the run's output paths.
#pragma once

#include <string>
#include <string_view>

namespace torve {

/// The path as a shell reads it back: unchanged when it is not empty and holds
/// only letters, digits and _ @ % + = : , . / -; otherwise in single quotes,
/// each single quote inside written as '"'"'.
std::string shell_quoted(std::string_view path);

/// A path as the hand-off line shows it: shell_quoted, and written "./-..."
/// when it starts with "-", so that the aligner cannot take it for an option.
std::string handoff_path(std::string_view path);

}  // namespace torve
