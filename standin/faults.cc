// SPDX-License-Identifier: MIT
#include "faults.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "text.h"

namespace standin {

namespace {

// Turns fault rules such as "search: 503 ok" into queues of actions, one queue per endpoint, and
// rewrites answer bodies for the faults that need it. A rule's text goes through parse_fault_rule,
// which splits off the endpoint, and parse_action, which checks a single token; bad input leaves
// through fail. Faults::follow loads a control file at the start and Faults::next reloads it when
// its content changes, both under the same mutex, before next pops one action. EndpointNames is
// indexed by the Endpoint enum, so the two must keep the same order.
const char* const EndpointNames[EndpointCount] = {"search", "domains", "chains", "alignments",
                                                  "any"};

// Actions that take no value. parse_action accepts a plain name only when it stands here, so a new
// fault handled elsewhere must also be added to this list.
const char* const PlainActions[] = {
    "ok",           "close-mid-body", "reset",       "malformed-line", "blank-line",
    "long-line",    "wrong-type",     "crlf",        "upper-keys",     "lower-keys",
    "unknown-keys", "redirect",       "redirect307", "redirect-loop",  "error-record",
    "gzip",         "bad-gzip",       "endless",     "endless-error",  "gzip-bomb",
    "zstd"};

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The limit of six digits keeps the result at 999999 or below, so std::stoi cannot overflow; signs
// and spaces are rejected with the other non-digits. The whole token is passed only for the error
// message.
int parse_count(const std::string& text, const std::string& token) {
  if (text.empty() || text.size() > 6 || !all_digits(text))
    fail("bad number in fault action \"" + token + "\"");
  return std::stoi(text);
}

// Tries the forms in a fixed order: file first, because its path may hold further colons, then
// names with a value, then a three-digit status, then the plain names.
Action parse_action(const std::string& token) {
  Action action;
  const size_t colon = token.find(':');
  const std::string name = token.substr(0, colon);
  if (name == "file") {
    // The rest of the token is the path: a made-up answer of any size or content.
    if (colon == std::string::npos || colon + 1 == token.size())
      fail("fault action \"" + token + "\" needs a path, e.g. file:/tmp/answer.jsonl");
    action.name = name;
    action.path = token.substr(colon + 1);
    return action;
  }
  if (colon != std::string::npos) {
    if (name != "stall" && name != "trickle" && name != "drip")
      fail("fault action \"" + token + "\" takes no value");
    action.name = name;
    action.number = parse_count(token.substr(colon + 1), token);
    return action;
  }
  if (name.size() == 3 && all_digits(name)) {
    action.number = std::stoi(name);
    if (action.number < 100 || action.number > 599)
      fail("bad status in fault action \"" + token + "\"");
    // 200 becomes plain "ok", so it takes the normal path in handle and is logged as "ok"; 503
    // becomes "status" with number 503.
    action.name = action.number == 200 ? "ok" : "status";
    return action;
  }
  for (const char* plain : PlainActions) {
    if (name == plain) {
      action.name = name;
      return action;
    }
  }
  if (name == "stall" || name == "trickle" || name == "drip")
    fail("fault action \"" + token + "\" needs a value, e.g. " + name + ":2");
  fail("unknown fault action \"" + token + "\"");
}

/// The file's content; false (and "") when it cannot be opened.
bool read_if_readable(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  const bool opened = static_cast<bool>(in);
  std::ostringstream text;
  if (opened) text << in.rdbuf();
  content = text.str();
  return opened;
}

/// Applies `change` to the text of every object key of a JSON line.
std::string transform_keys(const std::string& line, int (*change)(int)) {
  std::string out = line;
  size_t i = 0;
  while (i < out.size()) {
    if (out[i] != '"') {
      ++i;
      continue;
    }
    // A backslash skips the character after it, so an escaped quote does not end the string. This
    // can carry end past the text when the last character is a backslash, hence the extra bounds
    // check below.
    size_t end = i + 1;
    while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
    size_t next = end + 1;
    while (next < out.size() && std::isspace(static_cast<unsigned char>(out[next]))) ++next;
    // A string followed by a colon is a key; in {"ID":"a:b"} only ID is changed, since the value
    // is followed by a brace.
    if (next < out.size() && out[next] == ':') {
      for (size_t k = i + 1; k < end && k < out.size(); ++k) {
        out[k] = static_cast<char>(change(static_cast<unsigned char>(out[k])));
      }
    }
    i = end + 1;
  }
  return out;
}

/// Inserts `fields` (ending with a comma) right after the opening brace.
std::string insert_after_brace(const std::string& line, const std::string& fields) {
  size_t brace = line.find('{');
  if (brace == std::string::npos) return line;
  return line.substr(0, brace + 1) + fields + line.substr(brace + 1);
}

std::string error_record(Endpoint endpoint, const std::string& id) {
  switch (endpoint) {
    case Search:
      return R"({"StatusCode":2,"StatusMessage":"injected error","ID":"","Start":0,"End":0})";
    case Domains:
      return R"({"StatusCode":2,"StatusMessage":"injected error","DomainID":"","PDBID":)" +
             json_string(id) + "}";
    case Chains:
      return R"({"StatusCode":2,"StatusMessage":"injected error","PDBID":)" + json_string(id) + "}";
    default: return R"({"StatusCode":3,"StatusMessage":"injected error","ID1":"","ID2":""})";
  }
}

}  // namespace

std::string Action::text() const {
  if (name == "status") return std::to_string(number);
  if (name == "stall" || name == "trickle" || name == "drip")
    return name + ":" + std::to_string(number);
  if (name == "file") return name + ":" + path;
  return name;
}

FaultRule parse_fault_rule(std::string_view rule) {
  const size_t colon = rule.find(':');
  if (colon == std::string_view::npos)
    fail("fault \"" + std::string(rule) + "\" lacks \"ENDPOINT:\"");
  const std::string name(trim_space(rule.substr(0, colon)));
  int endpoint = -1;
  for (int e = 0; e < EndpointCount; ++e) {
    if (name == EndpointNames[e]) endpoint = e;
  }
  if (endpoint < 0)
    fail("unknown endpoint \"" + name + "\" in fault \"" + std::string(rule) + "\"");
  std::deque<Action> actions;
  for (std::string_view field : split_fields(rule.substr(colon + 1))) {
    std::string token(field);
    int repeat = 1;
    const size_t star = token.rfind('*');
    // "503*3" gives repeat 3 and leaves "503" for parse_action; "*0" adds no copies.
    if (star != std::string::npos) {
      repeat = parse_count(token.substr(star + 1), token);
      token.resize(star);
    }
    const Action action = parse_action(token);
    for (int k = 0; k < repeat; ++k) actions.push_back(action);
  }
  return {static_cast<Endpoint>(endpoint), std::move(actions)};
}

std::vector<FaultRule> parse_fault_file(std::string_view text) {
  std::vector<FaultRule> rules;
  for_each_line(text, [&](std::string_view line) {
    const size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim_space(line);
    // A rule that fails ends the whole parse, so callers get either the complete list or nothing.
    // Of two rules for one endpoint the later wins, because callers assign the queue.
    if (!line.empty()) rules.push_back(parse_fault_rule(line));
  });
  return rules;
}

void Faults::follow(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  control_path = path;
  // The path is kept even so: the text stays empty, and next applies the file once it appears.
  if (!read_if_readable(path, control_text)) return;
  for (auto& [endpoint, actions] : parse_fault_file(control_text))
    queues[endpoint] = std::move(actions);
}

Action Faults::next(Endpoint endpoint) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!control_path.empty()) {
    std::string text;
    // A file that cannot be read counts as empty text: no rules, so the queues stay, but its old
    // content is applied afresh when it returns.
    read_if_readable(control_path, text);
    if (text != control_text) {
      // Stored before parsing, so a bad file is reported once per change and not again for every
      // request.
      control_text = std::move(text);
      try {
        // Parsing finishes before the first queue is assigned, so an error in a late line leaves
        // the queues untouched.
        for (auto& [e, actions] : parse_fault_file(control_text)) queues[e] = std::move(actions);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "zirk_standin: %s: %s (file ignored)\n", control_path.c_str(),
                     error.what());
      }
    }
  }
  for (std::deque<Action>* queue : {&queues[Any], &queues[endpoint]}) {
    if (!queue->empty()) {
      Action action = queue->front();
      queue->pop_front();
      return action;
    }
  }
  return Action{"ok", 0, ""};
}

