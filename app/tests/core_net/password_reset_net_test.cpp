// The asking side of a password reset against a real tovrin-devserver: an admin on a second
// connection approves, the new password logs in and the old sessions are ended; a server without
// password reset shows as unsupported.
#include <QNetworkAccessManager>

#include <gtest/gtest.h>
#include <memory>

#include "app/controller/password_reset_flow.h"
#include "app/net/tovrin_api.h"
#include "app/net/tovrin_connection.h"
#include "app/tests/net/api_outcome.h"
#include "app/tests/net/await_call.h"
#include "base/qt/qt_time.h"
#include "tests/support/dev_server.h"

namespace tovrin::app {
namespace {

using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

const QString kPassword = QStringLiteral("demo-pass-4711");

using test::await;

QCoro::Task<void> keep(QCoro::Task<std::optional<AuthResponse>> task,
                       std::shared_ptr<std::optional<std::optional<AuthResponse>>> out) {
  *out = co_await std::move(task);
}

struct Link {
  Link(const QUrl& server, const QString& token, base::Timers& timers) : link(server, token, timers) {
    QObject::connect(&link, &TovrinConnection::message, [this](const ServerFrame& f) { frames.push_back(f); });
    link.start();
  }
  template <typename F>
  const F* waitFor() {
    const F* found = nullptr;
    spinUntil([&] {
      for (const ServerFrame& f : frames)
        if (const auto* m = f->as<F>())
          found = m;
      return found != nullptr;
    });
    return found;
  }
  TovrinConnection link;
  std::vector<ServerFrame> frames;
};

struct ResetServer {
  ResetServer() {
    EXPECT_TRUE(server.start()) << server.error().toStdString();
    anonymous = std::make_shared<const TovrinApi>(server.url(), nam, std::nullopt, timers);
  }
  DevServer server{{"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword}};
  base::QtTimers timers;
  QNetworkAccessManager nam;
  std::shared_ptr<const TovrinApi> anonymous;
};

TEST(PasswordResetNet, ApprovedFromASecondConnectionThenTheNewPasswordLogsIn) {
  ResetServer s;
  const AuthResponse ann = await(s.anonymous->login("ann", kPassword));
  const AuthResponse bob = await(s.anonymous->login("bob", kPassword));
  Link admin(s.server.url(), ann.token, s.timers);
  Link oldBob(s.server.url(), bob.token, s.timers);
  ASSERT_NE(admin.waitFor<ServerReady>(), nullptr);
  ASSERT_NE(oldBob.waitFor<ServerReady>(), nullptr);

  PasswordResetFlow flow(s.timers);
  flow.ask(resetCallsOn(s.anonymous), "bob");
  ASSERT_TRUE(spinUntil([&] { return flow.stage() == ResetStage::waiting; }));
  ASSERT_TRUE(flow.code().has_value());

  // The admin sees the request with the same code and approves it.
  const ServerPasswordResets* asked = admin.waitFor<ServerPasswordResets>();
  ASSERT_NE(asked, nullptr);
  ASSERT_EQ(asked->requests.size(), 1);
  EXPECT_EQ(asked->requests[0].username, "bob");
  EXPECT_EQ(asked->requests[0].code, *flow.code());
  ASSERT_TRUE(admin.link.send(ClientPasswordResetDecide{asked->requests[0].id, true}));

  ASSERT_TRUE(spinUntil([&] { return flow.stage() == ResetStage::approved; }));
  EXPECT_EQ(flow.decidedBy(), "ann");

  auto result = std::make_shared<std::optional<std::optional<AuthResponse>>>();
  keep(flow.complete("bobs-new-pass-1"), result);
  ASSERT_TRUE(spinUntil([&] { return result->has_value(); }));
  ASSERT_TRUE(**result);
  EXPECT_FALSE((**result)->token.isEmpty());
  EXPECT_EQ((**result)->user.username, "bob");
  EXPECT_EQ(flow.stage(), ResetStage::idle);
  EXPECT_FALSE(flow.pollTimerRunning());

  ASSERT_TRUE(spinUntil([&] { return oldBob.link.state() == LinkState::loggedOut; }));
  EXPECT_EQ(oldBob.link.endReason(), "password_reset");
  EXPECT_FALSE(await(s.anonymous->login("bob", "bobs-new-pass-1")).token.isEmpty());
}

TEST(PasswordResetNet, AServerWithoutResetIsUnsupportedAndAnUnknownNameIsAnError) {
  ResetServer s;
  PasswordResetFlow flow(s.timers);
  flow.ask(resetCallsOn(s.anonymous), "nobody");
  ASSERT_TRUE(spinUntil([&] { return !flow.busy(); }));
  EXPECT_EQ(flow.stage(), ResetStage::idle);
  EXPECT_TRUE(flow.error().has_value());

  ASSERT_TRUE(s.server.control("no-reset 1"));
  flow.ask(resetCallsOn(s.anonymous), "bob");
  ASSERT_TRUE(spinUntil([&] { return !flow.busy(); }));
  EXPECT_EQ(flow.stage(), ResetStage::unsupported);
  EXPECT_FALSE(flow.error().has_value());
  EXPECT_FALSE(flow.pollTimerRunning());
}

}  // namespace
}  // namespace tovrin::app
