// Mutated outside input through every reader the app exposes it to: each must give a value or a
// refusal, never a crash, a hang or a sanitizer report. What reads must also survive the next
// step of its caller (a server frame applied to the world, a helper answer read as its record).

#include <gtest/gtest.h>

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/net/tovrin_api.h"
#include "app/proto/helper_answers.h"
#include "app/proto/json_reader.h"
#include "app/proto/live_frames.h"
#include "app/proto/rest_bodies.h"
#include "app/proto/server_msg.h"
#include "app/proto/watch_frames.h"
#include "app/state/world_model.h"
#include "app/update/manifest.h"

namespace tovrin::app {
namespace {

// Counts mutants only, on top of the untouched seeds: the 12 server seeds make 412 calls.
constexpr int kRunsPerTarget = 400;

// Order matters, as the seeds are first applied in turn to one world. The ready frame introduces
// channels 2 and 9 and users 1 and 3, which later frames refer to by id. Message 10 is created,
// edited and deleted, and then gets a reaction, so a frame about a message already deleted is
// covered too.
const std::vector<std::string> kServerSeeds = {
    R"({"t":"ready","d":{"proto_version":5,"me":{"id":1,"username":"a"},"channels":[{"id":2,"name":"g","kind":"text","position":0},{"id":9,"name":"v","kind":"voice","position":1}],"online":[{"id":1,"username":"a"}],"admins":[1],"profiles":[{"user":1,"accent":"#ff0000","status":"s"}],"statuses":[{"user":1,"status":"dnd"}],"streams":[{"user":1,"channel_id":9,"title":"t","controller":2,"fps":60,"viewers":[2]}],"users":[{"id":1,"username":"a"},{"id":3,"username":"c"}],"voice":[{"channel_id":9,"members":[1],"states":[{"user":1,"muted":false,"deafened":false,"levelled":2}]}]}})",
    R"({"t":"msg_new","d":{"id":10,"channel_id":2,"author_id":1,"author":"a","content":"hi","created_at":1,"attachments":[{"id":"f1","name":"x.png","mime":"image/png","size":5,"width":2,"height":3}],"reactions":[{"emoji":"+","users":[1,2]}],"reply":{"id":9,"author":"c","excerpt":"e"}}})",
    R"({"t":"msg_edited","d":{"id":10,"channel_id":2,"content":"edited","edited_at":5}})",
    R"({"t":"msg_deleted","d":{"id":10,"channel_id":2}})",
    R"({"t":"reacted","d":{"id":10,"channel_id":2,"user":3,"emoji":"x","on":true}})",
    R"({"t":"presence","d":{"user":{"id":3,"username":"c"},"online":true,"voice_channel":9}})",
    R"({"t":"voice_roster","d":{"channel_id":9,"members":[1,3],"states":[{"user":3,"muted":true,"deafened":false}]}})",
    R"({"t":"stream_state","d":{"user":1,"live":false,"channel_id":9}})",
    R"({"t":"channel_created","d":{"channel":{"id":4,"name":"lounge","kind":"voice","position":2}}})",
    R"({"t":"profile_updated","d":{"user":3,"accent":"#00ff00","status":"s"}})",
    R"({"t":"typing","d":{"channel_id":2,"user":3}})",
    R"({"t":"restarting"})",
};

// The history page is for channel 2, the same id the test passes to onHistory().
const std::vector<std::string> kRestSeeds = {
    R"({"messages":[{"id":1,"channel_id":2,"author_id":3,"author":"a","content":"c","created_at":4}],"has_more":true})",
    R"({"token":"t","user":{"id":1,"username":"a"}})",
    R"({"items":[{"id":1,"kind":"idea","title":"t","body":"b","votes":2,"voted":true}]})",
};

// The two differ in shape: a bare file name against a full URL, and notes present against absent.
// The second also has size 0, the lowest size the test accepts.
const std::vector<std::string> kManifestSeeds = {
    R"({"version":"0.206.0","url":"0.206.0.zip","sha256":"ABCDEF","size":12,"date":"2026-12-15","notes":["a"],"notes_uk":["б"]})",
    R"({"version":"0.206.0","url":"https://h/p.zip","sha256":"a","size":0,"date":"d"})",
};

// The first two are one-shot answers without a "t" key; the rest are session frames with "t" and
// "d".
const std::vector<std::string> kHelperSeeds = {
    R"({"encoders":["h264","av1"],"decoders":["h264"],"x264":true})",
    R"({"sources":[{"id":"w","kind":"window","title":"t","width":1,"height":1,"detected":false,"exe":"game","thumbnail":"iVBO"}]})",
    R"({"t":"state","d":{"state":"live"}})",
    R"({"t":"stats","d":{"codec":"av1","width":1,"height":1,"fps":59.94,"kbps":1,"target_kbps":1,"keyframes":0,"game_audio":true}})",
    R"({"t":"error","d":{"message":"Game audio did not start"}})",
    R"({"t":"recording","d":{"on":false,"ms":0,"bytes":0,"part":0,"friends":true,"mic":true,"reason":"disk_full","seq":3}})",
    R"({"t":"status","d":{"width":1280,"height":720,"fps":60,"kbps":6000,"frames":10,"freezes":0,"codec":"av1","decoder":"gpu","paused":false}})",
};

/// Byte-level mutations that hit what readers get wrong: cut texts, odd bytes, repeated and
/// swapped pieces, deep nesting, huge numbers, pieces of other seeds.
class Mutator {
 public:
  // The corpus is kept by reference and must outlive the mutator. A fixed seed repeats the same
  // mutants on one standard library, but another library may draw differently from
  // uniform_int_distribution.
  Mutator(std::uint32_t seed, const std::vector<std::string>& corpus) : rng_(seed), corpus_(corpus) {}

