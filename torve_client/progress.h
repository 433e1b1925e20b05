// SPDX-License-Identifier: MIT
// The live progress line and the console writes around it. While a long phase
// runs and standard error is a terminal, one line at the bottom of the terminal
// is redrawn in place: the phase, done and total in its unit, the rate, the
// time left once it can be estimated, and the state of the request in flight
// (waiting, no data for a while, a failed attempt and its cause, counting
// down the pause before the next). The rate and the time left rest on the last
// half minute of progress. It is drawn only when something happens (a phase
// loop moves on, the transport reports bytes, a failed attempt or a tick of
// its pause), never from a thread of its own, and at most a few times a
// second. Every console line of the client goes through
// console_write, which clears the live line first when the two would share the
// terminal, so that nothing is torn. Nothing of this is drawn when standard
// error is not a terminal, TERM is "dumb" or TORVE_ZIRK_PROGRESS is "0"; then
// console_write is a plain write. The terminal, its width, the clock and the
// variables are those of the Env the run hands to live_progress_setup.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace torve {

class Env;

/// The environment variable that switches the live line off ("0").
inline constexpr const char* LiveProgressVariable = "TORVE_ZIRK_PROGRESS";

/// Decides whether this run draws the live line (standard error a terminal,
/// TERM not "dumb", TORVE_ZIRK_PROGRESS not "0") and whether standard output
/// is the same terminal, all as `env` says. Called once a run, before any
/// phase. From then on the line asks `env` for the time, the terminal's
/// width (else COLUMNS, else 80) and writes the terminal through it, so `env`
/// must outlive the line: until live_progress_stop or the next setup.
void live_progress_setup(const Env& env);

/// A phase begins: its name on the line, the unit of its items (empty for a
/// phase without a count) and how many there are; `requests` is the number of
/// requests it will send, when it counts them (the download).
void live_phase(std::string_view name, std::string_view unit, int64_t total, int64_t requests = 0);
/// Items of the running phase done so far. Called from one thread at a time
/// (the combining phase calls it from the thread holding the writing turn).
void live_done(int64_t done);
/// Request `index` (from 0) of the phase's requests begins, carrying `items`
/// of the phase's items.
void live_request(int64_t index, int64_t items);
/// The phase is over: the line is cleared and stays away until the next phase.
void live_phase_end();
/// Clears the line for good in this run (before the failure message), and
/// lets go of the run's Env.
void live_progress_stop();

// Hooks of the transport. They never throw: the transfer hook runs inside the
// HTTP library's callback.

/// Attempt `attempt` (from 1) of a request begins.
void live_attempt_begins(int attempt) noexcept;
/// The answer of the attempt in flight has `received` bytes so far, of
/// `expected` (0 when the answer did not say).
void live_transfer(int64_t received, int64_t expected) noexcept;
/// The attempt failed for `cause`; the next one follows after `pause_ms`.
void live_attempt_failed(int attempt, int tries, std::string_view cause, int64_t pause_ms) noexcept;
/// The request in flight got its answer.
void live_request_answered() noexcept;
/// A moment of the pause before the next attempt: the line counts it down.
void live_pause_tick() noexcept;

/// Clears the line when it is on the terminal; safe in a signal handler (a
/// run ended by Ctrl-C leaves no line behind).
void live_line_clear_from_signal() noexcept;

/// Writes `text` to `stream` (standard output or standard error) and flushes
/// it; when the live line shares the terminal with `stream`, the line is
/// cleared, the text written and the line drawn again below it in one write,
/// so that it never blinks. Standard output is flushed before anything goes to standard
/// error. Returns whether the write and the flush succeeded.
bool console_write(std::FILE* stream, std::string_view text);

/// Console lines held back: those of a request sent ahead of its turn, written
/// when its turn comes, so that the console reads as if requests went one at
/// a time.
struct HeldConsole {
  struct Line {
    bool to_stderr;
    std::string text;
  };
  std::vector<Line> lines;
  /// Writes the held lines, in order, and forgets them; false when a write failed.
  bool write();
};

/// While alive, every console_write of this thread goes to `held` instead,
/// and the live line's hooks of this thread do nothing (the request's state
/// is not the one the line shows).
struct HoldConsole {
  explicit HoldConsole(HeldConsole& held);
  ~HoldConsole();
  HoldConsole(const HoldConsole&) = delete;
  HoldConsole& operator=(const HoldConsole&) = delete;
  HeldConsole* previous;
};

/// The number of requests under way at once, shown on the line when above one.
void live_in_flight(int requests) noexcept;

/// What the live line shows, as the drawing reads it from the state.
struct LiveView {
  std::string phase;
  std::string unit;
  int64_t done = 0;
  int64_t total = 0;
  double fraction_done = 0;  ///< done, with the request in flight's share of its bytes
  double elapsed_s = 0;      ///< since the phase began
  int64_t request = -1;      ///< request in flight or last sent, from 0; -1 before the first
  int64_t requests = 0;
  int64_t bytes = 0;          ///< answer bytes received in the phase
  bool in_request = false;    ///< an attempt is in flight
  bool answer_began = false;  ///< the attempt in flight has received bytes
  double quiet_s = 0;         ///< since the last byte (or the attempt's start)
  int attempt = 0;            ///< attempt in flight, from 1
  int tries = 0;
  bool pausing = false;  ///< between a failed attempt and the next
  double pause_s = 0;    ///< of the pause, still to come
  /// Items per second over the recent window of the phase; below 0 while the
  /// window is too short, when the whole phase's average serves.
  double recent_rate = -1;
  std::string failure;  ///< cause of the last failed attempt of this request
  int in_flight = 0;    ///< requests under way at once, when more than one
};

/// The live line for `view`, at most `columns` - 1 characters long (so that
/// the terminal never wraps it): the less important parts are left out first
/// (the byte counts, the rate, the request number, the time left), then the
/// cause of a failure is cut short, then the line itself. Printable ASCII only.
std::string live_line_text(const LiveView& view, int columns);

}  // namespace torve
