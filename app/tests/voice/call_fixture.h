/*
 * Surrounds a real CallController with everything a test needs to play server, room and clock.
 * What the controller sends or plays collects in `frames`, `cues` and `transport.calls`; input
 * goes through `server`, `room` and `advance`, which settle before returning, so results can be
 * checked straight away. Calling `join` directly does not settle. `connected` runs the usual
 * start, join first and then the token.
 */
#pragma once

// A call controller over the fake transport, the fake clock and recorders of frames and cues.

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "app/tests/voice/fake_transport.h"
#include "app/voice/call_controller.h"
#include "base/fake_time.h"

namespace tovrin::app::testing {

constexpr std::int64_t kChannel = 5;
constexpr std::int64_t kOther = 6;

class CallTest : public ::testing::Test {
 protected:
  CallTest() { call = makeCall(); }

  // The callbacks read `url` and `listedIn` when they are called, so a test may change them during
  // a call. A second controller shares the transport, the clock and the recorders, whose contents
  // carry over.
  std::unique_ptr<CallController> makeCall() {
    CallDeps deps;
    deps.channelName = [](std::int64_t id) {
      return id == kChannel ? QStringLiteral("Lounge") : QStringLiteral("voice");
    };
    deps.playCue = [this](Cue cue) { cues.push_back(cue); };
    deps.livekitUrl = [this] { return url; };
    deps.myVoiceChannel = [this] { return listedIn; };
    deps.userName = [](std::int64_t id) { return QStringLiteral("user%1").arg(id); };
    deps.send = [this](const ClientMsg& frame) {
      frames.push_back(frame);
      return true;
    };
    return std::make_unique<CallController>(std::move(deps), transport, time);
  }

  void settle() {
    // Several rounds, as one finished coroutine step can queue the next.
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::processEvents();
    }
  }
  void advance(std::int64_t ms) {
    time.advance(ms);
    settle();
  }
  void server(ServerMsg frame) {
    call->onServer(frame);
    settle();
  }
  void token(std::int64_t channel = kChannel) {
    ServerVoiceToken t;
    t.channelId = channel;
    t.room = QStringLiteral("room");
    t.token = QStringLiteral("tok");
    server(t);
  }
  void error(const char* code) {
    ServerError e;
    e.code = QString::fromLatin1(code);
    e.message = QStringLiteral("no");
    server(e);
  }
  void room(TransportEvent event) {
    transport.emitEvent(std::move(event));
    settle();
  }
  void connected(std::int64_t channel = kChannel) {
    call->join(channel);
    token(channel);
    settle();
    ASSERT_EQ(call->phase(), CallPhase::connected);
  }
  void clearRecords() {
    frames.clear();
    cues.clear();
    transport.calls.clear();
  }
  int count(Cue cue) const { return static_cast<int>(std::count(cues.begin(), cues.end(), cue)); }
  template <typename T>
  int sent() const {
    int n = 0;
    for (const auto& f : frames) {
      n += f.is<T>() ? 1 : 0;
    }
    return n;
  }
  std::vector<ClientVoiceJoin> joins() const {
    std::vector<ClientVoiceJoin> out;
    for (const auto& f : frames) {
      if (const auto* j = f.as<ClientVoiceJoin>()) {
        out.push_back(*j);
      }
    }
    return out;
  }
  // Searches from the back, so it gives the latest report since the frames were cleared, or
  // nullopt if there was none.
  std::optional<ClientVoiceState> lastState() const {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      if (const auto* s = it->as<ClientVoiceState>()) {
        return *s;
      }
    }
    return std::nullopt;
  }

  base::FakeTime time;
  FakeVoiceTransport transport;
  std::optional<QString> url = QStringLiteral("wss://lk");
  std::optional<std::int64_t> listedIn = kChannel;
  std::vector<ClientMsg> frames;
  std::vector<Cue> cues;
  // Last member, therefore destroyed first, while the recorders its callbacks write to still
  // exist.
  std::unique_ptr<CallController> call;
};

}  // namespace tovrin::app::testing
