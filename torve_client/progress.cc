// SPDX-License-Identifier: MIT
#include "progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "env.h"
#include "whole_number.h"

namespace torve {

namespace {

using Clock = std::chrono::steady_clock;

/// The line is drawn at most this often (a few times a second).
constexpr auto RedrawInterval = std::chrono::milliseconds(200);
/// A request without a byte for this long shows how long it has been waiting.
constexpr double QuietShownAfter_s = 2.0;
/// The rate and the time left are shown once the phase has run this long.
constexpr double EstimateAfter_s = 1.0;
/// The recent window gives the rate once it spans this long.
constexpr double RecentRateAfter_s = 3.0;

/// Everything the line shows, and whether it is on the terminal. Guarded by
/// `mutex`; `on` is also read without it, so that the hooks cost one load
/// when the line is off.
struct LiveState {
  std::mutex mutex;
  std::atomic<bool> on{false};
  /// The terminal, its width, the clock and the variables: the run's Env,
  /// from live_progress_setup on.
  const Env* env = &system_env();
  bool stdout_shares = false;  ///< standard output is the same terminal
  bool phase_active = false;
  bool shown = false;  ///< the line is on the terminal now
  Clock::time_point last_draw{};

  std::string phase;
  std::string unit;
  int64_t done = 0;
  int64_t total = 0;
  int64_t requests = 0;
  int64_t request = -1;
  int64_t request_items = 0;  ///< items the request in flight carries
  Clock::time_point phase_start{};

  int64_t bytes_before = 0;  ///< answer bytes of the phase's earlier attempts
  int64_t attempt_bytes = 0;
  int64_t expected = 0;
  bool in_request = false;
  bool answer_began = false;
  Clock::time_point quiet_since{};
  int attempt = 0;
  int tries = 0;
  int in_flight = 0;
  bool pausing = false;
  Clock::time_point pause_until{};
  std::string failure;