  std::string next() {
    // A copy, so each mutant starts from a clean seed and then takes one to four mutations on top
    // of each other.
    std::string text = corpus_[pick(corpus_.size())];
    for (int n = 1 + int(pick(4)); n > 0; --n) {
      mutate(text);
    }
    return text;
  }

 private:
  // Gives an index from 0 to n - 1. Zero is handled apart because n - 1 would wrap to the largest
  // size_t and return an index far out of range.
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void mutate(std::string& text) {
    // Besides stray JSON tokens, these hold a number too large for a double (1e999), one just past
    // the unsigned 64-bit range (2^64), a lone surrogate escape and bytes that are not valid
    // UTF-8. The NUL is written as a JSON escape, since a raw one would end the C string.
    static const char* const kPieces[] = {"{",           "}",
                                          "[",           "]",
                                          ",",           ":",
                                          "\"",          "null",
                                          "true",        "-1",
                                          "1e999",       "18446744073709551616",
                                          "0.5",         "\"\\u0000\"",
                                          "\"\\ud800\"", "\xff",
                                          "\xc3\x28",    "\"t\"",
                                          "\"d\"",       "{}",
                                          "[]",          "\"\xe2\x80\xae\""};
    // The + 1 lets the position be the end of the text, so pieces can be appended and an empty
    // text still gives a valid position of 0.
    const std::size_t at = pick(text.size() + 1);
    switch (pick(8)) {
      case 0:  // flip a byte
        // An earlier cut may have left nothing, and pick(0) would then return index 0 of an empty
        // string.
        if (!text.empty()) {
          text[pick(text.size())] = char(pick(256));
        }
        break;
      case 1:  // cut
        // Removes from nothing up to the whole tail: with 10 bytes and at = 7, between 0 and 3
        // bytes go.
        text.erase(at, pick(text.size() - at + 1));
        break;
      case 2:  // insert a piece
        text.insert(at, kPieces[pick(std::size(kPieces))]);
        break;
      case 3: {  // repeat a range
        // Capped at 64 bytes and seven copies, so one step adds at most 448 bytes. In "abcd" with
        // at = 1, len = 2 and two copies, the result is "abcbcbcd".
        const std::size_t len = pick(std::min<std::size_t>(text.size() - at, 64) + 1);
        const std::string piece = text.substr(at, len);
        for (int i = int(pick(8)); i > 0; --i) {
          text.insert(at, piece);
        }
        break;
      }
      case 4: {  // deep nesting, past the cap or just under it
        // Half the time the depth lies between kMaxJsonDepth - 2 and kMaxJsonDepth + 1, to test
        // both sides of the limit; otherwise it is 1000 to 100999, enough to strain a reader that
        // recurses without one.
        const std::size_t depth = pick(2) ? kMaxJsonDepth - 2 + pick(4) : 1000 + pick(100000);
        text.insert(at, std::string(depth, pick(2) ? '[' : '{'));
        break;
      }
      case 5: {  // splice in a piece of another seed
        const std::string& other = corpus_[pick(corpus_.size())];
        // The start is inside the other seed and the length never runs past its end; the length
        // may be 0, which leaves the text as it was.
        const std::size_t from = pick(other.size());
        text.insert(at, other.substr(from, pick(other.size() - from + 1)));
        break;
      }
      case 6: {  // swap two ranges' order
        const std::size_t mid = at + pick(text.size() - at + 1);
        // Moves the bytes from mid onwards in front of those between at and mid: "abcdef" with at
        // = 2 and mid = 4 becomes "abefcd".
        std::rotate(text.begin() + std::ptrdiff_t(at), text.begin() + std::ptrdiff_t(mid), text.end());
        break;
      }
      default:  // a value replaced by a large one
        // The shifted number stays below 2^63, because the generator gives at most 2^32 - 1, so
        // the shift cannot overflow the signed type.
        text.insert(at, pick(4) == 0 ? std::string(20000, 'x') : std::to_string(std::int64_t(rng_()) << 31));
        break;
    }
  }

