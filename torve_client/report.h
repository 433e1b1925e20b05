// SPDX-License-Identifier: MIT
// Reporting: the one failure path (fatal, check, non_fatal), the client's own
// lines on standard error, and console lines on standard output. A
// FatalError becomes the message on standard error and exit status 1 only in
// exit_status_of, at the top of a program (the client's main_entry, and
// torve_coverage).
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "printed.h"

namespace torve {

/// Thrown by fatal(). main_entry prints it and exits with 1. On the way up it is
/// carried only by the ordered pool, which hands a worker's error to the main
/// thread in pair order. An answer that is not usable is a value, not this: the
/// readers of service answers return it as a refusal (Checked), which ends the
/// run for a downloaded answer and is a miss for a stored one.
struct FatalError {
  std::string message;
};

/// Ends the run: main_entry writes "----" and the message on standard error, status 1.
[[noreturn]] void fatal(std::string message);
template <Record R>
[[noreturn]] void fatal(const R& record) {
  fatal(printed(record));
}

/// Writes the message as a warning line on standard error; the run goes on.
void non_fatal(std::string_view message);
template <Record R>
void non_fatal(const R& record) {
  non_fatal(printed(record));
}

/// Writes one line of the client's own on standard error, beside the fixed
/// console output: "torve_client: " and the text. The run goes on.
void note(std::string_view text);

/// Ends the run unless `ok`, with the text that `message()` returns. The text
/// is made only on failure, after the condition and all it changed.
template <class Message>
requires std::is_invocable_r_v<std::string, Message>
void check(bool ok, Message&& message) {
  if (!ok) fatal(std::string(std::forward<Message>(message)()));
}

/// "<operation> <path>: <strerror(errno)>", the text of a failed system call.
std::string system_error_text(std::string_view operation, std::string_view path);

/// Messages name the file at `actual` (a temporary file of the run) as `shown`
/// (the user's path) from now on.
void show_path_as(const std::string& actual, const std::string& shown);
/// The name messages use for `path`: what show_path_as gave, or `path` itself.
std::string shown_path(std::string_view path);

/// Writes the report of a fatal error ("----" line, then the message) to standard error.
void report_fatal(const FatalError& error);

/// The one way a program's run ends on a failure: runs `body` and returns its
/// exit status, or 1 when it ends by a FatalError, by running out of memory
/// ("out of memory"), by another exception (its text, escaped) or by anything
/// else thrown ("unexpected failure"), which `report` writes first.
template <class Body>
int exit_status_of(Body&& body, void (*report)(const FatalError&)) {
  try {
    return std::forward<Body>(body)();
  } catch (const FatalError& error) {
    report(error);
  } catch (const std::bad_alloc&) {
    report(FatalError{"out of memory"});
  } catch (const std::exception& error) {
    report(FatalError{escaped_text(error.what())});
  } catch (...) {
    report(FatalError{"unexpected failure"});
  }
  return 1;
}

/// A progress line: the phase's words, then " - [<percent>%]".
std::string progress_line(std::string_view words, int64_t percent);

/// Writes one console line (text plus line break) to standard output and flushes,
/// so that progress shows at once also when the output goes to a pipe. A failed
/// write (the reader went away, say) ends the run.
void say(std::string_view line);

}  // namespace torve
