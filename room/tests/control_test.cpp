// Golden texts of the room wire: each fixed frame reads as its record and the record writes
// back the very same bytes, so a change on either side shows up here, not between processes.
#include <gtest/gtest.h>

#include "room/control.h"
#include "room/wire.h"

using namespace tovrin::room;
using namespace tovrin::room::control;

namespace {

// The record twin of kVideoTrack: a field changed in one must change in the other, or every case
// that embeds the track fails.
TrackInfo videoTrack() {
  TrackInfo t;
  t.sid = "TR_v";
  // Above 2147483647, the largest signed 32-bit value, so a reader that goes through a signed int
  // would not return this id.
  t.id = 4000000000u;
  t.participant = "ann";
  t.kind = TrackKind::Video;
  t.source = TrackSource::ScreenShare;
  t.name = "game";
  t.codec = MediaCodec::H264;
  t.width = 1920;
  t.height = 1080;
  return t;
}

// The order of the keys counts, since the written text is compared as a whole. The muted key is
// written although videoTrack() leaves that field alone.
constexpr const char* kVideoTrack =
    R"({"sid":"TR_v","id":4000000000,"participant":"ann","kind":"video","source":"screen_share","name":"game",)"
    R"("codec":"h264","muted":false,"width":1920,"height":1080})";

// The metadata is a string that happens to hold JSON; it travels quoted and is not parsed into an
// object.
ParticipantInfo ann() {
  return ParticipantInfo{"PA_a", "ann", "Ann", "{}", {videoTrack()}};
}

// Built at start-up from kVideoTrack, which is a constexpr pointer and so is ready before any
// dynamic initialisation.
const std::string kAnn =
    std::string(R"({"sid":"PA_a","identity":"ann","name":"Ann","metadata":"{}","tracks":[)") + kVideoTrack + "]}";

}  // namespace

TEST(RoomControl, ClientMessagesReadAndWriteTheirGoldenTexts) {
  struct Case {
    std::string text;
    ClientMessage message;
  };
  // An optional field is absent from the text when unset: the subscribe without a layer reads as
  // nullopt and writes no layer key. Empty strings and lists are written out. A data payload is
  // base64 on the wire and raw bytes in the record, so aGk= is "hi".
  const Case cases[] = {
      {R"({"type":"ping","ts":123456789012})", Ping{123456789012}},
      {R"({"type":"publish","cid":"c1","kind":"video","source":"screen_share","name":"game","codec":"av1",)"
       R"("width":1280,"height":720})",
       Publish{"c1", TrackKind::Video, TrackSource::ScreenShare, "game", MediaCodec::Av1, 1280, 720}},
      {R"({"type":"unpublish","track":"TR_v"})", Unpublish{"TR_v"}},
      {R"({"type":"mute","track":"TR_a","muted":true})", Mute{"TR_a", true}},
      {R"({"type":"subscribe","track":"TR_v","on":false})", Subscribe{"TR_v", false, std::nullopt}},
      {R"({"type":"subscribe","track":"TR_c","on":true,"layer":1})", Subscribe{"TR_c", true, 1}},
      {R"({"type":"keyframe_request","track":"TR_v"})", KeyframeRequest{"TR_v"}},
      {R"({"type":"data","cid":"c7","topic":"chat","reliable":true,"to":["bob","cat"],"payload":"aGk="})",
       SendData{"c7", "chat", true, {"bob", "cat"}, "hi"}},
      {R"({"type":"data","cid":"c8","topic":"","reliable":false,"to":[],"payload":""})",
       SendData{"c8", "", false, {}, ""}},
      {R"({"type":"leave"})", Leave{}},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromStdString(c.text);
    const auto read = read_client_message(text);
    // Stops the test at the first text that does not read, as the next line dereferences the
    // result.
    ASSERT_TRUE(read.has_value()) << c.text;
    EXPECT_TRUE(*read == c.message) << c.text;
    // Compared character for character, so a changed key order, an added space or a newly written
    // default fails here.
    EXPECT_EQ(write_message(c.message).toStdString(), c.text);
  }
}

