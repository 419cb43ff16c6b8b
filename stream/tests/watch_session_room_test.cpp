// The watch session against a media room (the local server's own or a real livekit-server), with
// streamers publishing from this process.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

// Before Qt: its keyword macros (emit, slots) clash with names in this.
#include "stream/src/watch/watch_session.h"

#include <QTcpServer>
#include <QTimer>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/fake_time.h"
#include "base/qt/qt_time.h"
#include "room/client/room.h"
#include "stream/src/control_record.h"
#include "stream/src/log.h"
#include "stream/src/watch/watch_start.h"
#include "stream/tests/stream_servers.h"

namespace tovrin::stream {
namespace {

using testing::spinUntil;
using testing::StreamServers;
using testing::Transport;

// The lines a logger writes while this lives.
class LogLines {
 public:
  explicit LogLines(std::shared_ptr<spdlog::logger> log)
      : log_(std::move(log)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000)) {
    log_->sinks().push_back(sink_);
  }
  ~LogLines() { std::erase(log_->sinks(), sink_); }
  bool has(const std::string& part) const {
    const auto lines = sink_->last_formatted();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::vector<std::string> text_lines() const { return sink_->last_formatted(); }
  std::string text() const {
    std::string out;
    for (const auto& l : sink_->last_formatted()) {
      out += l;
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// As the watch start-up does, before this process's first room.
class PassthroughDecoding : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(use_passthrough_decoding(*logger(target::kWatch))); }
};
const auto* const kPassthrough = ::testing::AddGlobalTestEnvironment(new PassthroughDecoding);

template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> result;
  auto done = task.then([&](T value) { result = std::move(value); });
  EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, 15000));
  return result.value_or(T{});
}

// A participant that shares a "screen" whose every unit is a keyframe whose IDR slice is of one
// marker byte (its last byte tells whose it is, whatever a link puts before it), and optionally
// game audio.
struct Streamer {
  std::unique_ptr<room::Room> room = std::make_unique<room::Room>();
  std::shared_ptr<room::EncodedVideoSource> video = std::make_shared<room::EncodedVideoSource>(64, 64);
  std::shared_ptr<room::AudioSource> audio;
  std::uint8_t marker = 0;
  std::uint32_t timestamp = 0;
  QTimer feed;

  bool start(const QString& url, const QString& token, std::uint8_t mark, bool game_audio) {
    marker = mark;
    room::RoomOptions options;
    options.autoSubscribe = false;
    if (!run(room->connect(url, token, options)).isEmpty()) {
      return false;
    }
    room::TrackPublishOptions v;
    v.name = QStringLiteral("screen");
    v.source = room::TrackSource::ScreenShare;
    v.codec = room::MediaCodec::H264;
    if (run(room->publishVideo(video, v)).sid.isEmpty()) {
      return false;
    }
    if (game_audio) {
      audio = std::make_shared<room::AudioSource>(48000, 2);
      room::TrackPublishOptions a;
      a.name = QStringLiteral("game");
      a.source = room::TrackSource::ScreenShareAudio;
      a.codec = room::MediaCodec::Opus;
      if (run(room->publishAudio(audio, a)).sid.isEmpty()) {
        return false;
      }
    }
    QObject::connect(&feed, &QTimer::timeout, [this] {
      media::EncodedUnit unit;
      // A 64x64 baseline stream's parameter sets: a media server takes a keyframe by its SPS.
      std::vector<std::uint8_t> bytes{0,    0,    0,    1,    0x67, 0x42, 0xc0, 0x0a, 0xdc, 0x42, 0x6c, 0x04, 0x40,
                                      0x00, 0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc4, 0x89, 0xe0, 0,
                                      0,    0,    1,    0x68, 0xce, 0x0f, 0x2c, 0x80, 0,    0,    0,    1,    0x65};
      bytes.resize(bytes.size() + 32, marker);
      unit.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
      unit.timestamp = timestamp += 3000;
      unit.keyframe = true;
      video->captureEncodedFrame(unit);
      if (audio) {
        const std::vector<std::int16_t> tone(960 * 2, 1000);
        audio->captureFrame(tone.data(), 960);
      }
    });
    feed.start(20);
    return true;
  }
};

