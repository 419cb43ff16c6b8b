/*
 * Checks the parts of the voice transport that need no room: reading a user id out of a
 * participant's identity, the queue that delivers transport events, and the text of a camera
 * error. Events are emitted first and delivered when the event loop runs, so the tests call
 * processEvents() between emitting and checking.
 */
#include "app/voice/voice_transport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <vector>

#include "app/tests/voice/fake_transport.h"

namespace tovrin::app {
namespace {

TEST(UserOfIdentity, TakesOnlyLowerUAndDigits) {
  struct Case {
    const char* identity;
    std::optional<std::int64_t> user;
  };
  // Leading zeros are accepted, so "u007" and "u7" name the same user; spaces and line ends are
  // not trimmed.
  const Case cases[] = {
      {"u7", 7},
      {"u007", 7},
      {"u42", 42},
      {"u", std::nullopt},
      {"u7x", std::nullopt},
      {"U7", std::nullopt},
      {"x7", std::nullopt},
      {"7", std::nullopt},
      {"", std::nullopt},
      {" u7", std::nullopt},
      {"u7\n", std::nullopt},
      {"u99999999999999999999", std::nullopt},  // out of range
      {"u\u0663", std::nullopt},                // an Arabic-Indic digit is no decimal digit here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(userOfIdentity(QString::fromUtf8(c.identity)), c.user) << c.identity;
  }
}

TEST(TransportEvents, DeliverLaterInOrderToThoseSubscribedAtEmission) {
  TransportEvents events;
  std::vector<QString> first;
  std::vector<QString> late;
  events.subscribe([&](const TransportEvent& e) { first.push_back(transportEventName(e)); });
  events.emitEvent(RemotesChanged{{1}});
  events.emitEvent(TransportConnected{});
  EXPECT_TRUE(first.empty()) << "delivered inside the emitting call";
  // Subscribed after both were emitted: it gets neither.
  events.subscribe([&](const TransportEvent& e) { late.push_back(transportEventName(e)); });
  QCoreApplication::processEvents();
  EXPECT_EQ(first, (std::vector<QString>{"RemotesChanged", "TransportConnected"}));
  EXPECT_TRUE(late.empty());
}

TEST(TransportEvents, CancelledListenerGetsNothingPending) {
  TransportEvents events;
  int a = 0;
  int b = 0;
  // Declared ahead of its subscription because the first listener captures it by reference and
  // reads it at delivery.
  TransportEvents::Subscription subB = 0;
  // The first listener cancels the second while an event for both is being delivered.
  events.subscribe([&](const TransportEvent&) {
    ++a;
    events.cancel(subB);
  });
  subB = events.subscribe([&](const TransportEvent&) { ++b; });
  events.emitEvent(TransportReconnecting{});
  events.emitEvent(TransportReconnected{});
  QCoreApplication::processEvents();
  // The second delivery cancels the same subscription again, which must not disturb the first
  // listener. The other had two events waiting and gets neither.
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 0);
}

TEST(CameraUnavailable, TextNamesTheProblem) {
  // The text carries the problem's name, not its number.
  EXPECT_EQ(CameraUnavailable(CameraProblem::busy).toString(), "CameraUnavailable(busy)");
  EXPECT_EQ(CameraUnavailable(CameraProblem::notAllowed).toString(), "CameraUnavailable(notAllowed)");
}

}  // namespace
}  // namespace tovrin::app
