/*
 * Checks how ServerMsg turns JSON text into typed records and back. Frames go through readOk into
 * a record and through written back to text, while frames that must fail go to ServerMsg::fromText
 * directly, since readOk would report them as test failures. Reading is held to be tolerant of
 * nulls, extra keys, unknown tags and unknown enum strings, but wrong types and missing required
 * keys are errors. Further tests fix the log-friendly text form, equality and hashing, and the
 * nested VoiceBackend union, which is chosen by its kind key. No state is shared between the
 * tests.
 */
#include "app/proto/server_msg.h"

#include <gtest/gtest.h>

#include <QSet>

#include <string>

namespace tovrin::app {
namespace {

// Returns an empty string when writing fails, so the caller's comparison with the expected frame
// fails as well. EXPECT is used because the ASSERT macros only compile in functions that return
// void.
std::string written(const ServerMsg& msg) {
  auto text = msg.toText();
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().message);
  return text.ok() ? text.value() : std::string();
}

// On a failed read it records the failure with the offending text and hands back an empty
// ServerUnknown. A caller asking for a concrete record with as then gets nullptr, which is why the
// tests check that pointer with ASSERT_NE before using it.
ServerMsg readOk(const std::string& text) {
  auto msg = ServerMsg::fromText(text);
  EXPECT_TRUE(msg.ok()) << text << " -> " << (msg.ok() ? "" : msg.error().message);
  return msg.ok() ? msg.value() : ServerMsg(ServerUnknown{});
}

// Frames that read and are written back byte for byte (keys in declaration order, defaults left out).
TEST(ServerMsgTest, FramesReadAndWriteBackUnchanged) {
  // The comparison is on raw text, so spacing and key order matter here. Required fields stay even
  // when empty or false, such as channels [] or muted false, while optional ones appear only when
  // set. A zero can still be a set value: levelled 0 is written back, and an absent levelled stays
  // absent.
  const char* frames[] = {
      R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"a"},"channels":[],"online":[]}})",
      R"({"t":"ready","d":{"proto_version":4,"me":{"id":1,"username":"a"},"channels":[{"id":2,"name":"general","kind":"text","position":0}],"online":[],"admins":[],"statuses":[]}})",
      R"({"t":"ready","d":{"proto_version":5,"me":{"id":1,"username":"a"},"channels":[],"online":[{"id":1,"username":"a"}],"activities":[{"user":1,"name":"Doom"}],"admins":[1],"debug_audio":true,"ice":[{"urls":["stun:x"],"credential":"c","username":"u"}],"message_edits":true,"muted_channels":[4],"password_resets":[{"id":"r1","user":3,"username":"c","code":"1234","asked_at":1,"expires_at":2}],"pins":true,"profiles":[{"user":1,"accent":"#ff0000"}],"push":{"public_key":"k"},"search":true,"server_started":1700000000000,"statuses":[{"user":1,"status":"dnd"}],"stream_control":true,"stream_rate":true,"streams":[{"user":1,"channel_id":9,"title":"t","controller":2,"fps":60,"recording":true,"viewers":[2]}],"typing":true,"unrecordable":[3],"upload_types":["image/png","audio/ogg"],"users":[{"id":1,"username":"a"}],"voice":[{"channel_id":9,"members":[1],"states":[{"user":1,"muted":false,"deafened":false}]}],"voice_backend":{"kind":"livekit","url":"wss://lk"},"voice_resume":true}})",
      R"({"t":"msg_new","d":{"id":10,"channel_id":2,"author_id":1,"author":"a","content":"hi","created_at":1700000000000}})",
      R"({"t":"msg_new","d":{"id":10,"channel_id":2,"author_id":1,"author":"a","content":"","created_at":1,"attachments":[{"id":"f1","name":"x.png","mime":"image/png","size":5,"width":2,"height":3,"duration_ms":0}],"edited_at":2,"pin":{"by":"b","at":3},"reactions":[{"emoji":"+","users":[]}],"reply":{"id":9,"author":"c","excerpt":"e","deleted":true}}})",
      R"({"t":"profile_updated","d":{"user":5}})",
      R"({"t":"profile_updated","d":{"user":5,"accent":"#00ff00","avatar":"f2","status":"away for lunch"}})",
      R"({"t":"msg_edited","d":{"id":1,"channel_id":2,"content":"new","edited_at":3}})",
      R"({"t":"msg_deleted","d":{"id":1,"channel_id":2}})",
      R"({"t":"reacted","d":{"id":1,"channel_id":2,"user":3,"emoji":"x","on":false}})",
      R"({"t":"pinned","d":{"id":5,"channel_id":2}})",
      R"({"t":"pinned","d":{"id":5,"channel_id":2,"pin":{"by":"ann","at":7}}})",
      R"({"t":"typing","d":{"channel_id":2,"user":3}})",
      R"({"t":"presence","d":{"user":{"id":3,"username":"c"},"online":false}})",
      R"({"t":"presence","d":{"user":{"id":3,"username":"c"},"online":true,"voice_channel":9}})",
      R"({"t":"status","d":{"user":3,"status":"away"}})",
      R"({"t":"activity","d":{"user":3}})",
      R"({"t":"channel_created","d":{"channel":{"id":4,"name":"lounge","kind":"voice","position":2}}})",
      R"({"t":"channel_renamed","d":{"id":4,"name":"den"}})",
      R"({"t":"channel_muted","d":{"channel_id":4,"muted":false}})",
      R"({"t":"admins","d":{"users":[]}})",
      R"({"t":"muted_by","d":{"by":1}})",
      R"({"t":"removed_by","d":{"by":1,"channel_id":9}})",
      R"({"t":"password_resets","d":{"requests":[]}})",
      R"({"t":"session_ended","d":{"reason":"password_reset"}})",
      R"({"t":"restarting"})",
      R"({"t":"pong","d":{"id":2147483648}})",
      R"({"t":"error","d":{"code":"too_many_pins","message":"no"}})",
      R"({"t":"echo_blamed","d":{"by":2}})",
      R"({"t":"debug_audio_request","d":{"by":2}})",
      R"({"t":"voice_token","d":{"channel_id":9,"room":"r","token":"secret"}})",
      R"({"t":"voice_state","d":{"user":4,"muted":false,"deafened":false}})",
      R"({"t":"voice_state","d":{"user":4,"muted":true,"deafened":true,"camera":true,"levelled":-3}})",
      R"({"t":"voice_state","d":{"user":4,"muted":true,"deafened":false,"levelled":0}})",
      R"({"t":"voice_roster","d":{"channel_id":9,"members":[]}})",
      R"({"t":"voice_roster","d":{"channel_id":9,"members":[1,2],"states":[{"user":1,"muted":true,"deafened":false,"camera":true,"levelled":2,"unreachable":true}],"suspended":[2]}})",
      R"({"t":"voice_recordable","d":{"user":1,"allowed":false}})",
      R"({"t":"rtc_offer","d":{"from":1,"sdp":"v=0"}})",
      R"({"t":"rtc_answer","d":{"from":1,"sdp":"v=0"}})",
      R"({"t":"rtc_ice","d":{"from":1,"candidate":"c"}})",
      R"({"t":"stream_token","d":{"streamer":1,"room":"r","token":"s"}})",
      R"({"t":"stream_state","d":{"user":7,"live":true}})",
      R"({"t":"stream_state","d":{"user":7,"live":false,"channel_id":9,"resumed":true,"title":"Doom"}})",
      R"({"t":"stream_watch","d":{"viewer":2}})",
      R"({"t":"stream_watch","d":{"viewer":2,"decoders":["h264","av1"]}})",
      R"({"t":"stream_leave","d":{"viewer":2}})",
      R"({"t":"stream_viewers","d":{"streamer":1,"viewers":[]}})",
      R"({"t":"stream_control","d":{"streamer":3}})",
      R"({"t":"stream_control","d":{"streamer":3,"controller":2,"identity":"u2"}})",
      R"({"t":"stream_control_token","d":{"streamer":3,"room":"r","token":"s","to":"u3"}})",
      R"({"t":"stream_rate","d":{"streamer":3,"fps":30}})",
      R"({"t":"stream_recording","d":{"user":3,"on":false}})",
      R"({"t":"stream_offer","d":{"from":1,"sdp":"v=0"}})",
      R"({"t":"stream_answer","d":{"from":1,"sdp":"v=0"}})",
      R"({"t":"stream_ice","d":{"from":1,"streamer":3,"candidate":"c"}})",
      R"({"t":"new_thing","d":[1,{"a":null}]})",
      R"({"t":"new_thing"})",
  };
  // Stops the build when a record type is added or removed, as a reminder to extend the frames
  // above and the tag count below. The 44 alternatives are 43 records with a tag of their own plus
  // ServerUnknown.
  static_assert(std::variant_size_v<ServerMsg::Value> == 44);
  // A set, because several frames share a tag: the two stream_state frames count once.
  QSet<QString> knownTags;
  for (const char* frame : frames) {
    const ServerMsg msg = readOk(frame);
    // ServerUnknown reports whatever tag the frame had, so new_thing would otherwise be counted as
    // a 44th known tag.
    if (!msg.is<ServerUnknown>()) {
      knownTags.insert(msg.tag());
    }
    // The expected tag comes from a separate plain JSON parse, so a record that reports another
    // record's tag is caught here.
    EXPECT_EQ(msg.tag().toStdString(), Json::parse(frame)["t"].get<std::string>());
    EXPECT_EQ(written(msg), frame);
    // Compares two messages that were read separately, which exercises operator== for each record
    // type in the table and not just the written text.
    EXPECT_EQ(readOk(written(msg)), msg) << frame;
  }
  // A record type without a frame, or a tag that wrongly reads as unknown, leaves this at 42 or
  // less.
  EXPECT_EQ(knownTags.size(), 43);  // every tag reads as its own record, none falls to ServerUnknown
}