class WatchSessionInARoom : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (const QString why = server_.missing(); !why.isEmpty()) {
      GTEST_SKIP() << why.toStdString();
    }
    ASSERT_TRUE(server_.start()) << server_.error().toStdString();
  }

  QString url() const { return server_.url(); }
  QString token(const char* identity, const char* grant) {
    const auto t = server_.token("stream-3", identity, grant);
    EXPECT_TRUE(t);
    return t.value_or(QString());
  }

  void start_session(std::string token, base::Timers* timers = nullptr, std::optional<QString> at = std::nullopt) {
    auto [units_tx, units_rx] = base::channel<stream_media::ReceivedUnit>(kUnitQueueCapacity);
    auto [sound_tx, sound_rx] = base::channel<GameSoundFrame>(kSoundQueueCapacity);
    auto [events_tx, events_rx] = base::channel<SessionEvent>();
    units_.emplace(std::move(units_rx));
    sound_.emplace(std::move(sound_rx));
    events_.emplace(std::move(events_rx));
    WatchSessionInputs in{std::move(units_tx), std::move(sound_tx),  at.value_or(url()).toStdString(),
                          std::move(token),    std::move(events_tx), counters_};
    session_ = std::make_unique<WatchSession>(std::move(in), timers != nullptr ? *timers : timers_,
                                              [] { return std::chrono::steady_clock::now(); });
    task_.emplace(session_->run());
  }

  // Joins as "viewer-1" and is granted control of "streamer-a": true once the control connection is up.
  bool joined_with_control(const std::ostringstream& log_text, base::Timers* timers = nullptr) {
    start_session(token("viewer-1", "viewer").toStdString(), timers);
    if (!spinUntil([&] {
          drain();
          return event<EventJoined>() != nullptr;
        })) {
      return false;
    }
    session_->command(SessionGrant{"streamer-a", token("viewer-1-control", "viewer").toStdString()});
    return spinUntil([&] { return log_text.str().find("watch: control connection up") != std::string::npos; });
  }

  // Drains the queues into what was seen so far.
  void drain() {
    while (true) {
      auto r = units_->try_recv();
      if (!r.item) {
        break;
      }
      markers_.push_back(r.item->bytes && !r.item->bytes->empty() ? r.item->bytes->back() : 0);
    }
    while (true) {
      auto r = sound_->try_recv();
      if (!r.item) {
        break;
      }
      ++sound_frames_;
    }
    while (true) {
      auto r = events_->try_recv();
      if (!r.item) {
        break;
      }
      events_seen_.push_back(std::move(*r.item));
    }
  }
  void expect_failed_join_without(const std::string& bad);
  bool saw_marker(std::uint8_t m) const { return std::find(markers_.begin(), markers_.end(), m) != markers_.end(); }
  template <typename E>
  const E* event() const {
    for (const auto& e : events_seen_) {
      if (const auto* p = std::get_if<E>(&e)) {
        return p;
      }
    }
    return nullptr;
  }

  StreamServers server_{GetParam()};
  base::QtTimers timers_;
  base::FakeTime fake_time_;  // outlives the session that may use it
  std::shared_ptr<ReceiveCounters> counters_ = std::make_shared<ReceiveCounters>();
  std::optional<base::Receiver<stream_media::ReceivedUnit>> units_;
  std::optional<base::Receiver<GameSoundFrame>> sound_;
  std::optional<base::Receiver<SessionEvent>> events_;
  std::unique_ptr<WatchSession> session_;
  std::optional<QCoro::Task<>> task_;
  std::vector<std::uint8_t> markers_;
  std::size_t sound_frames_ = 0;
  std::vector<SessionEvent> events_seen_;
};

