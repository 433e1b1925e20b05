// SPDX-License-Identifier: MIT
#include "server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "dataset.h"
#include "search.h"
#include "text.h"

namespace standin {

namespace {

// Serves the dataset over HTTP or HTTPS with httplib and lets a fault action alter the answer to a
// request. serve loads the data, builds the search index, fills the fault queues, gets a listening
// socket and then blocks while listening. A request runs through handle, which takes an action,
// logs it, builds the plain answer with normal_answer and sends it in the form the action asks
// for. The request threads share one Server: its data and index are only read once listening has
// begun, and its stopping flag ends waits and endless bodies.
constexpr const char* BasePath = "/zirk/REST1.0/";

/// Decodes a query-string value: %XX escapes and '+' as a space.
std::string decode_query_value(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // Both digits were checked, so std::stoi cannot fail here. "%5F" becomes "_", while the
      // percent sign in "100%" is kept as it is.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

/// The query parameters of a request target, split at the first '=' of each.
std::multimap<std::string, std::string> query_parameters(const std::string& target) {
  std::multimap<std::string, std::string> params;
  const size_t question = target.find('?');
  if (question == std::string::npos) return params;
  std::string_view query = std::string_view(target).substr(question + 1);
  for (;;) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (!part.empty()) {
      // Split before decoding, so an encoded "%3D" does not separate. "filter=pdbid=1abcA" gives
      // the key "filter" and the value "pdbid=1abcA".
      const size_t equals = part.find('=');
      params.emplace(
          decode_query_value(part.substr(0, equals)),
          equals == std::string_view::npos ? "" : decode_query_value(part.substr(equals + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

std::string gzip_compress(const std::string& data, int level = Z_DEFAULT_COMPRESSION) {
  z_stream stream{};
  // Window bits 15 + 16 ask zlib for the largest window and a gzip header and trailer instead of
  // the zlib ones.
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    fail("deflateInit2 failed");
  // Room for the worst case, so the single deflate call with Z_FINISH can take in the whole input
  // and end the stream.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) fail("deflate failed");
  return out;
}

// State shared by the request threads. serve fills data, index, latency and log before listening,
// and they are not changed afterwards; faults locks itself, log_mutex guards request_count and the
// writes to log, and stopping tells waits and streamed bodies to end.
struct Server {
  Dataset data;
  SearchIndex index;
  Faults faults;
  std::chrono::milliseconds latency{0};
  std::mutex log_mutex;
  std::FILE* log = nullptr;
  size_t request_count = 0;
  std::atomic<bool> stopping{false};
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string id;  ///< the chain asked for, for error records
};

/// Answers a request without faults.
Answer normal_answer(Server& server, Endpoint endpoint, const httplib::Request& req) {
  Answer answer;
  const auto params = query_parameters(req.target);
  // Returns a pointer into params, or null for a missing key, so an absent parameter differs from
  // an empty one.
  auto param = [&](const char* key) -> const std::string* {
    auto it = params.find(key);
    return it == params.end() ? nullptr : &it->second;
  };
  auto plain_error = [&](int status, const std::string& text) {
    answer.status = status;
    answer.body = text + "\n";
    answer.content_type = "text/plain";
    return answer;
  };
  const bool is_get = endpoint == Domains || endpoint == Chains;
  // serve registers both GET and POST for the paths, so the wrong method arrives here and gets
  // 405.
  if (req.method != (is_get ? "GET" : "POST")) return plain_error(405, "method not allowed");
  switch (endpoint) {
    case Search: {
      int64_t limit = 5;
      if (const std::string* text = param("limit")) {
        std::string error;
        if (!parse_int64(*text, limit, error) || limit < 0)
          return plain_error(400, "bad limit: " + *text);
      }
      answer.body = search(server.index, req.body, limit);
      return answer;
    }
    case Domains:
    case Chains: {
      const std::string* format = param("format");
      const std::string* filter = param("filter");
      if (!format || *format != "JSON") return plain_error(400, "format=JSON is required");
      if (!filter || filter->rfind("pdbid=", 0) != 0)
        return plain_error(400, "filter=pdbid=ID is required");
      answer.id = filter->substr(6);
      if (endpoint == Domains) {
        // An unknown identifier gives an empty body with status 200 here, while a chain below gets
        // a record with StatusCode 2.
        auto lines = server.data.domain_lines.find(answer.id);
        if (lines != server.data.domain_lines.end()) answer.body = join_lines(lines->second);
      } else {
        auto line = server.data.chain_lines.find(answer.id);
        answer.body = line != server.data.chain_lines.end()
                          ? line->second
                          : R"({"StatusCode":2,"StatusMessage":"chain not found","PDBID":)" +
                                json_string(answer.id) +
                                R"(,"DepositionDate":"","Sequence":"","Length":0})";
      }
      return answer;
    }
    default: {
      const std::string* format = param("format");
      if (!format || *format != "JSON") return plain_error(400, "format=JSON is required");
      const auto& stored = server.data.alignment_lines;
      auto add_lines = [&](const std::vector<std::string>& lines) {
        for (const std::string& line : lines) answer.body += line + "\n";
      };
      for_each_line(req.body, [&](std::string_view pair) {
        auto found = stored.find(std::string(pair));
        if (found != stored.end()) add_lines(found->second);
        // Then the lines of the pair stored the other way round; identifiers
        // may themselves hold underscores, so try every split.
        for (size_t p = pair.find('_'); p != std::string_view::npos; p = pair.find('_', p + 1)) {
          // For "a_b_c" this looks up "b_c_a" and then "c_a_b".
          found =
              stored.find(std::string(pair.substr(p + 1)) + "_" + std::string(pair.substr(0, p)));
          if (found != stored.end()) {
            add_lines(found->second);
            break;
          }
        }
      });
      return answer;
    }
  }
}

/// Finds the socket of the request's connection (by its two port numbers) so
/// that it can be reset.
int find_connection_socket(const httplib::Request& req) {
  // Looks through the process's open descriptors as Linux lists them in /proc. The descriptor
  // returned still belongs to the server library, so callers must not close it; -1 means none
  // matched.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // Skips the standard streams, and also "." and "..", which std::atoi turns into 0.
    if (fd <= 2) continue;
    sockaddr_in local{}, peer{};
    socklen_t size = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_family != AF_INET)
      continue;
    // getsockname has overwritten size, so it is set again before the next call.
    size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    // The server's port is the same for its connections, so the client's port has to match too;
    // the socket addresses hold both in network byte order.
    if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

/// Sleeps, waking early when the server stops.
void pause_for(Server& server, std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (!server.stopping && std::chrono::steady_clock::now() < deadline) {
    // Sleeps at most 20 milliseconds at a time, so a stop is noticed soon, and less for the last
    // slice so as not to overshoot.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), deadline - std::chrono::steady_clock::now()));
  }
}

void log_request(Server& server, const httplib::Request& req, const Action& action) {
  std::lock_guard<std::mutex> lock(server.log_mutex);
  ++server.request_count;
  if (!server.log) return;
  // Built in full and written with one call under the lock, so records of parallel requests do not
  // mix.
  std::string record = ">>> REQUEST " + std::to_string(server.request_count) + "\nMETHOD " +
                       req.method + "\nTARGET " + req.target + "\n";
  for (const auto& [name, value] : req.headers) {
    // httplib adds the peer's address as a header of its own; it was not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT")
      continue;
    record += "HEADER " + name + ": " + value + "\n";
  }
  // The length lets a reader take the body exactly, even when it holds line breaks or a line like
  // "<<< END".
  record += "ACTION " + action.text() + "\nBODY " + std::to_string(req.body.size()) + "\n";
  record += req.body;
  record += "\n<<< END\n";
  std::fwrite(record.data(), 1, record.size(), server.log);
  // Makes the record visible while the server runs, and keeps it when the process ends by
  // std::_Exit, which need not flush stdio buffers.
  std::fflush(server.log);
}

// Takes the action and logs it before any waiting, so the record is there even while the client
// still waits. Redirects and file answers return without looking at the dataset; the others start
// from normal_answer and change how it is sent. The action is used up even when the request itself
// turns out to be bad.
void handle(Server& server, Endpoint endpoint, const httplib::Request& req,
            httplib::Response& res) {
  // A marked request takes no action from the queues, so a loop does not use up the ones meant for
  // later requests.
  const bool looping = req.target.find("redirect-loop=1") != std::string::npos;
  const Action action = looping ? Action{"redirect-loop", 0, ""} : server.faults.next(endpoint);
  log_request(server, req, action);
  if (server.latency.count() > 0) pause_for(server, server.latency);
  const std::string& name = action.name;

  if (name == "redirect" || name == "redirect307" || name == "redirect-loop") {
    std::string location = req.target;
    if (name == "redirect-loop" && !looping) {
      location +=
          (location.find('?') == std::string::npos ? "?" : "&") + std::string("redirect-loop=1");
    }
    res.status = name == "redirect307" ? 307 : 302;
    res.set_header("Location", location);
    res.set_content("redirected\n", "text/plain");
    return;
  }
  if (name == "stall") pause_for(server, std::chrono::seconds(action.number));
  if (name == "file") {
    // A made-up answer, sent as it is: gzip-compressed already when its name ends in ".gz".
    std::ifstream in(action.path, std::ios::binary);
    const bool opened = static_cast<bool>(in);
    std::ostringstream content;
    if (opened) content << in.rdbuf();
    if (!opened) {
      res.status = 500;
      res.set_content("cannot read " + action.path + "\n", "text/plain");
      return;
    }
    const std::string& p = action.path;
    if (p.size() > 3 && p.compare(p.size() - 3, 3, ".gz") == 0)
      res.set_header("Content-Encoding", "gzip");
    res.set_content(content.str(), "application/x-ndjson");
    return;
  }

  Answer answer = normal_answer(server, endpoint, req);
  // A bad request keeps its 400 or 405 here, whatever the remaining actions would have done.
  if (answer.status != 200) {
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type);
    return;
  }
  // Bodies changed by a fault go out byte for byte, never recompressed.
  const std::string raw_type = "application/x-ndjson";
  std::string& body = answer.body;
  if (name == "status") {
    res.status = action.number;
    if (action.number == 204) return;
    if (action.number / 100 == 2) {
      res.set_content(body, answer.content_type);
    } else {
      res.set_content("injected status " + std::to_string(action.number) + "\n", "text/plain");
    }
    return;
  }
  apply_body_fault(name, endpoint, answer.id, body);

  if (name == "gzip" || name == "bad-gzip") {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(name == "gzip" ? gzip_compress(body) : std::string("this is not gzip data"),
                    raw_type);
    return;
  }
  if (name == "close-mid-body" || name == "reset") {
    const int fd = name == "reset" ? find_connection_socket(req) : -1;
    // The provider runs after handle has returned, so it must own the body; the shared pointer
    // keeps it alive for as long as the provider exists.
    auto shared = std::make_shared<std::string>(std::move(body));
    const size_t half = shared->size() / 2;
    res.set_content_provider(shared->size(), raw_type,
                             [shared, half, fd](size_t offset, size_t, httplib::DataSink& sink) {
                               // offset counts the body bytes sent so far. Of 100 declared bytes
                               // the first call sends 50; the next comes with offset 50 and ends
                               // the connection.
                               if (offset < half) {
                                 sink.write(shared->data() + offset, half - offset);
                                 return true;
                               }
                               if (fd >= 0) {
                                 // Disconnecting a connected TCP socket sends a reset at once;
                                 // the descriptor stays open for the server to close as usual.
                                 sockaddr unspecified{};
                                 unspecified.sa_family = AF_UNSPEC;
                                 connect(fd, &unspecified, sizeof unspecified);
                               }
                               return false;  // ends the connection short of the declared length
                             });
    return;
  }
  if (name == "drip") {
    auto shared = std::make_shared<std::string>(std::move(body));
    const auto delay = std::chrono::milliseconds(action.number);
    Server* owner = &server;
    res.set_content_provider(
        shared->size(), raw_type,
        [shared, delay, owner](size_t offset, size_t, httplib::DataSink& sink) {
          // No wait before the first byte: 100 bytes with drip:10 take 99 waits, about one second.
          if (offset > 0) pause_for(*owner, delay);
          if (owner->stopping) return false;
          sink.write(shared->data() + offset, 1);
          return true;
        });
    return;
  }
  if (name == "endless" || name == "endless-error") {
    // Chunked, without a declared length; ends only when the client goes away
    // or the server stops.
    std::string piece;
    if (name == "endless") {
      const std::string first = body.substr(0, body.find('\n'));
      while (piece.size() < 65536) piece += first + "\n";
    } else {
      res.status = 500;
      piece = std::string(65536, 'e');
    }
    auto shared = std::make_shared<std::string>(std::move(piece));
    Server* owner = &server;
    res.set_chunked_content_provider(raw_type, [shared, owner](size_t, httplib::DataSink& sink) {
      if (owner->stopping) return false;
      // write returns false once the client is gone, which ends the stream.
      return sink.write(shared->data(), shared->size());
    });
    return;
  }
  if (name == "gzip-bomb") {
    // Made once: 64 MiB of the endpoint's first line, repeated.
    const std::string first = body.substr(0, body.find('\n')) + "\n";
    std::string plain;
    // 64u << 20 is 67108864 bytes; reserving them at once avoids repeated copying while the text
    // grows, and the loop stops before a line would pass that size.
    plain.reserve(64u << 20);
    while (plain.size() + first.size() <= (64u << 20)) plain += first;
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzip_compress(plain, Z_BEST_COMPRESSION), raw_type);
    return;
  }
  if (name == "zstd") {
    // Only the header says zstd; the body is sent uncompressed.
    res.set_header("Content-Encoding", "zstd");
    res.set_content(body, raw_type);
    return;
  }
  if (name == "trickle") {
    auto shared = std::make_shared<std::string>(std::move(body));
    // Rounded up, so there are at most 20 pieces: 100 bytes give pieces of 5, 101 bytes give
    // pieces of 6 and thus 17 of them. An empty body still gives a piece size of 1.
    const size_t piece = std::max<size_t>(1, (shared->size() + 19) / 20);
    const auto delay = std::chrono::milliseconds(action.number);
    Server* owner = &server;
    res.set_content_provider(
        shared->size(), raw_type,
        [shared, piece, delay, owner](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset > 0) pause_for(*owner, delay);
          const size_t size = std::min(piece, shared->size() - offset);
          sink.write(shared->data() + offset, size);
          return true;
        });
    return;
  }
  const bool normal = name == "ok" || name == "stall";
  if (normal && req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
    // Compressed here with zlib's fastest setting: the library's own choice
    // (Brotli at its slowest) takes tens of seconds on a large alignment answer.
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzip_compress(body, Z_BEST_SPEED), raw_type);
    return;
  }
  res.set_content(body, normal ? answer.content_type : raw_type);
}

/// A server that can serve a listening socket it was handed instead of one it
/// binds itself.
template <class Base>
struct HandedSocketServer : Base {
  using Base::Base;
  // Stores the descriptor where httplib keeps its own listening socket, in place of the bind
  // calls, so it has to run before listen_after_bind.
  void serve_socket(int fd) { this->svr_sock_ = fd; }
};

/// The port of `fd`, checked to be a listening TCP socket on 127.0.0.1, made
/// ready to serve.
int handed_socket_port(int fd) {
  const std::string what = "--listen-fd " + std::to_string(fd);
  int type = 0;
  int listening = 0;
  socklen_t size = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    fail(what + " is not a stream socket");
  }
  size = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 1) {
    fail(what + " is not listening");
  }
  sockaddr_in address{};
  size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      address.sin_family != AF_INET || address.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
    fail(what + " is not bound to 127.0.0.1");
  }
  // Keeps the socket from passing on to programs this process might start; the flag belongs to
  // this descriptor only, not to the one held by the program that handed it over.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Accepted connections take this over from the listening socket (see
  // set_tcp_nodelay below).
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return ntohs(address.sin_port);
}

}  // namespace

