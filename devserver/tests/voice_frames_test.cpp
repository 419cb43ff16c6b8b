// The devserver's voice channels as a client sees them over "/ws": joins and their refusals,
// rosters, room tokens, state relays, resumes, leaves, the admins' mute and kick, and the test
// switches. The app's protocol code is not used on purpose.
#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QWebSocket>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "room/client/room.h"
#include "room/token.h"
#include "tests/support/dev_server.h"

namespace {

using Json = nlohmann::ordered_json;
using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

const QString kPassword = QStringLiteral("demo-pass-4711");
const QByteArray kSecret = "voice-test-secret-0123456789abcdef";

QString login(const QUrl& base, const QString& user) {
  QNetworkAccessManager nam;
  QNetworkRequest request(QUrl(base.toString() + "/login"));
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  const Json body{{"username", user.toStdString()}, {"password", kPassword.toStdString()}};
  QNetworkReply* reply = nam.post(request, QByteArray::fromStdString(body.dump()));
  spinUntil([reply] { return reply->isFinished(); });
  const Json answer = Json::parse(reply->readAll().toStdString(), nullptr, false);
  delete reply;
  return answer.is_object() && answer.contains("token") ? QString::fromStdString(answer["token"].get<std::string>())
                                                        : QString();
}

// One member's "/ws" socket, keeping every frame it got.
struct Member {
  QWebSocket socket;
  std::deque<Json> frames;
  std::int64_t id = 0;
  Json ready;

  Member(const QUrl& base, const QString& user) {
    QObject::connect(&socket, &QWebSocket::textMessageReceived,
                     [this](const QString& t) { frames.push_back(Json::parse(t.toStdString(), nullptr, false)); });
    QUrl url = base;
    url.setScheme("ws");
    url.setPath("/ws");
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + login(base, user).toUtf8());
    socket.open(request);
    if (const Json* r = next("ready")) {
      ready = *r;
      id = ready["d"]["me"]["id"].get<std::int64_t>();
    }
  }
  // The first frame with this tag not taken yet; taking it drops it and everything before it.
  const Json* next(const std::string& tag) {
    const Json* found = nullptr;
    spinUntil([&] {
      for (const Json& f : frames) {
        if (f.value("t", "") == tag) {
          found = &f;
          return true;
        }
      }
      return false;
    });
    if (!found)
      return nullptr;
    while (&frames.front() != found)
      frames.pop_front();
    taken_ = frames.front();
    frames.pop_front();
    return &taken_;
  }
  std::string nextError() {
    const Json* e = next("error");
    return e ? (*e)["d"]["code"].get<std::string>() : std::string("(no error)");
  }
  void send(const std::string& tag, const Json& d = nullptr) {
    Json frame{{"t", tag}};
    if (!d.is_null())
      frame["d"] = d;
    socket.sendTextMessage(QString::fromStdString(frame.dump()));
  }
  void join(std::int64_t channel, bool resume = false) {
    Json d{{"channel_id", channel}, {"admin_frames", true}, {"livekit", true}};
    if (resume)
      d["resume"] = true;
    send("voice_join", d);
  }

 private:
  Json taken_;
};

std::optional<tovrin::room::TokenClaims> claimsOf(const Json& tokenFrame) {
  const QString token = QString::fromStdString(tokenFrame["d"]["token"].get<std::string>());
  return tovrin::room::verify_token(token, "devkey", kSecret, QDateTime::currentSecsSinceEpoch());
}

std::int64_t channelNamed(const Json& ready, const std::string& name) {
  for (const Json& c : ready["d"]["channels"]) {
    if (c["name"] == name)
      return c["id"].get<std::int64_t>();
  }
  return 0;
}

bool hasMember(const Json& roster, std::int64_t user) {
  const Json& members = roster["d"]["members"];
  return std::find(members.begin(), members.end(), Json(user)) != members.end();
}

// The next roster `m` gets that holds `user` (or, with `in` false, does not), taking those before it.
const Json* nextRoster(Member& m, std::int64_t user, bool in) {
  const Json* roster = m.next("voice_roster");
  while (roster && hasMember(*roster, user) != in)
    roster = m.next("voice_roster");
  return roster;
}

QCoro::Task<> connectRoom(tovrin::room::Room* room, QString url, QString token, std::optional<QString>* error) {
  *error = co_await room->connect(url, token);
}

