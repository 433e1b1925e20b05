// SPDX-License-Identifier: MIT
// A run record read back in the tests with the JSON library the client
// decodes with (header only): the keys of an object in order, the text of an
// element, and the top-level keys every record has, in their order.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>
#include <vector>

namespace torve_test {

/// The keys of a JSON object, in order.
inline std::vector<std::string> keys_of(simdjson::dom::object object) {
  std::vector<std::string> keys;
  for (auto field : object) keys.emplace_back(field.key);
  return keys;
}

inline std::string text_of(simdjson::dom::element e) { return std::string(std::string_view(e)); }

inline const std::vector<std::string> TopKeys = {
    "record",  "record_version", "program",     "started",  "finished",
    "service", "settings",       "environment", "input",    "template_list",
    "outputs", "counts",         "templates",   "requests", "answers"};

}  // namespace torve_test