TEST_P(WatchSessionInARoom, OnlyTheFirstStreamerIsWatchedUntilItLeaves) {
  Streamer first;
  ASSERT_TRUE(first.start(url(), token("streamer-a", testing::kStreamerRole), 0xA1, true));
  start_session(token("viewer-1", "viewer").toStdString());
  ASSERT_TRUE(spinUntil([&] {
    drain();
    return saw_marker(0xA1) && sound_frames_ > 5;
  })) << "units "
      << markers_.size() << " sound " << sound_frames_ << "\n"
      << server_.media_log();
  ASSERT_TRUE(session_->streamer());
  EXPECT_EQ(*session_->streamer(), QStringLiteral("streamer-a"));
  EXPECT_NE(event<EventJoined>(), nullptr);
  EXPECT_NE(event<EventScreenShareSubscribed>(), nullptr);
  EXPECT_NE(event<EventGameAudioSubscribed>(), nullptr);

  // A second participant sharing a screen is not mixed in.
  Streamer second;
  ASSERT_TRUE(second.start(url(), token("streamer-b", testing::kStreamerRole), 0xB2, false));
  markers_.clear();
  ASSERT_TRUE(spinUntil([&] {
    drain();
    return std::count(markers_.begin(), markers_.end(), 0xA1) > 20;
  }));
  EXPECT_FALSE(saw_marker(0xB2));

  // The first streamer leaves: the next one's screen share is taken.
  first.feed.stop();
  first.room->disconnect();
  markers_.clear();
  ASSERT_TRUE(spinUntil([&] {
    drain();
    return saw_marker(0xB2);
  }));
  EXPECT_EQ(*session_->streamer(), QStringLiteral("streamer-b"));
  EXPECT_GT(counters_->units.load(), 0u);
  EXPECT_GT(counters_->bytes.load(), 0u);

  session_->command(SessionStop{});
  EXPECT_TRUE(session_->ended());
  // The session lets go of its queues: the decode and sound threads see them close.
  drain();
  EXPECT_FALSE(units_->recv_for(std::chrono::milliseconds(100)).item);
  EXPECT_EQ(units_->recv_for(std::chrono::milliseconds(100)).status, base::RecvStatus::Closed);
}

// The figures of the statistics tick are what the room measured on this connection.
TEST_P(WatchSessionInARoom, TheNetFiguresCarryTheRoomsRoundTripBufferAndRoute) {
  base::FakeTime& ticks = fake_time_;
  Streamer streamer;
  ASSERT_TRUE(streamer.start(url(), token("streamer-a", testing::kStreamerRole), 0xA1, false));
  start_session(token("viewer-1", "viewer").toStdString(), &ticks);
  // Units for more than a second: the room has heard its first pong by then.
  ASSERT_TRUE(spinUntil([&] {
    drain();
    return markers_.size() > 80;
  }));
  std::vector<NetFigures> nets;
  for (int tick = 0; tick < 5 && (nets.empty() || !nets.back().rtt_ms); ++tick) {
    ticks.advance(10000);
    drain();
    for (const auto& e : events_seen_) {
      if (const auto* n = std::get_if<EventNet>(&e)) {
        nets.push_back(n->figures);
      }
    }
    events_seen_.clear();
  }
  ASSERT_FALSE(nets.empty());
  const NetFigures& f = nets.back();
  ASSERT_TRUE(f.rtt_ms);
  EXPECT_GT(*f.rtt_ms, 0.0f);
  ASSERT_TRUE(f.buffer_ms);
  EXPECT_GE(*f.buffer_ms, 0.0f);
  EXPECT_EQ(f.route, std::optional<std::string>("host"));
  EXPECT_EQ(f.network, std::optional<std::string>("loopback"));
  EXPECT_EQ(f.relay, std::nullopt);
  EXPECT_GT(f.packets, 0u);
  // A decoder's request goes out with the next unit and is counted as a picture-loss request. Over
  // LiveKit the count is the connection's, whose figures come a little later: a later tick has it.
  (void)streamer.video->takeKeyframeRequest();  // the subscription's own
  session_->command(SessionKeyframeRequest{});
  ASSERT_TRUE(spinUntil([&] { return streamer.video->takeKeyframeRequest(); }));
  std::uint64_t plis = 0;
  EXPECT_TRUE(spinUntil([&] {
    ticks.advance(10000);
    drain();
    for (const auto& e : events_seen_) {
      if (const auto* n = std::get_if<EventNet>(&e)) {
        plis += n->figures.plis;
      }
    }
    events_seen_.clear();
    return plis >= 1;
  }));
}

