// A scripted client session against a real tovrin-devserver on loopback: register, log in, open
// the link, send and see the echo on a second link, survive a server restart, and end.
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>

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

// Handed to the server through its environment and then used to log ann in, so both sides must
// read this one constant.
const QString kPassword = QStringLiteral("demo-pass-4711");

using test::capture;
using test::Outcome;

using test::await;

// Runs a call that is meant to fail and hands back its exception. When the call succeeds or does
// not end in time, the expectations fail the test and the caller gets status -1 with code "none"
// instead of reading an empty optional.
template <typename T>
ApiException failureOf(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  capture(std::move(task), out);
  EXPECT_TRUE(spinUntil([&] { return out->done; }));
  EXPECT_TRUE(out->error.has_value()) << "the call succeeded";
  return out->error.value_or(ApiException(-1, "none", ""));
}

// One link and the frames it delivered.
struct Member {
  // The handler is connected before start(), so the first ready frame lands in frames. It captures
  // this, so a Member has to stay where it was built.
  Member(const QUrl& server, const QString& token, base::Timers& timers) : link(server, token, timers) {
    QObject::connect(&link, &TovrinConnection::message, [this](const ServerFrame& f) { frames.push_back(f); });
    link.start();
  }
  // Asks for a stored frame besides the state, because the test reads frames.front() right after
  // this returns true.
  bool waitReady() {
    return spinUntil([this] { return link.state() == LinkState::ready && !frames.empty(); });
  }
  // Scans the whole list from the start on each turn, so a frame that arrived before the call
  // counts as found; with several matches the latest is returned. Empty content matches on the tag
  // alone. With content given, only a ServerMsgNew can match, and m is checked before its payload
  // is read. Running out of time gives nullopt.
  std::optional<ServerFrame> waitFor(const QString& tag, const std::string& content = {}) {
    std::optional<ServerFrame> found;
    spinUntil([&] {
      for (const ServerFrame& f : frames) {
        const auto* m = f->as<ServerMsgNew>();
        if (f->tag() == tag && (content.empty() || (m && m->payload.content.toStdString() == content)))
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
  // Declared before the server, so the directory with state.json is removed only after the server
  // object is gone.
  QTemporaryDir dir;
  DevServer server({"--demo", "--data", dir.filePath("state.json")}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  base::QtTimers timers;
  QNetworkAccessManager nam;

  const TovrinApi anonymous(server.url(), nam, std::nullopt, timers);
  const AuthResponse ann = await(anonymous.login("ann", kPassword));
  const QString annToken = ann.token;
  const TovrinApi annApi(server.url(), nam, annToken, timers);
  // Registering takes an invite code, so ann has to be logged in and create one before dan can
  // exist.
  const InviteCode invite = await(annApi.createInvite());
  const AuthResponse dan = await(anonymous.register_(invite.code, "dan", "dans-pass-1"));
  ASSERT_EQ(dan.user.username, "dan");

  Member annLink(server.url(), annToken, timers);
  Member danLink(server.url(), dan.token, timers);
  ASSERT_TRUE(annLink.waitReady());
  ASSERT_TRUE(danLink.waitReady());
  // as<> gives null for a frame of another kind, so this also checks that ready is the first frame
  // the link delivered. The channel id is copied out below, and nothing later reads through this
  // pointer.
  const auto* ready = annLink.frames.front()->as<ServerReady>();
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->me.username, "ann");
  ASSERT_EQ(ready->channels.size(), 3);
  EXPECT_EQ(ready->channels[0].name, "general");
  const std::int64_t general = ready->channels[0].id;

  ASSERT_TRUE(annLink.link.send(ClientMsgSend{general, "hi dan", {}, std::nullopt}));
  const auto echo = danLink.waitFor("msg_new", "hi dan");
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ((*echo)->as<ServerMsgNew>()->payload.author, "ann");
  // The sender gets its own message back over the link too, not just the other member.
  EXPECT_TRUE(annLink.waitFor("msg_new", "hi dan").has_value());
  const HistoryResponse page = await(annApi.history(general, std::nullopt, 10));
  ASSERT_EQ(page.messages.size(), 1);
  EXPECT_EQ(page.messages[0].content, "hi dan");

  // An announced restart: the link redials at once and counts the next ready as a restart.
  int readyAgain = 0;
  // Counts across both outages below without a reset: 1 after the announced restart, 2 after the
  // server has come back.
  QObject::connect(&annLink.link, &TovrinConnection::readyAgain, [&] { ++readyAgain; });
  ASSERT_TRUE(server.control("restart"));
  ASSERT_TRUE(spinUntil([&] { return readyAgain == 1; }, 20000));
  EXPECT_FALSE(annLink.link.serverRestarting());

  // The server goes away and comes back on the same port: the link redials and is ready again.
  ASSERT_TRUE(server.restart()) << server.error().toStdString();
  ASSERT_TRUE(spinUntil([&] { return readyAgain == 2; }, 20000));
  EXPECT_EQ(annLink.link.state(), LinkState::ready);
  // Reuses the channel id from the first ready: it has to name the same channel after two
  // restarts.
  ASSERT_TRUE(annLink.link.send(ClientMsgSend{general, "back", {}, std::nullopt}));
  EXPECT_TRUE(annLink.waitFor("msg_new", "back").has_value());

  // The server ends one session: that link stops for good with the reason.
  ASSERT_TRUE(danLink.waitFor("ready").has_value());
  // The wait above can be met by an old ready frame, so the state is what shows that dan is linked
  // before the command ends his session.
  ASSERT_TRUE(spinUntil([&] { return danLink.link.state() == LinkState::ready; }, 20000));
  ASSERT_TRUE(server.control("end-session dan password_reset"));
  ASSERT_TRUE(spinUntil([&] { return danLink.link.state() == LinkState::loggedOut; }));
  EXPECT_EQ(danLink.link.endReason(), QString("password_reset"));
  annLink.link.close();
}

// Every REST call of the client against the server's own answers: what one writes the other reads.
TEST(LinkSession, EveryEndpointAnswersTheClient) {
  DevServer server({"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  base::QtTimers timers;
  QNetworkAccessManager nam;
  const TovrinApi anonymous(server.url(), nam, std::nullopt, timers);
  EXPECT_EQ(failureOf(anonymous.login("bob", "wrong")).code(), "unauthorized");
  const TovrinApi api(server.url(), nam, await(anonymous.login("ann", kPassword)).token, timers);
  EXPECT_EQ(failureOf(anonymous.invites()).status(), 401);

  // The reset calls work without a login: asking gives an id, the id gives the state, and
  // completing while it is still pending is refused with 409.
  const PasswordResetAsked asked = await(anonymous.askPasswordReset("bob"));
  EXPECT_EQ(await(anonymous.passwordResetState(asked.id)).state, PasswordResetStatus::pending);
  const ApiException early = failureOf(anonymous.completePasswordReset(asked.id, "new-pass-1"));
  EXPECT_EQ(early.code(), "not_approved");
  EXPECT_EQ(early.status(), 409);
  EXPECT_EQ(failureOf(anonymous.passwordResetState("no/such id")).status(), 404);

  const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a0000000d4948445200000003000000020806000000");
  const Attachment picture = await(api.upload(png, "image/png", QString("dot.png")));
  EXPECT_EQ(picture.name, "dot.png");
  EXPECT_EQ(picture.width, 3);
  EXPECT_EQ(picture.height, 2);
  // A plain request without an Authorization header: the file is served by its address alone. The
  // reply is deleted by hand below since the caller owns it.
  QNetworkReply* file = nam.get(QNetworkRequest(api.fileUri(picture.id)));
  ASSERT_TRUE(spinUntil([file] { return file->isFinished(); }));
  EXPECT_EQ(file->readAll(), png);
  delete file;
  EXPECT_EQ(failureOf(api.upload("MZ", "application/x-msdownload")).code(), "unsupported_media_type");

  const Profile profile = await(api.putProfile(ProfileUpdate{QString("#aabbcc"), picture.id, "away for lunch"}));
  EXPECT_EQ(profile.status, "away for lunch");
  EXPECT_EQ(profile.avatar, picture.id);

  const InviteCode code = await(api.createInvite());
  const InvitesResponse open = await(api.invites());
  // Stops here on an empty list, since back() needs an element; the newest code is expected last.
  ASSERT_FALSE(open.invites.isEmpty());
  EXPECT_EQ(open.invites.back().code, code.code);
  EXPECT_EQ(await(api.diagnostics()).debugLogsUntil, std::nullopt);

  const Channel news = await(api.createChannel("news", ChannelKind::text));
  EXPECT_EQ(await(api.renameChannel(news.id, "notices")).name, "notices");
  // The text channel is now called notices, and a voice channel named Notices still clashes: the
  // server compares names without regard to case or kind.
  EXPECT_EQ(failureOf(api.createChannel("Notices", ChannelKind::voice)).code(), "channel_name_taken");
  EXPECT_FALSE(await(api.history(news.id, 100, 10)).hasMore);
  EXPECT_TRUE(await(api.pins(news.id)).messages.isEmpty());
  EXPECT_TRUE(await(api.search(news.id, "a b&c")).messages.isEmpty());
  EXPECT_EQ(failureOf(api.history(999)).code(), "channel_not_found");

  const Feedback idea = await(api.postFeedback(NewFeedback{FeedbackKind::feature, "Dark mode", "please", "0.205.0"}));
  EXPECT_EQ(idea.status, FeedbackStatus::open);
  const Feedback voted = await(api.voteFeedback(idea.id));
  EXPECT_TRUE(voted.voted);
  EXPECT_EQ(voted.votes, 1);
  EXPECT_EQ(await(api.feedback()).items.size(), 1);
  EXPECT_GT(await(api.postReport(NewReport{ReportKind::error, "0.205.0", "Linux", "", "setup-check", "m", {"a"}})).id,
            0);
  EXPECT_GT(await(api.postLogs(NewLogUpload{LogUploadKind::report, "0.205.0", "Linux", 1, 2,
                                            "H4sIAAAAAAAAAwMAAAAAAAAAAAA=", "n"}))
                .id,
            0);
}

TEST(LinkSession, ARefusedUpgradeIsToldApartFromOtherFailures) {
  DevServer server({"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  base::QtTimers timers;
  TovrinConnection refused(server.url(), "not-a-token", timers);
  refused.start();
  ASSERT_TRUE(spinUntil([&] { return refused.state() == LinkState::loggedOut; }));
  // A refused token ends in the same state as an ended session but without a reason, which is how
  // the two differ: dan's link above reported password_reset.
  EXPECT_EQ(refused.endReason(), std::nullopt);

  // A server that is gone is a plain connect failure: the link waits and tries again.
  const QUrl gone = server.url();
  server.kill();
  TovrinConnection down(gone, "any", timers);
  down.start();
  // No server answers, so nothing judges the token and the state must be waiting, not loggedOut.
  ASSERT_TRUE(spinUntil([&] { return down.state() == LinkState::waiting; }));
  down.close();
}

}  // namespace
}  // namespace tovrin::app
