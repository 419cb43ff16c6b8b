// Link statistics: the interval numbers, codecs, the 5 s link tick and the statistics log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/tests/voice_room/scripted_link.h"
#include "app/voice/voice_peer_connection.h"

namespace tovrin::app::testing {
namespace {

// The counters are energy, duration, concealed samples and all samples, and the window is worked
// out from their differences. In "an interval" the energy grows by 0.001 over 1 s, which is 10 ×
// log10(0.001) = -30 dB, and 4800 of 48000 new samples are concealed, 10 %. Without a previous
// reading the counters are measured from zero. No progress, or counters that went back, give the
// floor of -120 dB and 0 % instead of a division by zero or a negative share.
TEST(RxWindow, LevelAndConcealmentOverTheInterval) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::optional<RxCounters> previous;
    RxCounters current;
    double levelDb;
    double concealedPct;
  };
  const Case cases[] = {
      {"nothing changed", RxCounters{1, 2, 3, 4}, RxCounters{1, 2, 3, 4}, -120, 0},
      {"from zero", std::nullopt, RxCounters{0.01, 1.0, 480, 48000}, -20, 1},
      {"an interval", RxCounters{0.01, 1.0, 480, 48000}, RxCounters{0.011, 2.0, 480 + 4800, 96000}, -30, 10},
      {"very quiet floors at -120", std::nullopt, RxCounters{1e-20, 1.0, 0, 0}, -120, 0},
      {"counters went back", RxCounters{1, 2, 10, 100}, RxCounters{0.5, 1, 5, 50}, -120, 0},
      {"NaN energy stays NaN", std::nullopt, RxCounters{nan, 1.0, 0, 10}, -120, 0},
  };
  for (const Case& c : cases) {
    const RxWindow w = rxWindow(c.previous, c.current);
    EXPECT_NEAR(w.levelDb, c.levelDb, 1e-9) << c.what;
    EXPECT_NEAR(w.concealedPct, c.concealedPct, 1e-9) << c.what;
  }
  EXPECT_EQ(fixed(nan, 1), "NaN");
  EXPECT_EQ(fixed(-28.66, 1), "-28.7");
}

// IT2 names C2, so the answer is opus although another codec report, C1, comes first. The name is
// the part after "audio/" in lower case. A type that is not text, an id that is not text and an id
// that matches no report all end as "?".
TEST(CodecOf, FollowsTheCodecIdToTheCodecReport) {
  const std::vector<StatsReport> reports = {
      {"IT1", "inbound-rtp", {{"codecId", 7}}},  // not text: passed over
      {"IT2", "inbound-rtp", {{"codecId", "C2"}}},
      {"C1", "codec", {{"mimeType", "audio/PCMU"}}},
      {"C2", "codec", {{"mimeType", "audio/OPUS"}}},
      {"OT", "outbound-rtp", {{"codecId", "C3"}}},
      {"C3", "codec", {{"mimeType", 5}}},
  };
  EXPECT_EQ(codecOf(reports, "inbound-rtp"), "opus");
  EXPECT_EQ(codecOf(reports, "outbound-rtp"), "?");
  EXPECT_EQ(codecOf({reports[0]}, "inbound-rtp"), "?");
  EXPECT_EQ(codecOf({{"OT", "outbound-rtp", {{"codecId", "none"}}}}, "outbound-rtp"), "?");
  // Control characters become visible text, so a name with a line break cannot begin a log line of
  // its own.
  EXPECT_EQ(escapeControls(QStringLiteral("ann\nvoice tx codec=fake\x1b[2J")), "ann\\x0avoice tx codec=fake\\x1b[2J");
}

