// SPDX-License-Identifier: MIT
// zirk_standin: a small local stand-in for the ZIRK web service, serving a
// dataset directory under /zirk/REST1.0/ on 127.0.0.1 for the client's tests,
// demonstrations and benchmarks. This unit reads the command line.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "server.h"
#include "text.h"

namespace {

// Reads the command line into a ServerOptions value and runs the server with it. parse_options
// takes most arguments as pairs of option and value, checks ranges as it goes and the combinations
// at the end; main then passes the result to standin::serve, whose exceptions become a message on
// standard error. Mistakes on the command line end the program inside usage_error, with this help
// text after the message. The text goes out through fputs or as an argument of %s, so a percent
// sign in it would be printed as it stands.
const char* const Usage = R"(usage: zirk_standin --data DIR [options]

Serves the dataset in DIR (chains.jsonl, domains.jsonl, alignments.jsonl) as a
local ZIRK service under http://127.0.0.1:PORT/zirk/REST1.0/ and prints
"listening on 127.0.0.1:PORT" as its first line on standard output.

options:
  --data DIR            dataset directory (required)
  --port N              port to listen on; 0 (default) picks a free port
  --listen-fd N         serve the listening socket on 127.0.0.1 inherited as
                        file descriptor N instead (--port is then ignored);
                        connections that arrive while no stand-in serves it
                        wait for the next one started with it
  --cert FILE           serve HTTPS with this PEM certificate (needs --key)
  --key FILE            PEM private key of the certificate
  --log FILE            append a record of every request to FILE
  --exit-after SECONDS  stop by itself after this many seconds, saying so on
                        standard error (default: serve until stopped)
  --latency MS          every answer waits MS milliseconds before it is sent
                        (default 0), to play a distant service
  --fault-rule RULE     inject faults, see below (may be repeated; also
                        --fault RULE)
  --faults FILE         fault control file, re-read before every request
  --help                show this text
  --version             print the version and exit

Endpoints (all under /zirk/REST1.0/):
  POST chain_search_sequence?limit=N   FASTA body; up to N hits per query
  GET  domains?format=JSON&filter=pdbid=ID
  GET  chains?format=JSON&filter=pdbid=ID
  POST domain_alignments?format=JSON   body lines "ID1_ID2"

Faults. A fault RULE is "ENDPOINT: ACTION ACTION ...", ENDPOINT one of search,
domains, chains, alignments or any. Every request to an endpoint takes the
next action of the "any" list, or when that is empty, of its own list; a
request that finds both lists empty is answered normally. "ACTION*N" stands
for N copies of ACTION. The control file holds one RULE per line ('#' starts
a comment); whenever its content changes, the lists of the endpoints it names
are replaced by its new lists.

Actions:
  ok                normal answer (also: 200)
  NNN               answer with status NNN: 2xx codes carry the normal body
                    (204 none), other codes a short text body
  close-mid-body    declare the full length, send half the body, close
  reset             send half the body, then reset the connection (RST)
  stall:SECONDS     send nothing for SECONDS, then answer normally
  trickle:MS        send the body in 20 pieces, MS milliseconds apart
  drip:MS           send the body one byte every MS milliseconds
  endless           status 200 and a body of valid lines that never ends
  endless-error     status 500 and a text body that never ends
  gzip-bomb         Content-Encoding: gzip, 64 KB that inflate to 64 MiB
  zstd              Content-Encoding: zstd on the normal body
  malformed-line    a truncated JSON line after the first line
                    (the chain answer itself is cut in half)
  blank-line        an empty line after the first line
  long-line         the first record padded with a 4 MB unknown key
  wrong-type        the first StatusCode sent as a string
  crlf              lines end with CR LF
  upper-keys        every key in upper case (lower-keys: lower case)
  unknown-keys      extra keys, with nested values, in every record
  redirect          302 to the same URL (redirect307: 307, keeps POST)
  redirect-loop     302 to the same URL with a marker; marked requests are
                    always redirected again (the client gives up)
  error-record      a single record with an error status
  gzip              the body gzip-compressed with Content-Encoding: gzip
  bad-gzip          Content-Encoding: gzip with a body that is not gzip
  file:PATH         status 200 and the content of PATH as the body (sent
                    with Content-Encoding: gzip when PATH ends in .gz)

Example: --fault-rule "search: 503 ok" --fault-rule "chains: stall:3 close-mid-body"

Request log: for every request
  >>> REQUEST <n>
  METHOD <method>
  TARGET <path with query>
  HEADER <name>: <value>      (one line per header)
  ACTION <action>             (the fault action applied, ok when none)
  BODY <length>
  <exactly length bytes of body>
  <<< END
)";