TEST(RoomControl, ServerMessagesReadAndWriteTheirGoldenTexts) {
  struct Case {
    std::string text;
    ServerMessage message;
  };
  // Fields written only when they say something are covered both ways: send_stamps appears only
  // when true, and a subscription's error only when there is one. AP8= is the two bytes 00 ff; the
  // record gives the length 2 because a C string would end at the zero.
  const Case cases[] = {
      {R"({"type":"join","room":"r1","participant":)" + kAnn +
           R"(,"participants":[{"sid":"PA_b","identity":"bob","name":"","metadata":"","tracks":[]}]})",
       Join{"r1", ann(), {ParticipantInfo{"PA_b", "bob", "", "", {}}}}},
      {R"({"type":"join","room":"r1","participant":)" + kAnn + R"(,"participants":[],"send_stamps":true})",
       Join{"r1", ann(), {}, true}},
      {R"({"type":"refused","message":"token expired"})", Refused{"token expired"}},
      {R"({"type":"pong","ts":-5})", Pong{-5}},
      {std::string(R"({"type":"published","cid":"c1","track":)") + kVideoTrack + "}", Published{"c1", videoTrack()}},
      {R"({"type":"publish_failed","cid":"c2","message":"unknown codec"})", PublishFailed{"c2", "unknown codec"}},
      {R"({"type":"unpublished","track":"TR_x","ok":false})", Unpublished{"TR_x", false}},
      {R"({"type":"participant_joined","participant":)" + kAnn + "}", ParticipantJoined{ann()}},
      {R"({"type":"participant_left","identity":"ann","sid":"PA_a"})", ParticipantLeft{"ann", "PA_a"}},
      {std::string(R"({"type":"track_published","track":)") + kVideoTrack + "}", TrackPublished{videoTrack()}},
      {R"({"type":"track_unpublished","participant":"ann","track":"TR_v"})", TrackUnpublished{"ann", "TR_v"}},
      {R"({"type":"track_muted","participant":"ann","track":"TR_a","muted":true})", TrackMuted{"ann", "TR_a", true}},
      {R"({"type":"subscription","track":"TR_v","on":true})", Subscription{"TR_v", true, {}}},
      {R"({"type":"subscription","track":"TR_z","on":false,"error":"no such track"})",
       Subscription{"TR_z", false, "no such track"}},
      {R"({"type":"speakers","speakers":[{"identity":"bob","level":12},{"identity":"ann","level":40}]})",
       Speakers{{{"bob", 12}, {"ann", 40}}}},
      {R"({"type":"speakers","speakers":[]})", Speakers{}},
      {R"({"type":"data","from":"ann","topic":"chat","payload":"AP8="})",
       ReceivedData{"ann", "chat", QByteArray("\x00\xff", 2)}},
      {R"({"type":"data_ack","cid":"c7","ok":true})", DataAck{"c7", true}},
      {R"({"type":"keyframe_request","track":"TR_v"})", KeyframeRequest{"TR_v"}},
      {R"({"type":"target_bitrate","track":"TR_v","bps":20000000})", TargetBitrate{"TR_v", 20000000}},
      {R"({"type":"leave","reason":2})", Leave{2}},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromStdString(c.text);
    const auto read = read_server_message(text);
    ASSERT_TRUE(read.has_value()) << c.text;
    EXPECT_TRUE(*read == c.message) << c.text;
    EXPECT_EQ(write_message(c.message).toStdString(), c.text);
  }
}