class StatsRoomTest : public ::testing::Test {
 protected:
  // Separate from the constructor because a test must set script, and choose whether statistics
  // are logged, before the room is made and connected.
  void make(bool logStats) {
    VoiceRoomConfig config;
    config.logStats = logStats;
    room = std::make_unique<LiveKitVoiceRoom>(
        config,
        [this](const LinkOptions&) {
          auto l = std::make_shared<ScriptedLink>(&journal);
          // Runs before the room gets the link, so the scripted people and reports are there from
          // the first call.
          if (script) {
            script(*l);
          }
          link = l;
          return l;
        },
        time, time);
    log = std::make_unique<EventLog>(room->events());
    const auto sub = LogRoot::instance().listen([this](const LogRecord& r) {
      // Keeps the statistics lines only: other loggers, and other messages of this one, are passed
      // over.
      if (r.loggerName == QLatin1String("voice.lk") && r.message.startsWith(QLatin1String("voice ")))
        lines << r.message;
    });
    subscription = sub;
    auto done = start(room->connect(QStringLiteral("ws://rooms"), QStringLiteral("tok"), std::nullopt, std::nullopt));
    drain();
    // A failed ASSERT leaves make() but not the test that called it.
    ASSERT_TRUE(done->done && !done->error);
    // Events from connecting are dropped, so the tests count from an empty log.
    log->names.clear();
    log->all.clear();
  }
  // The log root outlives the test and its listener points into this fixture, so it has to be
  // cancelled before the members go.
  ~StatsRoomTest() override { LogRoot::instance().cancel(subscription); }

  QStringList journal;
  QStringList lines;
  LogRoot::Subscription subscription = 0;
  base::FakeTime time;
  std::function<void(ScriptedLink&)> script;
  std::shared_ptr<ScriptedLink> link;
  std::unique_ptr<LiveKitVoiceRoom> room;
  std::unique_ptr<EventLog> log;
};

TEST_F(StatsRoomTest, EveryFiveSecondsTheFriendsLinksAndAFriendWhoLeftIsForgotten) {
  make(false);
  time.advance(5000);
  drain();
  ASSERT_EQ(log->names, QStringList{"FriendLinksChanged"});
  EXPECT_TRUE(std::get<FriendLinksChanged>(log->all[0]).links.empty()) << "no friends: an empty map all the same";

  link->addRemote("u7");
  link->addRemote("guest");
  link->stats["TR_u7"] = {{"IT", "inbound-rtp", {{"packetsReceived", 100}, {"packetsLost", 0}, {"jitter", 0.01}}}};
  // The guest gets the same readable statistics as u7, so its absence from the map can only come
  // from not being a user.
  link->stats["TR_guest"] = link->stats["TR_u7"];
  time.advance(5000);
  drain();
  ASSERT_EQ(log->names.size(), 2);
  const auto& links = std::get<FriendLinksChanged>(log->all[1]).links;
  ASSERT_EQ(links.size(), 1u);
  // The reports give jitter in seconds and the event in milliseconds: 0.01 becomes 10.
  EXPECT_NEAR(links.at(7).jitter, 10.0, 1e-9);
  EXPECT_FALSE(journal.contains("stats guest")) << "a participant that is no user is not read";

  // Only the participant list is emptied. The statistics of TR_u7 can still be read, yet u7 must
  // not appear in the next map.
  link->remoteList.clear();
  time.advance(5000);
  drain();
  EXPECT_TRUE(std::get<FriendLinksChanged>(log->all.back()).links.empty());
  EXPECT_TRUE(lines.isEmpty()) << "statistics logging is off";
}

