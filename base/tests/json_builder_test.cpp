#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json_builder.h"

namespace tovrin::base::json {
namespace {

std::string nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// One text, two policies: the application keeps a repeated key's last value and refuses too deep
// a text; the helper keeps the first value, is told of the repeat at its place, and marks what is
// too deep below a member.
TEST(JsonBuilder, RepeatsAndDepthFollowThePolicy) {
  struct Case {
    std::string text;
    Repeats repeats;
    TooDeep tooDeep;
    std::optional<std::string> value;  // dumped
    Fault fault;
    std::vector<std::string> repeatsSeen;
  };
  const std::string deep = R"({"a":)" + nested(4, "1") + "}";
  const Case cases[] = {
      {R"({"k":1,"x":[{"k":2,"k":3}],"k":4})",
       Repeats::last_value,
       TooDeep::refuse,
       R"({"k":4,"x":[{"k":3}]})",
       Fault::none,
       {}},
      {R"({"k":1,"x":[{"k":2,"k":{"z":3}}],"k":4})",
       Repeats::first_value,
       TooDeep::refuse,
       R"({"k":1,"x":[{"k":2}]})",
       Fault::none,
       {"x/0:k", ":k"}},
      {deep, Repeats::last_value, TooDeep::refuse, std::nullopt, Fault::too_deep, {}},
      {deep,
       Repeats::first_value,
       TooDeep::mark_in_members,
       R"({"a":[[[{"bytes":[],"subtype":null}]]]})",
       Fault::none,
       {}},
      // Outside any member, too deep is refused under either policy.
      {nested(5, "1"), Repeats::first_value, TooDeep::mark_in_members, std::nullopt, Fault::too_deep, {}},
      {R"({"a":1,"b":2,"c":3})", Repeats::last_value, TooDeep::refuse, std::nullopt, Fault::too_many_keys, {}},
      {R"({"a":1,"a":2,"b":3})", Repeats::last_value, TooDeep::refuse, R"({"a":2,"b":3})", Fault::none, {}},
      {R"({"a":1} x)", Repeats::last_value, TooDeep::refuse, std::nullopt, Fault::invalid, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    Policy policy{.max_keys = 2, .max_depth = 4, .repeats = c.repeats, .too_deep = c.tooDeep};
    policy.on_repeat = [&seen](const std::vector<Step>& path, std::string name) {
      std::string where;
      for (const Step& step : path) {
        where += (where.empty() ? "" : "/") + (step.is_item ? std::to_string(step.index) : step.key);
      }
      seen.push_back(where + ":" + name);
    };
    const Read read = json::read(c.text, policy);
    EXPECT_EQ(read.fault, c.fault) << c.text;
    EXPECT_EQ(read.value ? std::optional<std::string>(read.value->dump()) : std::nullopt, c.value) << c.text;
    EXPECT_EQ(seen, c.repeatsSeen) << c.text;
  }
}

// A text cut short stops at its end; junk stops before it, at the junk.
TEST(JsonBuilder, ASyntaxErrorSaysWhereReadingStopped) {
  const Policy policy{.max_keys = 10, .max_depth = 10};
  const std::string cut = R"({"a":)";
  const Read cutRead = read(cut, policy);
  EXPECT_EQ(cutRead.fault, Fault::invalid);
  ASSERT_TRUE(cutRead.error_position);
  EXPECT_GE(*cutRead.error_position, cut.size());
  const std::string junk = R"([1,?,2,3,4])";
  const Read junkRead = read(junk, policy);
  ASSERT_TRUE(junkRead.error_position);
  EXPECT_LT(*junkRead.error_position, junk.size());
  EXPECT_GE(*junkRead.error_position, 3u);
}

}  // namespace
}  // namespace tovrin::base::json
