// SPDX-License-Identifier: MIT
// Fault injection: the action lists per endpoint given on the command line or
// in a control file re-read before every request, the parsing of fault rules,
// and the changes the body faults make to a normal answer.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

enum Endpoint { Search, Domains, Chains, Alignments, Any, EndpointCount };

struct Action {
  std::string name;  ///< "ok", "status", "stall", "trickle", "drip", "file", or a fault name
  int number = 0;    ///< status code, seconds or milliseconds
  std::string path;  ///< the file of a "file:PATH" action
  /// As written in a rule and in the request log: "503", "stall:3", "crlf".
  std::string text() const;
};

using FaultRule = std::pair<Endpoint, std::deque<Action>>;

/// Parses "ENDPOINT: ACTION ..." ("ACTION*N" for N copies); a bad rule fails.
FaultRule parse_fault_rule(std::string_view rule);

/// One rule per line, '#' starting a comment, blank lines skipped.
std::vector<FaultRule> parse_fault_file(std::string_view text);

/// The pending actions of every endpoint, shared by the request threads.
struct Faults {
  std::mutex mutex;
  std::deque<Action> queues[EndpointCount];
  std::string control_path;
  std::string control_text;

  /// Starts following a control file: its rules (if it can be read) replace
  /// the lists of the endpoints they name; a bad rule fails.
  void follow(const std::string& path);

  /// Takes the next action for a request to `endpoint`: from the "any" list,
  /// else from the endpoint's own, else "ok". A changed control file is applied
  /// first; one that does not parse is reported on standard error and ignored.
  Action next(Endpoint endpoint);
};

/// Changes a normal answer's `body` as a body fault asks (malformed-line,
/// blank-line, long-line, wrong-type, crlf, upper-keys, lower-keys,
/// unknown-keys, error-record); other actions leave it as it is. `id` is the
/// chain asked for, named by error records.
void apply_body_fault(const std::string& name, Endpoint endpoint, const std::string& id,
                      std::string& body);

}  // namespace standin
