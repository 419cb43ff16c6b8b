// Seeded random input against every reader: mutated frames must give a record or a protocol
// error, never a crash; what reads must write back and read again as an equal record.

#include "app/proto/helper_answers.h"
#include "app/proto/live_frames.h"
#include "app/proto/rest_bodies.h"
#include "app/proto/server_msg.h"
#include "app/proto/watch_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tovrin::app {
namespace {

// Each entry must be valid JSON: the test parses it with no handler for failure. Most are frames
// with a tag in "t" and a payload in "d"; the last four are bare bodies, and "restarting" has no
// payload. Damage starts from these, so a field absent here and from the key list in randomKey is
// never exercised.
const char* const kCorpus[] = {
    R"({"t":"ready","d":{"proto_version":5,"me":{"id":1,"username":"a"},"channels":[{"id":2,"name":"g","kind":"text","position":0}],"online":[{"id":1,"username":"a"}],"activities":[{"user":1,"name":"Doom"}],"admins":[1],"ice":[{"urls":["stun:x"],"credential":"c","username":"u"}],"message_edits":true,"muted_channels":[4],"password_resets":[{"id":"r1","user":3,"username":"c","code":"1234","asked_at":1,"expires_at":2}],"profiles":[{"user":1,"accent":"#ff0000","status":"s"}],"push":{"public_key":"k"},"server_started":1700000000000,"statuses":[{"user":1,"status":"dnd"}],"streams":[{"user":1,"channel_id":9,"title":"t","controller":2,"fps":60,"recording":true,"viewers":[2]}],"unrecordable":[3],"upload_types":["audio/ogg"],"users":[{"id":1,"username":"a"}],"voice":[{"channel_id":9,"members":[1],"states":[{"user":1,"muted":false,"deafened":false,"levelled":2}]}],"voice_backend":{"kind":"livekit","url":"wss://lk"}}})",
    R"({"t":"msg_new","d":{"id":10,"channel_id":2,"author_id":1,"author":"a","content":"hi","created_at":1,"attachments":[{"id":"f1","name":"x.png","mime":"image/png","size":5,"width":2,"height":3}],"edited_at":2,"pin":{"by":"b","at":3},"reactions":[{"emoji":"+","users":[1,2]}],"reply":{"id":9,"author":"c","excerpt":"e","deleted":true}}})",
    R"({"t":"profile_updated","d":{"user":5,"accent":"#00ff00","avatar":"f2","status":"s"}})",
    R"({"t":"presence","d":{"user":{"id":3,"username":"c"},"online":true,"voice_channel":9}})",
    R"({"t":"voice_roster","d":{"channel_id":9,"members":[1,2],"states":[{"user":1,"muted":true,"deafened":false,"camera":true}],"suspended":[2]}})",
    R"({"t":"stream_watch","d":{"viewer":2,"decoders":["h264","av1"]}})",
    R"({"t":"stream_state","d":{"user":7,"live":false,"channel_id":9,"resumed":true,"title":"Doom"}})",
    R"({"t":"stream_control_token","d":{"streamer":3,"room":"r","token":"s","to":"u3"}})",
    R"({"t":"password_resets","d":{"requests":[{"id":"r1","user":3,"username":"c","code":"1","asked_at":1,"expires_at":2}]}})",
    R"({"t":"channel_created","d":{"channel":{"id":4,"name":"lounge","kind":"voice","position":2}}})",
    R"({"t":"reacted","d":{"id":1,"channel_id":2,"user":3,"emoji":"x","on":false}})",
    R"({"t":"error","d":{"code":"c","message":"m"}})",
    R"({"t":"restarting"})",
    R"({"t":"start","d":{"url":"u","token":"t","source":"s","quality":{"fps":30,"max_kbps":4000,"max_height":720},"codec":"av1","game_audio":true,"encoder":"x264"}})",
    R"({"t":"record","d":{"spec":{"folder":"/v","default_folder":false,"title":"t","cap_mb":1,"voices":true,"mic":true,"friends_open":true,"mic_open":false,"mic_device":"m","seq":2}}})",
    R"({"t":"stats","d":{"codec":"av1","width":1,"height":1,"fps":59.94,"kbps":1,"target_kbps":1,"keyframes":0,"game_audio":true,"encoder":"auto","target_fps":60}})",
    R"({"t":"recording","d":{"on":false,"ms":0,"bytes":0,"part":0,"friends":true,"mic":true,"reason":"disk_full","seq":3}})",
    R"({"t":"control","d":{"in_front":true,"sent":1,"not_in_front":0,"refused":0,"blocked":0,"released":0,"controller":"u2"}})",
    R"({"t":"status","d":{"width":1280,"height":720,"fps":60,"kbps":6000,"frames":10,"freezes":0,"codec":"av1","decoder":"gpu","paused":false}})",
    R"({"t":"net","d":{"packets":100,"lost":1,"nacks":2,"plis":0,"jitter_ms":3.5,"after_gap":0,"window_lag_ms":4,"window_handle_ms":5,"buffer_ms":80.0,"network":"wifi","relay":"turn","route":"udp","rtt_ms":20.25}})",
    R"({"t":"window","d":{"rect":{"x":-8,"y":-8,"width":1296,"height":744}}})",
    R"({"encoders":["h264","av1"],"decoders":["h264"],"x264":true})",
    R"({"sources":[{"id":"w","kind":"window","title":"t","width":1,"height":1,"detected":false,"exe":"game","thumbnail":"iVBO"}]})",
    R"({"messages":[{"id":1,"channel_id":2,"author_id":3,"author":"a","content":"c","created_at":4}],"has_more":true})",
    R"({"token":"t","user":{"id":1,"username":"a"}})",
};

// One reader under test: reads, and when the read succeeds and the record can be written, checks
// that the written form reads back as an equal record with an equal hash.
using Check = std::function<void(const Json&)>;

template <typename T>
Check roundTrip() {
  // An ASSERT inside this lambda returns from the lambda only, so the caller has to look for a
  // fatal failure itself.
  return [](const Json& j) {
    auto r = T::fromJson(j);
    // A refusal is a good outcome for damaged input, as long as it carries a message.
    if (!r.ok()) {
      ASSERT_FALSE(r.error().message.empty());
      return;
    }
    (void)r.value().toString();
    // The text itself is not checked; the call only has to return for whatever the reader let
    // through.
    auto w = r.value().toJson();
    // A record can be readable yet not writable: a channel kind of "stage" reads as the unknown
    // member, which the writer refuses with a state error. Another kind of error here would mean
    // that the reader accepted something the writer cannot explain.
    if (!w.ok()) {
      ASSERT_EQ(w.error().kind, ProtoError::Kind::state);
      return;
    }
    // Records are compared, not JSON, because the writer may leave out keys that the input had,
    // such as unknown ones.
    auto again = T::fromJson(w.value());
    // The replace handler matters: strings may hold invalid UTF-8, and a plain dump would throw
    // while the failure message is being built.
    ASSERT_TRUE(again.ok()) << w.value().dump(-1, ' ', false, Json::error_handler_t::replace);
    ASSERT_EQ(again.value(), r.value());
    ASSERT_EQ(qHash(again.value()), qHash(r.value()));
  };
}

// All randomness comes from one engine, so a given seed and order of calls repeats the same
// inputs. Adding or moving a single draw changes every input after it.
class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  // Draws are 0 to 13, so the default branch stands for 13 alone. The depth argument bounds the
  // recursion through arrays and objects.
  Json randomValue(int depth = 0) {
    switch (pick(14)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return int64_t(pick(2000)) - 1000;
      case 3:
        return std::numeric_limits<int64_t>::max();
      case 4:
        // This value is above the signed 64-bit maximum, so it meets readers that expect a signed
        // integer with a number they cannot hold.
        return std::numeric_limits<uint64_t>::max();
      case 5:
        // A whole number stored as floating point, which is a different JSON type in memory from
        // the integer 5.
        return 5.0;
      case 6:
        return -1e300;
      case 7:
        return std::string("h264");
      case 8:
        return randomBytes();
      case 9: {
        Json a = Json::array();
        // At depth 4 the count is still drawn but the loop does not run, so containers there stay
        // empty and the recursion ends.
        for (int i = pick(4); i > 0 && depth < 4; --i) {
          a.push_back(randomValue(depth + 1));
        }
        return a;
      }
      case 10: {
        Json o = Json::object();
        for (int i = pick(4); i > 0 && depth < 4; --i) {
          // The right side of an assignment is evaluated first since C++17, so the value is drawn
          // before its key. A key drawn twice overwrites, leaving fewer members than the count.
          o[randomKey()] = randomValue(depth + 1);
        }
        return o;
      }
      case 11: {
        Json deep = 1;
        // Wraps the number 1 in 40 arrays, far deeper than the depth limit of the random
        // containers lets them grow.
        for (int i = 0; i < 40; ++i) {
          deep = Json::array({deep});
        }
        return deep;
      }
      case 12:
        return -0.0;
      default:
        return std::string("");
    }
  }

