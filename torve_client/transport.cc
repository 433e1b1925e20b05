// SPDX-License-Identifier: MIT
#include "transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "progress.h"
#include "report.h"
#include "text.h"

// The operator address is a build setting (TORVE_OPERATOR_URL in CMakeLists.txt).
#ifndef TORVE_OPERATOR_URL
#error "TORVE_OPERATOR_URL is set by the build"
#endif

namespace torve {

const char* const OperatorWebAddress = TORVE_OPERATOR_URL;

std::string apply_answer_cap_from_environment(HttpSettings& settings, const Env& env) {
  return mib_from_environment(MaxAnswerVariable, settings.max_answer_bytes, env);
}

bool AnswerBody::add(std::string_view piece) {
  if (static_cast<int64_t>(body_.size()) > cap_ - static_cast<int64_t>(piece.size())) {
    limit_ = "the answer is larger than " + std::to_string(cap_) + " bytes (the cap " +
             MaxAnswerVariable + " can raise)";
    return false;
  }
  const bool starts_body = body_.empty();
  body_.append(piece);
  if (watch_) (*watch_)(piece, starts_body);
  return true;
}

std::string connection_failure_message() {
  const std::string address = url_without_credentials(OperatorWebAddress);
  return "Client was unable to connect to ZIRK server after " + std::to_string(NumberOfQueryTries) +
         " retries.\nPlease check " + address +
         " for information about possible maintenance.\nIf there is no scheduled maintenance "
         "occuring right now you may submit a bug report by contacting us at " +
         address;
}

namespace {

/// The requests of this thread, when several are under way (RequestsOfThread).
thread_local const RequestContext* thread_requests = nullptr;

/// The transfers of requests under way at once go through one libcurl multi
/// handle, driven by a thread of its own: they share its connections (one
/// HTTP/2 connection as streams, where the service speaks HTTP/2; reused
/// HTTP/1.1 connections otherwise). The thread sends only; the callbacks of
/// each transfer work on that transfer's own data.
class MultiDriver {
 public:
  MultiDriver() {
    check(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK,
          [] { return "cannot start the HTTP library"; });
    multi_ = curl_multi_init();
    check(multi_ != nullptr, [] { return "cannot create the HTTP client"; });
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 16L);
    thread_ = std::thread([this] { drive(); });
  }
  ~MultiDriver() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }
  MultiDriver(const MultiDriver&) = delete;
  MultiDriver& operator=(const MultiDriver&) = delete;

  /// Sends the transfer that `handle` is set up for and waits for its end.
  CURLcode perform(CURL* handle) {
    Pending pending{handle};
    std::unique_lock lock(mutex_);
    incoming_.push_back(&pending);
    curl_multi_wakeup(multi_);
    // The live line moves on while the transfer lasts (its callbacks, on the
    // driver's thread, do not draw it).
    while (!done_.wait_for(lock, std::chrono::seconds(1), [&] { return pending.done; })) {
      live_pause_tick();
    }
    return pending.result;
  }

 private:
  struct Pending {
    CURL* handle;
    bool done = false;
    CURLcode result = CURLE_OK;
  };

  void drive() {
    // The transfers' callbacks run here: the live line hears nothing of them.
    HeldConsole ignored;
    HoldConsole hold(ignored);
    std::unordered_map<CURL*, Pending*> running;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_ && running.empty() && incoming_.empty()) return;
        for (Pending* p : incoming_) {
          const CURLMcode added = curl_multi_add_handle(multi_, p->handle);
          if (added != CURLM_OK) {
            p->result = CURLE_FAILED_INIT;
            p->done = true;
            done_.notify_all();
            continue;
          }
          running.emplace(p->handle, p);
        }
        incoming_.clear();
      }
      int still_running = 0;
      curl_multi_perform(multi_, &still_running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* handle = message->easy_handle;
        const CURLcode result = message->data.result;
        curl_multi_remove_handle(multi_, handle);
        const auto it = running.find(handle);
        if (it == running.end()) continue;
        std::lock_guard lock(mutex_);
        it->second->result = result;
        it->second->done = true;
        running.erase(it);
        done_.notify_all();
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Pending*> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

MultiDriver& multi_driver() {
  static MultiDriver driver;
  return driver;
}

}  // namespace

