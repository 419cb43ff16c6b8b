/*
 * Drives ControlLink with fake rooms, playing the network's part by hand. A grant makes the link
 * ask for a connection under a generation number, arrive() or connect_result() answers for a
 * generation, and outgoing() hands over records to send. The tests read the outcome from what each
 * room was told, from the events returned and from the log text, where the count of dropped
 * records appears once the session ends.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "stream/src/watch/control_link.h"
#include "stream/src/watch/control_room.h"

namespace tovrin::stream {
namespace {

// The link owns the room and may destroy it, so what the room was told goes into a shared Seen
// that the test still holds afterwards.
struct Room final : ControlRoomConnection {
  struct Seen {
    std::vector<OutgoingRecord> queued;
    bool left = false;
    bool abandoned = false;
  };
  explicit Room(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
  std::string identity() const override { return "viewer-control"; }
  void queue(OutgoingRecord r) override { seen->queued.push_back(std::move(r)); }
  void leave() override { seen->left = true; }
  void abandon() override { seen->abandoned = true; }
  std::shared_ptr<Seen> seen;
};

// The log sink keeps a reference to lines and the connect callback captures this, so a Link has to
// stay where it was built. Being declared first, lines also outlives the logger and the link.
struct Link {
  Link() {
    log = std::make_shared<spdlog::logger>("link-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    log->set_pattern("%v");
    link = std::make_unique<ControlLink>(
        [this](const std::string& token, std::uint64_t g) { connects.emplace_back(token, g); }, log);
  }
  // Answers a connect attempt with success. The generation is the caller's choice, so a test can
  // also deliver a result that has been overtaken.
  std::shared_ptr<Room::Seen> arrive(std::uint64_t generation) {
    auto seen = std::make_shared<Room::Seen>();
    last = link->connect_result({generation, std::make_unique<Room>(seen)});
    return seen;
  }
  std::ostringstream lines;
  std::shared_ptr<spdlog::logger> log;
  std::unique_ptr<ControlLink> link;
  std::vector<std::pair<std::string, std::uint64_t>> connects;
  std::optional<ControlLinkEvent> last;
};

// The time is fixed, as the tests vary only the sequence number and the state.
std::vector<std::uint8_t> look(std::uint32_t seq, bool on) {
  return encode_control_record(ControlRecord{1000, seq, ControlLook{on}});
}

TEST(ControlLink, GrantsConnectAndStaleResultsAreClosedUnseen) {
  Link l;
  l.link->outgoing({{1, 2}, true});  // no connection yet
  l.link->grant(Grant{"streamer", "t1"});
  l.link->grant(Grant{"streamer", "t2"});
  ASSERT_EQ(l.connects.size(), 2u);
  EXPECT_EQ(l.connects[1], std::make_pair(std::string("t2"), std::uint64_t{2}));
  // The second grant moved the link on to generation 2, so the room for generation 1 is left at
  // once and the link still counts as not connected.
  const auto stale = l.arrive(1);
  EXPECT_TRUE(stale->left);
  EXPECT_FALSE(l.link->connected());
  const auto current = l.arrive(2);
  EXPECT_FALSE(l.last.has_value());
  EXPECT_TRUE(l.link->connected());
  l.link->outgoing({{3}, false});
  EXPECT_EQ(current->queued.size(), 1u);
  EXPECT_EQ(l.lines.str().find("t1"), std::string::npos);  // tokens never logged
  EXPECT_NE(l.lines.str().find("watch: control connection up identity=viewer-control to=streamer"), std::string::npos);

  // A third grant leaves the open connection.
  l.link->grant(Grant{"streamer", "t3"});
  EXPECT_TRUE(current->left);
  // The count is written when the session ends. It is 1, for the record offered before the first
  // grant; the later one reached a room.
  l.link->session_ended();
  EXPECT_NE(l.lines.str().find("watch: control records with no connection dropped=1"), std::string::npos);
}

TEST(ControlLink, EndedWhileConnectingAndFailedConnects) {
  Link l;
  l.link->grant(Grant{"streamer", "t"});
  l.link->control_ended();
  // Ending control made this attempt stale although no newer grant came, so its room is left and
  // never reported as up.
  const auto late = l.arrive(1);
  EXPECT_TRUE(late->left);
  EXPECT_EQ(l.lines.str().find("control connection up"), std::string::npos);

  l.link->grant(Grant{"streamer", "t"});
  // Reading the generation back keeps the test independent of how many numbers the steps above
  // used up.
  l.last = l.link->connect_result({l.link->generation(), std::string("timeout")});
  EXPECT_EQ(l.last, ControlLinkEvent(ControlOver{}));
  EXPECT_NE(l.lines.str().find("watch: the control connection failed kind=timeout"), std::string::npos);
}

// Control is taken at once, before the room of its connection can carry data.
TEST(ControlLink, RecordsWhileConnectingGoOutInOrderOnceUpOrCountAsDropped) {
  Link l;
  l.link->grant(Grant{"streamer", "t"});
  l.link->outgoing({{1}, true});
  l.link->outgoing({{2}, false});
  const auto up = l.arrive(1);
  l.link->outgoing({{3}, true});
  ASSERT_EQ(up->queued.size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(up->queued[i].bytes, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i + 1)});
  }
  EXPECT_FALSE(up->queued[1].reliable);

  // Held records of an attempt that fails, is replaced or ended count as sent with no connection,
  // as does the record after it unless a connection is up by then.
  struct Case {
    const char* name;
    std::function<void(Link&)> after_two;
    // Records 7 and 8 wait for the first attempt and 9 follows. When the attempt fails, 7 and 8
    // are lost with it and 9 finds no connection: 3. When a new grant replaces it, 7 and 8 are not
    // carried over but 9 goes out: 2.
    std::uint64_t dropped;
  };
  const std::vector<Case> cases = {
      {"failed",
       [](Link& k) {
         k.link->connect_result({k.link->generation(), std::string("timeout")});
       },
       3},
      {"ended", [](Link& k) { k.link->control_ended(); }, 3},
      {"granted again, then up",
       [](Link& k) {
         k.link->grant(Grant{"streamer", "t2"});
         k.arrive(k.link->generation());
       },
       2},
      {"session over", [](Link&) {}, 3},
  };
  for (const auto& c : cases) {
    Link k;
    k.link->grant(Grant{"streamer", "t"});
    k.link->outgoing({{7}, true});
    k.link->outgoing({{8}, true});
    c.after_two(k);
    k.link->outgoing({{9}, true});  // none on its way now, or one up
    // In the last case the attempt is still pending here, so all three records are held and this
    // call drops them.
    k.link->session_ended();
    EXPECT_NE(k.lines.str().find("watch: control records with no connection dropped=" + std::to_string(c.dropped)),
              std::string::npos)
        << c.name << ": " << k.lines.str();
  }
}

TEST(ControlLink, LookRecordsOnlyFromTheStreamerAndNewer) {
  Link l;
  l.link->grant(Grant{"streamer", "t"});
  const auto room = l.arrive(1);
  EXPECT_EQ(l.link->data(look(5, true), "control", "streamer"), ControlLinkEvent(LookChanged{true}));
  EXPECT_EQ(l.link->data(look(5, false), "control", "streamer"), std::nullopt);  // not newer
  EXPECT_EQ(l.link->data(look(6, false), "other", "streamer"), std::nullopt);
  EXPECT_EQ(l.link->data(look(7, false), "control", "someone"), std::nullopt);
  EXPECT_EQ(l.link->data(look(8, false), "control", std::nullopt), std::nullopt);
  EXPECT_EQ(l.link->data({1, 2, 3}, "control", "streamer"), std::nullopt);
  EXPECT_EQ(l.link->data(encode_control_record(ControlRecord{1, 9, ControlAlive{}}), "control", "streamer"),
            std::nullopt);
  // Six refusals: a repeated number, another second argument, another sender, no sender, three
  // stray bytes, and a record that is not a look.
  EXPECT_EQ(l.link->unexpected(), 6u);
  // The refused alive record above carried number 9 too, so a refused record does not raise the
  // mark that newer ones are measured against.
  EXPECT_EQ(l.link->data(look(9, false), "control", "streamer"), ControlLinkEvent(LookChanged{false}));

  const std::uint64_t before = l.link->generation();
  EXPECT_EQ(l.link->disconnected("SERVER_SHUTDOWN"), ControlLinkEvent(ControlOver{}));
  EXPECT_TRUE(room->abandoned);
  EXPECT_FALSE(room->left);  // lost: not closed
  // With the generation moved on, a connect result for the lost one would count as stale.
  EXPECT_EQ(l.link->generation(), before + 1);
}

// The word ends at a space, a parenthesis or a brace, so "Timeout(20s)" gives "Timeout". Text
// without any of these is returned whole, and empty text stays empty.
TEST(ControlRoom, ErrorKindIsTheFirstWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"refused by the server", "refused"},
      {"Timeout(20s)", "Timeout"},
      {"Signal{code: 401}", "Signal"},
      {"closed", "closed"},
      {"", ""},
  };
  for (const auto& [error, kind] : cases) {
    EXPECT_EQ(error_kind(error), kind) << error;
  }
}

}  // namespace
}  // namespace tovrin::stream