// Starts up in a fixed order: data, faults, log, socket, and only then the announcement. A failure
// before listening leaves as an exception, which main reports; the function returns 0 once
// listening has ended.
int serve(const ServerOptions& options) {
  auto server = std::make_unique<Server>();
  server->data = load_dataset(options.data_dir);
  server->index =
      make_search_index(std::move(server->data.search_ids), server->data.search_sequences);
  server->data.search_sequences = {};  // the search keeps its own encoded copy
  server->latency = std::chrono::milliseconds(options.latency);
  for (const auto& [endpoint, actions] : options.faults) {
    // Appended, so several rules for one endpoint run one after the other. The control file read
    // next replaces the lists of the endpoints it names, including those filled here.
    for (const Action& action : actions) server->faults.queues[endpoint].push_back(action);
  }
  if (!options.faults_file.empty()) server->faults.follow(options.faults_file);
  if (!options.log_path.empty()) {
    server->log = std::fopen(options.log_path.c_str(), "ab");
    if (!server->log) fail("cannot open " + options.log_path + ": " + std::strerror(errno));
  }

  std::unique_ptr<httplib::Server> http;
  std::function<void(int)> serve_socket;
  if (options.cert.empty()) {
    auto plain = std::make_unique<HandedSocketServer<httplib::Server>>();
    // Takes the pointer with its full type before the move below; httplib::Server, the type http
    // points to, has no serve_socket. Moving the unique_ptr leaves the object where it is.
    serve_socket = [s = plain.get()](int fd) { s->serve_socket(fd); };
    http = std::move(plain);
  } else {
    auto https = std::make_unique<HandedSocketServer<httplib::SSLServer>>(options.cert.c_str(),
                                                                          options.key.c_str());
    if (!https->is_valid())
      fail("cannot use certificate " + options.cert + " with key " + options.key);
    serve_socket = [s = https.get()](int fd) { s->serve_socket(fd); };
    http = std::move(https);
  }
  // Headers and body go out in separate writes; without this, a reused
  // connection waits for the client's delayed acknowledgement on every answer.
  http->set_tcp_nodelay(true);
  const std::pair<const char*, Endpoint> routes[] = {{"chain_search_sequence", Search},
                                                     {"domains", Domains},
                                                     {"chains", Chains},
                                                     {"domain_alignments", Alignments}};
  for (const auto& [path, endpoint] : routes) {
    const std::string pattern = std::string(BasePath) + path;
    Server* s = server.get();
    auto handler = [s, e = endpoint](const httplib::Request& req, httplib::Response& res) {
      handle(*s, e, req, res);
    };
    http->Get(pattern, handler);
    http->Post(pattern, handler);
  }

  int port = options.port;
  if (options.listen_fd >= 0) {
    port = handed_socket_port(options.listen_fd);
    serve_socket(options.listen_fd);
  } else if (port == 0) {
    port = http->bind_to_any_port("127.0.0.1");
    if (port < 0) fail("cannot listen on 127.0.0.1");
  } else if (!http->bind_to_port("127.0.0.1", port)) {
    fail("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  std::printf("listening on 127.0.0.1:%d\n", port);
  // Standard output is usually buffered in blocks when it goes to a pipe; without the flush a
  // program waiting for this line would not see it.
  std::fflush(stdout);

  // With a time limit (tests and scripts set one, so that no forgotten server
  // lingers) the server stops by itself and says so; without one it serves
  // until it is stopped.
  std::thread watchdog([&http, &server, &options, seconds = options.exit_after] {
    if (seconds <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!server->stopping && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (server->stopping) return;
    // Set before stop so that waits and endless bodies return and let the request threads finish.
    server->stopping = true;
    std::fprintf(stderr, "zirk_standin: the time limit of --exit-after %d has passed; stopping\n",
                 seconds);
    std::fflush(stderr);
    // A handed socket stays with the program that handed it: stopping the
    // server would shut it down for that program too.
    if (options.listen_fd >= 0) std::_Exit(0);
    http->stop();
    // The join at the end of serve waits for this thread, so on this path the process ends with
    // the _Exit below, about three seconds after the stop.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::_Exit(0);  // connections still open would otherwise hold the exit back
  });
  http->listen_after_bind();
  server->stopping = true;
  // The watchdog refers to http and server, so it must end before they go out of scope; destroying
  // a thread not yet joined would also terminate the program.
  watchdog.join();
  return 0;
}

}  // namespace standin
