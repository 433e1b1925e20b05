// SPDX-License-Identifier: MIT
// A transport for places where no request may be sent: a run refused before
// its first request, a service that only reads a local file. Any attempt
// through it fails the test, and ends the request at once instead of after
// twelve attempts and their pauses. A header of the tests (it uses GoogleTest).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "report.h"
#include "service.h"
#include "transport.h"

namespace torve_test {

/// The transport that fails the test when it is called.
inline torve::Transport no_request_transport() {
  return [](const torve::AttemptRequest& request, const torve::HttpSettings&, torve::AnswerBody&,
            std::string&) -> bool {
    ADD_FAILURE() << "a request was sent where none may be: " << request.method << " "
                  << request.url;
    torve::fatal("a request was sent where none may be");
  };
}

/// A link whose every request fails the test.
inline torve::ServiceLink no_request_link() {
  torve::ServiceLink link;
  link.transport = no_request_transport();
  return link;
}

}  // namespace torve_test