// A room event as an outside LiveKit server posts it: its body, and the token that signs the body's
// digest with the server's key and secret.
struct RoomEvent {
  QByteArray body;
  QByteArray authorization;
};

QByteArray signedDigest(const QByteArray& body, const QString& key, const QByteArray& secret, qint64 lifeS = 300) {
  constexpr auto b64 = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  const Json claims{{"iss", key.toStdString()},
                    {"nbf", now - 5},
                    {"exp", now + lifeS},
                    {"sha256", QCryptographicHash::hash(body, QCryptographicHash::Sha256).toBase64().toStdString()}};
  const QByteArray input = QByteArray(R"({"alg":"HS256","typ":"JWT"})").toBase64(b64) + '.' +
                           QByteArray::fromStdString(claims.dump()).toBase64(b64);
  return input + '.' + QMessageAuthenticationCode::hash(input, secret, QCryptographicHash::Sha256).toBase64(b64);
}

// An event of the call's room of `channel`, or of the room named `room`.
RoomEvent roomEvent(const std::string& kind, std::int64_t channel, std::optional<std::int64_t> user,
                    const std::string& sid = "PA_1", const std::string& roomSid = "RM_1", std::string room = {}) {
  if (room.empty())
    room = "voice-" + std::to_string(channel);
  Json event{{"event", kind},
             {"room", {{"sid", roomSid}, {"name", room}}},
             {"id", "EV_" + sid},
             {"createdAt", std::to_string(QDateTime::currentSecsSinceEpoch())}};
  if (user)
    event["participant"] = {{"sid", sid}, {"identity", "u" + std::to_string(*user)}, {"state", "DISCONNECTED"}};
  const QByteArray body = QByteArray::fromStdString(event.dump());
  return {body, signedDigest(body, "devkey", kSecret)};
}

// Posts an event to the local server; its HTTP status (0: no answer).
int post(const QUrl& base, const RoomEvent& e, const QByteArray& method = "POST") {
  QNetworkAccessManager nam;
  QNetworkRequest request(QUrl(base.toString() + "/livekit/events"));
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/webhook+json");
  if (!e.authorization.isEmpty())
    request.setRawHeader("Authorization", e.authorization);
  QNetworkReply* reply = nam.sendCustomRequest(request, method, e.body);
  spinUntil([reply] { return reply->isFinished(); });
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  delete reply;
  return status;
}

class VoiceFramesTest : public ::testing::Test {
 protected:
  void start(const QStringList& args = {}) {
    server_ = std::make_unique<DevServer>(
        QStringList{"--demo"} + args,
        QStringList{"TOVRIN_DEMO_PASSWORD=" + kPassword, "TOVRIN_ROOM_SECRET=" + QString::fromLatin1(kSecret)});
    ASSERT_TRUE(server_->start()) << server_->error().toStdString();
    ann_ = std::make_unique<Member>(server_->url(), "ann");
    bob_ = std::make_unique<Member>(server_->url(), "bob");
    ASSERT_NE(ann_->id, 0);
    ASSERT_NE(bob_->id, 0);
    general_ = channelNamed(ann_->ready, "general");
    lounge_ = channelNamed(ann_->ready, "lounge");
    ASSERT_NE(lounge_, 0);
  }

  std::unique_ptr<DevServer> server_;
  std::unique_ptr<Member> ann_;
  std::unique_ptr<Member> bob_;
  std::int64_t general_ = 0;
  std::int64_t lounge_ = 0;
};

}  // namespace