// The video's jitter-buffer line carries the delays the room measured: over LiveKit the
// connection's own buffer comes first, with a target and a minimum of its own; the relay's room
// holds no such buffer and names none.
TEST_P(WatchSessionInARoom, TheVideoJitterBufferLineCarriesTheDelaysMeasured) {
  base::FakeTime& ticks = fake_time_;
  Streamer streamer;
  ASSERT_TRUE(streamer.start(url(), token("streamer-a", testing::kStreamerRole), 0xA1, false));
  LogLines lines(logger(target::kWatch));
  start_session(token("viewer-1", "viewer").toStdString(), &ticks);
  std::string line;
  ASSERT_TRUE(spinUntil(
      [&] {
        drain();
        if (markers_.size() > 20) {
          markers_.clear();
          ticks.advance(10000);
        }
        // Over LiveKit the connection's first snapshot may come after the first reading.
        for (const auto& l : lines.text_lines()) {
          if (l.find("watch: jitter buffer kind=video") != std::string::npos &&
              (!server_.livekit() || l.find("target_ms") != std::string::npos)) {
            line = l;
          }
        }
        return !line.empty();
      },
      20000))
      << lines.text();
  const auto figure = [&](const std::string& key) -> std::optional<double> {
    const auto at = line.find(" " + key + "=");
    if (at == std::string::npos) {
      return std::nullopt;
    }
    return std::stod(line.substr(at + key.size() + 2));
  };
  if (server_.livekit()) {
    ASSERT_TRUE(figure("target_ms")) << line;
    ASSERT_TRUE(figure("minimum_ms")) << line;
    EXPECT_GT(*figure("target_ms"), 0.0) << line;
    EXPECT_GT(*figure("minimum_ms"), 0.0) << line;
  } else {
    EXPECT_FALSE(figure("target_ms")) << line;
    EXPECT_FALSE(figure("minimum_ms")) << line;
  }
  ASSERT_TRUE(figure("emitted")) << line;
  EXPECT_GT(*figure("emitted"), 0.0) << line;
}

TEST_P(WatchSessionInARoom, AFailedSubscriptionIsLogged) {
  Streamer streamer;
  ASSERT_TRUE(streamer.start(url(), token("streamer-a", testing::kStreamerRole), 0xA1, false));
  LogLines lines(logger(target::kWatch));
  // A token without the grant to subscribe: the server refuses the screen share.
  start_session(token("viewer-1", "publisher").toStdString());
  ASSERT_TRUE(spinUntil([&] { return lines.has("watch: a subscription failed error=not allowed to subscribe"); }))
      << lines.text();
}

// The mode is the room client's once per process: after a room exists it cannot change.
TEST_P(WatchSessionInARoom, TheDecodeModeCannotChangeOnceARoomExists) {
  room::Room first;
  LogLines lines(logger(target::kWatch));
  EXPECT_FALSE(use_passthrough_decoding(*logger(target::kWatch)));
  EXPECT_TRUE(lines.has("watch: the LiveKit runtime came first; the SDK would decode video")) << lines.text();
}

TEST_P(WatchSessionInARoom, ADeletedRoomIsTheEndOfTheStream) {
  Streamer streamer;
  ASSERT_TRUE(streamer.start(url(), token("streamer-a", testing::kStreamerRole), 0xA1, false));
  start_session(token("viewer-1", "viewer").toStdString());
  ASSERT_TRUE(spinUntil([&] {
    drain();
    return saw_marker(0xA1);
  }));
  ASSERT_TRUE(server_.delete_room(QStringLiteral("stream-3"))) << server_.error().toStdString();
  ASSERT_TRUE(spinUntil([&] {
    drain();
    return event<EventRoomClosed>() != nullptr;
  }));
  EXPECT_TRUE(event<EventRoomClosed>()->stream_over);
  EXPECT_TRUE(session_->ended());
}

