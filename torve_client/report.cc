// SPDX-License-Identifier: MIT
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "progress.h"

namespace torve {

void fatal(std::string message) { throw FatalError{std::move(message)}; }

void note(std::string_view text) {
  std::string line = "torve_client: ";
  line += text;
  line += '\n';
  console_write(stderr, line);
}

void non_fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  console_write(stderr, line);
}

void report_fatal(const FatalError& error) {
  std::string text = "----\n" + error.message + "\n";
  // The live line goes for good: the failure is the run's last word.
  live_progress_stop();
  console_write(stderr, text);
}

namespace {
// Temporary file -> the user's path; set up before the run's threads start.
std::vector<std::pair<std::string, std::string>>& shown_names() {
  static std::vector<std::pair<std::string, std::string>> names;
  return names;
}
}  // namespace

void show_path_as(const std::string& actual, const std::string& shown) {
  shown_names().emplace_back(actual, shown);
}

std::string shown_path(std::string_view path) {
  for (const auto& [actual, shown] : shown_names()) {
    if (actual == path) return shown;
  }
  return std::string(path);
}

std::string system_error_text(std::string_view operation, std::string_view path) {
  const int saved = errno;
  std::string text(operation);
  text += ' ';
  text += shown_path(path);
  errno = saved;
  text += ": ";
  text += std::strerror(errno);
  return text;
}

std::string progress_line(std::string_view words, int64_t percent) {
  return std::string(words) + " - [" + std::to_string(percent) + "%]";
}

void say(std::string_view line) {
  std::string text(line);
  text += '\n';
  // A reader that went away (a closed pipe) or a full disk ends the run.
  if (!console_write(stdout, text)) {
    fatal(system_error_text("write", "standard output"));
  }
}

}  // namespace torve