TEST_F(VoiceFramesTest, JoinIsCheckedThenGivesTheRosterToAllAndARoomTokenThatOpensTheRoom) {
  start();
  const Json& ready = ann_->ready["d"];
  ASSERT_TRUE(ready.contains("voice_backend"));
  EXPECT_EQ(ready["voice_backend"]["kind"], "livekit");
  const QString url = QString::fromStdString(ready["voice_backend"]["url"].get<std::string>());
  EXPECT_EQ(url, QStringLiteral("ws://127.0.0.1:%1").arg(server_->port()));
  EXPECT_EQ(ready["voice"], Json::parse(R"([{"channel_id":)" + std::to_string(lounge_) + R"(,"members":[]}])"));

  struct Refusal {
    Json d;
    std::string code;
  };
  const std::vector<Refusal> refusals = {
      {Json::object(), "bad_frame"},
      {{{"channel_id", "3"}}, "bad_frame"},
      {{{"channel_id", 999}, {"livekit", true}}, "channel_not_found"},
      {{{"channel_id", general_}, {"livekit", true}}, "not_voice_channel"},
      {{{"channel_id", lounge_}}, "wrong_backend"},
      {{{"channel_id", lounge_}, {"livekit", "yes"}}, "wrong_backend"},
  };
  for (const Refusal& r : refusals) {
    ann_->send("voice_join", r.d);
    EXPECT_EQ(ann_->nextError(), r.code) << r.d.dump();
  }

  ann_->join(lounge_);
  const Json* roster = bob_->next("voice_roster");
  ASSERT_NE(roster, nullptr);
  EXPECT_EQ((*roster)["d"]["channel_id"], lounge_);
  EXPECT_EQ((*roster)["d"]["members"], Json::array({ann_->id}));
  EXPECT_EQ((*roster)["d"]["states"][0], (Json{{"user", ann_->id}, {"muted", false}, {"deafened", false}}));
  const Json* token = ann_->next("voice_token");
  ASSERT_NE(token, nullptr);
  EXPECT_EQ((*token)["d"]["channel_id"], lounge_);
  EXPECT_EQ((*token)["d"]["room"], "voice-" + std::to_string(lounge_));
  EXPECT_TRUE(bob_->frames.empty() || bob_->frames.front().value("t", "") != "voice_token");

  const auto claims = claimsOf(*token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->identity, QStringLiteral("u%1").arg(ann_->id));
  EXPECT_EQ(claims->name, "ann");
  EXPECT_EQ(claims->video.room, QStringLiteral("voice-%1").arg(lounge_));
  EXPECT_TRUE(claims->video.roomJoin && claims->video.canPublish && claims->video.canSubscribe &&
              claims->video.canPublishData);
  EXPECT_EQ(claims->video.canPublishSources, (QStringList{"microphone", "camera"}));

  tovrin::room::Room room;
  std::optional<QString> error;
  connectRoom(&room, url, QString::fromStdString((*token)["d"]["token"].get<std::string>()), &error);
  ASSERT_TRUE(spinUntil([&] { return error.has_value(); }));
  EXPECT_EQ(*error, QString());
  EXPECT_EQ(room.localIdentity(), QStringLiteral("u%1").arg(ann_->id));

  // A later ready lists the member.
  Member cat(server_->url(), "cat");
  EXPECT_EQ(cat.ready["d"]["voice"][0]["members"], Json::array({ann_->id}));
}

TEST_F(VoiceFramesTest, StateIsRelayedWithLevelledAndLeaveEndsMembership) {
  start();
  ann_->send("voice_state", {{"muted", true}, {"deafened", false}});
  EXPECT_EQ(ann_->nextError(), "not_in_voice");
  ann_->join(lounge_);
  ASSERT_NE(ann_->next("voice_token"), nullptr);
  ann_->send("voice_state", {{"muted", true}, {"deafened", false}, {"camera", true}, {"levelled", -3}});
  const Json* state = bob_->next("voice_state");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ((*state)["d"],
            (Json{{"user", ann_->id}, {"muted", true}, {"deafened", false}, {"camera", true}, {"levelled", -3}}));
  ann_->send("voice_state", {{"muted", false}, {"deafened", false}, {"levelled", 2.5}});
  EXPECT_EQ(ann_->nextError(), "bad_frame");
  ann_->send("voice_state", {{"muted", false}, {"deafened", true}});
  state = bob_->next("voice_state");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ((*state)["d"], (Json{{"user", ann_->id}, {"muted", false}, {"deafened", true}}));

  // The roster of a later join carries the states of those already in.
  bob_->join(lounge_);
  const Json* roster = ann_->next("voice_roster");
  ASSERT_NE(roster, nullptr);
  EXPECT_EQ((*roster)["d"]["members"], Json::array({ann_->id, bob_->id}));
  EXPECT_EQ((*roster)["d"]["states"][0]["deafened"], true);

  ann_->send("voice_leave");
  roster = bob_->next("voice_roster");
  while (roster && (*roster)["d"]["members"].size() != 1)
    roster = bob_->next("voice_roster");
  ASSERT_NE(roster, nullptr);
  EXPECT_EQ((*roster)["d"]["members"], Json::array({bob_->id}));
  ann_->send("voice_state", {{"muted", false}, {"deafened", false}});
  EXPECT_EQ(ann_->nextError(), "not_in_voice");
}