TEST_P(WatchSessionInARoom, AFailedJoinIsReportedWithoutTheToken) {
  const std::string bad = "not-a-token-but-a-secret";
  start_session(bad);
  ASSERT_NO_FATAL_FAILURE(expect_failed_join_without(bad));
}

// A token whose text the "<token>" mark itself contains.
TEST_P(WatchSessionInARoom, AFailedJoinWithAOneLetterTokenIsReported) {
  start_session("t");
  ASSERT_TRUE(spinUntil([&] {
    drain();
    return event<EventJoinFailed>() != nullptr;
  }));
  // The server's refusal in a line of the room client's, with every "t" marked once; over
  // LiveKit the refusal comes as the handshake's HTTP status.
  std::string refusal =
      server_.livekit() ? "refused: the server did not accept the access token (HTTP 401)" : "refused: malformed token";
  for (auto at = refusal.find('t'); at != std::string::npos; at = refusal.find('t', at + 7)) {
    refusal.replace(at, 1, "<token>");
  }
  EXPECT_EQ(event<EventJoinFailed>()->message, "could not join the stream room: " + refusal);
  EXPECT_TRUE(session_->ended());
}

void WatchSessionInARoom::expect_failed_join_without(const std::string& bad) {
  ASSERT_TRUE(spinUntil([&] {
    drain();
    return event<EventJoinFailed>() != nullptr;
  }));
  const auto& message = event<EventJoinFailed>()->message;
  EXPECT_EQ(message.rfind("could not join the stream room: ", 0), 0u) << message;
  EXPECT_EQ(message.find(bad), std::string::npos) << message;
  EXPECT_EQ(event<EventJoined>(), nullptr);
  EXPECT_TRUE(session_->ended());
}

TEST_P(WatchSessionInARoom, AMalformedIceSettingFailsTheJoinBeforeAnyConnection) {
  ::setenv("TOVRIN_STREAM_ICE", "http://x", 1);
  start_session(token("viewer-1", "viewer").toStdString());
  ::unsetenv("TOVRIN_STREAM_ICE");
  drain();
  ASSERT_NE(event<EventJoinFailed>(), nullptr);
  EXPECT_EQ(event<EventJoinFailed>()->message, "TOVRIN_STREAM_ICE: an entry is not a stun:, turn: or turns: URL");
  EXPECT_EQ(event<EventJoined>(), nullptr);
  EXPECT_TRUE(session_->ended());
  const auto failures = std::count_if(events_seen_.begin(), events_seen_.end(),
                                      [](const SessionEvent& e) { return std::holds_alternative<EventJoinFailed>(e); });
  EXPECT_EQ(failures, 1);
}

// The join under way comes to nothing, and at once, even with a server that never answers: a
// join left waiting when the session goes is never resumed.
TEST_P(WatchSessionInARoom, AStopWhileJoiningEndsAtOnce) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  for (const auto& at : {url(), QStringLiteral("ws://127.0.0.1:%1").arg(silent.serverPort())}) {
    SCOPED_TRACE(at.toStdString());
    events_seen_.clear();
    start_session(token("viewer-1", "viewer").toStdString(), nullptr, at);
    session_->command(SessionStop{});
    EXPECT_TRUE(session_->ended());
    EXPECT_TRUE(spinUntil([&] { return task_->isReady(); }, 3000));
    drain();
    EXPECT_EQ(event<EventJoined>(), nullptr);
  }
}

struct Heard {
  QByteArray payload;
  QString topic;
  QString from;
};

