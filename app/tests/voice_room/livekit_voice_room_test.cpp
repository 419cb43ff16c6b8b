// The voice room against scripted rooms: connect and its races, the events a room turns into,
// disconnect kinds, speakers and resubscribing.
#include <gtest/gtest.h>

#include "app/tests/voice_room/scripted_link.h"

namespace tovrin::app::testing {
namespace {

// Runs LiveKitVoiceRoom against scripted links and checks the events it reports and the link calls
// it makes. The room asks the factory in make() for a link on connect; the test's script shapes
// that link before the room gets it. start() begins an operation and drain() lets the queued work
// and events through, so outcomes and the event log are read after a drain. Links write their
// calls into the shared journal, and the fixture keeps the links alive, so a test can still send
// events from a link the room has already dropped.
class VoiceRoomTest : public ::testing::Test {
 protected:
  explicit VoiceRoomTest(VoiceRoomConfig config = {}) { make(std::move(config)); }

  // Table tests call this again for a fresh room in each case. Clearing links makes links[0] the
  // case's own first link. The journal, options_ and script are left as they are, so a test that
  // needs them empty or different sets them itself.
  void make(VoiceRoomConfig config) {
    links.clear();
    room = std::make_unique<LiveKitVoiceRoom>(
        std::move(config),
        [this](const LinkOptions& options) {
          auto link = std::make_shared<ScriptedLink>(&journal);
          options_.push_back(options);
          // The script runs before the link is added to links, so a script that finds links empty
          // knows it is shaping the first one. The connect race test depends on this order.
          if (script) {
            script(*link);
          }
          links.push_back(link);
          return link;
        },
        time, time);
    log = std::make_unique<EventLog>(room->events());
  }

  std::shared_ptr<Outcome> connect(const QString& token = QStringLiteral("tok")) {
    return start(room->connect(QStringLiteral("ws://rooms"), token, std::nullopt, std::nullopt));
  }
  // A room that came up, with the friends the script puts in.
  ScriptedLink& up() {
    // Checked with EXPECT because an ASSERT can't be used in a function that returns a value. Log
    // and journal are cleared so that a test sees only what happens after the connect. The
    // returned reference holds until the next make(), which clears links.
    auto done = connect();
    drain();
    EXPECT_TRUE(done->done && !done->error) << done->error.value_or("");
    log->names.clear();
    log->all.clear();
    journal.clear();
    return *links.back();
  }