  /// Progress of the phase at some of its draws, oldest first: the time left
  /// rests on the last RecentWindow of them, not on the whole phase.
  std::deque<std::pair<Clock::time_point, double>> samples;
  /// Whether the line is on the terminal now, for the signal handler.
  std::atomic<bool> shown_now{false};
};

/// The stretch of the phase whose progress gives the rate and the time left.
constexpr auto RecentWindow = std::chrono::seconds(30);
/// Progress is sampled at most this often.
constexpr auto SampleInterval = std::chrono::milliseconds(500);

thread_local HeldConsole* held_here = nullptr;

LiveState& live() {
  static LiveState state;
  return state;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

/// Writes all of `text` to the descriptor `fd` in one call where the system
/// allows; false when a write failed.
bool write_all(const Env& env, int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = env.write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

/// Writes the line's bytes to standard error; a failure is ignored (the line
/// is a courtesy).
void write_terminal(const LiveState& s, std::string_view text) {
  write_all(*s.env, STDERR_FILENO, text);
}

/// The width of the terminal on standard error, else the number in COLUMNS
/// when it is one, else 80.
int current_columns(const Env& env) {
  const int columns = env.terminal_columns(STDERR_FILENO);
  if (columns > 0) return columns;
  const char* variable = env.variable("COLUMNS");
  if (variable && *variable) {
    // White space, then a decimal whole number, as a shell may set it.
    std::string_view text = variable;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
      text.remove_prefix(1);
    int64_t value = 0;
    if (read_whole_number(text, NumberForm::Decimal, value) == NumberProblem::None && value > 0 &&
        value <= 100000) {
      return static_cast<int>(value);
    }
  }
  return 80;
}

LiveView view_of(const LiveState& s, Clock::time_point now) {
  LiveView v;
  v.phase = s.phase;
  v.unit = s.unit;
  v.done = s.done;
  v.total = s.total;
  v.fraction_done = static_cast<double>(s.done);
  if (s.in_request && s.expected > 0 && s.request_items > 0) {
    const double share =
        std::min(1.0, static_cast<double>(s.attempt_bytes) / static_cast<double>(s.expected));
    v.fraction_done += share * static_cast<double>(s.request_items);
  }
  v.elapsed_s = seconds_between(s.phase_start, now);
  v.request = s.request;
  v.requests = s.requests;
  v.bytes = s.bytes_before + s.attempt_bytes;
  v.in_request = s.in_request;
  v.answer_began = s.answer_began;
  v.quiet_s = s.in_request ? seconds_between(s.quiet_since, now) : 0;
  v.attempt = s.attempt;
  v.tries = s.tries;
  v.pausing = s.pausing;
  v.pause_s = s.pausing ? std::max(0.0, seconds_between(now, s.pause_until)) : 0;
  v.failure = s.failure;
  v.in_flight = s.in_flight;
  // The rate over the recent window, once it spans a few seconds.
  if (!s.samples.empty()) {
    const auto& [since, then_done] = s.samples.front();
    const double span = seconds_between(since, now);
    if (span >= RecentRateAfter_s) {
      v.recent_rate = std::max(0.0, (v.fraction_done - then_done) / span);
    }
  }
  return v;
}

/// Keeps a sample of the phase's progress now and then, and forgets those
/// older than the window (all but one, which the window starts from).
void sample_locked(LiveState& s, Clock::time_point now) {
  if (!s.samples.empty() && now - s.samples.back().first < SampleInterval) return;
  s.samples.emplace_back(now, view_of(s, now).fraction_done);
  while (s.samples.size() > 2 && now - s.samples[1].first > RecentWindow) s.samples.pop_front();
}

// The callers below hold the mutex.

void clear_locked(LiveState& s) {
  if (!s.shown) return;
  write_terminal(s, "\r\033[K");
  s.shown = false;
  s.shown_now.store(false);
}

/// The bytes that draw the line in place.
std::string line_drawing_locked(const LiveState& s, Clock::time_point now) {
  std::string text = "\r";
  text += live_line_text(view_of(s, now), current_columns(*s.env));
  text += "\033[K";
  return text;
}

void draw_locked(LiveState& s, Clock::time_point now, bool force) {
  if (!s.on.load(std::memory_order_relaxed) || !s.phase_active) return;
  if (!force && now - s.last_draw < RedrawInterval) return;
  sample_locked(s, now);
  write_terminal(s, line_drawing_locked(s, now));
  s.shown = true;
  s.shown_now.store(true);
  s.last_draw = now;
}

/// Runs `change` on the state under the lock and draws the line when it is
/// due (or at once with `force`). Whatever goes wrong stays inside: the hooks
/// run within the HTTP library's callbacks and beside the phases' work.
template <class Change>
void update(bool force, Change&& change) noexcept {
  LiveState& s = live();
  if (!s.on.load(std::memory_order_relaxed) || held_here) return;
  try {
    std::lock_guard lock(s.mutex);
    const Clock::time_point now = s.env->monotonic_now();
    change(s, now);
    draw_locked(s, now, force);
  } catch (...) {
  }
}

std::string format_count(int64_t n) { return std::to_string(n); }

std::string format_rate(double per_second) {
  char buf[32];
  std::snprintf(buf, sizeof buf, per_second < 10 ? "%.1f" : "%.0f", per_second);
  return buf;
}

std::string format_bytes(double bytes) {
  char buf[32];
  if (bytes < 1000) {
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  } else if (bytes < 1e6) {
    std::snprintf(buf, sizeof buf, "%.1f kB", bytes / 1e3);
  } else if (bytes < 1e9) {
    std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f GB", bytes / 1e9);
  }
  return buf;
}

/// "m:ss", or "h:mm:ss" from an hour on.
std::string format_clock(double seconds) {
  const auto total = static_cast<int64_t>(std::max(0.0, seconds) + 0.5);
  char buf[48];
  if (total >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                  static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(total / 60),
                  static_cast<long long>(total % 60));
  }
  return buf;
}

std::string whole_seconds(double seconds) {
  return std::to_string(static_cast<int64_t>(std::max(0.0, seconds))) + " s";
}

/// One part of the live line with the rank in which it is left out when the
/// line is too long (lowest first); rank 0 parts always stay.
struct LinePart {
  std::string text;
  int drop_rank;
};

/// "PHASE: DONE/TOTAL UNIT", or "PHASE: N s" of a phase without counts.
std::string count_part(const LiveView& v) {
  std::string head = v.phase + ":";
  if (v.total > 0 || !v.unit.empty()) {
    head += " " + format_count(v.done) + "/" + format_count(v.total);
    if (!v.unit.empty()) head += " " + v.unit;
  } else {
    head += " " + whole_seconds(v.elapsed_s);
  }
  return head;
}

/// Adds the parts on the pace of the phase: the request, the requests in
/// flight, the rate, the bytes received and the time left.
void add_pace_parts(const LiveView& v, std::vector<LinePart>& parts) {
  if (v.requests > 0 && v.request >= 0) {
    parts.push_back({"request " + format_count(v.request + 1) + "/" + format_count(v.requests), 3});
  }
  if (v.in_flight > 1) parts.push_back({std::to_string(v.in_flight) + " requests in flight", 3});
  // The rate of the recent window when there is one, else of the whole phase.
  const double rate = v.recent_rate >= 0 ? v.recent_rate
                      : v.elapsed_s > 0  ? v.fraction_done / v.elapsed_s
                                         : 0;
  const bool estimable = v.elapsed_s >= EstimateAfter_s && v.fraction_done > 0 && v.total > 0;
  if (estimable) {
    parts.push_back({format_rate(rate) + (v.unit.empty() ? "" : " " + v.unit) + "/s", 2});
  }
  if (v.bytes > 0) {
    std::string bytes = format_bytes(static_cast<double>(v.bytes));
    if (v.elapsed_s >= EstimateAfter_s) {
      bytes += " at " + format_bytes(static_cast<double>(v.bytes) / v.elapsed_s) + "/s";
    }
    parts.push_back({bytes, 1});
  }
  if (estimable && rate > 0 && v.fraction_done < static_cast<double>(v.total)) {
    const double left = (static_cast<double>(v.total) - v.fraction_done) / rate;
    parts.push_back({format_clock(left) + " left", 4});
  }
}

/// The state of the request in flight (a pause after a failed attempt, a
/// quiet service, a later attempt), or empty when there is nothing to say.
std::string request_state(const LiveView& v) {
  std::string state;
  if (v.pausing) {
    state = "attempt " + std::to_string(v.attempt) + " of " + std::to_string(v.tries) +
            " failed, next in " + std::to_string(static_cast<int64_t>(std::ceil(v.pause_s))) +
            " s: " + v.failure;
  } else if (v.in_request) {
    if (v.quiet_s >= QuietShownAfter_s) {
      state = v.answer_began ? "no data from the service for " + whole_seconds(v.quiet_s)
                             : "waiting for the service for " + whole_seconds(v.quiet_s);
    }
    if (v.attempt > 1) {
      if (!state.empty()) state += ", ";
      state += "attempt " + std::to_string(v.attempt) + " of " + std::to_string(v.tries);
      if (!v.failure.empty()) state += " (the last failed: " + v.failure + ")";
    }
  }
  return state;
}

std::string joined_parts(const std::vector<LinePart>& parts) {
  std::string line;
  for (const LinePart& p : parts) {
    if (!line.empty()) line += ", ";
    line += p.text;
  }
  return line;
}

/// The parts joined by ", " in at most `room` characters: parts are left out
/// rank by rank while the line is too long, other than printable ASCII is
/// shown as "?", and what is still too long is cut, ending in "..." when
/// there is room for it.
std::string fitted_line(std::vector<LinePart>& parts, size_t room) {
  std::string line = joined_parts(parts);
  for (int rank = 1; line.size() > room && rank <= 4; ++rank) {
    parts.erase(std::remove_if(parts.begin(), parts.end(),
                               [&](const LinePart& p) { return p.drop_rank == rank; }),
                parts.end());
    line = joined_parts(parts);
  }
  // Only printable ASCII, so that the width in characters is the length in bytes.
  for (char& c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) c = '?';
  }
  if (line.size() > room) {
    line.resize(room);
    if (room >= 10) line.replace(room - 3, 3, "...");
  }
  return line;
}

}  // namespace

std::string live_line_text(const LiveView& v, int columns) {
  const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
  std::vector<LinePart> parts;
  parts.push_back({count_part(v), 0});
  add_pace_parts(v, parts);
  // The state of the request in flight: the most important part after the
  // counts, last on the line so that a long cause is what gets cut.
  std::string state = request_state(v);
  if (!state.empty()) parts.push_back({std::move(state), 0});
  return fitted_line(parts, room);
}

void live_progress_setup(const Env& env) {
  LiveState& s = live();
  std::lock_guard lock(s.mutex);
  s.env = &env;
  const char* term = env.variable("TERM");
  const char* setting = env.variable(LiveProgressVariable);
  const bool on = env.is_terminal(STDERR_FILENO) && !(term && std::strcmp(term, "dumb") == 0) &&
                  !(setting && std::strcmp(setting, "0") == 0);
  s.stdout_shares = false;
  if (on && env.is_terminal(STDOUT_FILENO)) {
    struct stat out {
    }, err{};
    s.stdout_shares = env.fstat(STDOUT_FILENO, out) == 0 && env.fstat(STDERR_FILENO, err) == 0 &&
                      out.st_rdev == err.st_rdev;
  }
  s.phase_active = false;
  s.shown = false;
  s.last_draw = Clock::time_point{};
  s.on.store(on, std::memory_order_relaxed);
}

void live_phase(std::string_view name, std::string_view unit, int64_t total, int64_t requests) {
  update(false, [&](LiveState& s, Clock::time_point now) {
    s.phase = std::string(name);
    s.unit = std::string(unit);
    s.done = 0;
    s.total = total;
    s.requests = requests;
    s.request = -1;
    s.request_items = 0;
    s.phase_start = now;
    s.bytes_before = 0;
    s.attempt_bytes = 0;
    s.expected = 0;
    s.in_request = false;
    s.pausing = false;
    s.failure.clear();
    s.samples.clear();
    s.phase_active = true;
  });
}

void live_done(int64_t done) {
  update(false, [&](LiveState& s, Clock::time_point) { s.done = done; });
}

void live_request(int64_t index, int64_t items) {
  update(false, [&](LiveState& s, Clock::time_point) {
    s.request = index;
    s.request_items = items;
  });
}

void live_phase_end() {
  LiveState& s = live();
  if (!s.on.load(std::memory_order_relaxed)) return;
  try {
    std::lock_guard lock(s.mutex);
    clear_locked(s);
    s.phase_active = false;
  } catch (...) {
  }
}

void live_progress_stop() {
  live_phase_end();
  LiveState& s = live();
  s.on.store(false, std::memory_order_relaxed);
  try {
    std::lock_guard lock(s.mutex);
    s.env = &system_env();
  } catch (...) {
  }
}

void live_attempt_begins(int attempt) noexcept {
  update(false, [&](LiveState& s, Clock::time_point now) {
    s.bytes_before += s.attempt_bytes;
    s.attempt_bytes = 0;
    s.expected = 0;
    s.attempt = attempt;
    if (attempt <= 1) s.failure.clear();
    s.pausing = false;
    s.in_request = true;
    s.answer_began = false;
    s.quiet_since = now;
  });
}

void live_transfer(int64_t received, int64_t expected) noexcept {
  update(false, [&](LiveState& s, Clock::time_point now) {
    if (received != s.attempt_bytes) {
      // A redirect's next answer counts from zero again.
      if (received > s.attempt_bytes) {
        s.answer_began = true;
        s.quiet_since = now;
      }
      s.attempt_bytes = received;
    }
    s.expected = expected;
  });
}

void live_attempt_failed(int attempt, int tries, std::string_view cause,
                         int64_t pause_ms) noexcept {
  // Drawn at once, and again at each tick of the pause, which counts down.
  update(true, [&](LiveState& s, Clock::time_point now) {
    s.attempt = attempt;
    s.tries = tries;
    s.failure = std::string(cause);
    s.pausing = true;
    s.pause_until = now + std::chrono::milliseconds(pause_ms);
    s.in_request = false;
  });
}

void live_pause_tick() noexcept {
  update(true, [](LiveState&, Clock::time_point) {});
}

void live_request_answered() noexcept {
  update(false, [&](LiveState& s, Clock::time_point) {
    s.bytes_before += s.attempt_bytes;
    s.attempt_bytes = 0;
    s.expected = 0;
    s.in_request = false;
    s.pausing = false;
    s.attempt = 0;
    s.failure.clear();
  });
}

bool HeldConsole::write() {
  bool ok = true;
  for (const Line& line : lines)
    ok = console_write(line.to_stderr ? stderr : stdout, line.text) && ok;
  lines.clear();
  return ok;
}

HoldConsole::HoldConsole(HeldConsole& held) : previous(held_here) { held_here = &held; }
HoldConsole::~HoldConsole() { held_here = previous; }

void live_in_flight(int requests) noexcept {
  // Also from a thread whose console is held: the number belongs to the run.
  LiveState& s = live();
  if (!s.on.load(std::memory_order_relaxed)) return;
  try {
    std::lock_guard lock(s.mutex);
    s.in_flight = requests;
  } catch (...) {
  }
}

bool console_write(std::FILE* stream, std::string_view text) {
  if (held_here) {
    held_here->lines.push_back({stream != stdout, std::string(text)});
    return true;
  }
  auto plain = [&] {
    if (stream != stdout) std::fflush(stdout);
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && written;
  };
  LiveState& s = live();
  if (!s.on.load(std::memory_order_relaxed)) return plain();
  std::unique_lock lock(s.mutex, std::defer_lock);
  try {
    lock.lock();
  } catch (...) {
    return plain();
  }
  const bool shares = stream != stdout || s.stdout_shares;
  if (!shares) return plain();
  // One write to the terminal: the line cleared, the text, and the line drawn
  // again below it, so that it never leaves the screen between the two.
  std::fflush(stdout);
  std::fflush(stream);
  std::string bytes;
  try {
    if (s.shown) bytes += "\r\033[K";
    bytes += text;
    const bool redraw = s.phase_active && !text.empty() && text.back() == '\n';
    const Clock::time_point now = s.env->monotonic_now();
    if (redraw) {
      sample_locked(s, now);
      bytes += line_drawing_locked(s, now);
      s.last_draw = now;
    }
    s.shown = redraw;
    s.shown_now.store(redraw);
  } catch (...) {
    clear_locked(s);
    return plain();
  }
  return write_all(*s.env, ::fileno(stream), bytes);
}

void live_line_clear_from_signal() noexcept {
  // Only a flag and write(2) itself, not the run's Env, whose calls need not
  // be async-signal-safe: this runs in a signal handler.
  LiveState& s = live();
  if (!s.on.load(std::memory_order_relaxed) || !s.shown_now.load()) return;
  static const char Clear[] = "\r\033[K";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, Clear, sizeof Clear - 1);
}

}  // namespace torve