TEST(RoomControl, ReadersTakeMissingOrMistypedFieldsAsDefaultsAndRefuseTheRest) {
  // A codec the server does not know stays unknown, so it can refuse the track.
  const auto publish = read_client_message(R"({"type":"publish","cid":"c1","codec":"vp9","width":99999})");
  ASSERT_TRUE(publish);
  const auto& p = std::get<Publish>(*publish);
  // An unset codec is kept apart from every known one, which a default value could not do.
  EXPECT_FALSE(p.codec.has_value());
  EXPECT_EQ(p.kind, TrackKind::Audio);
  // The width is clamped to the upper bound: 99999 becomes 16384.
  EXPECT_EQ(p.width, 16384);

  // Entries that are not objects or strings are skipped, not fatal.
  const auto data = read_client_message(R"({"type":"data","to":["bob",7,null],"reliable":"yes"})");
  ASSERT_TRUE(data);
  EXPECT_EQ(std::get<SendData>(*data).to, QStringList{"bob"});
  // The string "yes" is not a JSON boolean, so it counts as missing and gives false; nothing is
  // converted.
  EXPECT_FALSE(std::get<SendData>(*data).reliable);

  const auto join =
      read_server_message(R"({"type":"join","room":"r","participant":5,"participants":[3,{"identity":"b"}]})");
  ASSERT_TRUE(join);
  // A participant that is not an object leaves the optional empty, and the join as a whole still
  // reads.
  EXPECT_FALSE(std::get<Join>(*join).participant.has_value());
  ASSERT_EQ(std::get<Join>(*join).participants.size(), 1);
  EXPECT_EQ(std::get<Join>(*join).participants[0].identity, "b");

  const auto track = read_server_message(R"({"type":"track_published","track":{"id":-4,"codec":"?"}})");
  ASSERT_TRUE(track);
  // A negative id becomes 0 rather than wrapping: -4 as an unsigned 32-bit number would be
  // 4294967292.
  EXPECT_EQ(std::get<TrackPublished>(*track).track.id, 0u);
  // A described track falls back to Opus when its codec is unknown, whereas a publish request
  // leaves the codec unset.
  EXPECT_EQ(std::get<TrackPublished>(*track).track.codec, MediaCodec::Opus);

  // A reason given as a string stays unset, so it cannot be mistaken for a numeric reason the
  // server sent.
  EXPECT_FALSE(std::get<Leave>(*read_server_message(R"({"type":"leave","reason":"2"})")).reason.has_value());

  // Each side takes only its own messages; a frame of the other side's is not one.
  for (const char* text : {R"({"type":"pong","ts":1})", R"({"type":"nope"})", R"({"kind":"ping"})", "[]", "{"}) {
    EXPECT_FALSE(read_client_message(QString::fromUtf8(text))) << text;
  }
  // The first two are well-formed messages of the client's, and the third has a type that is not a
  // string; all must give no message rather than a default one.
  for (const char* text : {R"({"type":"ping","ts":1})", R"({"type":"publish"})", R"({"type":5})"}) {
    EXPECT_FALSE(read_server_message(QString::fromUtf8(text))) << text;
  }
}

// The header takes 20 bytes with the payload straight after it. Track, sequence and timestamp are
// big-endian: the track 0x01020304 lies as 01 02 03 04, and the timestamp 90000 as 00 01 5f 90.
TEST(RoomControl, MediaHeaderHasItsGoldenBytes) {
  MediaHeader h;
  h.kind = TrackKind::Video;
  h.flags = kFlagKeyframe;
  h.codec = MediaCodec::Av1;
  h.level = 127;
  h.track = 0x01020304;
  // One short of the largest 32-bit value, so all four bytes must survive without a sign or a
  // narrower type getting in the way.
  h.sequence = 0xfffffffe;
  h.timestamp = 90000;
  const QByteArray golden = QByteArray::fromHex(
      "5401020101"
      "7f0000"
      "01020304"
      "fffffffe"
      "00015f90"
      "abcd");
  const QByteArray frame = encode_media(h, QByteArray::fromHex("abcd"));
  EXPECT_EQ(frame.toHex().toStdString(), golden.toHex().toStdString());
  // The whole frame goes in, payload included: the reader must take the header and not mind the
  // bytes that follow.
  const auto back = decode_media_header(golden);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == h);
}