// Frames that read but write back in their canonical form.
TEST(ServerMsgTest, NullsAndDefaultsWriteBackCanonically) {
  // A frame as received, and the exact text expected after reading it and writing it again.
  struct Case {
    const char* in;
    const char* out;
  };
  // Null, false, empty lists and empty strings vanish from optional fields, so the status "" of
  // profile_updated is dropped, but the required content "" of msg_new stays. Unknown keys such as
  // x are lost, and t is written before d whatever the input order. A payload on restarting is
  // ignored even when it is a number. The mesh and sfu backends lose their url; livekit, in the
  // frames of the test above, keeps it.
  const Case cases[] = {
      {R"({"t":"restarting","d":42})", R"({"t":"restarting"})"},
      {R"({"t":"restarting","d":{"x":1}})", R"({"t":"restarting"})"},
      {R"({"t":"pinned","d":{"id":5,"channel_id":2,"pin":null}})", R"({"t":"pinned","d":{"id":5,"channel_id":2}})"},
      {R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"a"},"channels":[],"online":[],"users":null,"streams":null,"pins":false}})",
       R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"a"},"channels":[],"online":[]}})"},
      {R"({"t":"voice_state","d":{"user":4,"muted":false,"deafened":false,"camera":false,"levelled":null,"x":[1]}})",
       R"({"t":"voice_state","d":{"user":4,"muted":false,"deafened":false}})"},
      {R"({"d":{"channel_id":9,"members":[1]},"t":"voice_roster"})",
       R"({"t":"voice_roster","d":{"channel_id":9,"members":[1]}})"},
      {R"({"t":"profile_updated","d":{"user":5,"status":"","accent":null}})",
       R"({"t":"profile_updated","d":{"user":5}})"},
      {R"({"t":"msg_new","d":{"id":1,"channel_id":2,"author_id":1,"author":"a","content":"","created_at":1,"attachments":[],"reactions":[],"edited_at":null}})",
       R"({"t":"msg_new","d":{"id":1,"channel_id":2,"author_id":1,"author":"a","content":"","created_at":1}})"},
      {R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"a"},"channels":[],"online":[],"voice_backend":{"kind":"mesh","url":"x"}}})",
       R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"a"},"channels":[],"online":[],"voice_backend":{"kind":"mesh"}}})"},
      {R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"a"},"channels":[],"online":[],"voice_backend":{"kind":"sfu","url":"x"}}})",
       R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"a"},"channels":[],"online":[],"voice_backend":{"kind":"sfu"}}})"},
  };
  for (const auto& c : cases) {
    // If the read fails, the fallback record has an empty tag, so this comparison reports the case
    // a second time together with its input.
    EXPECT_EQ(written(readOk(c.in)), c.out) << c.in;
  }
}

