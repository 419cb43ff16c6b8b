/*
 * Checks how ICE servers are read from environment variables, first one entry at a time and then
 * as whole settings. The environment is a map behind a lookup callback, so the process's real
 * variables are neither read nor changed. Messages are checked as closely as values, because
 * entries carry credentials that must not reach an error or the log.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "stream/src/ice.h"
#include "stream/src/log.h"

namespace tovrin::stream {
namespace {

base::Result<IceSettings> from(std::map<std::string, std::string> vars) {
  // The lambda keeps its own copy of the map. An absent name gives nullopt, which differs from a
  // variable set to an empty text.
  return ice_servers_from_env([vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

TEST(IceUrl, AcceptsAndRefusesEntries) {
  EXPECT_EQ(parse_ice_url(" stun:stun.example:3478 ").value(), (IceServer{"stun:stun.example:3478", "", ""}));
  // The later user wins, so a then z gives z; the empty piece in && is skipped and %20 is not
  // decoded. In the next case the value is cut at the first = only, which keeps x=y whole.
  EXPECT_EQ(parse_ice_url("turns:t.example:443?user=a&pass=b%20c&&user=z").value(),
            (IceServer{"turns:t.example:443", "z", "b%20c"}));
  EXPECT_EQ(parse_ice_url("turn:t?pass=x=y&user=u").value(), (IceServer{"turn:t", "u", "x=y"}));

  // An unknown parameter is reported by name without its value, so "secret" stays out of the
  // message. The scheme is matched with its case.
  struct Case {
    const char* entry;
    const char* error;
  } cases[] = {
      {"turn:t?user=u", "TOVRIN_STREAM_ICE: a TURN URL needs user= and pass="},
      {"turn:t?user=&pass=p", "TOVRIN_STREAM_ICE: a TURN URL needs user= and pass="},
      {"turn:t", "TOVRIN_STREAM_ICE: a TURN URL needs user= and pass="},
      {"turn:t?token=secret", "TOVRIN_STREAM_ICE: unknown parameter \"token\""},
      {"turn:t?us\"er=1", "TOVRIN_STREAM_ICE: unknown parameter \"us\\\"er\""},
      {"stun:s?user", "TOVRIN_STREAM_ICE: a parameter without a value"},
      {"http://x", "TOVRIN_STREAM_ICE: an entry is not a stun:, turn: or turns: URL"},
      {"STUN:x", "TOVRIN_STREAM_ICE: an entry is not a stun:, turn: or turns: URL"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ice_url(c.entry);
    ASSERT_FALSE(parsed.ok()) << c.entry;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

TEST(IceFromEnv, DefaultsRelayListsAndErrors) {
  EXPECT_EQ(from({}).value(), IceSettings{});
  EXPECT_TRUE(from({{"TOVRIN_STREAM_FORCE_RELAY", "1"}}).value().relay_only);
  // The switch is compared without trimming, unlike the server list, so a space beside the 1
  // leaves it off.
  for (const char* value : {" 1", "true", "1 "}) {
    EXPECT_FALSE(from({{"TOVRIN_STREAM_FORCE_RELAY", value}}).value().relay_only) << value;
  }
  auto listed = from({{"TOVRIN_STREAM_ICE", " stun:a,,turn:b?user=u&pass=p, "}}).value();
  ASSERT_TRUE(listed.servers);
  EXPECT_EQ(*listed.servers, (std::vector<IceServer>{{"stun:a", "", ""}, {"turn:b", "u", "p"}}));
  // A list of blanks leaves servers unset, as if the variable were not there, rather than set to
  // an empty list.
  EXPECT_FALSE(from({{"TOVRIN_STREAM_ICE", "   "}}).value().servers);

  // One bad entry fails the whole list, even with good ones on both sides of it.
  auto failed = from({{"TOVRIN_STREAM_ICE", "stun:a,ftp:b,turn:c?user=u&pass=p"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "TOVRIN_STREAM_ICE: an entry is not a stun:, turn: or turns: URL");
}

TEST(IceFromEnv, LogLineNeverShowsCredentials) {
  std::ostringstream text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
  logger(target::kIce)->sinks().push_back(sink);
  (void)from({{"TOVRIN_STREAM_ICE", "turn:relay.example?user=alice-user&pass=hunter2-pass"},
              {"TOVRIN_STREAM_FORCE_RELAY", "1"}});
  // The misspelled passwd makes this an unknown parameter, whose value must not show in the error.
  auto refused = from({{"TOVRIN_STREAM_ICE", "turn:relay.example?user=alice-user&passwd=hunter2-pass"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.find("hunter2"), std::string::npos);
  logger(target::kIce)->sinks().pop_back();
  const std::string log = text.str();
  EXPECT_NE(log.find("stream room ICE from the test hooks urls=[turn:relay.example] relay_only=true"),
            std::string::npos);
  EXPECT_EQ(log.find("alice-user"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace tovrin::stream
