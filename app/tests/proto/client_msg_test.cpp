#include "app/proto/client_msg.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrin::app {
namespace {

static_assert(std::variant_size_v<ClientMsg::Value> == 25);

TEST(ClientMsgTest, FramesWriteExactly) {
  struct Case {
    ClientMsg msg;
    const char* json;
  };
  const Case cases[] = {
      {ClientMsgSend{5, QString(), {}, std::nullopt}, R"({"t":"msg_send","d":{"channel_id":5,"content":""}})"},
      {ClientMsgSend{5, QStringLiteral("hi"), {QStringLiteral("f1"), QStringLiteral("f2")}, 9},
       R"({"t":"msg_send","d":{"channel_id":5,"content":"hi","attachments":["f1","f2"],"reply_to":9}})"},
      {ClientMsgEdit{17, QStringLiteral("hello")}, R"({"t":"msg_edit","d":{"id":17,"content":"hello"}})"},
      {ClientMsgDelete{17}, R"({"t":"msg_delete","d":{"id":17}})"},
      {ClientReact{17, QStringLiteral("+"), false}, R"({"t":"react","d":{"id":17,"emoji":"+","on":false}})"},
      {ClientPin{17, true}, R"({"t":"pin","d":{"id":17,"on":true}})"},
      {ClientTyping{3}, R"({"t":"typing","d":{"channel_id":3}})"},
      {ClientStatus{UserStatus::away, false}, R"({"t":"status","d":{"status":"away","active":false}})"},
      {ClientVoiceJoin(9), R"({"t":"voice_join","d":{"channel_id":9,"admin_frames":true,"livekit":true}})"},
      {ClientVoiceJoin(9, true),
       R"({"t":"voice_join","d":{"channel_id":9,"admin_frames":true,"livekit":true,"resume":true}})"},
      {ClientSetAdmin{4, false}, R"({"t":"set_admin","d":{"user":4,"on":false}})"},
      {ClientPasswordResetDecide{QStringLiteral("r1"), true},
       R"({"t":"password_reset_decide","d":{"id":"r1","approve":true}})"},
      {ClientVoiceMute{4}, R"({"t":"voice_mute","d":{"user":4}})"},
      {ClientVoiceKick{4}, R"({"t":"voice_kick","d":{"user":4}})"},
      {ClientVoiceLeave{}, R"({"t":"voice_leave"})"},
      {ClientPing{4294967295LL}, R"({"t":"ping","d":{"id":4294967295}})"},
      {ClientVoiceState{true, true, false, std::nullopt}, R"({"t":"voice_state","d":{"muted":true,"deafened":true}})"},
      {ClientVoiceState{false, false, true, 0},
       R"({"t":"voice_state","d":{"muted":false,"deafened":false,"camera":true,"levelled":0}})"},
      {ClientActivity{std::nullopt}, R"({"t":"activity","d":{}})"},
      {ClientActivity{QStringLiteral("Doom")}, R"({"t":"activity","d":{"name":"Doom"}})"},
      {ClientStreamStart{QStringLiteral("Doom"), std::nullopt, false}, R"({"t":"stream_start","d":{"title":"Doom"}})"},
      {ClientStreamStart{QStringLiteral("Doom"), 60, true},
       R"({"t":"stream_start","d":{"title":"Doom","fps":60,"resume":true}})"},
      {ClientStreamRate{30}, R"({"t":"stream_rate","d":{"fps":30}})"},
      {ClientStreamStop{}, R"({"t":"stream_stop"})"},
      {ClientStreamWatch{2, false, {}}, R"({"t":"stream_watch","d":{"streamer":2}})"},
      {ClientStreamWatch{2, true, {VideoCodec::h264, VideoCodec::av1}},
       R"({"t":"stream_watch","d":{"streamer":2,"control":true,"decoders":["h264","av1"]}})"},
      {ClientStreamLeave{2}, R"({"t":"stream_leave","d":{"streamer":2}})"},
      {ClientStreamControl{std::nullopt}, R"({"t":"stream_control","d":{}})"},
      {ClientStreamControl{7}, R"({"t":"stream_control","d":{"viewer":7}})"},
      {ClientStreamRecording{false}, R"({"t":"stream_recording","d":{"on":false}})"},
      {ClientVoiceRecordable{false}, R"({"t":"voice_recordable","d":{"allowed":false}})"},
      {ClientMuteChannel{3, true}, R"({"t":"mute_channel","d":{"channel_id":3,"muted":true}})"},
      {ClientMsgSend{1, QString::fromUtf8("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd1\x96\xd1\x82 \"\\\n"), {}, std::nullopt},
       "{\"t\":\"msg_send\",\"d\":{\"channel_id\":1,\"content\":\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd1\x96\xd1\x82 "
       "\\\"\\\\\\n\"}}"},
  };
  for (const auto& c : cases) {
    auto text = c.msg.toText();
    ASSERT_TRUE(text.ok()) << c.json;
    EXPECT_EQ(text.value(), c.json);
  }
}

TEST(ClientMsgTest, UnknownMembersAreNeverSent) {
  auto status = ClientMsg(ClientStatus{UserStatus::unknown, true}).toJson();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, ProtoError::Kind::state);
  EXPECT_EQ(status.error().message, "UserStatus.unknown is never sent");
  auto watch = ClientMsg(ClientStreamWatch{2, false, {VideoCodec::h264, VideoCodec::unknown}}).toText();
  ASSERT_FALSE(watch.ok());
  EXPECT_EQ(watch.error().message, "VideoCodec.unknown is never sent");
}

