#include "app/proto/json_reader.h"
#include "app/proto/server_msg.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrin::app {
namespace {

using namespace std::string_literals;

std::string keys(int count, const std::string& prefix = "k") {
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    text += (i > 0 ? ","s : ""s) + "\"" + prefix + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

TEST(JsonReader, ReadsOneValueOrNothing) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // the value written back, none when refused
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,null,"x",2.5,-3]})", R"({"b":1,"a":[true,null,"x",2.5,-3]})"},
      {" [ ] ", "[]"},
      {R"("\u0000")", R"("\u0000")"},  // an escaped NUL is text, not an end
      {"{\"a\":1}\0junk"s, std::nullopt},
      {"{\"a\":1}\0"s, std::nullopt},
      {"\"value\0junk\""s, std::nullopt},
      {R"({"a":1} x)", std::nullopt},
      {R"({"a":1}{})", std::nullopt},
      {R"({"a":)", std::nullopt},
      {"", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = readJsonText(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(got->dump(), *c.out) << c.in;
    }
  }
}

TEST(JsonReader, KeysKeepTheirOrderAndARepeatKeepsItsFirstPlaceWithTheLastValue) {
  // Small objects are searched straight, large ones through the index: both the same.
  for (int count : {3, 40}) {
    SCOPED_TRACE(count);
    std::string text = keys(count);
    text.insert(text.size() - 1, R"(,"k1":"again")");
    const auto got = readJsonText(text);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), std::size_t(count));
    auto it = got->begin();
    for (int i = 0; i < count; ++i, ++it) {
      EXPECT_EQ(it.key(), "k" + std::to_string(i));
    }
    EXPECT_EQ((*got)["k1"], "again");
    EXPECT_EQ((*got)["k0"], 0);
  }
}

TEST(JsonReader, KeysPerObjectAreCapped) {
  EXPECT_TRUE(readJsonText(keys(20), 20).has_value());
  EXPECT_FALSE(readJsonText(keys(21), 20).has_value());
  // The cap counts distinct keys of one object, not repeats nor keys of other objects.
  std::string repeated = keys(20);
  repeated.insert(repeated.size() - 1, R"(,"k3":0,"k4":0)");
  EXPECT_TRUE(readJsonText(repeated, 20).has_value());
  EXPECT_TRUE(readJsonText("[" + keys(20) + "," + keys(20, "j") + "]", 20).has_value());
  EXPECT_FALSE(readJsonText("[" + keys(20) + ",{\"x\":" + keys(21) + "}]", 20).has_value());
}

std::string nested(std::size_t depth, const std::string& open, const std::string& close, const std::string& inner) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) {
    text += open;
  }
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) {
    text += close;
  }
  return text;
}

TEST(JsonReader, NestingIsCappedAndTheCapIsNamed) {
  struct Case {
    std::string in;
    JsonFault fault;
  };
  const Case cases[] = {
      {nested(kMaxJsonDepth, "[", "]", "1"), JsonFault::none},
      {nested(kMaxJsonDepth, "{\"a\":", "}", "{}"), JsonFault::tooDeep},
      {nested(kMaxJsonDepth - 1, "{\"a\":", "}", "{}"), JsonFault::none},
      {nested(kMaxJsonDepth + 1, "[", "]", ""), JsonFault::tooDeep},
      {nested(100000, "[", "]", ""), JsonFault::tooDeep},
      {nested(100000, "{\"k\":[", "]}", "0"), JsonFault::tooDeep},
      // Nesting that closes again does not add up.
      {"[" + nested(kMaxJsonDepth - 1, "[", "]", "") + "," + nested(kMaxJsonDepth - 1, "[", "]", "") + "]",
       JsonFault::none},
      // Brackets inside strings are text.
      {"[\"" + std::string(1000, '[') + "\"]", JsonFault::none},
      {nested(10, "[", "]", "") + "x", JsonFault::invalid},
      {keys(5), JsonFault::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    const JsonRead got = readJson(c.in);
    EXPECT_EQ(got.fault, c.fault);
    EXPECT_EQ(got.value.has_value(), c.fault == JsonFault::none);
    EXPECT_EQ(readJsonText(c.in).has_value(), c.fault == JsonFault::none);
  }
  EXPECT_EQ(readJson(keys(21), JsonLimits{20, kMaxJsonDepth}).fault, JsonFault::tooManyKeys);
  EXPECT_EQ(readJson(nested(5, "[", "]", ""), JsonLimits{kMaxObjectKeys, 4}).fault, JsonFault::tooDeep);
}

TEST(JsonReader, NestedValuesArriveWholeInEveryPlace) {
  // Members and items of open containers wait on shared stacks: each must land in its own
  // container, in order, whatever nests around it.
  const std::string text =
      R"({"a":{"b":[1,{"c":2,"d":[3,4]},[5]],"e":{}},"f":[[],{"g":{"h":6}}],"a2":7,"b":[{"x":1},{"x":2}]})";
  const auto got = readJsonText(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->dump(), text);
  // A repeated key that held a container takes the new value in its first place.
  const auto repeated = readJsonText(R"({"a":{"x":[1,2]},"b":0,"a":[{"y":1}]})");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->dump(), R"({"a":[{"y":1}],"b":0})");
}

TEST(JsonReader, ServerFramesGoThroughIt) {
  EXPECT_TRUE(ServerMsg::fromText(R"({"t":"pong","d":{"id":5}})").ok());
  for (const std::string& bad :
       {"{\"t\":\"pong\",\"d\":{\"id\":5}}\0junk"s, R"({"t":"pong","d":)" + keys(int(kMaxObjectKeys) + 1) + "}"}) {
    const auto r = ServerMsg::fromText(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "ServerMsg frame is not valid JSON");
  }
}

}  // namespace
}  // namespace tovrin::app