// An optional list has three readings to keep apart: absent, empty and filled. Collapsing absent
// into empty would lose whether the server sent the list at all.
TEST(ServerMsgTest, ReadyKeepsAbsentListsApartFromEmptyOnes) {
  // Carries just the four required fields, so everything checked below comes from defaults.
  const auto bare =
      readOk(R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"a"},"channels":[],"online":[]}})");
  const auto* r = bare.as<ServerReady>();
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->statuses.has_value());
  EXPECT_FALSE(r->admins.has_value());
  EXPECT_FALSE(r->voiceBackend.has_value());
  EXPECT_FALSE(r->serverStarted.has_value());
  // users is a plain list and not an optional, so for this field an absent key and an empty list
  // do read the same. pins likewise falls back to false.
  EXPECT_TRUE(r->users.isEmpty());
  EXPECT_FALSE(r->pins);

  // The same frame with an empty statuses list and a livekit backend added.
  const auto offered = readOk(
      R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"a"},"channels":[],"online":[],"statuses":[],"voice_backend":{"kind":"livekit","url":"u"}}})");
  const auto* o = offered.as<ServerReady>();
  ASSERT_NE(o, nullptr);
  // ASSERT and not EXPECT, because the next line dereferences the optional and must not run when
  // it is empty.
  ASSERT_TRUE(o->statuses.has_value());
  EXPECT_TRUE(o->statuses->isEmpty());
  ASSERT_TRUE(o->voiceBackend.has_value());
  // The backend is a union of its own, so the concrete type has to be confirmed before its url is
  // read.
  ASSERT_NE(o->voiceBackend->as<VoiceBackendLivekit>(), nullptr);
  EXPECT_EQ(o->voiceBackend->as<VoiceBackendLivekit>()->url, QStringLiteral("u"));
  EXPECT_NE(bare, offered);
}

