/*
 * Checks room tokens and the room's wire format, mostly by pairing each accepted input with near
 * misses that must be refused. The token tests mint claims with a known secret and verify them at
 * chosen times. The media tests encode headers, decode them again and compare whole frames byte
 * for byte, including buffers that are reused or shared. The last test covers the textual control
 * frames.
 */
#include <gtest/gtest.h>

#include <vector>

#include "room/token.h"
#include "room/wire.h"

using namespace tovrin::room;

namespace {

// The default window runs from second 1000 to 2000, and the times in the token test are chosen
// around it.
TokenClaims claims(qint64 nbf = 1000, qint64 exp = 2000) {
  TokenClaims c;
  c.issuer = "devkey";
  c.identity = "ann";
  c.name = "Ann";
  c.notBefore = nbf;
  c.expiresAt = exp;
  c.video.room = "stream-1";
  c.video.roomJoin = true;
  c.video.canSubscribe = true;
  c.video.canPublishSources = {"screen_share", "screen_share_audio"};
  return c;
}

}  // namespace

TEST(RoomToken, VerifiesWhatItMintedAndRefusesTheRest) {
  const QByteArray secret = "s3cret-of-the-server";
  const QString good = mint_token(claims(), secret);
  QString why;
  auto back = verify_token(good, "devkey", secret, 1500, &why);
  ASSERT_TRUE(back.has_value()) << why.toStdString();
  EXPECT_EQ(*back, claims());

  struct Case {
    const char* what;
    QString token;
    QString issuer;
    QByteArray secret;
    qint64 now;
    const char* why;
  };
  QString tampered = good;
  // Swaps one character for a different one and keeps the length, so the comparison of the
  // signature's content has to refuse it, not the length check.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  // Minted later with the right secret, so the missing identity is the sole reason to refuse it.
  const TokenClaims anonymousClaims = [] {
    auto c = claims();
    c.identity.clear();
    return c;
  }();
  // Each row changes one thing about a good call and names the reason expected. The times fall one
  // second outside the leeway: 2011 is 2000 + 10 + 1, and 989 is 1000 - 10 - 1.
  const Case cases[] = {
      {"other secret", good, "devkey", "another", 1500, "bad signature"},
      {"tampered signature", tampered, "devkey", secret, 1500, "bad signature"},
      {"other issuer", good, "otherkey", secret, 1500, "unknown issuer"},
      {"expired", good, "devkey", secret, 2011, "token expired"},
      {"not yet valid", good, "devkey", secret, 989, "token not valid yet"},
      {"two parts", "abc.def", "devkey", secret, 1500, "malformed token"},
      {"empty", "", "devkey", secret, 1500, "malformed token"},
      {"no identity", mint_token(anonymousClaims, secret), "devkey", secret, 1500, "token without identity"},
  };
  for (const auto& c : cases) {
    QString reason;
    EXPECT_FALSE(verify_token(c.token, c.issuer, c.secret, c.now, &reason).has_value()) << c.what;
    EXPECT_EQ(reason.toStdString(), c.why) << c.what;
  }
  // Leeway of ten seconds either side for clock skew.
  EXPECT_TRUE(verify_token(good, "devkey", secret, 2010).has_value());
  EXPECT_TRUE(verify_token(good, "devkey", secret, 990).has_value());
}

TEST(RoomToken, RedactionRemovesEveryOccurrence) {
  EXPECT_EQ(redact_token("ws://h/rtc?access_token=abc.def&x=abc.def", "abc.def").toStdString(),
            "ws://h/rtc?access_token=<token>&x=<token>");
  // An empty token must leave the text as it is.
  EXPECT_EQ(redact_token("nothing here", "").toStdString(), "nothing here");
}

TEST(RoomWire, MediaHeaderRoundTripAndRefusals) {
  MediaHeader h;
  h.kind = TrackKind::Video;
  h.flags = kFlagKeyframe;
  h.codec = MediaCodec::Vp8;
  h.level = 42;
  h.layer = 2;
  h.track = 0xA1B2C3D4;
  h.sequence = 0xFFFFFFFF;
  h.timestamp = 123456789;
  const QByteArray frame = encode_media(h, QByteArray("payload"));
  // A header of 20 bytes and a payload of 7.
  ASSERT_EQ(frame.size(), 27);
  auto back = decode_media_header(frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, TrackKind::Video);
  EXPECT_TRUE(back->keyframe());
  EXPECT_EQ(back->codec, MediaCodec::Vp8);
  EXPECT_EQ(back->level, 42);
  EXPECT_EQ(back->layer, 2);
  EXPECT_EQ(back->track, 0xA1B2C3D4u);
  EXPECT_EQ(back->sequence, 0xFFFFFFFFu);
  EXPECT_EQ(back->timestamp, 123456789u);

  auto corrupt = [&](int at, char value) {
    QByteArray f = frame;
    f[at] = value;
    return f;
  };
  // Nothing at all, a header one byte short, then a good frame with a single header byte spoiled
  // at offset 0, 1, 2 or 4.
  const QByteArray bad[] = {QByteArray(), frame.left(19), corrupt(0, 'X'), corrupt(1, 9), corrupt(2, 3), corrupt(4, 5)};
  for (const auto& f : bad) {
    EXPECT_FALSE(decode_media_header(f).has_value());
  }
}