  // Declared before links and room because the links write through a raw pointer to it: members
  // are destroyed in reverse order, so the journal outlives them.
  QStringList journal;
  base::FakeTime time;
  std::function<void(ScriptedLink&)> script;
  std::vector<std::shared_ptr<ScriptedLink>> links;
  std::vector<LinkOptions> options_;
  std::unique_ptr<LiveKitVoiceRoom> room;
  std::unique_ptr<EventLog> log;
};

TEST_F(VoiceRoomTest, ASuccessfulConnectReportsRemotesSpeakersCamerasThenConnectedAfterTheCall) {
  script = [](ScriptedLink& l) {
    l.addRemote("u7");
    l.addRemote("bot-3");
    l.addRemote("u9");
    l.speakers = {"u7", "U9", "u1"};
  };
  auto done = connect();
  EXPECT_TRUE(log->names.isEmpty()) << "events arrive only after the current step";
  drain();
  ASSERT_TRUE(done->done);
  EXPECT_FALSE(done->error) << *done->error;
  EXPECT_EQ(log->names, (QStringList{"RemotesChanged", "SpeakersChanged", "CamerasChanged", "TransportConnected"}));
  // "bot-3" is a remote participant too but yields no user id, so three remotes give the two users
  // 7 and 9.
  EXPECT_EQ(std::get<RemotesChanged>(log->all[0]).users, (std::set<std::int64_t>{7, 9}));
  // The match is case-sensitive: "U9" does not count as a speaker although u9 is in the room. User
  // 1 is the local participant, reported as a speaker without being among the remotes.
  EXPECT_EQ(std::get<SpeakersChanged>(log->all[1]).users, (std::set<std::int64_t>{1, 7}));
  // No devices chosen: the default output, before and after connecting; the microphone
  // published muted in between.
  EXPECT_EQ(
      journal.filter(QRegularExpression("^(output|connect|publish)")),
      (QStringList{"output before default", "connect tok", "output default", "publish mic echo=1 ns=1 device=none"}));
  ASSERT_EQ(options_.size(), 1u);
  EXPECT_FALSE(options_[0].adaptiveStream);
  EXPECT_TRUE(options_[0].dynacast);
  // Two plain selections leave the note of the later one, hence "after". A notable result before
  // connecting is kept instead, as the output selection tests check.
  EXPECT_EQ(room->lastOutputSelection()->dump(),
            R"({"when":"after","result":"ok","index":null,"moduleCount":null,"com":null,"error":null})");
}

TEST_F(VoiceRoomTest, ConnectRacesLeaveOnlyTheNewestRoomAndNeverALeftBehindRoom) {
  struct Case {
    const char* what;
    bool interrupts;       // the teardown interrupts the room client's connect
    bool secondIsConnect;  // else a disconnect replaces the attempt
    // The text tells which way the first attempt ended: "left the room" when the teardown broke
    // the held client call, "connect cancelled" when that call still succeeded but the attempt had
    // already been replaced.
    std::string firstError;
  };
  const Case cases[] = {
      {"connect, connect; client call completes", false, true, "connect cancelled"},
      {"connect, connect; client call interrupted", true, true, "left the room"},
      {"connect, disconnect; client call completes", false, false, "connect cancelled"},
      {"connect, disconnect; client call interrupted", true, false, "left the room"},
  };
  for (const Case& c : cases) {
    make({});
    script = [&](ScriptedLink& l) {
      // True for the first link alone, so the first connect hangs until the test releases it while
      // a second one goes straight through.
      l.holdConnect = links.empty();
      l.disconnectInterruptsConnect = c.interrupts;
    };
    auto first = connect(QStringLiteral("one"));
    drain();
    // One link here proves that the first attempt is already inside the client's connect when the
    // second request comes; otherwise the race would not be tested.
    ASSERT_EQ(links.size(), 1u) << c.what;
    std::shared_ptr<Outcome> second = c.secondIsConnect ? connect(QStringLiteral("two")) : start(room->disconnect());
    drain();
    links[0]->held[0]->succeed();  // a no-op when the teardown already failed it
    drain();
    ASSERT_TRUE(first->done) << c.what;
    EXPECT_EQ(first->error.value_or("(none)"), c.firstError) << c.what;
    EXPECT_TRUE(links[0]->disposed) << c.what;
    EXPECT_FALSE(links[0]->listening()) << c.what;
    ASSERT_TRUE(second->done) << c.what;
    EXPECT_FALSE(second->error) << c.what;
    const QStringList expected =
        c.secondIsConnect ? QStringList{"RemotesChanged", "SpeakersChanged", "CamerasChanged", "TransportConnected"}
                          : QStringList{};
    EXPECT_EQ(log->names, expected) << c.what << ": only the newest room comes up; no left for a room never up";
  }
}

TEST_F(VoiceRoomTest, FailedOrDroppedConnectsLeaveNoRoomAndNoConnectedEvent) {
  struct Case {
    const char* what;
    std::function<void(ScriptedLink&)> script;
    // Empty means that connect must succeed despite the scripted fault, as with the failed
    // publish.
    std::string error;
  };
  const Case cases[] = {
      {"refused", [](ScriptedLink& l) { l.connectError = "refused: bad token"; }, "refused: bad token"},
      {"dropped while publishing", [](ScriptedLink& l) { l.dropDuringPublish = true; },
       "room disconnected during connect"},
      {"publish failed, room fine", [](ScriptedLink& l) { l.publishError = "publish_failed"; }, ""},
  };
  for (const Case& c : cases) {
    make({});
    script = c.script;
    auto done = connect();
    drain();
    ASSERT_TRUE(done->done) << c.what;
    EXPECT_EQ(done->error.value_or(""), c.error) << c.what;
    if (!c.error.empty()) {
      EXPECT_TRUE(links[0]->disposed) << c.what;
      // make() does not clear the journal, so on the second row this also proves that the first
      // row's disconnect() further down sent nothing to a link.
      EXPECT_FALSE(journal.contains("disconnect")) << c.what << ": dropped without a leave";
      EXPECT_FALSE(log->names.contains("TransportConnected")) << c.what;
      // Nothing is left to disconnect.
      auto left = start(room->disconnect());
      drain();
      EXPECT_TRUE(left->done && !left->error) << c.what;
      EXPECT_FALSE(log->names.contains("TransportDisconnected")) << c.what;
    } else {
      EXPECT_TRUE(log->names.contains("TransportConnected")) << c.what << ": a failed publish does not fail connect";
    }
  }
}

TEST_F(VoiceRoomTest, TheRoomClientsDisconnectReasonGivesOneKindAndALaterDisconnectNothingMore) {
  struct Case {
    std::optional<int> reason;
    DisconnectKind kind;
  };
  // Reasons 2 and 4 have a kind of their own; 3, 1 and a missing reason all end as lost. The kind
  // left is not in the table because it comes from the room's own disconnect(), which the next
  // test covers.
  const Case cases[] = {{2, DisconnectKind::duplicateIdentity},
                        {4, DisconnectKind::removed},
                        {3, DisconnectKind::lost},
                        {1, DisconnectKind::lost},
                        {std::nullopt, DisconnectKind::lost}};
  for (const Case& c : cases) {
    make({});
    ScriptedLink& link = up();
    link.tell(LinkDisconnected{c.reason});
    // The repeated reason and the participant event after it must both vanish: the first
    // disconnect already took the room down, so the log holds one event for the three told here.
    link.tell(LinkDisconnected{c.reason});
    link.tell(LinkParticipantConnected{"u5"});
    drain();
    ASSERT_EQ(log->names, QStringList{"TransportDisconnected"}) << c.reason.value_or(-1);
    EXPECT_EQ(std::get<TransportDisconnected>(log->all[0]).kind, c.kind);
    auto done = start(room->disconnect());
    drain();
    EXPECT_TRUE(done->done);
    EXPECT_EQ(log->names, QStringList{"TransportDisconnected"}) << "the room is no longer up: no left";
    EXPECT_TRUE(link.disposed);
  }
}

TEST_F(VoiceRoomTest, DisconnectEmitsLeftOnceForAnUpRoomAndNothingWithoutOne) {
  auto none = start(room->disconnect());
  drain();
  EXPECT_TRUE(none->done);
  EXPECT_TRUE(log->names.isEmpty());
  ScriptedLink& link = up();
  auto done = start(room->disconnect());
  drain();
  EXPECT_TRUE(done->done && !done->error);
  ASSERT_EQ(log->names, QStringList{"TransportDisconnected"});
  EXPECT_EQ(std::get<TransportDisconnected>(log->all[0]).kind, DisconnectKind::left);
  // The link is asked to leave before it is disposed. A failed or dropped connect differs: there
  // the link is disposed without a leave.
  EXPECT_EQ(journal, (QStringList{"disconnect", "dispose"}));
  // Events of the dropped room reach no one.
  link.tell(LinkParticipantConnected{"u3"});
  auto again = start(room->disconnect());
  drain();
  EXPECT_EQ(log->names.size(), 1);
}

TEST_F(VoiceRoomTest, SpeakersAreReportedOnlyWhenTheSetChangesAndNotWhileReconnecting) {
  script = [](ScriptedLink& l) { l.addRemote("u7"); };
  ScriptedLink& link = up();
  link.speakers = {"u7"};
  link.tell(LinkActiveSpeakersChanged{});
  link.tell(LinkActiveSpeakersChanged{});
  // The signalling server's own list: the local participant by its server id.
  link.tell(LinkSignalSpeakers{{{"PA_me", true}}});
  link.speakers = {"u7", "u8"};  // u8 is not (or no longer) a remote participant
  link.tell(LinkActiveSpeakersChanged{});
  drain();
  // Four notices give two reports. The first gives {7}, its repeat changes nothing, the signalling
  // list adds the local user for {1, 7}, and the last list adds only u8, which is not a remote
  // yet, so the set stays {1, 7}.
  ASSERT_EQ(log->names, (QStringList{"SpeakersChanged", "SpeakersChanged"}));
  EXPECT_EQ(std::get<SpeakersChanged>(log->all[0]).users, std::set<std::int64_t>{7});
  EXPECT_EQ(std::get<SpeakersChanged>(log->all[1]).users, (std::set<std::int64_t>{1, 7}));

  log->names.clear();
  log->all.clear();
  link.tell(LinkReconnecting{true});
  link.addRemote("u8");
  // Neither participant event gets a report of its own during the reconnect. The log shows one
  // RemotesChanged and one SpeakersChanged, both ahead of TransportReconnected.
  link.tell(LinkParticipantConnected{"u8"});
  link.tell(LinkParticipantDisconnected{"u7", "PA_u7"});
  link.tell(LinkReconnected{});
  drain();
  ASSERT_EQ(log->names,
            (QStringList{"TransportReconnecting", "RemotesChanged", "SpeakersChanged", "TransportReconnected"}));
  // u7 is still in the set although its departure was told, because the scripted link still lists
  // it as a remote: the link's own list decides, not the events received in between.
  EXPECT_EQ(std::get<RemotesChanged>(log->all[1]).users, (std::set<std::int64_t>{7, 8}));
  // The full reconnect forgot the signalling speakers: the local participant is no longer in.
  EXPECT_EQ(std::get<SpeakersChanged>(log->all[2]).users, (std::set<std::int64_t>{7, 8}));
}

TEST_F(VoiceRoomTest, EnsureSubscribedAsksForMissingMicrophonesOnlyWhileUp) {
  auto early = start(room->ensureSubscribed());
  drain();
  EXPECT_TRUE(early->done);
  EXPECT_TRUE(journal.isEmpty());
  script = [](ScriptedLink& l) {
    l.addRemote("u7");
    l.addRemote("u8");
    l.pubs["u8"][0].trackId.reset();  // published, not received
  };
  ScriptedLink& link = up();
  auto done = start(room->ensureSubscribed());
  drain();
  EXPECT_TRUE(done->done);
  // Each remote gets what it lacks: u8 has a publication without a received track, so it is
  // subscribed and gets no volume yet; u7's track is there, so only its volume is set.
  EXPECT_EQ(journal, (QStringList{"subscribe u8 TR_u8 on", "volume u7 1.000"}));

  link.tell(LinkDisconnected{3});
  drain();
  // Cleared after the drop, so that calls made by the drop itself are not taken for calls made by
  // ensureSubscribed().
  journal.clear();
  auto late = start(room->ensureSubscribed());
  drain();
  EXPECT_TRUE(journal.isEmpty()) << "a room that is not up: not even the volumes";
}

}  // namespace
}  // namespace tovrin::app::testing