// Three kinds of failure are told apart by message: text that is not valid JSON, JSON without a
// string tag, and a known tag whose payload does not fit its record. All of them carry the same
// error kind, format.
TEST(ServerMsgTest, BadFramesGiveTheFormatError) {
  struct Case {
    const char* in;
    const char* message;  // exact, or the prefix when it ends with ": "
  };
  // Integer fields take integer literals only: 5.0 and 5e0 are refused although they equal 5, and
  // 9223372036854775808 is one above the largest signed 64-bit value. 1e400 does not fit a double,
  // so it already fails in the JSON parser and gives the message for invalid JSON. A fault in
  // voice_backend keeps the message of the inner union, while a channel without position is
  // reported as a bad ready frame. The case with the byte ff is an ordinary literal because raw
  // strings do not process escapes; that byte is never valid UTF-8.
  const Case cases[] = {
      {R"({"d":{}})", "ServerMsg frame without a string tag"},
      {R"({"t":7})", "ServerMsg frame without a string tag"},
      {R"({"t":null,"d":{}})", "ServerMsg frame without a string tag"},
      {R"([1,2])", "ServerMsg frame without a string tag"},
      {R"("ready")", "ServerMsg frame without a string tag"},
      {R"({"t":"pong"})", "bad pong frame: "},
      {R"({"t":"pong","d":null})", "bad pong frame: "},
      {R"({"t":"pong","d":{"id":5.0}})", "bad pong frame: "},
      {R"({"t":"pong","d":{"id":5e0}})", "bad pong frame: "},
      {R"({"t":"pong","d":{"id":"5"}})", "bad pong frame: "},
      {R"({"t":"pong","d":{"id":9223372036854775808}})", "bad pong frame: "},
      {R"({"t":"pong","d":{"id":1e400}})", "ServerMsg frame is not valid JSON"},
      {R"({"t":"msg_deleted","d":[]})", "bad msg_deleted frame: "},
      {R"({"t":"msg_new","d":"x"})", "bad msg_new frame: "},
      {R"({"t":"msg_new"})", "bad msg_new frame: "},
      {R"({"t":"msg_edited","d":{"id":1,"channel_id":2,"content":"x","edited_at":1.7e12}})", "bad msg_edited frame: "},
      {R"({"t":"admins","d":{}})", "bad admins frame: "},
      {R"({"t":"admins","d":{"users":[1,"2"]}})", "bad admins frame: "},
      {R"({"t":"voice_state","d":{"user":4,"muted":false,"deafened":false,"levelled":2.5}})",
       "bad voice_state frame: "},
      {R"({"t":"stream_watch","d":{"viewer":2,"decoders":[1]}})", "bad stream_watch frame: "},
      {R"({"t":"ready","d":{"proto_version":4.0,"me":{"id":1,"username":"a"},"channels":[],"online":[]}})",
       "bad ready frame: "},
      {R"({"t":"ready"})", "bad ready frame: "},
      {R"({"t":"ready","d":{"proto_version":4,"me":{"id":1,"username":"a"},"channels":[],"online":[],"voice_backend":{}}})",
       "VoiceBackend frame without a string tag"},
      {R"({"t":"ready","d":{"proto_version":4,"me":{"id":1,"username":"a"},"channels":[],"online":[],"voice_backend":{"kind":"livekit"}}})",
       "bad livekit frame: "},
      {R"({"t":"ready","d":{"proto_version":4,"me":{"id":1,"username":"a"},"channels":[{"id":1,"name":"x","kind":"text"}],"online":[]}})",
       "bad ready frame: "},
      {R"({"t":"msg_new","d":{"id":1,"channel_id":2,"author_id":1,"author":"a","content":"","created_at":1,"attachments":[{"id":7,"name":"x","mime":"m","size":1,"width":1,"height":1}]}})",
       "bad msg_new frame: "},
      {"{\"t\":\"error\",\"d\":{\"code\":\"x\",\"message\":\"\xff\"}}", "ServerMsg frame is not valid JSON"},
      {"{\"t\":\"pong\"", "ServerMsg frame is not valid JSON"},
  };
  for (const auto& c : cases) {
    auto r = ServerMsg::fromText(c.in);
    // Reading error() below needs a failed result, so the first frame that is wrongly accepted
    // ends the whole test and later cases do not run.
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().kind, ProtoError::Kind::format) << c.in;
    // Copied into a std::string for ends_with, and so that the comparisons are on text and not on
    // pointers.
    const std::string want = c.message;
    // A trailing colon and space marks a prefix, because the detail after it depends on what went
    // wrong.
    if (want.ends_with(": ")) {
      // The size check demands some detail after the prefix. "bad pong frame: " has 16 characters,
      // so a message of exactly 16 would fail.
      EXPECT_TRUE(r.error().message.starts_with(want) && r.error().message.size() > want.size())
          << c.in << " -> " << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, want) << c.in;
    }
  }
}

