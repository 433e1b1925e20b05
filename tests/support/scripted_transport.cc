// SPDX-License-Identifier: MIT
#include "scripted_transport.h"

#include <algorithm>

namespace torve_test {

// Plays planned steps in place of real requests, with one queue per endpoint. The transport handed
// out logs each attempt, takes the next step of its endpoint, and passes the attempt to the inner
// transport when the queue is empty. The script object and its transports share one State, so
// steps planned later still take effect and the log can be read after a run.
ScriptedTransport::ScriptedTransport(torve::Transport inner) : state_(std::make_shared<State>()) {
  state_->inner = inner ? std::move(inner) : torve::curl_transport();
}

void ScriptedTransport::plan(const std::string& endpoint, const std::vector<Step>& steps) {
  std::deque<Step>& planned = state_->plans[endpoint];
  planned.insert(planned.end(), steps.begin(), steps.end());
}

std::string ScriptedTransport::endpoint_of(const std::string& url) {
  // The pieces are tried in this order and the first one found in the URL decides.
  for (const auto& [piece, name] :
       std::vector<std::pair<std::string, std::string>>{{"chain_search_sequence", "search"},
                                                        {"domain_alignments", "alignments"},
                                                        {"domains?", "domains"},
                                                        {"chains?", "chains"}}) {
    if (url.find(piece) != std::string::npos) return name;
  }
  return "other";
}

torve::Transport ScriptedTransport::transport() const {
  // The lambda holds its own shared pointer, so the transport still works after the
  // ScriptedTransport is gone.
  std::shared_ptr<State> state = state_;
  return [state](const torve::AttemptRequest& request, const torve::HttpSettings& settings,
                 torve::AnswerBody& answer, std::string& why) {
    const std::string endpoint = endpoint_of(request.url);
    state->attempts.push_back(Attempt{endpoint, std::string(request.method), request.url,
                                      request.body ? *request.body : std::string()});
    std::deque<Step>& planned = state->plans[endpoint];
    if (planned.empty()) return state->inner(request, settings, answer, why);
    // The step is copied because pop_front destroys the queue's own element.
    const Step step = planned.front();
    planned.pop_front();
    // What arrives comes in small pieces, as from a network.
    auto deliver = [&](const std::string& text) {
      // A body of 16 bytes arrives as pieces of 7, 7 and 2; an empty one makes no call to add.
      for (size_t at = 0; at < text.size(); at += 7) {
        if (!answer.add(std::string_view(text).substr(at, 7))) {
          why = answer.limit();
          return false;
        }
      }
      return true;
    };
    switch (step.kind) {
      case Step::Kind::Pass: return state->inner(request, settings, answer, why);
      case Step::Kind::Fail:
        // If the answer refuses the partial body, the limit's cause stays in why and the planned
        // cause is not used.
        if (deliver(step.partial)) why = step.text;
        return false;
      case Step::Kind::Answer: return deliver(step.text);
    }
    return false;
  };
}

}  // namespace torve_test