namespace {

/// Sets one option of the libcurl handle; an option libcurl refuses (the
/// certificate checks among them) ends the run rather than leaving the
/// transfer set up in a way the client does not know.
template <class Value>
void set_option(CURL* handle, CURLoption option, Value value) {
  const CURLcode code = curl_easy_setopt(handle, option, value);
  check(code == CURLE_OK, [&] {
    return "cannot set up the HTTP client (option " + std::to_string(static_cast<int>(option)) +
           "): " + curl_easy_strerror(code);
  });
}

/// The HTTP client of a transport: a libcurl easy handle made at its first
/// attempt and kept for the whole run, so that connections to the service
/// are reused.
struct HttpClient {
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  std::string default_cainfo;
  std::string default_capath;

  HttpClient() {
    check(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK,
          [] { return "cannot start the HTTP library"; });
    handle = curl_easy_init();
    check(handle != nullptr, [] { return "cannot create the HTTP client"; });
    // Headers that libcurl would add on its own and that the service must not see.
    for (const char* header : {"Accept:", "Content-Type:", "Expect:"}) {
      headers = curl_slist_append(headers, header);
    }
    char* path = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &path) == CURLE_OK && path) {
      default_cainfo = path;
    }
    path = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &path) == CURLE_OK && path) {
      default_capath = path;
    }
  }
  ~HttpClient() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
};

/// What one attempt received and how far it got: the body of a status-200
/// response; of any other response its status line's reason phrase and the
/// start of its body, for the message that says why the attempt failed; and
/// the bounds that end an attempt that stops making progress or grows too large.
struct Transfer {
  CURL* handle = nullptr;
  AnswerBody* answer = nullptr;  ///< keeps a status-200 body within the cap
  const HttpSettings* settings = nullptr;
  std::string reason;                ///< reason phrase of the last status line received
  std::string error_body;            ///< first bytes of a body with a status other than 200
  bool error_body_complete = false;  ///< the quoted start is in; the rest is not read
  std::string limit;                 ///< which bound ended the attempt, when one did
  int64_t retry_after_s = -1;        ///< the Retry-After of the last response, in seconds
  const std::atomic<bool>* cancel = nullptr;  ///< set: the attempt is called off
  /// What a callback threw: libcurl is C, so nothing may unwind through it;
  /// the callback aborts the transfer and attempt() rethrows this afterwards.
  std::exception_ptr failure;

  /// The clock of the bounds (curl_transport's).
  const Env* clock = nullptr;
  using Clock = Env::Monotonic;
  Clock::time_point started;
  int64_t header_bytes = 0;
  bool body_began = false;
  Clock::time_point window_start;
  int64_t window_start_bytes = 0;
};

/// How many bytes of an error body the failure message quotes.
constexpr size_t QuotedBodyBytes = 200;

/// The headers of one attempt, redirects included, may take this much; real
/// answers send well under 2 KiB.
constexpr int64_t MaxHeaderBytes = 256 * 1024;

std::string whole_seconds(std::chrono::milliseconds duration) {
  return std::to_string((duration.count() + 999) / 1000) + " s";
}

/// Runs the body of a libcurl callback: an exception it throws (an allocation
/// that fails, say) is kept in the transfer, and the callback returns
/// `abort`, the value that makes libcurl end the transfer.
template <class Result, class Body>
Result guarded(Transfer& transfer, Result abort, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    transfer.failure = std::current_exception();
    return abort;
  }
}

/// Keeps the body of a status-200 response up to the answer size cap; of
/// other responses only the first bytes are kept, and the transfer stops once
/// they are in, so that an error answer cannot hold the attempt for long.
size_t keep_body(Transfer* transfer, char* data, size_t n) {
  long status = 0;
  const CURLcode code = curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    transfer->limit = std::string("cannot read the answer's status: ") + curl_easy_strerror(code);
    return 0;
  }
  if (status == 200) {
    if (!transfer->answer->add(std::string_view(data, n))) {
      transfer->limit = transfer->answer->limit();
      return 0;  // ends the transfer
    }
    return n;
  }
  const size_t room = QuotedBodyBytes - transfer->error_body.size();
  transfer->error_body.append(data, std::min(n, room));
  if (n >= room) {
    transfer->error_body_complete = true;
    return 0;  // the rest of an error answer is not wanted
  }
  return n;
}

/// Whether a Content-Encoding value names only codings whose decoding needs
/// bounded memory (zlib's 32 KiB window); others, such as zstd or br, can ask
/// the decoder for windows of many megabytes and are refused.
bool bounded_encoding(std::string_view value) {
  for (std::string_view coding : split_at(value, ",")) {
    std::string name(trim_space(coding));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    if (name != "gzip" && name != "x-gzip" && name != "deflate" && name != "identity" &&
        !name.empty()) {
      return false;
    }
  }
  return true;
}