// Does not return, which callers rely on: the number check below continues only with a value in
// range. The exit status 2 is the same one main uses for an exception from serve.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "zirk_standin: %s\n\n%s", message.c_str(), Usage);
  std::exit(2);
}

// A repeated option overwrites the earlier value, except for --fault-rule and --fault, which add
// to one list in the order given.
standin::ServerOptions parse_options(int argc, char** argv) {
  standin::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // --help and --version stand before the value check because they take no value; they exit at
    // once, so later arguments are not looked at.
    if (arg == "--help" || arg == "-h") {
      std::fputs(Usage, stdout);
      std::exit(0);
    }
    if (arg == "--version") {
      std::puts(ZIRK_STANDIN_VERSION);
      std::exit(0);
    }
    if (i + 1 >= argc) usage_error("missing value after " + arg);
    // Stepping i here makes the loop skip the value, which is taken as it is even when it begins
    // with dashes.
    const std::string value = argv[++i];
    // Parsed as 64 bits and compared before the cast, so the conversion to int cannot lose digits:
    // --port 70000 parses but is above 65535 and ends in usage_error.
    auto number = [&](int low, int high) {
      int64_t n = 0;
      std::string error;
      if (!standin::parse_int64(value, n, error) || n < low || n > high)
        usage_error("bad value for " + arg + ": " + value);
      return static_cast<int>(n);
    };
    if (arg == "--data") {
      options.data_dir = value;
    } else if (arg == "--port") {
      options.port = number(0, 65535);
    } else if (arg == "--listen-fd") {
      options.listen_fd = number(0, 1 << 20);
    } else if (arg == "--cert") {
      options.cert = value;
    } else if (arg == "--key") {
      options.key = value;
    } else if (arg == "--log") {
      options.log_path = value;
    } else if (arg == "--exit-after") {
      // At least 1, because serve reads 0 or less as no time limit; the upper end is 604800
      // seconds, seven days.
      options.exit_after = number(1, 7 * 24 * 3600);
    } else if (arg == "--latency") {
      options.latency = number(0, 60 * 1000);
    } else if (arg == "--fault-rule" || arg == "--fault") {
      // Parsed at once, so a bad rule is reported like other usage mistakes. The control file of
      // --faults is only named here; serve reads it, and a bad rule found then is reported by main
      // without the help text.
      try {
        options.faults.push_back(standin::parse_fault_rule(value));
      } catch (const std::exception& error) {
        usage_error(error.what());
      }
    } else if (arg == "--faults") {
      options.faults_file = value;
    } else {
      usage_error("unknown option " + arg);
    }
  }
  // Checked after the loop, so the options may come in any order.
  if (options.data_dir.empty()) usage_error("--data DIR is required");
  // True when exactly one of the two is empty; none or both pass, and serve then chooses HTTPS by
  // the certificate alone.
  if (options.cert.empty() != options.key.empty()) usage_error("--cert and --key go together");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Clients may close a connection while an answer is still being written, and the default action
  // of SIGPIPE would end the whole process; ignored, the write fails with an error instead. This
  // has to happen before serve starts sending.
  signal(SIGPIPE, SIG_IGN);
  const standin::ServerOptions options = parse_options(argc, argv);
  try {
    return standin::serve(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zirk_standin: %s\n", error.what());
    return 2;
  }
}