  std::mt19937 rng_;
  const std::vector<std::string>& corpus_;
};

void runTarget(const std::vector<std::string>& corpus, std::uint32_t seed,
               const std::function<void(const std::string&)>& target) {
  // Seeds go first and unchanged, so the readers meet well-formed input before any mutant.
  for (const std::string& s : corpus) {
    target(s);
  }
  Mutator m(seed, corpus);
  for (int i = 0; i < kRunsPerTarget; ++i) {
    target(m.next());
    // An ASSERT inside the target only leaves that one call, so the loop has to check for itself
    // to stop.
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
}

// Carries the length, so NUL bytes inside a mutant are kept. The view is valid only while the
// string lives.
std::string_view view(const std::string& s) {
  return {s.data(), s.size()};
}

TEST(OutsideInputFuzz, ServerFramesReadAndAppliedToTheWorld) {
  // One world takes every frame of the run, so each mutant meets the state left by those before
  // it.
  WorldModel world;
  int applied = 0;
  runTarget(kServerSeeds, 1, [&](const std::string& text) {
    auto frame = ServerMsg::fromText(view(text));
    if (!frame) {
      // A refusal must say why.
      ASSERT_FALSE(frame.error().message.empty());
      return;
    }
    world.onMessage(frame.value());
    ++applied;
    (void)frame.value().toText();
  });
  // The seeds themselves read, and enough mutants do too for the world to see them.
  EXPECT_GT(applied, int(kServerSeeds.size()));
  ASSERT_TRUE(world.world());
}

TEST(OutsideInputFuzz, RestAnswersReadThroughTheClientsReader) {
  WorldModel world;
  runTarget(kRestSeeds, 2, [&](const std::string& text) {
    const auto body = QByteArray(text.data(), qsizetype(text.size()));
    const std::optional<Json> object = TovrinApi::replyObject(body);
    if (!object) {
      return;
    }
    // Each object then goes to all four record readers, so a reader also meets answers shaped for
    // the others.
    ASSERT_TRUE(object->is_object());
    if (auto page = HistoryResponse::fromJson(*object)) {
      world.onHistory(2, page.value(), false);
    }
    (void)AuthResponse::fromJson(*object);
    (void)InvitesResponse::fromJson(*object);
    (void)FeedbackListResponse::fromJson(*object);
  });
}

TEST(OutsideInputFuzz, UpdateManifests) {
  int read = 0;
  runTarget(kManifestSeeds, 3, [&](const std::string& text) {
    // Only ManifestFormatError counts as a refusal; an exception of another type escapes the
    // target and fails the test.
    try {
      const AppManifest m = AppManifest::fromJson(QByteArray(text.data(), qsizetype(text.size())));
      // A manifest that was accepted must also keep these limits, however its text was mutated.
      EXPECT_GE(m.size, 0);
      EXPECT_LE(m.size, kMaxPackageBytes);
      EXPECT_TRUE(isPlainVersion(m.version));
      ++read;
    } catch (const ManifestFormatError& e) {
      // Searching backwards from position 0 can match only at the start, so the message has to
      // begin with "manifest ".
      ASSERT_NE(std::string(e.what()).rfind("manifest ", 0), std::string::npos) << e.what();
    }
  });
  // Guards against a reader that refuses everything, which would otherwise pass.
  EXPECT_GE(read, int(kManifestSeeds.size()));
}

TEST(OutsideInputFuzz, HelperLinesAsTheAppReadsThem) {
  runTarget(kHelperSeeds, 4, [&](const std::string& text) {
    // One-shot answers: the reader first, then the record, as the probe and source list do.
    if (const std::optional<Json> j = readJsonText(view(text)); j && j->is_object()) {
      (void)Probe::fromJson(*j);
      (void)SourceList::fromJson(*j);
    }
    // Session lines: the link reads each line as a frame of its family.
    if (auto live = FromLive::fromText(view(text))) {
      (void)live.value().toString();
    }
    // Not an else branch: the same line is tried as both families, whichever one it was written
    // for.
    if (auto watch = FromWatch::fromText(view(text))) {
      (void)watch.value().toString();
    }
  });
}

}  // namespace
}  // namespace tovrin::app