// The inner user object has an id but no username, so the fault sits one level below the payload.
TEST(ServerMsgTest, FormatErrorCarriesTheFrameAndTheMissingKey) {
  auto r = ServerMsg::fromText(R"({"t":"ready","d":{"proto_version":4,"me":{"id":1},"channels":[],"online":[]}})");
  ASSERT_FALSE(r.ok());
  // source holds the parsed frame as JSON, so whoever handles the error can still look up its tag.
  EXPECT_EQ(r.error().source["t"], "ready");
  // The path is dotted and starts inside d, not at the frame itself. Only its presence is checked,
  // so the wording around it may change.
  EXPECT_NE(r.error().message.find("me.username"), std::string::npos) << r.error().message;
}

// Code that recurses once per level can run out of stack on such input, so the depth has to be
// limited before a tree is built.
TEST(ServerMsgTest, DeepNestingIsRefusedBeforeParsing) {
  // The brackets balance and the text is well-formed JSON, so nothing but the depth can be the
  // cause of the refusal.
  const std::string deep = R"({"t":"x","d":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = ServerMsg::fromText(deep);
  ASSERT_FALSE(r.ok());
  // The exact message matters: it differs from the one for invalid JSON, which shows that the
  // depth check answered and not the parser.
  EXPECT_EQ(r.error().message, "ServerMsg frame nested too deeply");
  // Brackets inside strings do not count.
  const std::string quoted = R"({"t":"x","d":")" + std::string(1000, '[') + R"("})";
  // The real depth here is one object, although the string holds 1000 opening brackets. A check
  // that counted brackets without tracking quotes would refuse ordinary chat text.
  EXPECT_TRUE(ServerMsg::fromText(quoted).ok());
}

