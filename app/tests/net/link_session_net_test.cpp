// A scripted client session against a real tovrin-devserver on loopback: register, log in, open
// the link, send and see the echo on a second link, survive a server restart, and end.
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>

#include "app/net/tovrin_api.h"
#include "app/net/tovrin_connection.h"
#include "base/qt/qt_time.h"
#include "tests/support/dev_server.h"

namespace tovrin::app {
namespace {

using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

const QString kPassword = QStringLiteral("demo-pass-4711");

struct Outcome {
  bool done = false;
  std::optional<ApiJson> value;
  std::optional<ApiException> error;
};

QCoro::Task<void> capture(QCoro::Task<ApiJson> task, std::shared_ptr<Outcome> out) {
  try {
    out->value = co_await std::move(task);
  } catch (const ApiException& e) {
    out->error = e;
  }
  out->done = true;
}

ApiJson await(QCoro::Task<ApiJson> task) {
  auto out = std::make_shared<Outcome>();
  capture(std::move(task), out);
  EXPECT_TRUE(spinUntil([&] { return out->done; }));
  EXPECT_FALSE(out->error.has_value()) << out->error->toString().toStdString();
  return out->value.value_or(ApiJson());
}

// One link and the frames it delivered.
struct Member {
  Member(const QUrl& server, const QString& token, base::Timers& timers) : link(server, token, timers) {
    QObject::connect(&link, &TovrinConnection::message, [this](const ServerFrame& f) { frames.push_back(f); });
    link.start();
  }
  bool waitReady() {
    return spinUntil([this] { return link.state() == LinkState::ready && !frames.empty(); });
  }
  std::optional<ServerFrame> waitFor(const QString& tag, const std::string& content = {}) {
    std::optional<ServerFrame> found;
    spinUntil([&] {
      for (const ServerFrame& f : frames) {
        if (f.tag == tag && (content.empty() || f.d.value("content", "") == content))
          found = f;
      }
      return found.has_value();
    });
    return found;
  }
  TovrinConnection link;
  std::vector<ServerFrame> frames;
};

TEST(LinkSession, LoginReadySendEchoRestartAndEnd) {
  QTemporaryDir dir;
  DevServer server({"--demo", "--data", dir.filePath("state.json")}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  base::QtTimers timers;
  QNetworkAccessManager nam;

  const TovrinApi anonymous(server.url(), nam, std::nullopt, timers);
  const ApiJson ann = await(anonymous.login("ann", kPassword));
  const QString annToken = QString::fromStdString(ann["token"].get<std::string>());
  const TovrinApi annApi(server.url(), nam, annToken, timers);
  const ApiJson invite = await(annApi.createInvite());
  const ApiJson dan =
      await(anonymous.register_(QString::fromStdString(invite["code"].get<std::string>()), "dan", "dans-pass-1"));
  ASSERT_EQ(dan["user"]["username"], "dan");

  Member annLink(server.url(), annToken, timers);
  Member danLink(server.url(), QString::fromStdString(dan["token"].get<std::string>()), timers);
  ASSERT_TRUE(annLink.waitReady());
  ASSERT_TRUE(danLink.waitReady());
  EXPECT_EQ(annLink.frames.front().tag, "ready");
  EXPECT_EQ(annLink.frames.front().d["me"]["username"], "ann");
  const std::int64_t general = annLink.frames.front().d["channels"][0]["id"];

  ASSERT_TRUE(annLink.link.send(ApiJson{{"t", "msg_send"}, {"d", {{"channel_id", general}, {"content", "hi dan"}}}}));
  const auto echo = danLink.waitFor("msg_new", "hi dan");
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->d["author"], "ann");
  EXPECT_TRUE(annLink.waitFor("msg_new", "hi dan").has_value());
  const ApiJson page = await(annApi.history(general, std::nullopt, 10));
  ASSERT_EQ(page["messages"].size(), 1u);

  // The server goes away and comes back on the same port: the link redials and is ready again.
  int readyAgain = 0;
  QObject::connect(&annLink.link, &TovrinConnection::readyAgain, [&] { ++readyAgain; });
  ASSERT_TRUE(server.restart()) << server.error().toStdString();
  ASSERT_TRUE(spinUntil([&] { return readyAgain == 1; }, 20000));
  EXPECT_EQ(annLink.link.state(), LinkState::ready);
  ASSERT_TRUE(annLink.link.send(ApiJson{{"t", "msg_send"}, {"d", {{"channel_id", general}, {"content", "back"}}}}));
  EXPECT_TRUE(annLink.waitFor("msg_new", "back").has_value());

  // The server ends one session: that link stops for good with the reason.
  ASSERT_TRUE(danLink.waitFor("ready").has_value());
  ASSERT_TRUE(spinUntil([&] { return danLink.link.state() == LinkState::ready; }, 20000));
  ASSERT_TRUE(server.control("end-session dan password_reset"));
  ASSERT_TRUE(spinUntil([&] { return danLink.link.state() == LinkState::loggedOut; }));
  EXPECT_EQ(danLink.link.endReason(), QString("password_reset"));
  annLink.link.close();
}

TEST(LinkSession, ARefusedUpgradeIsToldApartFromOtherFailures) {
  DevServer server({"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  base::QtTimers timers;
  TovrinConnection refused(server.url(), "not-a-token", timers);
  refused.start();
  ASSERT_TRUE(spinUntil([&] { return refused.state() == LinkState::loggedOut; }));
  EXPECT_EQ(refused.endReason(), std::nullopt);

  // A server that is gone is a plain connect failure: the link waits and tries again.
  const QUrl gone = server.url();
  server.kill();
  TovrinConnection down(gone, "any", timers);
  down.start();
  ASSERT_TRUE(spinUntil([&] { return down.state() == LinkState::waiting; }));
  down.close();
}

}  // namespace
}  // namespace tovrin::app
