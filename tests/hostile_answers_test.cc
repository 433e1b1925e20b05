// SPDX-License-Identifier: MIT
// Bounds against hostile answers that need no service: the answer cap and the
// aligner's memory per worker read from the environment, and residue numbers
// at the edge of 64 bits. Whole runs against a hostile stand-in are in
// hostile_answers_runs_test.cc.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "aligner.h"
#include "client_extras.h"
#include "fake_env.h"
#include "service.h"

// The answer cap can be raised (or lowered) for unusual services, and the
// aligner's memory per worker for unusually long chains; a value that is not a
// whole number of MiB is refused with a message and changes nothing.
TEST(HostileAnswers, SizesFromTheEnvironment) {
  torve::HttpSettings http;
  // The answer cap and the aligner's memory per worker, both whole MiB.
  struct Variable {
    const char* name;
    std::function<std::string(const torve::Env&)> apply;
    std::function<int64_t&()> setting;
  };
  size_t align_memory = 0;
  int64_t align_memory_seen = 0;
  const std::vector<Variable> variables = {
      {torve::MaxAnswerVariable,
       [&](const torve::Env& env) { return torve::apply_answer_cap_from_environment(http, env); },
       [&]() -> int64_t& { return http.max_answer_bytes; }},
      {torve::AlignMemoryVariable,
       [&](const torve::Env& env) {
         align_memory = static_cast<size_t>(align_memory_seen);
         std::string problem = torve::align_memory_from_environment(align_memory, env);
         align_memory_seen = static_cast<int64_t>(align_memory);
         return problem;
       },
       [&]() -> int64_t& { return align_memory_seen; }},
  };
  struct Case {
    const char* value;
    int64_t cap;  // -1: refused
  };
  for (const Variable& v : variables) {
    for (const Case& c : std::vector<Case>{{"2048", int64_t{2048} << 20},
                                           {"1", 1 << 20},
                                           {"0", -1},
                                           {"12x", -1},
                                           {"-5", -1},
                                           {"1048577", -1}}) {
      SCOPED_TRACE(std::string(v.name) + "=" + c.value);
      v.setting() = 777;
      torve_test::FakeEnv env;
      env.set_variable(v.name, c.value);
      const std::string problem = v.apply(env);
      if (c.cap < 0) {
        EXPECT_EQ(problem.rfind(std::string(v.name) + " is not a whole number of MiB", 0), 0u)
            << problem;
        EXPECT_EQ(v.setting(), 777);
      } else {
        EXPECT_EQ(problem, "");
        EXPECT_EQ(v.setting(), c.cap);
      }
    }
  }
}

// Residue numbers at the edge of 64 bits are kept and tested without any sum
// leaving the 64-bit range (UndefinedBehaviorSanitizer checks this in the
// sanitizer build): runs that touch the largest number stay apart.
TEST(HostileAnswers, ResidueNumbersAtTheEdgeOf64Bits) {
  constexpr int64_t Max = std::numeric_limits<int64_t>::max();
  torve::ResidueNumberList numbers =
      torve_test::parse_residue_numbers("9223372036854775806-9223372036854775807; 0; 1");
  EXPECT_EQ(numbers.expanded(), (std::vector<int64_t>{Max - 1, Max, 0, 1}));
  EXPECT_EQ(numbers.runs.size(), 2u);
  EXPECT_EQ(numbers.largest(), Max);
  EXPECT_TRUE(numbers.any_within(Max, Max));
  EXPECT_TRUE(numbers.any_within(std::numeric_limits<int64_t>::min(), 0));
  EXPECT_FALSE(numbers.any_within(2, Max - 2));
  numbers.push_back(Max);  // after 1: a run of its own
  numbers.push_back(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(numbers.runs.size(), 4u);
  EXPECT_EQ(numbers[4], Max);
  EXPECT_EQ(numbers[5], std::numeric_limits<int64_t>::min());
}
