// SPDX-License-Identifier: MIT
// The HTTP transport: `http_query`, the one way a request reaches the service,
// with its retries and a cause line for each failed attempt, over a `Transport`
// that sends one attempt: libcurl in the program, with the bounds of every
// attempt (time, progress, size, codings). It knows nothing of the service's
// records.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "env.h"

namespace torve {

/// The operator address named in the connection-failure message, fixed when
/// the program is built.
extern const char* const OperatorWebAddress;

inline constexpr int NumberOfQueryTries = 12;

/// Settings of the HTTP layer: the pause between attempts and the bounds that
/// end an attempt, and the Env whose clock and pauses the retries use. Each
/// service holds its own; tests shorten the bounds and make the pauses instant.
struct HttpSettings {
  std::chrono::milliseconds retry_pause{10000};
  /// The clock and the pauses between attempts, and the variables that name
  /// the trusted certificates. Never null; tests hand a fake whose pauses
  /// take no time.
  const Env* env = &system_env();
  std::chrono::milliseconds connect_timeout{60000};
  /// An attempt fails when no byte of the answer has arrived this long after it began.
  std::chrono::milliseconds first_byte_timeout{600000};
  /// Once the answer has begun, an attempt fails when fewer than
  /// `min_window_bytes` arrive within one window of this length.
  std::chrono::milliseconds progress_window{60000};
  int64_t min_window_bytes = 4096;
  /// An attempt fails when it has lasted this long in all.
  std::chrono::milliseconds attempt_timeout{1800000};
  /// The largest answer body, counted after transfer compression is undone:
  /// the one answer size cap, which the answer store obeys too.
  int64_t max_answer_bytes = int64_t{1} << 30;
  /// Every attempt goes through the one libcurl multi handle of the process,
  /// whose connections all requests share (as HTTP/2 streams where the
  /// service speaks it): set when several requests may be under way at once.
  bool shared_connections = false;
};

/// The environment variable that sets the answer size cap in whole MiB.
inline constexpr const char* MaxAnswerVariable = "TORVE_ZIRK_MAX_ANSWER_MB";

/// Sets `settings.max_answer_bytes` from TORVE_ZIRK_MAX_ANSWER_MB in `env`, if set.
/// Returns a message when the value is not a whole number of MiB from 1 to
/// 1048576, and then leaves the cap as it was.
std::string apply_answer_cap_from_environment(HttpSettings& settings, const Env& env);

/// Sees each piece of a status-200 body as it arrives (`starts_body`: the
/// first piece of an attempt's body). It may end the run by throwing, which
/// ends the request at once, without further attempts: so a caller bounds an
/// answer by what it holds (its lines, say), not only by the size cap.
using BodyWatch = std::function<void(std::string_view piece, bool starts_body)>;

/// Where one attempt puts the body of a status-200 answer as it arrives: it
/// keeps the body within the answer size cap and shows each piece to the
/// caller's watch.
class AnswerBody {
 public:
  AnswerBody(std::string& body, int64_t cap, const BodyWatch* watch)
      : body_(body), cap_(cap), watch_(watch) {}
  /// Adds one piece. Returns false, and says why in `limit()`, when the body
  /// would pass the cap: the attempt then ends. What the watch throws goes
  /// through to the caller.
  bool add(std::string_view piece);
  /// Forgets what an attempt received (a redirect's later answer, a new attempt).
  void clear() { std::string().swap(body_); }
  bool empty() const { return body_.empty(); }
  const std::string& limit() const { return limit_; }
  /// The transport says the service refused the attempt for its load (status
  /// 429 or 503), asking for `retry_after_s` seconds of rest (-1: it did not say).
  void note_refusal(int status, int64_t retry_after_s) {
    refused_status_ = status;
    retry_after_s_ = retry_after_s;
  }
  int refused_status() const { return refused_status_; }
  int64_t retry_after_s() const { return retry_after_s_; }

 private:
  std::string& body_;
  int64_t cap_;
  const BodyWatch* watch_;
  std::string limit_;
  int refused_status_ = 0;
  int64_t retry_after_s_ = -1;
};

/// The longest Retry-After that is waited for; a longer one is cut to it.
inline constexpr std::chrono::seconds RetryAfterCap{120};

/// Thrown by http_query when the requests of its thread were called off.
struct RequestCancelled {};

/// How the requests of one thread are sent while several are under way at
/// once: set on the thread (RequestsOfThread) by whoever runs them.
struct RequestContext {
  /// Once set, http_query ends with RequestCancelled: before an attempt, in
  /// its pause, and (libcurl) within a second of a transfer.
  const std::atomic<bool>* cancel = nullptr;
  /// Hears of an attempt refused with status 429 or 503, with the rest the
  /// service asked for in milliseconds (-1: none); the pause before the retry
  /// then lasts that long, within RetryAfterCap, if longer than the usual one.
  std::function<void(int64_t retry_after_ms)> refused;
};

/// While alive, `context` applies to the requests of this thread.
struct RequestsOfThread {
  explicit RequestsOfThread(const RequestContext& context);
  ~RequestsOfThread();
  RequestsOfThread(const RequestsOfThread&) = delete;
  RequestsOfThread& operator=(const RequestsOfThread&) = delete;
  const RequestContext* previous;
};

/// Whether the requests of this thread were called off.
bool requests_cancelled();

/// One attempt of a request, as a transport gets it.
struct AttemptRequest {
  std::string_view method;
  const std::string& url;
  const std::string* body;  ///< the request body of a POST; null for a GET
};

/// The way from a request to the network: sends `request` once, within the
/// bounds of `settings`, and returns true when the service answered it with
/// status 200 and its whole body is in `answer`; otherwise it sets `why` to
/// the cause of the failed attempt, in the server's or the network's words.
/// The program's transport is libcurl (`curl_transport`); tests put one of
/// their own in its place to fail attempts in chosen ways.
using Transport = std::function<bool(const AttemptRequest& request, const HttpSettings& settings,
                                     AnswerBody& answer, std::string& why)>;

/// The libcurl transport: one HTTP client per thread that sends requests (made
/// at its first attempt and kept for the process), so that connections are
/// reused, and requests on several threads each keep their own. The bounds of
/// a transfer are timed by the clock of `clock`: they time libcurl's real
/// I/O, so they keep the program's clock where the settings' Env makes the
/// pauses between attempts instant. What a libcurl callback throws (the
/// caller's BodyWatch, say, or running out of memory) aborts the transfer and
/// is rethrown once libcurl has returned.
Transport curl_transport(const Env& clock = system_env());

/// Sends the request (body only for POST) through `transport` up to
/// NumberOfQueryTries times, with "Retrying ZIRK request..." and a pause after
/// each failed attempt, and returns the complete body of the first status-200
/// response. When every attempt fails the run ends with the connection-failure
/// message; a URL that does not parse ends it at once. `watch`, when given,
/// sees the body as it arrives.
std::string http_query(const HttpSettings& settings, const Transport& transport,
                       std::string_view method, const std::string& url,
                       const std::string* body = nullptr, const BodyWatch* watch = nullptr);

/// The three-line message given to fatal when every attempt failed.
std::string connection_failure_message();

}  // namespace torve