TEST_P(WatchSessionInARoom, AGrantOpensAControlConnectionThatTalksToTheStreamerAlone) {
  Streamer streamer;
  ASSERT_TRUE(streamer.start(url(), token("streamer-a", testing::kStreamerRole), 0xA1, false));
  std::vector<Heard> at_streamer;
  QObject::connect(streamer.room.get(), &room::Room::dataReceived,
                   [&](const QByteArray& p, const QString& t, const QString& f) {
                     at_streamer.push_back({p, t, f});
                   });
  room::Room bystander;
  room::RoomOptions plain;
  plain.autoSubscribe = false;
  ASSERT_TRUE(run(bystander.connect(url(), token("bystander", "viewer"), plain)).isEmpty());
  std::vector<Heard> at_bystander;
  QObject::connect(&bystander, &room::Room::dataReceived, [&](const QByteArray& p, const QString& t, const QString& f) {
    at_bystander.push_back({p, t, f});
  });

  start_session(token("viewer-1", "viewer").toStdString());
  ASSERT_TRUE(spinUntil([&] {
    drain();
    return event<EventJoined>() != nullptr;
  }));
  session_->command(SessionGrant{"streamer-a", token("viewer-1-control", "viewer").toStdString()});
  // Records go out once the connection is up; those sent before it are dropped and counted.
  const ControlRecord key{1234, 1, ControlKey{0x1E, true, 1}};
  QTimer sending;
  QObject::connect(&sending, &QTimer::timeout, [&] {
    session_->command(SessionOutgoingRecord{encode_control_record(key), true});
  });
  sending.start(50);
  ASSERT_TRUE(spinUntil([&] { return !at_streamer.empty(); }));
  sending.stop();
  const Heard& first = at_streamer.front();
  EXPECT_EQ(first.topic, QStringLiteral("control"));
  EXPECT_EQ(first.from, QStringLiteral("viewer-1-control"));  // the second identity, not the watching one
  const auto decoded = decode_control_record(reinterpret_cast<const std::uint8_t*>(first.payload.data()),
                                             static_cast<std::size_t>(first.payload.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, key);

  // The streamer's look records come back; a repeated number and another sender change nothing.
  auto look = [](std::uint32_t seq, bool on) {
    const auto bytes = encode_control_record(ControlRecord{1, seq, ControlLook{on}});
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
  };
  const QStringList to_control{QStringLiteral("viewer-1-control")};
  // The connection is up only once data can reach it: the first record is heard, sent once.
  EXPECT_TRUE(run(streamer.room->publishData(look(5, true), QStringLiteral("control"), true, to_control)).isEmpty());
  EXPECT_TRUE(run(streamer.room->publishData(look(5, false), QStringLiteral("control"), true, to_control)).isEmpty());
  EXPECT_TRUE(run(bystander.publishData(look(9, false), QStringLiteral("control"), true, to_control)).isEmpty());
  EXPECT_TRUE(run(streamer.room->publishData(look(6, false), QStringLiteral("control"), true, to_control)).isEmpty());
  std::vector<bool> looks;
  ASSERT_TRUE(spinUntil([&] {
    drain();
    looks.clear();
    for (const auto& e : events_seen_) {
      if (const auto* l = std::get_if<EventLookChanged>(&e)) {
        looks.push_back(l->on);
      }
    }
    return looks.size() >= 2;
  }));
  spinUntil([] { return false; }, 200);  // nothing more follows
  drain();
  EXPECT_EQ(looks, (std::vector<bool>{true, false}));
  EXPECT_EQ(event<EventControlOver>(), nullptr);
  EXPECT_TRUE(at_bystander.empty());

  // Control ends: the control connection leaves the room; the watching one stays.
  std::vector<QString> left;
  QObject::connect(streamer.room.get(), &room::Room::participantDisconnected,
                   [&](room::RemoteParticipant* p) { left.push_back(p->identity()); });
  session_->command(SessionControlEnded{});
  // LiveKit tells a participant nothing of those who may not publish, so only the relay's
  // streamer sees the control connection go.
  if (!server_.livekit()) {
    ASSERT_TRUE(spinUntil([&] { return !left.empty(); }));
    EXPECT_EQ(left, (std::vector<QString>{QStringLiteral("viewer-1-control")}));
  }
  EXPECT_FALSE(session_->ended());
}

TEST_P(WatchSessionInARoom, TheSessionsEndLeavesTheControlRoomWithARecordStillGoingOut) {
  Streamer streamer;
  ASSERT_TRUE(streamer.start(url(), token("streamer-a", testing::kStreamerRole), 0xA1, false));
  std::vector<QString> left;
  QObject::connect(streamer.room.get(), &room::Room::participantDisconnected,
                   [&](room::RemoteParticipant* p) { left.push_back(p->identity()); });
  int heard = 0;
  QObject::connect(streamer.room.get(), &room::Room::dataReceived,
                   [&](const QByteArray&, const QString&, const QString&) { ++heard; });
  std::ostringstream log_text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  logger(target::kWatch)->sinks().push_back(sink);
  // The session's time stands still: the record's answer ends the drain, not its time limit.
  ASSERT_TRUE(joined_with_control(log_text, &fake_time_));
  const ControlRecord key{1234, 1, ControlKey{0x1E, true, 1}};
  session_->command(SessionOutgoingRecord{encode_control_record(key), true});  // its publish is under way
  session_->command(SessionStop{});
  // Nothing of the close waits for a loop that runs after the session.
  const auto text = log_text.str();
  logger(target::kWatch)->sinks().pop_back();
  EXPECT_NE(text.find("watch: control records published=1 failed=0"), std::string::npos) << text;
  ASSERT_TRUE(spinUntil([&] { return (server_.livekit() || !left.empty()) && heard == 1; })) << server_.media_log();
  if (!server_.livekit()) {  // as above
    EXPECT_NE(std::find(left.begin(), left.end(), QStringLiteral("viewer-1-control")), left.end());
  }
}

TEST_P(WatchSessionInARoom, AControlRoomThatGoesAwayEndsItsEventsAndControl) {
  Streamer streamer;
  ASSERT_TRUE(streamer.start(url(), token("streamer-a", testing::kStreamerRole), 0xA1, false));
  std::ostringstream log_text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  logger(target::kWatch)->sinks().push_back(sink);
  ASSERT_TRUE(joined_with_control(log_text));
  // The control room lives under the session; one destroyed under its connection has no more events.
  const auto rooms = session_->findChildren<room::Room*>();
  ASSERT_EQ(rooms.size(), 1);
  delete rooms.front();
  ASSERT_TRUE(spinUntil([&] {
    drain();
    return event<EventControlOver>() != nullptr;
  }));
  EXPECT_NE(log_text.str().find("watch: the control connection's events ended"), std::string::npos) << log_text.str();
  EXPECT_NE(log_text.str().find("watch: control records published=0 failed=0"), std::string::npos);
  EXPECT_FALSE(session_->ended());  // watching goes on
  // A new grant connects again.
  session_->command(SessionGrant{"streamer-a", token("viewer-1-control2", "viewer").toStdString()});
  EXPECT_TRUE(spinUntil([&] { return log_text.str().find("identity=viewer-1-control2") != std::string::npos; }));
  logger(target::kWatch)->sinks().pop_back();
}

TEST_P(WatchSessionInARoom, ARefusedControlTokenEndsControl) {
  Streamer streamer;
  ASSERT_TRUE(streamer.start(url(), token("streamer-a", testing::kStreamerRole), 0xA1, false));
  start_session(token("viewer-1", "viewer").toStdString());
  ASSERT_TRUE(spinUntil([&] {
    drain();
    return event<EventJoined>() != nullptr;
  }));
  session_->command(SessionGrant{"streamer-a", "not-a-token"});
  ASSERT_TRUE(spinUntil([&] {
    drain();
    return event<EventControlOver>() != nullptr;
  }));
  EXPECT_FALSE(session_->ended());  // watching goes on
}

INSTANTIATE_TEST_SUITE_P(Transports, WatchSessionInARoom, ::testing::Values(Transport::relay, Transport::livekit),
                         testing::transport_name);

}  // namespace
}  // namespace tovrin::stream