TEST(ClientMsgTest, TextForms) {
  struct Case {
    ClientMsg msg;
    const char* text;
  };
  const Case cases[] = {
      {ClientMsgEdit{17, QStringLiteral("hello")}, "ClientMsgEdit(id: 17, content: hello)"},
      {ClientVoiceJoin(9), "ClientVoiceJoin(channelId: 9, adminFrames: true, livekit: true, resume: false)"},
      {ClientVoiceLeave{}, "ClientVoiceLeave()"},
      {ClientReact{1, QStringLiteral("x"), true}, "ClientReact(id: 1, emoji: x, on_: true)"},
      {ClientMsgSend{5, QString(), {QStringLiteral("a")}, std::nullopt},
       "ClientMsgSend(channelId: 5, content: , attachments: [a], replyTo: null)"},
      {ClientStatus{UserStatus::online, true}, "ClientStatus(status: UserStatus.online, active: true)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg.toString(), QString::fromUtf8(c.text));
  }
}

TEST(ClientMsgTest, EqualityIsDeepAndOrderSensitive) {
  const QList<QString> ab{QStringLiteral("a"), QStringLiteral("b")};
  const QList<QString> ab2{QStringLiteral("a"), QStringLiteral("b")};
  const QList<QString> ba{QStringLiteral("b"), QStringLiteral("a")};
  const ClientMsg x = ClientMsgSend{5, QStringLiteral("hi"), ab, std::nullopt};
  const ClientMsg y = ClientMsgSend{5, QStringLiteral("hi"), ab2, std::nullopt};
  const ClientMsg z = ClientMsgSend{5, QStringLiteral("hi"), ba, std::nullopt};
  EXPECT_EQ(x, y);
  EXPECT_EQ(qHash(x), qHash(y));
  EXPECT_NE(x, z);
  // Same tag in both directions, different records.
  EXPECT_NE(ClientMsg(ClientStreamLeave{2}), ClientMsg(ClientStreamWatch{2, false, {}}));
  EXPECT_EQ(ClientMsg(ClientVoiceJoin(3)).tag(), QStringLiteral("voice_join"));
}

}  // namespace
}  // namespace tovrin::app