// A sender writes frame after frame into one buffer, which the socket may still share.
TEST(RoomWire, FramesWrittenIntoOneBufferAreEachWholeAndLeaveSharedCopiesAlone) {
  MediaHeader big;
  big.kind = TrackKind::Video;
  big.codec = MediaCodec::H264;
  big.track = 7;
  big.sequence = 1;
  const std::vector<std::uint8_t> large(4096, 0xAB);
  MediaHeader small = big;
  small.sequence = 2;
  small.flags = kFlagKeyframe;

  QByteArray buffer;
  encode_media_into(buffer, big, large.data(), large.size());
  // QByteArray shares its storage on copy, so the next write into `buffer` has to detach or it
  // would change `held` as well.
  const QByteArray held = buffer;
  // The second frame is far shorter, 27 bytes after 4116, so no tail of the first may remain.
  encode_media_into(buffer, small, reinterpret_cast<const std::uint8_t*>("payload"), 7);
  EXPECT_EQ(buffer, encode_media(small, QByteArray("payload")));
  EXPECT_EQ(held, encode_media(big, large.data(), large.size()));

  // Rewrites the sequence inside a finished frame; flags and payload must survive.
  set_media_sequence(buffer, 0x01020304);
  auto back = decode_media_header(buffer);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sequence, 0x01020304u);
  EXPECT_TRUE(back->keyframe());
  EXPECT_EQ(buffer.mid(MediaHeader::kSize), QByteArray("payload"));
  // Too short to hold a header, so it must come back untouched.
  QByteArray shortFrame("short");
  set_media_sequence(shortFrame, 9);
  EXPECT_EQ(shortFrame, QByteArray("short"));
}

// A send stamp rides between the header and the payload, flagged; the server takes it off again
// and relays the frame as a sender without stamps would have sent it.
TEST(RoomWire, ASendStampRidesBehindTheHeaderAndComesOffWhole) {
  MediaHeader h;
  h.kind = TrackKind::Video;
  h.flags = kFlagKeyframe;
  h.codec = MediaCodec::H264;
  h.track = 7;
  h.sequence = 41;
  h.timestamp = 90'000;
  MediaHeader stamped = h;
  stamped.sent = 0xF0E1D2C3;
  const QByteArray frame = encode_media(stamped, QByteArray("payload"));
  // 20 bytes of header, 4 of stamp and 7 of payload.
  ASSERT_EQ(frame.size(), 31);
  // `stamped` was given the keyframe flag alone; the encoder adds the stamp flag because `sent` is
  // set.
  EXPECT_EQ(static_cast<std::uint8_t>(frame[3]), kFlagKeyframe | kFlagSendStamp);
  // The stamp lies right behind the header, highest byte first.
  EXPECT_EQ(frame.mid(20, 4), QByteArray::fromHex("f0e1d2c3"));
  const auto back = decode_media_header(frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, stamped);

  // Starts longer than the 27-byte result, so leftovers would show in the comparison.
  QByteArray relayed("left over from a longer frame before");
  drop_send_stamp(frame, *back, relayed);
  EXPECT_EQ(relayed, encode_media(h, QByteArray("payload")));
  EXPECT_EQ(decode_media_header(relayed), h);

  // A flag without the four bytes behind it is not a frame; the stamp's bytes may make a frame of
  // the largest payload longer than one without a stamp may be.
  EXPECT_FALSE(decode_media_header(frame.left(23)));
  // The limit applies to the payload, not the frame. Both frames below have the same total length,
  // but the four extra bytes count as payload when there is no stamp.
  const QByteArray largest(kMaxMediaPayload, 'x');
  EXPECT_TRUE(decode_media_header(encode_media(stamped, largest)));
  EXPECT_FALSE(decode_media_header(encode_media(h, largest + "abcd")));
}

TEST(RoomWire, ControlFramesMustBeObjectsWithAType) {
  EXPECT_TRUE(parse_control(R"({"type":"ping","ts":1})"));
  // Covers empty text, a non-object, a missing type, a type that is not a string, plain text and
  // an object cut off before its closing brace.
  const char* bad[] = {"", "[]", "{}", R"({"type":5})", "not json", R"({"type":"x")"};
  for (const char* text : bad) {
    EXPECT_FALSE(parse_control(QString::fromUtf8(text))) << text;
  }
  // Thousands of nested arrays must end in a refusal, not exhaust the parser's stack.
  QString deep = QStringLiteral(R"({"type":"x","a":)");
  for (int i = 0; i < 5000; ++i)
    deep += '[';
  EXPECT_FALSE(parse_control(deep));
  EXPECT_FALSE(parse_control(QString(kMaxControlFrame + 1, 'a')));
}