TEST_F(StatsRoomTest, TheStatisticsLogWritesOneLinePerVoiceAndOneForTheMicrophone) {
  script = [](ScriptedLink& l) {
    l.addRemote("u7", true, QStringLiteral("Ann\nvoice tx codec=forged"));
    // The received total of 0 is unusable, so the sample count comes from duration × clock rate.
    // The rate must be that of C1, which the voice names, and not the 0 of C0, which is listed
    // first. The level is 10 × log10(0.02 / 2.0) = -20 dB.
    l.stats["TR_u7"] = {
        {"IT",
         "inbound-rtp",
         {{"codecId", "C1"},
          {"totalSamplesReceived", 0},
          {"totalSamplesDuration", 2.0},
          {"totalAudioEnergy", 0.02},
          {"concealedSamples", 960},
          {"jitter", 0.0123}}},
        {"C0", "codec", {{"clockRate", 0}}},
        {"C1", "codec", {{"mimeType", "audio/opus"}, {"clockRate", 48000}}},
    };
    l.senderStats = std::vector<StatsReport>{
        {"OT", "outbound-rtp", {{"codecId", "C2"}, {"packetsSent", 15230}}},
        {"C2", "codec", {{"mimeType", "audio/opus"}}},
        {"MS", "media-source", {{"totalAudioEnergy", "n/a"}, {"totalSamplesDuration", 1.0}}},
    };
  };
  make(true);
  room->setSenderLevels({{7, 3}});
  // Ten seconds bring one line for u7 and one for the microphone, although the 5 s link tick falls
  // due twice in that time.
  time.advance(10000);
  drain();
  ASSERT_EQ(lines.size(), 2) << lines.join("\n").toStdString();
  // 96000 samples from 2 s at 48 kHz; 960 of them concealed: 1 %.
  EXPECT_EQ(lines[0],
            "voice rx Ann\\x0avoice tx codec=forged codec=opus level=-20.0 concealed_pct=1.00 jitter_ms=12.3 "
            "gain_db=0.0 reported=3");
  EXPECT_EQ(lines[1], "voice tx codec=opus level=-120.0 packets=15230");
  lines.clear();
  room->setLevelling(false);
  time.advance(10000);
  drain();
  ASSERT_EQ(lines.size(), 2);
  // The counters have not moved since the first line, so level and concealment fall to their empty
  // values. Jitter is a current reading, not a difference, and stays 12.3. The levelling field is
  // written only while levelling is off.
  EXPECT_TRUE(lines[0].endsWith(" level=-120.0 concealed_pct=0.00 jitter_ms=12.3 gain_db=0.0 reported=3 levelling=off"))
      << lines[0].toStdString();
}

TEST(VoicePeerConnection, CloseAndDisposeAreOneReleaseThatOutlastsAFailingStep) {
  QStringList steps;
  std::vector<QString> warnings;
  const auto sub = LogRoot::instance().listen([&](const LogRecord& r) {
    if (r.loggerName == QLatin1String("voice.pc"))
      warnings.push_back(r.message);
  });
  {
    // The step in the middle throws, so the close step after it shows that the release carries on.
    VoicePeerConnection connection({[&] { steps << "cancel"; },
                                    [&] {
                                      steps << "dispose";
                                      throw std::runtime_error("native side gone");
                                    },
                                    [&] { steps << "close"; }});
    int events = 0;
    QObject::connect(connection.socket(), &QWebSocket::textMessageReceived, [&] { ++events; });
    connection.close();
    EXPECT_TRUE(connection.released());
    // The socket object still exists after the release, so the signal can be sent by hand; the
    // handler connected above must no longer hear it.
    emit connection.socket()->textMessageReceived(QStringLiteral("late"));
    EXPECT_EQ(events, 0) << "released: no event of the connection reaches anyone";
    connection.dispose();
  }
  // Cancelled only after the connection's scope has ended, so a second round of steps or warnings
  // from its destructor would be caught too.
  LogRoot::instance().cancel(sub);
  EXPECT_EQ(steps, (QStringList{"cancel", "dispose", "close"})) << "each step once, the failure did not stop the rest";
  // The warning names the step and the exception's type but leaves out its message text.
  EXPECT_EQ(warnings, std::vector<QString>{"peer connection dispose failed: runtime_error"});
  EXPECT_TRUE(createVoicePeerConnection()->socket() != nullptr);
}

}  // namespace
}  // namespace tovrin::app::testing
