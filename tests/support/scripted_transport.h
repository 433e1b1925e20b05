// SPDX-License-Identifier: MIT
// A transport for tests that fails chosen attempts in process: each attempt
// is matched to the endpoint its URL names, and the next planned step of that
// endpoint is played (pass the attempt on to the real transport, fail it with
// a cause after a part of an answer, or answer it from memory). Attempts
// beyond an endpoint's plan are passed on. Every attempt is logged.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport.h"

namespace torve_test {

struct ScriptedTransport {
  /// One planned attempt.
  struct Step {
    enum class Kind { Pass, Fail, Answer } kind = Kind::Pass;
    std::string text;     ///< Fail: the cause; Answer: the body
    std::string partial;  ///< Fail: what of a body arrived before the failure
  };
  static Step pass() { return {}; }
  static Step fail(std::string cause, std::string partial = "") {
    return {Step::Kind::Fail, std::move(cause), std::move(partial)};
  }
  static Step answer(std::string body) { return {Step::Kind::Answer, std::move(body), ""}; }

  struct Attempt {
    std::string endpoint;  ///< "search", "domains", "chains", "alignments" or "other"
    std::string method;
    std::string url;
    std::string body;
  };

  /// What the script plays through `inner` (libcurl when empty).
  explicit ScriptedTransport(torve::Transport inner = {});

  /// Plans the next attempts of `endpoint` (appended to what is planned).
  void plan(const std::string& endpoint, const std::vector<Step>& steps);
  /// Every attempt so far, in order.
  const std::vector<Attempt>& attempts() const { return state_->attempts; }
  /// The transport to hand to a ServiceLink; it shares this script.
  torve::Transport transport() const;

  /// The endpoint a URL names.
  static std::string endpoint_of(const std::string& url);

 private:
  struct State {
    torve::Transport inner;
    std::map<std::string, std::deque<Step>> plans;
    std::vector<Attempt> attempts;
  };
  std::shared_ptr<State> state_;
};

}  // namespace torve_test