size_t write_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  return guarded(*transfer, size_t{CURL_WRITEFUNC_ERROR},
                 [&] { return keep_body(transfer, data, size * count); });
}

/// Notes the reason phrase of every status line ("HTTP/1.1 503 Service
/// Unavailable"); a redirect's later response replaces it, and its body too.
/// Refuses a transfer coding that cannot be decoded in bounded memory.
size_t note_header(Transfer* transfer, char* data, size_t n) {
  transfer->header_bytes += static_cast<int64_t>(n);
  if (transfer->header_bytes > MaxHeaderBytes) {
    transfer->limit = "the answer's headers exceed " + std::to_string(MaxHeaderBytes) + " bytes";
    return 0;
  }
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    transfer->retry_after_s = -1;
    transfer->reason.clear();
    transfer->error_body.clear();
    transfer->error_body_complete = false;
    size_t code = line.find(' ');
    size_t phrase = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (phrase != std::string_view::npos) {
      std::string_view reason = line.substr(phrase + 1);
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
        reason.remove_suffix(1);
      }
      transfer->reason = reason.substr(0, QuotedBodyBytes);
    }
  }
  constexpr std::string_view RetryAfterHeader = "retry-after:";
  if (line.size() > RetryAfterHeader.size()) {
    bool is_retry_after = true;
    for (size_t i = 0; i < RetryAfterHeader.size() && is_retry_after; ++i) {
      is_retry_after = static_cast<char>(line[i] | 0x20) == RetryAfterHeader[i];
    }
    if (is_retry_after) {
      // Whole seconds only; an HTTP date is read as no advice at all.
      int64_t seconds = 0;
      std::string error;
      const std::string_view value = trim_space(line.substr(RetryAfterHeader.size()));
      if (value.size() <= 9 && parse_int64(value, seconds, error) && seconds >= 0) {
        transfer->retry_after_s = seconds;
      }
    }
  }
  constexpr std::string_view EncodingHeader = "content-encoding:";
  if (line.size() > EncodingHeader.size()) {
    bool is_encoding = true;
    for (size_t i = 0; i < EncodingHeader.size() && is_encoding; ++i) {
      is_encoding = static_cast<char>(line[i] | 0x20) == EncodingHeader[i];
    }
    if (is_encoding && !bounded_encoding(line.substr(EncodingHeader.size()))) {
      transfer->limit = "the answer uses the content encoding " +
                        quoted_text(trim_space(line.substr(EncodingHeader.size()))) +
                        ", which the client does not accept";
      return 0;
    }
  }
  return n;
}

size_t read_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  return guarded(*transfer, size_t{CURL_WRITEFUNC_ERROR},
                 [&] { return note_header(transfer, data, size * count); });
}

/// Ends the attempt when the answer stops making progress: no byte of the body
/// within the first-byte limit, too few within one progress window once it began,
/// or the attempt as a whole past its limit. libcurl calls this at least once
/// a second while the transfer lasts.
int note_progress(Transfer* t, curl_off_t expected, curl_off_t downloaded) {
  const HttpSettings& s = *t->settings;
  const auto now = t->clock->monotonic_now();
  // `downloaded` counts the body as it came over the wire, before decoding.
  const auto received = static_cast<int64_t>(downloaded);
  live_transfer(received, static_cast<int64_t>(expected));
  if (t->cancel && t->cancel->load(std::memory_order_relaxed)) {
    t->limit = "called off";
    return 1;
  }
  if (now - t->started >= s.attempt_timeout) {
    t->limit = "the attempt lasted longer than " + whole_seconds(s.attempt_timeout);
    return 1;
  }
  if (!t->body_began) {
    if (received == 0) {
      if (now - t->started < s.first_byte_timeout) return 0;
      t->limit = "no answer within " + whole_seconds(s.first_byte_timeout);
      return 1;
    }
    t->body_began = true;
    t->window_start = now;
    t->window_start_bytes = received;
    return 0;
  }
  // A redirect's next response counts from zero again.
  if (received < t->window_start_bytes) t->window_start_bytes = received;
  if (now - t->window_start >= s.progress_window) {
    const int64_t got = received - t->window_start_bytes;
    if (got < s.min_window_bytes) {
      t->limit = "the answer stalled: " + std::to_string(got) + " bytes in " +
                 whole_seconds(s.progress_window) + ", fewer than " +
                 std::to_string(s.min_window_bytes);
      return 1;
    }
    t->window_start = now;
    t->window_start_bytes = received;
  }
  return 0;
}