TEST(ServerMsgTest, IdsKeepAllSixtyFourBits) {
  // The first id is the largest signed 64-bit value. The second is -(2^53 + 1), which a double
  // cannot hold: passing through one would turn ...993 into ...992.
  auto msg = readOk(R"({"t":"msg_deleted","d":{"id":9223372036854775807,"channel_id":-9007199254740993}})");
  const auto* d = msg.as<ServerMsgDeleted>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->id, std::numeric_limits<qint64>::max());
  EXPECT_EQ(d->channelId, -9007199254740993LL);
  // Writing has to keep the same digits, without rounding or an exponent.
  EXPECT_EQ(written(msg), R"({"t":"msg_deleted","d":{"id":9223372036854775807,"channel_id":-9007199254740993}})");
}

// A server may use enum values this client does not know, so reading maps them to unknown instead
// of losing the message. The original string is not kept in the enum, so there is nothing correct
// to write back and writing fails.
TEST(ServerMsgTest, UnknownEnumStringsReadButAreNeverWritten) {
  auto status = readOk(R"({"t":"status","d":{"user":3,"status":"busy"}})");
  ASSERT_NE(status.as<ServerStatus>(), nullptr);
  EXPECT_EQ(status.as<ServerStatus>()->status, UserStatus::unknown);
  auto w = status.toJson();
  ASSERT_FALSE(w.ok());
  // The kind is state and not format: the message held in memory cannot be sent, whereas format
  // errors are about received input.
  EXPECT_EQ(w.error().kind, ProtoError::Kind::state);
  EXPECT_EQ(w.error().message, "UserStatus.unknown is never sent");

  // An unknown entry keeps its place in the list: h264 stays first and vp9 becomes unknown behind
  // it. One such entry is enough to make the whole message unwritable.
  auto watch = readOk(R"({"t":"stream_watch","d":{"viewer":2,"decoders":["h264","vp9"]}})");
  ASSERT_NE(watch.as<ServerStreamWatch>(), nullptr);
  EXPECT_EQ(watch.as<ServerStreamWatch>()->decoders, (QList<VideoCodec>{VideoCodec::h264, VideoCodec::unknown}));
  EXPECT_EQ(watch.toJson().error().message, "VideoCodec.unknown is never sent");

  // Here the enum sits inside the nested channel object. The error names the enum type and not the
  // message that contains it.
  auto channel = readOk(R"({"t":"channel_created","d":{"channel":{"id":4,"name":"x","kind":"stage","position":1}}})");
  EXPECT_EQ(channel.toJson().error().message, "ChannelKind.unknown is never sent");
}

// Unlike an unknown enum value, an unknown tag keeps its payload as raw JSON, which is why such a
// frame can be written back unchanged.
TEST(ServerMsgTest, UnknownTagKeepsItsRawPayload) {
  auto msg = readOk(R"({"t":"future","d":[1,2]})");
  const auto* u = msg.as<ServerUnknown>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->t, QStringLiteral("future"));
  EXPECT_EQ(u->d, Json::parse("[1,2]"));
  EXPECT_EQ(msg.tag(), QStringLiteral("future"));
  // The text form gives the tag but leaves the payload out.
  EXPECT_EQ(msg.toString(), QStringLiteral("ServerUnknown(t: future)"));
  // Equal JSON payloads hash alike, whatever the number spelling.
  EXPECT_EQ(readOk(R"({"t":"f","d":[1]})"), readOk(R"({"t":"f","d":[1.0]})"));
  // Equal values must have equal hashes, or lookups in a hash container fail. 1 and 1.0 compare
  // equal as JSON numbers but are spelled differently, so a hash over the written text would break
  // this.
  EXPECT_EQ(qHash(readOk(R"({"t":"f","d":[1]})")), qHash(readOk(R"({"t":"f","d":[1.0]})")));
}

