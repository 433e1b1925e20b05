// SPDX-License-Identifier: MIT
// A program's command-line options as a table: each option's name, kind (on/off, text, real,
// whole number), help text, accepted values and the place of its value in the program's settings
// struct; the single-hyphen reader of a command line into those settings, which hands back what
// went wrong as a value for the program to say in its own words; and the summary of a table.
// Both programs declare their options with it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "whole_number.h"

namespace torve {

enum class OptionKind { Switch, Text, Real, Integer };

/// The forms a program's option values take.
struct OptionForms {
  /// "-name=value" of an on/off option: value one of 1 t T TRUE true True 0 f F FALSE false
  /// False (Words), or anything, the option being switched on by its name alone (Presence).
  enum class Switches { Words, Presence } switches = Switches::Words;
  NumberForm integers = NumberForm::Literal;
  /// Literal: strtod's forms without leading white space, underscores only in a hexadecimal
  /// number, any value but an overflow (NaN and infinities are read). Finite: strtod's forms
  /// as they stand (leading white space included), a finite value that neither overflows
  /// nor underflows.
  enum class Reals { Literal, Finite } reals = Reals::Literal;
};

/// An option's value as read, for its check and its place.
struct OptionValue {
  std::string_view text;
  bool on = false;
  double real = 0;
  int64_t integer = 0;
};

/// An option apart from where its value goes.
struct OptionShape {
  const char* name;
  OptionKind kind;
  std::string help;                                 ///< for the summary
  int64_t lowest = INT64_MIN, highest = INT64_MAX;  ///< the values an Integer accepts
  /// The program's own check of a value once it is read: its complaint, or "" to accept it.
  std::string (*check)(const OptionValue& value) = nullptr;
};

/// One option of a program whose settings are an `S`: its shape and the place of its value.
template <class S>
struct DeclaredOption {
  OptionShape shape;
  bool& (*switch_place)(S&) = nullptr;
  std::string& (*text_place)(S&) = nullptr;
  double& (*real_place)(S&) = nullptr;
  int64_t& (*integer_place)(S&) = nullptr;

  static DeclaredOption on_off(const char* name, bool& (*place)(S&), std::string help = {}) {
    return {{name, OptionKind::Switch, std::move(help)}, place, nullptr, nullptr, nullptr};
  }
  static DeclaredOption text(const char* name, std::string& (*place)(S&), std::string help = {}) {
    return {{name, OptionKind::Text, std::move(help)}, nullptr, place, nullptr, nullptr};
  }
  static DeclaredOption real(const char* name, double& (*place)(S&), std::string help = {}) {
    return {{name, OptionKind::Real, std::move(help)}, nullptr, nullptr, place, nullptr};
  }
  static DeclaredOption integer(const char* name, int64_t& (*place)(S&), std::string help = {},
                                int64_t lowest = INT64_MIN, int64_t highest = INT64_MAX) {
    return {{name, OptionKind::Integer, std::move(help), lowest, highest},
            nullptr,
            nullptr,
            nullptr,
            place};
  }
  /// The same option with the program's own check of its values.
  DeclaredOption checked_by(std::string (*check)(const OptionValue&)) const {
    DeclaredOption option = *this;
    option.shape.check = check;
    return option;
  }

