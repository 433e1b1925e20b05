// SPDX-License-Identifier: MIT
#include "records.h"

#include <simdjson.h>

#include <cstring>
#include <string>
#include <type_traits>

namespace torve {

// ---------------------------------------------------------------------------
// JSON decoding.
//
// One line is decoded at a time with simdjson's on-demand parser. The parser
// and a padded copy buffer are kept per thread and reused, so decoding a long
// stream of lines allocates nothing once the buffer has grown to the longest
// line. Keys are matched to the record's `fields()` names without regard to
// ASCII case; values of keys that name no field are still checked to be
// well-formed JSON, so that a broken line is never taken for a record.

namespace {

namespace od = simdjson::ondemand;

struct LineDecoder {
  od::parser parser;
  std::string buffer;  ///< the line followed by simdjson's padding
};

LineDecoder& line_decoder() {
  thread_local LineDecoder decoder;
  return decoder;
}

/// Compares a received key with a field name: letters of the name match in
/// either case, every other byte must be equal.
bool key_matches(std::string_view key, const char* name) {
  size_t i = 0;
  for (; i < key.size(); ++i) {
    char n = name[i];
    if (n == '\0') return false;
    char k = key[i];
    bool letter = (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z');
    if (letter ? (k | 0x20) != (n | 0x20) : k != n) return false;
  }
  return name[i] == '\0';
}

/// Checks that a value is well-formed JSON of any type, consuming it.
simdjson::error_code validate_value(od::value value, int depth = 0) {
  if (depth > 256) return simdjson::DEPTH_ERROR;
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (auto e = value.get_object().get(object)) return e;
      for (auto field : object) {
        if (auto e = field.error()) return e;
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        if (auto e = validate_value(field.value(), depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array array;
      if (auto e = value.get_array().get(array)) return e;
      for (auto element : array) {
        od::value item;
        if (auto e = element.get(item)) return e;
        if (auto e = validate_value(item, depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::number: return value.get_number().error();
    case od::json_type::string: return value.get_string().error();
    case od::json_type::boolean: return value.get_bool().error();
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = value.is_null().get(is_null)) return e;
      return is_null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

const char* type_name(od::json_type type) {
  switch (type) {
    case od::json_type::object: return "an object";
    case od::json_type::array: return "an array";
    case od::json_type::number: return "a number";
    case od::json_type::string: return "a string";
    case od::json_type::boolean: return "a boolean";
    case od::json_type::null: return "null";
  }
  return "a value";
}

/// Describes why a value could not be read as the wanted field type.
std::string value_problem(od::value& value, simdjson::error_code error, const char* wanted) {
  if (error == simdjson::NUMBER_OUT_OF_RANGE) return "integer out of 64-bit range";
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return simdjson::error_message(error);
  if (type == od::json_type::number && std::strcmp(wanted, "an integer") == 0) {
    return "number with a fraction or exponent where an integer is wanted";
  }
  return std::string(type_name(type)) + " where " + wanted + " is wanted (" +
         simdjson::error_message(error) + ")";
}

// Reading one field value. Each returns the simdjson error and leaves `out`
// untouched on failure.
simdjson::error_code read_value(od::value& value, int64_t& out) {
  return value.get_int64().get(out);
}
simdjson::error_code read_value(od::value& value, bool& out) { return value.get_bool().get(out); }
simdjson::error_code read_value(od::value& value, std::string& out) {
  std::string_view text;
  if (auto e = value.get_string().get(text)) return e;
  out.assign(text.data(), text.size());
  return simdjson::SUCCESS;
}
simdjson::error_code read_value(od::value& value, ResidueNumberList& out) {
  od::array array;
  if (auto e = value.get_array().get(array)) return e;
  ResidueNumberList numbers;
  for (auto element : array) {
    int64_t number = 0;
    if (auto e = element.get_int64().get(number)) return e;
    numbers.push_back(number);
  }
  out = std::move(numbers);
  return simdjson::SUCCESS;
}

template <class T>
const char* wanted_type() {
  if constexpr (std::is_same_v<T, int64_t>)
    return "an integer";
  else if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (std::is_same_v<T, std::string>)
    return "a string";
  else
    return "a list of integers";
}

/// Reads a value into a field; null leaves the field as it is.
template <class T>
bool read_field(od::value& value, T& out, const char* name, std::string& problem) {
  bool is_null = false;
  if (auto e = value.is_null().get(is_null)) {
    problem = std::string("field \"") + name + "\": " + simdjson::error_message(e);
    return false;
  }
  if (is_null) return true;
  if (auto e = read_value(value, out)) {
    problem = std::string("field \"") + name + "\": " + value_problem(value, e, wanted_type<T>());
    return false;
  }
  return true;
}

template <class R>
bool decode_into(std::string_view json, R& out, const char* record_name, std::string& error) {
  auto fail = [&](const std::string& why) {
    error =
        std::string("cannot decode ") + record_name + ": " + why + " in " + quoted_text(json, 200);
    return false;
  };
  if (json.empty()) return fail("empty text, not a JSON object");

  LineDecoder& decoder = line_decoder();
  const size_t padded_size = json.size() + simdjson::SIMDJSON_PADDING;
  if (decoder.buffer.size() < padded_size) decoder.buffer.resize(padded_size);
  std::memcpy(decoder.buffer.data(), json.data(), json.size());
  std::memset(decoder.buffer.data() + json.size(), 0, simdjson::SIMDJSON_PADDING);
  simdjson::padded_string_view input(decoder.buffer.data(), json.size(), decoder.buffer.size());

  od::document document;
  if (auto e = decoder.parser.iterate(input).get(document)) return fail(simdjson::error_message(e));
  od::object object;
  if (auto e = document.get_object().get(object)) {
    if (e == simdjson::INCORRECT_TYPE) return fail("not a JSON object");
    return fail(simdjson::error_message(e));
  }
  R record{};
  std::string problem;
  for (auto field_result : object) {
    od::field field;
    if (auto e = std::move(field_result).get(field)) return fail(simdjson::error_message(e));
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return fail(simdjson::error_message(e));
    od::value& value = field.value();
    bool matched = false;
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          ((matched || !key_matches(key, f.name)
                ? void()
                : (matched = true, ok = read_field(value, record.*(f.member), f.name, problem),
                   void())),
           ...);
        },
        R::fields());
    if (!ok) return fail(problem);
    if (!matched) {
      if (auto e = validate_value(value)) return fail(simdjson::error_message(e));
    }
  }
  // The object has been read to its closing brace; any further token is text
  // after the object.
  const char* rest = nullptr;
  if (document.current_location().get(rest) == simdjson::SUCCESS) {
    return fail("unexpected text after the JSON object");
  }
  out = std::move(record);
  return true;
}

}  // namespace

bool decode_record(std::string_view json, RESTSearch& out, std::string& error) {
  return decode_into(json, out, "RESTSearch", error);
}
bool decode_record(std::string_view json, RESTDomain& out, std::string& error) {
  return decode_into(json, out, "RESTDomain", error);
}
bool decode_record(std::string_view json, RESTChain& out, std::string& error) {
  return decode_into(json, out, "RESTChain", error);
}
bool decode_record(std::string_view json, RESTAlignment& out, std::string& error) {
  return decode_into(json, out, "RESTAlignment", error);
}

std::string template_full_id(std::string_view chain, int64_t start, int64_t end) {
  std::string id(chain);
  id += "||" + std::to_string(start) + "||" + std::to_string(end);
  return id;
}

bool parse_template_full_id(std::string_view id, std::string_view& chain, int64_t& start,
                            int64_t& end) {
  const size_t second = id.rfind("||");
  if (second == std::string_view::npos || second < 2) return false;
  const size_t first = id.rfind("||", second - 2);
  if (first == std::string_view::npos) return false;
  auto number = [](std::string_view text, int64_t& value) {
    if (text.empty() || text.size() > 18 || text[0] == '0') return false;
    value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    return true;
  };
  chain = id.substr(0, first);
  return number(id.substr(first + 2, second - first - 2), start) &&
         number(id.substr(second + 2), end) && start <= end;
}

}  // namespace torve