// Tokens and credentials are replaced by a fixed mark, while sdp and candidate texts are reduced
// to their length. Other fields print in full, including message content.
TEST(ServerMsgTest, TextFormsHideSecrets) {
  struct Case {
    // A std::string and not a pointer, because the rtc_offer case is put together at run time
    // around the long sdp.
    std::string in;
    const char* text;
  };
  // 812 characters, to match the length printed as <sdp 812 chars>.
  const std::string sdp(812, 'v');
  // An unset optional prints as null but an empty string prints as nothing, so a Profile without a
  // status ends in "status: )". Records that wrap another type show it by name, as in
  // ServerMsgNew(Message(...)). Field names are those of the C++ members, hence on_ where the JSON
  // key is on.
  const Case cases[] = {
      {R"({"t":"msg_edited","d":{"id":17,"channel_id":2,"content":"hello","edited_at":3}})",
       "ServerMsgEdited(id: 17, channelId: 2, content: hello, editedAt: 3)"},
      {R"({"t":"voice_token","d":{"channel_id":9,"room":"r","token":"TOPSECRET"}})",
       "ServerVoiceToken(channelId: 9, room: r, token: <redacted>)"},
      {R"({"t":"stream_token","d":{"streamer":1,"room":"r","token":"TOPSECRET"}})",
       "ServerStreamToken(streamer: 1, room: r, token: <redacted>)"},
      {R"({"t":"stream_control_token","d":{"streamer":3,"room":"r","token":"TOPSECRET","to":"u3"}})",
       "ServerStreamControlToken(streamer: 3, room: r, token: <redacted>, to: u3)"},
      {R"({"t":"rtc_offer","d":{"from":1,"sdp":")" + sdp + R"("}})", "ServerRtcOffer(from: 1, sdp: <sdp 812 chars>)"},
      {R"({"t":"stream_answer","d":{"from":1,"sdp":"ab"}})", "ServerStreamAnswer(from: 1, sdp: <sdp 2 chars>)"},
      {R"({"t":"rtc_ice","d":{"from":1,"candidate":"abc"}})", "ServerRtcIce(from: 1, candidate: <candidate 3 chars>)"},
      {R"({"t":"stream_ice","d":{"from":1,"streamer":3,"candidate":"abcd"}})",
       "ServerStreamIce(from: 1, streamer: 3, candidate: <candidate 4 chars>)"},
      {R"({"t":"reacted","d":{"id":1,"channel_id":2,"user":3,"emoji":"x","on":true}})",
       "ServerReacted(id: 1, channelId: 2, user: 3, emoji: x, on_: true)"},
      {R"({"t":"restarting"})", "ServerRestarting()"},
      {R"({"t":"profile_updated","d":{"user":5}})",
       "ServerProfileUpdated(Profile(user: 5, accent: null, avatar: null, status: ))"},
      {R"({"t":"msg_new","d":{"id":1,"channel_id":2,"author_id":3,"author":"a","content":"c","created_at":4,"pin":{"by":"b","at":5}}})",
       "ServerMsgNew(Message(id: 1, channelId: 2, authorId: 3, author: a, content: c, createdAt: 4, attachments: [], "
       "editedAt: null, pin: Pin(by: b, at: 5), reactions: [], reply: null))"},
      {R"({"t":"status","d":{"user":3,"status":"dnd"}})", "ServerStatus(user: 3, status: UserStatus.dnd)"},
      {R"({"t":"stream_watch","d":{"viewer":2,"decoders":["h264","av1"]}})",
       "ServerStreamWatch(viewer: 2, decoders: [VideoCodec.h264, VideoCodec.av1])"},
      {R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"a"},"channels":[],"online":[],"ice":[{"urls":["turn:a","turn:b"],"credential":"TOPSECRET","username":"u"}],"voice_backend":{"kind":"mesh"}}})",
       "ServerReady(protoVersion: 3, me: User(id: 1, username: a), channels: [], online: [], activities: null, admins: "
       "null, debugAudio: false, ice: [IceServer(urls: [turn:a, turn:b], credential: <redacted>, username: u)], "
       "messageEdits: false, mutedChannels: null, passwordResets: null, pins: false, profiles: null, push: null, "
       "search: false, serverStarted: null, statuses: null, streamControl: false, streamRate: false, streams: null, "
       "typing: false, unrecordable: null, uploadTypes: [], users: [], voice: [], voiceBackend: VoiceBackendMesh(), "
       "voiceResume: false)"},
  };
  for (const auto& c : cases) {
    const QString text = readOk(c.in).toString();
    EXPECT_EQ(text, QString::fromUtf8(c.text));
    // Stays useful when an expected text is edited: a secret copied into the table by mistake
    // still fails here.
    EXPECT_FALSE(text.contains(QStringLiteral("TOPSECRET")));
  }
}