int check_progress(void* user, curl_off_t expected, curl_off_t downloaded, curl_off_t,
                   curl_off_t) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  return guarded(*transfer, 1, [&] { return note_progress(transfer, expected, downloaded); });
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// Checks that the URL parses; returns the parser's message when it does not.
/// A URL without a scheme, or with a scheme other than http and https, parses:
/// it is refused only when sent, as an attempt that fails.
std::string url_parse_error(const std::string& url) {
  // The message shows the URL without its user name and password, and quotes
  // no part of them.
  auto message = [&](const std::string& why) {
    return "parse " + quoted_text(url_without_credentials(url)) + ": " + why;
  };
  for (size_t i = 0; i < url.size(); ++i) {
    auto byte = static_cast<unsigned char>(url[i]);
    if (control_character_at(url, i) == 1) return message("invalid control character in URL");
    if (byte == ' ') return message("invalid space character in URL");
    if (byte == '%') {
      if (i + 2 >= url.size() || !is_hex(url[i + 1]) || !is_hex(url[i + 2])) {
        // The escape is quoted only when the message shows every byte of it.
        const size_t end = std::min(i + 3, url.size());
        bool shown = true;
        for (size_t k = i; k < end; ++k) shown = shown && url_byte_shown(url, k);
        if (!shown) {
          return message(url_credentials_separable(url)
                             ? "invalid URL escape in the user name or password"
                             : "invalid URL escape");
        }
        return message("invalid URL escape " + quoted_text(url.substr(i, 3)));
      }
    }
  }
  if (!url.empty() && url[0] == ':') return message("missing protocol scheme");
  if (!is_http_url(url)) return "";
  CURLU* parsed = curl_url();
  check(parsed != nullptr, [] { return "cannot create the URL parser"; });
  CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) return message(curl_url_strerror(code));
  return "";
}

/// The transport library's words quote a proxy's URL as it was given
/// ("Unsupported proxy syntax in 'http://user:pw@proxy:3128'"): every quoted
/// part is shown as a URL without its credentials.
std::string without_quoted_credentials(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find('\'', pos);
    const size_t close = open == std::string_view::npos ? open : text.find('\'', open + 1);
    if (close == std::string_view::npos) {
      out += text.substr(pos);
      return out;
    }
    out += text.substr(pos, open + 1 - pos);
    out += url_without_credentials(text.substr(open + 1, close - open - 1));
    out += '\'';
    pos = close + 1;
  }
}

/// Says why `url` is not sent, in the words libcurl uses for a scheme it
/// refuses, or returns false when it may be sent. Only http and https are
/// sent; without a scheme libcurl would guess one, so the check is made here.
bool refuse_unsent_scheme(const std::string& url, std::string& why) {
  const std::string scheme = scheme_of_url(url);
  if (scheme.empty()) {
    why = std::string(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)) +
          ": the URL names no scheme (such as https://)";
    return true;
  }
  if (!is_http_url(url)) {
    // What reads as the scheme may be a user name ("user:secret@host/x").
    why = std::string(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)) + ": scheme " +
          (url_credentials_separable(url) ? quoted_text(scheme) : std::string("***")) +
          " is not http or https";
    return true;
  }
  return false;
}