  // Changes one node of the value: replaces it, drops or adds a key, or retags the frame.
  void mutate(Json& j) {
    // Walks zero to three steps down from the root, stopping early at a scalar or an empty
    // container. Nothing changes during the walk, so the pointer into the tree stays valid.
    Json* node = &j;
    for (int steps = pick(4); steps > 0; --steps) {
      if (node->is_object() && !node->empty()) {
        auto it = node->begin();
        std::advance(it, pick(int(node->size())));
        node = &it.value();
      } else if (node->is_array() && !node->empty()) {
        node = &(*node)[size_t(pick(int(node->size())))];
      } else {
        break;
      }
    }
    // A choice that does not fit the node falls through to the next. On an empty object, for
    // example, 0 cannot drop a key and so adds one; on a number it ends at retagging or
    // replacement.
    switch (pick(5)) {
      case 0:
        if (node->is_object() && !node->empty()) {
          auto it = node->begin();
          std::advance(it, pick(int(node->size())));
          node->erase(it.key());
          return;
        }
        [[fallthrough]];
      case 1:
        if (node->is_object()) {
          (*node)[randomKey()] = randomValue();
          return;
        }
        [[fallthrough]];
      case 2:
        // Retagging acts on the root whatever node was reached, and gives a tag to bare bodies
        // that had none. Two times out of three it falls through to replacement.
        if (j.is_object() && pick(3) == 0) {
          j["t"] = randomKey();
          return;
        }
        [[fallthrough]];
      // Also taken directly for 3 and 4. With no steps walked, the node is the root, so the whole
      // frame may become a number or null.
      default:
        *node = randomValue();
    }
  }