void apply_body_fault(const std::string& name, Endpoint endpoint, const std::string& id,
                      std::string& body) {
  if (name == "malformed-line" || name == "blank-line") {
    if (endpoint == Chains && name == "malformed-line") {
      body = body.substr(0, body.size() / 2);
    } else {
      std::vector<std::string> lines = split_lines(body);
      // Position 1 is behind the first line; an empty body gets the new line at position 0.
      lines.insert(lines.begin() + std::min<size_t>(1, lines.size()),
                   name == "blank-line" ? "" : R"({"StatusCode":-1,"StatusMessage":)");
      body = join_lines(lines);
    }
  } else if (name == "long-line") {
    std::vector<std::string> lines = split_lines(body);
    if (!lines.empty())
      lines[0] = insert_after_brace(lines[0], "\"Padding\":\"" + std::string(4 << 20, 'x') + "\",");
    body = join_lines(lines);
  } else if (name == "wrong-type") {
    const size_t key = body.find("\"StatusCode\":");
    if (key != std::string::npos) {
      // 13 is the length of "StatusCode": with its quotes and colon, so start is the value's first
      // character: -1 becomes "-1".
      const size_t start = key + 13;
      const size_t end = body.find_first_of(",}", start);
      body =
          body.substr(0, start) + "\"" + body.substr(start, end - start) + "\"" + body.substr(end);
    }
  } else if (name == "crlf") {
    body = join_lines(split_lines(body), "\r\n");
  } else if (name == "upper-keys" || name == "lower-keys") {
    std::vector<std::string> lines = split_lines(body);
    for (std::string& line : lines)
      line = transform_keys(line, name == "upper-keys" ? ::toupper : ::tolower);
    body = join_lines(lines);
  } else if (name == "unknown-keys") {
    std::vector<std::string> lines = split_lines(body);
    for (std::string& line : lines) {
      line = insert_after_brace(
          line, R"("Extra":{"nested":[1,2.5,-3e2,{"deep":null}],"flag":true},"Note":"x\"y",)");
    }
    body = join_lines(lines);
  } else if (name == "error-record") {
    body = error_record(endpoint, id) + "\n";
  }
}

}  // namespace standin