// Messages are equal when they have the same record type and the same fields, with lists compared
// in order.
TEST(ServerMsgTest, EqualityAndHashCoverEveryFieldAndListOrder) {
  const auto a = readOk(
      R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"a"},"channels":[],"online":[{"id":1,"username":"a"},{"id":2,"username":"b"}]}})");
  const auto b = readOk(
      R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"a"},"channels":[],"online":[{"id":1,"username":"a"},{"id":2,"username":"b"}]}})");
  // The same two users as in a, in the opposite order.
  const auto swapped = readOk(
      R"({"t":"ready","d":{"proto_version":3,"me":{"id":1,"username":"a"},"channels":[],"online":[{"id":2,"username":"b"},{"id":1,"username":"a"}]}})");
  EXPECT_EQ(a, b);
  // Only equal messages have their hashes compared; unequal ones may collide, so no test demands
  // different hashes.
  EXPECT_EQ(qHash(a), qHash(b));
  EXPECT_NE(a, swapped);
  // Tokens are hidden from the text form but still count for equality.
  const auto t1 = readOk(R"({"t":"voice_token","d":{"channel_id":9,"room":"r","token":"one"}})");
  const auto t2 = readOk(R"({"t":"voice_token","d":{"channel_id":9,"room":"r","token":"two"}})");
  // Both print token: <redacted>, so the text form cannot stand in for a comparison of messages.
  EXPECT_EQ(t1.toString(), t2.toString());
  EXPECT_NE(t1, t2);
  // Same fields, different record types: never equal.
  EXPECT_NE(readOk(R"({"t":"rtc_offer","d":{"from":1,"sdp":"s"}})"),
            readOk(R"({"t":"rtc_answer","d":{"from":1,"sdp":"s"}})"));
  // restarting has no fields, so its payload is dropped on reading and cannot make two of them
  // differ.
  EXPECT_EQ(readOk(R"({"t":"restarting"})"), readOk(R"({"t":"restarting","d":1})"));
}

TEST(VoiceBackendTest, ReadsByKind) {
  // The url belongs to livekit only, so a mesh backend that carries one equals a plain mesh.
  EXPECT_EQ(VoiceBackend::fromJson(Json::parse(R"({"kind":"mesh","url":"x"})")).value(),
            VoiceBackend(VoiceBackendMesh{}));
  // An unknown kind keeps its name but not its other keys: x is gone when it is written again.
  // ServerUnknown differs here, as it keeps the full payload.
  const auto unknown = VoiceBackend::fromJson(Json::parse(R"({"kind":"p2p","x":1})")).value();
  EXPECT_EQ(unknown, VoiceBackend(VoiceBackendUnknown{QStringLiteral("p2p")}));
  EXPECT_EQ(unknown.toString(), QStringLiteral("VoiceBackendUnknown(p2p)"));
  EXPECT_EQ(unknown.toJson().value().dump(), R"({"kind":"p2p"})");
  EXPECT_EQ(VoiceBackend(VoiceBackendLivekit{QStringLiteral("u")}).toJson().value().dump(),
            R"({"kind":"livekit","url":"u"})");
  // The same wording as for a ServerMsg without a tag, with the union's own name in front. This is
  // the message that comes up unchanged when a ready frame holds an empty voice_backend.
  auto missing = VoiceBackend::fromJson(Json::parse(R"({"url":"x"})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "VoiceBackend frame without a string tag");
  EXPECT_EQ(missing.error().kind, ProtoError::Kind::format);
}

}  // namespace
}  // namespace tovrin::app
