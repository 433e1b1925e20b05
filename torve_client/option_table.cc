// SPDX-License-Identifier: MIT
#include "option_table.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "printed.h"

namespace torve {

namespace {

bool read_switch_words(std::string_view s, bool& value) {
  static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes)
    if (s == y) return value = true, true;
  for (const char* n : no)
    if (s == n) return value = false, true;
  return false;
}

NumberProblem read_real_literal(std::string_view s, double& value) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return NumberProblem::Syntax;
  std::string copy;
  for (char c : s) {
    if (c != '_') copy += c;
  }
  if (copy.size() != s.size() && copy.find_first_of("xX") == std::string::npos)
    return NumberProblem::Syntax;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return NumberProblem::Syntax;
  if (errno == ERANGE && std::isinf(v)) return NumberProblem::Range;
  value = v;
  return NumberProblem::None;
}

NumberProblem read_real_finite(std::string_view s, double& value) {
  const std::string text(s);
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
    return NumberProblem::Syntax;
  value = v;
  return NumberProblem::None;
}

const char* kind_word(OptionKind kind) {
  switch (kind) {
    case OptionKind::Text: return "string";
    case OptionKind::Real: return "float";
    case OptionKind::Integer: return "int";
    case OptionKind::Switch: break;
  }
  return "";
}

}  // namespace

OptionsRead read_option_words(const std::vector<const OptionShape*>& shapes,
                              const OptionForms& forms, const std::vector<std::string>& args,
                              const std::function<void(size_t, const OptionValue&)>& store) {
  OptionsRead read;
  auto fault = [&](OptionFault what, const std::string& word, std::string name) {
    read.fault = what;
    read.word = word;
    read.name = std::move(name);
    return read;
  };
  size_t k = 0;
  while (k < args.size()) {
    const std::string& arg = args[k];
    if (arg.size() < 2 || arg[0] != '-') {
      read.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(k), args.end());
      break;
    }
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the options
        read.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(k) + 1, args.end());
        read.ended_by_marker = true;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name.empty() || name[0] == '-') return fault(OptionFault::BadSyntax, arg, name);
    ++k;
    size_t index = shapes.size();
    for (size_t s = 0; s < shapes.size(); ++s) {
      if (name == shapes[s]->name) index = s;
    }
    if (index == shapes.size()) return fault(OptionFault::Unknown, arg, name);
    const OptionShape& option = *shapes[index];
    read.option = &option;
    OptionValue read_value;
    if (option.kind == OptionKind::Switch) {
      read_value.on = true;
      if (has_value && forms.switches == OptionForms::Switches::Words &&
          !read_switch_words(value, read_value.on)) {
        read.value = value;
        read.why = NumberProblem::Syntax;
        return fault(OptionFault::BadValue, arg, name);
      }
      store(index, read_value);
      continue;
    }
    if (!has_value) {
      if (k >= args.size()) return fault(OptionFault::NoValue, arg, name);
      value = args[k++];
    }
    read.values.emplace_back(name, value);
    read_value.text = value;
    NumberProblem problem = NumberProblem::None;
    if (option.kind == OptionKind::Real) {
      problem = forms.reals == OptionForms::Reals::Literal
                    ? read_real_literal(value, read_value.real)
                    : read_real_finite(value, read_value.real);
    } else if (option.kind == OptionKind::Integer) {
      problem = read_whole_number(value, forms.integers, read_value.integer);
      if (problem == NumberProblem::None &&
          (read_value.integer < option.lowest || read_value.integer > option.highest)) {
        problem = NumberProblem::Range;
      }
    }
    if (problem == NumberProblem::None && option.check) read.complaint = option.check(read_value);
    if (problem != NumberProblem::None || !read.complaint.empty()) {
      read.value = value;
      read.why = problem;
      return fault(OptionFault::BadValue, arg, name);
    }
    store(index, read_value);
  }
  read.option = nullptr;
  return read;
}

std::string shown_default(OptionKind kind, const OptionValue& value) {
  switch (kind) {
    case OptionKind::Switch: return value.on ? " (default true)" : "";
    case OptionKind::Text:
      return value.text.empty() ? "" : " (default " + quoted_text(value.text) + ")";
    case OptionKind::Real:
      return value.real == 0 ? "" : " (default " + shortest_decimal(value.real) + ")";
    case OptionKind::Integer:
      return value.integer == 0 ? "" : " (default " + std::to_string(value.integer) + ")";
  }
  return "";
}

std::string option_summary_of(std::vector<std::pair<const OptionShape*, std::string>> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::string_view(a.first->name) < std::string_view(b.first->name);
  });
  std::string out;
  for (const auto& [option, shown] : entries) {
    out += "  -";
    out += option->name;
    if (option->kind != OptionKind::Switch) {
      out += ' ';
      out += kind_word(option->kind);
    }
    out += "\n    \t";
    out += option->help;
    out += shown;
    out += '\n';
  }
  return out;
}

}  // namespace torve