TEST_F(VoiceFramesTest, AMemberBackFromADroppedLinkIsAnnouncedInTheirCall) {
  start();
  const auto presenceOf = [](Member& m, std::int64_t user, bool online) -> std::optional<Json> {
    for (const Json* f = m.next("presence"); f; f = m.next("presence")) {
      if ((*f)["d"]["user"]["id"] == user && (*f)["d"]["online"] == online)
        return (*f)["d"];
    }
    return std::nullopt;
  };
  ann_->join(lounge_);
  ASSERT_NE(ann_->next("voice_token"), nullptr);
  ann_->socket.close();
  const auto gone = presenceOf(*bob_, ann_->id, false);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->contains("voice_channel"));

  Member back(server_->url(), "ann");
  EXPECT_EQ(back.ready["d"]["voice"][0]["members"], Json::array({ann_->id})) << back.ready["d"]["voice"].dump();
  for (Member* m : {&back, bob_.get()}) {
    const auto online = presenceOf(*m, ann_->id, true);
    ASSERT_TRUE(online);
    EXPECT_EQ((*online)["voice_channel"], lounge_) << "else the clients drop the member from the room";
  }
}

TEST_F(VoiceFramesTest, ResumeIsAnsweredLikeAJoinUnlessRefusedAndTokensCanBeHeldBack) {
  start();
  ann_->join(lounge_, true);
  ASSERT_NE(ann_->next("voice_token"), nullptr);
  ASSERT_TRUE(server_->control("voice-refuse-resume 1"));
  ann_->join(lounge_, true);
  EXPECT_EQ(ann_->nextError(), "not_in_voice");
  ann_->join(lounge_, true);
  ASSERT_NE(ann_->next("voice_token"), nullptr);

  ASSERT_TRUE(server_->control("voice-hold-tokens 1"));
  ann_->join(lounge_, true);
  ann_->send("ping", {{"id", 7}});
  ASSERT_NE(ann_->next("pong"), nullptr);
  EXPECT_TRUE(ann_->frames.empty()) << ann_->frames.front().dump();
  ASSERT_TRUE(server_->control("voice-hold-tokens 0"));
  const Json* token = ann_->next("voice_token");
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(claimsOf(*token));
  EXPECT_FALSE(server_->control("voice-refuse-resume many"));
}

TEST_F(VoiceFramesTest, AdminsMuteAndKickMembersAndAKickRemovesTheParticipantFromTheRoom) {
  start();
  bob_->join(lounge_);
  const Json* token = bob_->next("voice_token");
  ASSERT_NE(token, nullptr);
  tovrin::room::Room room;
  std::optional<QString> error;
  connectRoom(&room, QString::fromStdString(bob_->ready["d"]["voice_backend"]["url"].get<std::string>()),
              QString::fromStdString((*token)["d"]["token"].get<std::string>()), &error);
  ASSERT_TRUE(spinUntil([&] { return error.has_value(); }));
  ASSERT_EQ(*error, QString());
  std::optional<tovrin::room::DisconnectReason> gone;
  QObject::connect(&room, &tovrin::room::Room::disconnected, [&](tovrin::room::DisconnectReason r) { gone = r; });

  bob_->send("voice_mute", {{"user", ann_->id}});
  EXPECT_EQ(bob_->nextError(), "not_admin");
  ann_->send("voice_mute", {{"user", 4242}});
  EXPECT_EQ(ann_->nextError(), "target_not_found");
  ann_->send("voice_kick", {{"user", ann_->id}});
  EXPECT_EQ(ann_->nextError(), "target_not_in_voice");

  ann_->send("voice_mute", {{"user", bob_->id}});
  const Json* muted = bob_->next("muted_by");
  ASSERT_NE(muted, nullptr);
  EXPECT_EQ((*muted)["d"], (Json{{"by", ann_->id}}));

  ann_->send("voice_kick", {{"user", bob_->id}});
  const Json* removed = bob_->next("removed_by");
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ((*removed)["d"], (Json{{"by", ann_->id}, {"channel_id", lounge_}}));
  ASSERT_TRUE(spinUntil([&] { return gone.has_value(); }));
  EXPECT_EQ(*gone, tovrin::room::DisconnectReason::ParticipantRemoved);
  Member cat(server_->url(), "cat");
  EXPECT_EQ(cat.ready["d"]["voice"][0]["members"], Json::array());
}