  // Byte-level damage to a frame's text.
  std::string damage(std::string text) {
    // Makes one to three changes, ending early once the text is empty because pick needs a range
    // of at least one.
    for (int n = 1 + pick(3); n > 0 && !text.empty(); --n) {
      const size_t at = size_t(pick(int(text.size())));
      switch (pick(4)) {
        case 0:
          text[at] = char(pick(256));
          break;
        case 1:
          text.erase(at, 1);
          break;
        case 2:
          // The literal has 14 characters, and index 14 is its terminating NUL, so 15 choices also
          // insert a NUL byte.
          text.insert(at, 1, "{}[]\",:0e.-\\\xff\xc3"[pick(15)]);
          break;
        default:
          // Cuts the text off at the chosen place; at 0 nothing is left.
          text.resize(at);
      }
    }
    return text;
  }

  // Both bounds of the distribution are inclusive, hence n - 1. The result is 0 to n - 1, and n
  // must be at least 1.
  int pick(int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng_)); }

 private:
  std::string randomKey() {
    // Field names and frame tags are mixed because the same draw serves as a key and as a new "t".
    // A frame can thus get a real tag such as "ready" over another frame's payload.
    static const char* const keys[] = {
        "t",  "d",    "id",  "kind", "user", "channel_id", "users", "fps",     "state", "status", "token", "decoders",
        "me", "x264", "seq", "on",   "rect", "voice",      "ready", "msg_new", "start", "stop",   "net",   "levelled"};
    return keys[pick(int(std::size(keys)))];
  }
  std::string randomBytes() {
    std::string s;
    for (int i = pick(6); i > 0; --i) {
      s.push_back(char(pick(256)));  // may be invalid UTF-8
    }
    return s;
  }

  std::mt19937 rng_;
};

TEST(RandomInputTest, EveryReaderIsTotal) {
  const std::vector<Check> checks = {
      roundTrip<ServerMsg>(),  roundTrip<ToLive>(),          roundTrip<FromLive>(),
      roundTrip<FromWatch>(),  roundTrip<Probe>(),           roundTrip<SourceList>(),
      roundTrip<WindowRect>(), roundTrip<HistoryResponse>(), roundTrip<AuthResponse>(),
  };
  const std::vector<std::function<void(const std::string&)>> textReaders = {
      [](const std::string& s) { (void)ServerMsg::fromText(s); },
      [](const std::string& s) { (void)ToLive::fromText(s); },
      [](const std::string& s) { (void)FromLive::fromText(s); },
      [](const std::string& s) { (void)FromWatch::fromText(s); },
  };

  Mutator m(20261215);
  int reads = 0;
  for (int round = 0; round < 20; ++round) {
    for (const char* seed : kCorpus) {
      const Json original = Json::parse(seed);
      // Mutations pile up on this copy: the third pass checks a value changed three times.
      Json j = original;
      for (int k = 0; k < 3; ++k) {
        m.mutate(j);
        for (const auto& check : checks) {
          check(j);
          // The payload alone too, so that the records' own readers meet the damage.
          if (j.is_object() && j.contains("d")) {
            check(j["d"]);
          }
          ++reads;
        }
        // Without this check the loops would go on after a failed ASSERT in a check, and the seed
        // and mutated value would not be reported.
        if (HasFatalFailure()) {
          FAIL() << "after mutating " << seed << " into " << j.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
      }
      // Damages the unmutated seed, whose strings are valid UTF-8, so the strict dump cannot throw
      // here.
      const std::string text = m.damage(original.dump());
      for (const auto& read : textReaders) {
        read(text);
        ++reads;
      }
    }
  }
  // Guards against the loops quietly shrinking: 20 rounds of 25 seeds, each with 3 times 9 checks
  // and 4 text reads, give 15500. Payload checks are not counted.
  EXPECT_GT(reads, 10000);
}

}  // namespace
}  // namespace tovrin::app