/// Points the handle's callbacks at `transfer` and its error text at
/// `error_text`, and sets the URL, the headers, the allowed protocols, the
/// checked certificates and the bounds of one attempt.
void set_transfer_options(CURL* h, const HttpClient& client, const std::string& url,
                          const HttpSettings& settings, Transfer& transfer, char* error_text) {
  set_option(h, CURLOPT_ERRORBUFFER, error_text);
  set_option(h, CURLOPT_HEADERFUNCTION, read_header);
  set_option(h, CURLOPT_HEADERDATA, &transfer);

  set_option(h, CURLOPT_URL, url.c_str());
  set_option(h, CURLOPT_NOSIGNAL, 1L);
  set_option(h, CURLOPT_HTTPHEADER, client.headers);
  // Only gzip is asked for: its decoder needs a fixed, small window (see bounded_encoding).
  set_option(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  set_option(h, CURLOPT_FOLLOWLOCATION, 1L);
  set_option(h, CURLOPT_MAXREDIRS, 10L);
  set_option(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set_option(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set_option(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set_option(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The usual environment variables name the trusted certificates when set.
  const char* cert_file = settings.env->variable("SSL_CERT_FILE");
  const char* cert_dir = settings.env->variable("SSL_CERT_DIR");
  const std::string cainfo = cert_file && *cert_file ? cert_file : client.default_cainfo;
  const std::string capath = cert_dir && *cert_dir ? cert_dir : client.default_capath;
  set_option(h, CURLOPT_CAINFO, cainfo.empty() ? nullptr : cainfo.c_str());
  set_option(h, CURLOPT_CAPATH, capath.empty() ? nullptr : capath.c_str());

  set_option(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  // The attempt's other bounds are checked by check_progress.
  set_option(h, CURLOPT_NOPROGRESS, 0L);
  set_option(h, CURLOPT_XFERINFOFUNCTION, check_progress);
  set_option(h, CURLOPT_XFERINFODATA, &transfer);

  set_option(h, CURLOPT_WRITEFUNCTION, write_body);
  set_option(h, CURLOPT_WRITEDATA, &transfer);
}

/// Sets the method and, for any method but GET, the body (empty when there is
/// none). The body is not copied: it must outlive the transfer.
void set_request_method(CURL* h, std::string_view method, const std::string* body) {
  set_option(h, CURLOPT_CUSTOMREQUEST, nullptr);
  if (method == "GET") {
    set_option(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  static const char Empty[] = "";
  const char* data = body ? body->data() : Empty;
  curl_off_t size = body ? static_cast<curl_off_t>(body->size()) : 0;
  set_option(h, CURLOPT_POST, 1L);
  set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
  set_option(h, CURLOPT_POSTFIELDS, data);
  if (method != "POST") {
    std::string custom(method);
    set_option(h, CURLOPT_CUSTOMREQUEST, custom.c_str());  // copied by libcurl
  }
}

/// Drops the handle's pointers into one attempt's data (the body, the
/// transfer, the error text), so that none outlives the attempt.
void detach_transfer(CURL* h) {
  set_option(h, CURLOPT_POSTFIELDS, nullptr);
  set_option(h, CURLOPT_WRITEDATA, nullptr);
  set_option(h, CURLOPT_HEADERDATA, nullptr);
  set_option(h, CURLOPT_XFERINFODATA, nullptr);
  set_option(h, CURLOPT_ERRORBUFFER, nullptr);
}

/// Says why a finished transfer failed, or leaves `why` as it is when it did
/// not: the bound that ended it, else libcurl's words, else the HTTP status
/// with its reason and the quoted start of the error body.
void describe_failure(const Transfer& transfer, CURLcode result, long status,
                      const char* error_text, const std::string& url, std::string& why) {
  if (!transfer.limit.empty()) {
    why = transfer.limit;
  } else if (result != CURLE_OK) {
    // The library's own words: the general text of the code, then the detail
    // of this transfer (the certificate problem, the refused address, ...).
    why = curl_easy_strerror(result);
    // The detail names the host; of a URL whose credentials cannot be told
    // apart, that host may be a user name and the port part of a password.
    if (error_text[0] != '\0' && why != error_text && url_credentials_separable(url)) {
      why += ": ";
      why += without_quoted_credentials(error_text);
    }
  } else if (status != 200) {
    why = "HTTP " + std::to_string(status);
    if (!transfer.reason.empty()) why += " " + escaped_text(transfer.reason, true);
    if (!transfer.error_body.empty()) why += ", body " + quoted_text(transfer.error_body);
  }
}

/// Sends the request once through libcurl: the attempt of `curl_transport`.
bool curl_attempt(HttpClient& client, const Env& clock, const AttemptRequest& request,
                  const HttpSettings& settings, AnswerBody& answer, std::string& why) {
  const std::string& url = request.url;
  answer.clear();
  if (refuse_unsent_scheme(url, why)) return false;

  CURL* h = client.handle;
  Transfer transfer;
  transfer.handle = h;
  transfer.answer = &answer;
  transfer.settings = &settings;
  transfer.cancel = thread_requests ? thread_requests->cancel : nullptr;
  transfer.clock = &clock;
  transfer.started = clock.monotonic_now();
  char error_text[CURL_ERROR_SIZE] = "";
  set_transfer_options(h, client, url, settings, transfer, error_text);
  set_request_method(h, request.method, request.body);

  // Among several requests under way, a transfer waits for a connection that
  // may carry it as a stream rather than open one of its own at once.
  const bool shared = settings.shared_connections || thread_requests;
  set_option(h, CURLOPT_PIPEWAIT, shared ? 1L : 0L);
  CURLcode result = shared ? multi_driver().perform(h) : curl_easy_perform(h);
  long status = 0;
  const CURLcode status_read = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  detach_transfer(h);
  if (transfer.failure) {
    answer.clear();
    std::rethrow_exception(transfer.failure);
  }
  if (status_read != CURLE_OK && transfer.limit.empty()) {
    transfer.limit =
        std::string("cannot read the answer's status: ") + curl_easy_strerror(status_read);
    status = 0;
  }
  // An error answer whose quoted start is in was cut off on purpose: it fails
  // for its status, not for the cut.
  if (result == CURLE_WRITE_ERROR && transfer.error_body_complete && status != 200) {
    result = CURLE_OK;
  }
  describe_failure(transfer, result, status, error_text, url, why);
  if (result != CURLE_OK || status != 200) {
    answer.clear();  // a large partial answer is not kept until the next attempt
    if (status == 429 || status == 503)
      answer.note_refusal(static_cast<int>(status), transfer.retry_after_s);
    return false;
  }
  return true;
}

}  // namespace

Transport curl_transport(const Env& clock) {
  return [&clock](const AttemptRequest& request, const HttpSettings& settings, AnswerBody& answer,
                  std::string& why) {
    // A libcurl handle serves one thread at a time: each thread has its own.
    thread_local std::unique_ptr<HttpClient> client;
    if (!client) client = std::make_unique<HttpClient>();
    return curl_attempt(*client, clock, request, settings, answer, why);
  };
}

RequestsOfThread::RequestsOfThread(const RequestContext& context) : previous(thread_requests) {
  thread_requests = &context;
}
RequestsOfThread::~RequestsOfThread() { thread_requests = previous; }

bool requests_cancelled() {
  return thread_requests && thread_requests->cancel &&
         thread_requests->cancel->load(std::memory_order_relaxed);
}

std::string http_query(const HttpSettings& settings, const Transport& transport,
                       std::string_view method, const std::string& url, const std::string* body,
                       const BodyWatch* watch) {
  std::string parse_error = url_parse_error(url);
  if (!parse_error.empty()) fatal(parse_error);
  std::string response;
  AnswerBody answer(response, settings.max_answer_bytes, watch);
  const AttemptRequest request{method, url, body};
  std::string why;
  for (int retry_count = NumberOfQueryTries; retry_count > 0; --retry_count) {
    const int attempt_number = NumberOfQueryTries - retry_count + 1;
    if (requests_cancelled()) throw RequestCancelled{};
    live_attempt_begins(attempt_number);
    answer.clear();
    answer.note_refusal(0, -1);
    why.clear();
    if (transport(request, settings, answer, why)) {
      live_request_answered();
      return response;
    }
    note("ZIRK request failed (attempt " + std::to_string(attempt_number) + " of " +
         std::to_string(NumberOfQueryTries) + "): " + std::string(method) + " " +
         url_without_credentials(url) + ": " + why);
    say("Retrying ZIRK request...");
    answer.clear();
    if (requests_cancelled()) throw RequestCancelled{};
    // Among several requests under way, a service that says it is overloaded
    // is heard: the others slow down, and this one rests as long as asked.
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(settings.retry_pause);
    if (thread_requests && thread_requests->refused && answer.refused_status() != 0) {
      const int64_t asked_ms =
          answer.retry_after_s() >= 0
              ? std::min<int64_t>(answer.retry_after_s(), RetryAfterCap.count()) * 1000
              : -1;
      thread_requests->refused(asked_ms);
      pause = std::max(pause, std::chrono::milliseconds(asked_ms));
    }
    live_attempt_failed(attempt_number, NumberOfQueryTries, why, pause.count());
    // The pause in steps of a second, so that the live line counts it down.
    const Env& env = *settings.env;
    const auto resume = env.monotonic_now() + pause;
    for (auto now = env.monotonic_now(); now < resume; now = env.monotonic_now()) {
      if (requests_cancelled()) throw RequestCancelled{};
      env.pause(std::min<Env::Monotonic::duration>(resume - now, std::chrono::seconds(1)));
      live_pause_tick();
    }
  }
  fatal(connection_failure_message());
}

}  // namespace torve