  void store(S& settings, const OptionValue& value) const {
    switch (shape.kind) {
      case OptionKind::Switch: switch_place(settings) = value.on; break;
      case OptionKind::Text: text_place(settings) = std::string(value.text); break;
      case OptionKind::Real: real_place(settings) = value.real; break;
      case OptionKind::Integer: integer_place(settings) = value.integer; break;
    }
  }
  /// The value at the option's place in `settings` (a text viewed where it stands).
  OptionValue value_in(S& settings) const {
    OptionValue v;
    switch (shape.kind) {
      case OptionKind::Switch: v.on = switch_place(settings); break;
      case OptionKind::Text: v.text = text_place(settings); break;
      case OptionKind::Real: v.real = real_place(settings); break;
      case OptionKind::Integer: v.integer = integer_place(settings); break;
    }
    return v;
  }
};

/// A member of the settings struct as the place of an option's value: field<&S::member>.
template <class T>
struct MemberOf;
template <class S, class T>
struct MemberOf<T S::*> {
  using Settings = S;
};
template <auto Member>
auto& field(typename MemberOf<decltype(Member)>::Settings& settings) {
  return settings.*Member;
}

/// What went wrong with the command line.
enum class OptionFault {
  None,
  BadSyntax,  ///< a name that is empty or begins with "-" or "=" ("---x", "-=1")
  Unknown,    ///< a name the table does not declare
  NoValue,    ///< an option that takes a value is the last word
  BadValue,   ///< a value that is not of the option's kind, out of its range, or refused by its
              ///< check
};

/// What reading a command line came to.
struct OptionsRead {
  OptionFault fault = OptionFault::None;
  std::string word;   ///< the word at fault
  std::string name;   ///< its option's name as written: without the hyphens and "=value"
  std::string value;  ///< a refused value as given
  /// A refused number: malformed (Syntax) or out of range (Range: out of the 64-bit range or
  /// of the option's own); a refused on/off value is Syntax.
  NumberProblem why = NumberProblem::None;
  std::string complaint;                ///< a value the option's own check refused: its complaint
  const OptionShape* option = nullptr;  ///< the declared option at fault (NoValue, BadValue)
  /// The words left unread when reading stopped before the end: at a word that is not an
  /// option (that word first), or after "--", which ends the options (`ended_by_marker`).
  std::vector<std::string> rest;
  bool ended_by_marker = false;
  /// Each value given to an option that takes one, in command-line order: name and text.
  std::vector<std::pair<std::string, std::string>> values;
};

/// Reads `args` (the command line without the program name) with the options of `shapes`,
/// handing `store` the index of each option read and its value, in order: -name value,
/// -name=value, an on/off option as -name or -name=value (two hyphens are read as one); it
/// stops at the first word that is not an option ("-" is none), and "--" ends the options.
/// The first fault ends the reading.
OptionsRead read_option_words(const std::vector<const OptionShape*>& shapes,
                              const OptionForms& forms, const std::vector<std::string>& args,
                              const std::function<void(size_t, const OptionValue&)>& store);

/// read_option_words with the options of `table`, each value stored in its place in `settings`.
template <class S>
OptionsRead read_options(const std::vector<DeclaredOption<S>>& table, const OptionForms& forms,
                         const std::vector<std::string>& args, S& settings) {
  std::vector<const OptionShape*> shapes;
  for (const DeclaredOption<S>& option : table) shapes.push_back(&option.shape);
  return read_option_words(shapes, forms, args, [&](size_t k, const OptionValue& value) {
    table[k].store(settings, value);
  });
}

/// The default of an option as the summary shows it: " (default <value>)", a text in double
/// quotes (quoted_text), a number in its shortest decimal form, on as true; "" when the
/// default is empty, zero or off.
std::string shown_default(OptionKind kind, const OptionValue& value);

/// The summary of options and their shown defaults: every option, alphabetically, two lines
/// each: "  -name kind" (the kind "string", "float" or "int"; none for an on/off option), then
/// four spaces, a tab, the help text and the shown default.
std::string option_summary_of(std::vector<std::pair<const OptionShape*, std::string>> entries);

/// The summary of `table` with the defaults of `defaults`.
template <class S>
std::string option_summary(const std::vector<DeclaredOption<S>>& table, const S& defaults) {
  std::vector<std::pair<const OptionShape*, std::string>> entries;
  for (const DeclaredOption<S>& option : table) {
    S copy = defaults;
    entries.emplace_back(&option.shape, shown_default(option.shape.kind, option.value_in(copy)));
  }
  return option_summary_of(std::move(entries));
}

}  // namespace torve