TEST_F(VoiceFramesTest, LeavingTheCallOrAKickEndsTheMembersStream) {
  start();
  struct Case {
    const char* name;
    Member* streamer;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"voice_leave", ann_.get(), [&] { ann_->send("voice_leave"); }},
      {"kick", bob_.get(),
       [&] {
         ann_->send("voice_kick", {{"user", bob_->id}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Member* viewer = c.streamer == ann_.get() ? bob_.get() : ann_.get();
    c.streamer->join(lounge_);
    viewer->join(lounge_);
    ASSERT_NE(c.streamer->next("voice_token"), nullptr);
    ASSERT_NE(viewer->next("voice_token"), nullptr);
    c.streamer->send("stream_start", {{"title", "Game"}});
    const Json* live = viewer->next("stream_state");
    ASSERT_NE(live, nullptr);
    ASSERT_EQ((*live)["d"]["live"], true);
    viewer->send("stream_watch", {{"streamer", c.streamer->id}});
    ASSERT_NE(viewer->next("stream_token"), nullptr);

    c.end();
    const Json* ended = viewer->next("stream_state");
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ((*ended)["d"], (Json{{"user", c.streamer->id}, {"live", false}, {"resumed", false}}));
    Member cat(server_->url(), "cat");
    EXPECT_EQ(cat.ready["d"]["streams"], Json::array()) << "a later ready lists no stream";
    viewer->send("voice_leave");
  }
}

TEST_F(VoiceFramesTest, ARestartForgetsCallsAndStreamsButTheMediaRoomRunsOn) {
  start();
  ann_->join(lounge_);
  const Json* token = ann_->next("voice_token");
  ASSERT_NE(token, nullptr);
  ann_->send("stream_start", {{"title", "Game"}});
  ASSERT_NE(ann_->next("stream_token"), nullptr);
  tovrin::room::Room room;
  std::optional<QString> error;
  connectRoom(&room, QString::fromStdString(ann_->ready["d"]["voice_backend"]["url"].get<std::string>()),
              QString::fromStdString((*token)["d"]["token"].get<std::string>()), &error);
  ASSERT_TRUE(spinUntil([&] { return error.has_value(); }));
  ASSERT_EQ(*error, QString());
  bool gone = false;
  QObject::connect(&room, &tovrin::room::Room::disconnected, [&] { gone = true; });

  ASSERT_TRUE(server_->control("restart"));
  Member cat(server_->url(), "cat");
  EXPECT_EQ(cat.ready["d"]["voice"][0]["members"], Json::array());
  EXPECT_EQ(cat.ready["d"]["streams"], Json::array());
  // A resume is answered like a join, and the room was never left.
  Member again(server_->url(), "ann");
  again.join(lounge_, true);
  ASSERT_NE(again.next("voice_token"), nullptr);
  spinUntil([] { return false; }, 500);
  EXPECT_FALSE(gone);
}

TEST_F(VoiceFramesTest, TheOldBackendRefusesVoiceAndNoCamerasLimitsTheSources) {
  start({"--voice-backend", "mesh"});
  EXPECT_EQ(ann_->ready["d"]["voice_backend"], (Json{{"kind", "mesh"}}));
  EXPECT_FALSE(ann_->ready["d"].contains("voice_resume"));
  ann_->join(lounge_);
  EXPECT_EQ(ann_->nextError(), "wrong_backend");

  start({"--no-cameras"});
  ann_->join(lounge_);
  const Json* token = ann_->next("voice_token");
  ASSERT_NE(token, nullptr);
  const auto claims = claimsOf(*token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->video.canPublishSources, QStringList{"microphone"});
}

// A member whose link ends is in the call, and live, until the grace is over, unless its client
// resumes what it had. Cat drops after ann has done her part and never comes back: cat's leave
// comes after the end of ann's grace, so it is the event to wait for.
TEST_F(VoiceFramesTest, AMemberWhoseLinkEndedLeavesTheCallAndTheStreamUnlessResumedWithinTheGrace) {
  struct Case {
    const char* name;
    bool reconnect;
    bool resumeCall;
    bool resumeStream;
    bool inCall;
    bool live;
  };
  const Case cases[] = {
      {"gone", false, false, false, false, false},
      {"back without a resume (a restarted client)", true, false, false, false, false},
      {"back and resuming the call only", true, true, false, true, false},
      {"back and resuming both", true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({"--offline-grace", "4000"});
    Member cat(server_->url(), "cat");
    for (Member* m : {ann_.get(), &cat}) {
      m->join(lounge_);
      ASSERT_NE(m->next("voice_token"), nullptr);
    }
    ann_->send("stream_start", {{"title", "Game"}});
    ASSERT_NE(ann_->next("stream_token"), nullptr);
    ASSERT_NE(nextRoster(*bob_, cat.id, true), nullptr);

    ann_->socket.close();
    std::unique_ptr<Member> back;
    if (c.reconnect) {
      back = std::make_unique<Member>(server_->url(), "ann");
      ASSERT_EQ(back->ready["d"]["voice"][0]["members"], Json::array({ann_->id, cat.id})) << "in the grace";
      if (c.resumeCall) {
        back->join(lounge_, true);
        ASSERT_NE(back->next("voice_token"), nullptr);
      }
      if (c.resumeStream) {
        back->send("stream_start", {{"title", "Game"}, {"resume", true}});
        ASSERT_NE(back->next("stream_token"), nullptr);
      }
    } else {
      Member watcher(server_->url(), "bob");
      ASSERT_EQ(watcher.ready["d"]["voice"][0]["members"], Json::array({ann_->id, cat.id})) << "in the grace";
    }
    cat.socket.close();
    const Json* roster = nextRoster(*bob_, cat.id, false);
    ASSERT_NE(roster, nullptr) << "cat never left";

    Member later(server_->url(), "bob");
    const Json expected = c.inCall ? Json::array({ann_->id}) : Json::array();
    EXPECT_EQ(later.ready["d"]["voice"][0]["members"], expected);
    EXPECT_EQ(later.ready["d"]["streams"].size(), c.live ? 1u : 0u) << later.ready["d"]["streams"].dump();
    if (!c.inCall) {
      EXPECT_EQ((*roster)["d"]["members"], Json::array()) << "everyone was told as on a leave";
    }
  }
}

// With its calls on an outside LiveKit server, the local server takes that server's room events,
// and only those signed with its key and secret over the very body. Refused events name ann and
// the taken one cat: had a refused leave been taken, ann's grace, armed first, would end first.
TEST_F(VoiceFramesTest, AnOutsideServersRoomEventsAreTakenOnlyWhenSignedForTheirBody) {
  start({"--media-url", "ws://127.0.0.1:9", "--offline-grace", "1000"});
  Member cat(server_->url(), "cat");
  for (Member* m : {ann_.get(), &cat}) {
    m->join(lounge_);
    ASSERT_NE(m->next("voice_token"), nullptr);
  }
  const RoomEvent annLeft = roomEvent("participant_left", lounge_, ann_->id);
  const auto signedWith = [&](const QString& key, const QByteArray& secret, qint64 life = 300) {
    return RoomEvent{annLeft.body, signedDigest(annLeft.body, key, secret, life)};
  };
  const struct {
    const char* what;
    RoomEvent event;
    QByteArray method;
    int status;
  } refused[] = {
      {"unsigned", {annLeft.body, {}}, "POST", 401},
      {"not a token", {annLeft.body, "Bearer abc.def"}, "POST", 401},
      {"another secret", signedWith("devkey", "another-secret-0123456789abcdef"), "POST", 401},
      {"another key", signedWith("otherkey", kSecret), "POST", 401},
      {"expired", signedWith("devkey", kSecret, -60), "POST", 401},
      {"the digest of another body",
       {roomEvent("participant_left", lounge_, cat.id).body, annLeft.authorization},
       "POST",
       401},
      {"not a post", annLeft, "GET", 405},
  };
  for (const auto& r : refused)
    EXPECT_EQ(post(server_->url(), r.event, r.method), r.status) << r.what;
  // LiveKit's header carries the bare token; a Bearer in front is taken as well.
  RoomEvent catLeft = roomEvent("participant_left", lounge_, cat.id);
  catLeft.authorization = "Bearer " + catLeft.authorization;
  EXPECT_EQ(post(server_->url(), catLeft), 200);
  ASSERT_NE(nextRoster(*bob_, cat.id, true), nullptr);
  const Json* roster = bob_->next("voice_roster");
  ASSERT_NE(roster, nullptr) << "cat never left";
  EXPECT_EQ((*roster)["d"]["members"], Json::array({ann_->id}));

  // The local rooms tell no events: the address is not served, and asks for a session as any other.
  start({"--offline-grace", "1000"});
  ann_->join(lounge_);
  ASSERT_NE(ann_->next("voice_token"), nullptr);
  EXPECT_EQ(post(server_->url(), roomEvent("participant_left", lounge_, ann_->id)), 401);
}

// A member whose room connection ended leaves the call once the grace is over, though its "/ws"
// stays, unless it comes back first; a leave of a connection that a newer one replaced, or of
// another call's room, is none. Cat leaves the room after ann's events, so cat's leave is the
// event to wait for.
TEST_F(VoiceFramesTest, AMemberWhoseRoomConnectionEndedLeavesTheCallUnlessItComesBackWithinTheGrace) {
  const struct {
    const char* what;
    std::function<std::vector<RoomEvent>(std::int64_t lounge, std::int64_t ann)> events;
    bool resumeOverWs;
    bool inCall;
  } cases[] = {
      {"left the room", [](auto lounge, auto ann) { return std::vector{roomEvent("participant_left", lounge, ann)}; },
       false, false},
      {"left after joining",
       [](auto lounge, auto ann) {
         return std::vector{roomEvent("participant_joined", lounge, ann, "PA_a"),
                            roomEvent("participant_left", lounge, ann, "PA_a")};
       },
       false, false},
      {"the room finished",
       [](auto lounge, auto ann) {
         return std::vector{roomEvent("participant_joined", lounge, ann, "PA_a", "RM_x"),
                            roomEvent("room_finished", lounge, std::nullopt, "", "RM_x")};
       },
       false, false},
      {"the room finished before the member was ever in it",
       [](auto lounge, auto) { return std::vector{roomEvent("room_finished", lounge, std::nullopt, "", "RM_x")}; },
       false, false},
      {"the connection ended before it was in the room",
       [](auto lounge, auto ann) { return std::vector{roomEvent("participant_connection_aborted", lounge, ann)}; },
       false, false},
      {"an older room of the call finished",
       [](auto lounge, auto ann) {
         return std::vector{roomEvent("participant_joined", lounge, ann, "PA_b", "RM_new"),
                            roomEvent("room_finished", lounge, std::nullopt, "", "RM_old")};
       },
       false, true},
      {"the leave of a replaced connection",
       [](auto lounge, auto ann) {
         return std::vector{roomEvent("participant_joined", lounge, ann, "PA_b"),
                            roomEvent("participant_left", lounge, ann, "PA_a")};
       },
       false, true},
      {"back in the room within the grace",
       [](auto lounge, auto ann) {
         return std::vector{roomEvent("participant_joined", lounge, ann, "PA_a"),
                            roomEvent("participant_left", lounge, ann, "PA_a"),
                            roomEvent("participant_joined", lounge, ann, "PA_b")};
       },
       false, true},
      {"joined again over /ws within the grace",
       [](auto lounge, auto ann) { return std::vector{roomEvent("participant_left", lounge, ann)}; }, true, true},
      {"another call's room, or a stream's",
       [](auto lounge, auto ann) {
         return std::vector{roomEvent("participant_left", lounge + 1000, ann),
                            roomEvent("participant_left", lounge, ann, "PA_1", "RM_1", "stream-1")};
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start({"--media-url", "ws://127.0.0.1:9", "--offline-grace", "1500"});
    Member cat(server_->url(), "cat");
    for (Member* m : {ann_.get(), &cat}) {
      m->join(lounge_);
      ASSERT_NE(m->next("voice_token"), nullptr);
    }
    ASSERT_NE(nextRoster(*bob_, cat.id, true), nullptr);
    for (const RoomEvent& e : c.events(lounge_, ann_->id))
      ASSERT_EQ(post(server_->url(), e), 200);
    if (c.resumeOverWs) {
      ann_->join(lounge_, true);
      ASSERT_NE(ann_->next("voice_token"), nullptr);
    }
    ASSERT_EQ(post(server_->url(), roomEvent("participant_left", lounge_, cat.id, "PA_cat")), 200);
    const Json* roster = nextRoster(*bob_, cat.id, false);
    ASSERT_NE(roster, nullptr) << "cat never left";
    EXPECT_EQ((*roster)["d"]["members"], c.inCall ? Json::array({ann_->id}) : Json::array());
    EXPECT_EQ(ann_->socket.state(), QAbstractSocket::ConnectedState) << "ann's /ws stays throughout";
  }
}
