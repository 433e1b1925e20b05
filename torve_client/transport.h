// SPDX-License-Identifier: MIT
// The HTTP transport: the one way a request reaches the service, with its
// retries, the bounds of every attempt (time, progress, size, codings) and a
// cause line for each failed attempt. It knows nothing of the service's records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace torve {

/// The operator address named in the connection-failure message, fixed when
/// the program is built.
extern const char* const OperatorWebAddress;

inline constexpr int NumberOfQueryTries = 12;

/// Settings of the HTTP layer: the pause between attempts and the bounds that
/// end an attempt. Tests shorten them.
struct HttpSettings {
  std::chrono::milliseconds retry_pause{10000};
  std::chrono::milliseconds connect_timeout{60000};
  /// An attempt fails when no byte of the answer has arrived this long after it began.
  std::chrono::milliseconds first_byte_timeout{600000};
  /// Once the answer has begun, an attempt fails when fewer than
  /// `min_window_bytes` arrive within one window of this length.
  std::chrono::milliseconds progress_window{60000};
  int64_t min_window_bytes = 4096;
  /// An attempt fails when it has lasted this long in all.
  std::chrono::milliseconds attempt_timeout{1800000};
  /// The largest answer body, counted after transfer compression is undone.
  int64_t max_answer_bytes = int64_t{1} << 30;
  /// For tests: called first in every libcurl callback of an attempt with the
  /// callback's name ("write", "header" or "progress"). What it throws stands
  /// for a failure inside the callback: the transfer is aborted and the
  /// exception rethrown from http_query once libcurl has returned.
  void (*callback_probe)(const char* callback) = nullptr;
};
HttpSettings& http_settings();

/// The environment variable that sets the answer size cap in whole MiB.
inline constexpr const char* MaxAnswerVariable = "TORVE_ZIRK_MAX_ANSWER_MB";

/// Applies the answer size cap that TORVE_ZIRK_MAX_ANSWER_MB names, if set.
/// Returns a message when the value is not a whole number of MiB from 1 to
/// 1048576, and then leaves the cap as it was.
std::string apply_answer_cap_from_environment();

/// Sees each piece of a status-200 body as it arrives (`starts_body`: the
/// first piece of an attempt's body). It may end the run by throwing, which
/// ends the request at once, without further attempts: so a caller bounds an
/// answer by what it holds (its lines, say), not only by the size cap.
using BodyWatch = std::function<void(std::string_view piece, bool starts_body)>;

/// Sends the request (body only for POST) up to NumberOfQueryTries times, with
/// "Retrying ZIRK request..." and a pause after each failed attempt, and returns
/// the complete body of the first status-200 response. When every attempt fails
/// the run ends with the connection-failure message; a URL that does not parse
/// ends it at once. `watch`, when given, sees the body as it arrives.
std::string http_query(std::string_view method, const std::string& url,
                       const std::string* body = nullptr, const BodyWatch* watch = nullptr);

/// The three-line message given to fatal when every attempt failed.
std::string connection_failure_message();

}  // namespace torve
