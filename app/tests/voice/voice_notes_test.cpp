/*
 * Checks voice note recording in two layers: the wrapper that asks for microphone permission
 * first, and the implementation on the native library. The wrapper runs over a fake recorder, with
 * the answer to its question given by hand, so a test can finish, cancel or start again while the
 * question is open. The native tests load the real library, record a test tone and decode the clip
 * that comes back. Both layers are judged by one record of a stream's events, error and end.
 */
#include <gtest/gtest.h>

#include "app/platform/native_openers.h"
#include "app/platform/voice_notes.h"
#include "app/tests/bridge/run_task.h"
#include "app/tests/voice/manual_answer.h"

namespace tovrin::app {
namespace {

using testing::ManualAnswer;
using testing::run;
using testing::spinUntil;

struct Collected {
  std::vector<NoteEvent> events;
  std::exception_ptr error;
  bool ended = false;
};

// The callbacks share ownership of the record, so it stays valid if the stream reports after the
// test has dropped its own pointer.
std::shared_ptr<Collected> collect(EventStreamPtr<NoteEvent> stream) {
  auto c = std::make_shared<Collected>();
  stream->listen([c](const NoteEvent& e) { c->events.push_back(e); }, [c](std::exception_ptr e) { c->error = e; },
                 [c] { c->ended = true; });
  return c;
}

// A test plays the recorder by pushing into current. It is null until the first record() and
// replaced by each later one, so check microphones before using it.
class FakeNotes : public VoiceNotes {
 public:
  EventStreamPtr<NoteEvent> record(const std::optional<QString>& microphone) override {
    microphones.push_back(microphone);
    current = EventStream<NoteEvent>::make();
    return current;
  }
  void finish() override { ++finishes; }
  void cancel() override { ++cancels; }
  QCoro::Task<DecodedClip> decode(QByteArray) override { co_return DecodedClip{}; }

  std::vector<std::optional<QString>> microphones;
  EventStreamPtr<NoteEvent> current;
  int finishes = 0;
  int cancels = 0;
};

// The question's closure captures this, so a Permitted must stay where it was made. Members are
// built in the order they are declared, and notes takes inner at once, so notes has to come last.
struct Permitted {
  std::shared_ptr<FakeNotes> inner = std::make_shared<FakeNotes>();
  ManualAnswer<bool> answer;
  std::vector<bool> askedBluetooth;
  PermittedVoiceNotes notes{inner, [this](bool bluetooth) {
                              askedBluetooth.push_back(bluetooth);
                              return answer.wait();
                            }};
};

TEST(PermittedVoiceNotes, AFinishOrCancelWhileAskingMeansNoRecording) {
  struct Case {
    const char* name;
    bool cancel;
    bool granted;
    std::vector<NoteEvent> events;
  };
  // No row starts a recording, but the stream's content follows the answer: a grant after a cancel
  // or finish ends it empty, while a refusal still reports MicFailure::android although the caller
  // had cancelled.
  const Case cases[] = {
      {"cancel, then granted", true, true, {}},
      {"finish, then granted", false, true, {}},
      {"cancel, then refused", true, false, {NoteFailed{MicFailure::android}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Permitted p;
    auto out = collect(p.notes.record(QStringLiteral("USB mic")));
    if (c.cancel) {
      p.notes.cancel();
    } else {
      p.notes.finish();
    }
    p.answer.give(c.granted);
    EXPECT_EQ(out->events, c.events);
    EXPECT_TRUE(out->ended);
    EXPECT_FALSE(out->error);
    EXPECT_TRUE(p.inner->microphones.empty());
    // The wrapper keeps the early cancel or finish to itself, as the inner recorder was never
    // started.
    EXPECT_EQ(p.inner->cancels + p.inner->finishes, 0);
    EXPECT_EQ(p.askedBluetooth, std::vector<bool>{false});
  }
}

TEST(PermittedVoiceNotes, OnlyTheNewestOfTwoQuestionsRecords) {
  Permitted p;
  auto first = collect(p.notes.record(QStringLiteral("one")));
  auto second = collect(p.notes.record(QStringLiteral("two")));
  // One grant arrives after two questions. The first stream ends empty and "two" alone reaches the
  // recorder.
  p.answer.give(true);
  EXPECT_TRUE(first->ended);
  EXPECT_TRUE(first->events.empty());
  ASSERT_EQ(p.inner->microphones.size(), 1u);
  EXPECT_EQ(p.inner->microphones[0], QStringLiteral("two"));
  // The granted recording passes every event through and ends with the recorder.
  p.inner->current->push(NoteLevel{-20});
  p.notes.finish();
  EXPECT_EQ(p.inner->finishes, 1);
  p.inner->current->push(NoteDone{VoiceClip{QByteArray("ogg"), 1200}});
  p.inner->current->end();
  EXPECT_EQ(second->events, (std::vector<NoteEvent>{NoteLevel{-20}, NoteDone{VoiceClip{QByteArray("ogg"), 1200}}}));
  EXPECT_TRUE(second->ended);
}

TEST(NativeVoiceNotes, ARefusedStartIsOneFailedEventNeverAnError) {
  NativeLib unbound(QString::fromUtf8(TOVRIN_NATIVE_LIBRARY));
  NativeVoiceNotes notes(unbound);
  auto out = collect(notes.record(std::nullopt));
  ASSERT_EQ(out->events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<NoteFailed>(out->events[0]));
  // The reason is a variant: text here, where a refused permission carries a MicFailure.
  EXPECT_TRUE(std::holds_alternative<QString>(std::get<NoteFailed>(out->events[0]).reason));
  EXPECT_TRUE(out->ended);
  EXPECT_FALSE(out->error);
  // A failure that is not the library's answer reaches the caller as it is.
  EXPECT_THROW(run(notes.decode(QByteArray("x"))), NativeStateError);
}

TEST(NativeVoiceNotes, RecordsAToneAndDecodesIt) {
  NativeOpeners openers(Capabilities::current(), QString::fromUtf8(TOVRIN_NATIVE_LIBRARY));
  std::shared_ptr<VoiceNotes> notes = run(openers.openVoiceNotes());
  ASSERT_TRUE(notes);
  EXPECT_EQ(run(openers.openVoiceNotes()), notes);

  auto out = collect(notes->record(QStringLiteral("tone:440")));
  // Waiting for two events before finishing leaves room for a level ahead of the closing NoteDone.
  ASSERT_TRUE(spinUntil([&] { return out->events.size() >= 2; }));
  notes->finish();
  ASSERT_TRUE(spinUntil([&] { return out->ended || out->error; }));
  ASSERT_FALSE(out->error);
  EXPECT_TRUE(std::holds_alternative<NoteLevel>(out->events.front()));
  ASSERT_TRUE(std::holds_alternative<NoteDone>(out->events.back()));
  const VoiceClip clip = std::get<NoteDone>(out->events.back()).clip;
  EXPECT_TRUE(clip.bytes.startsWith("OggS"));

  DecodedClip decoded = run(notes->decode(clip.bytes));
  EXPECT_TRUE(decoded.wav.startsWith("RIFF"));
  EXPECT_EQ(decoded.waveform.size(), 96);
  // The decoded length may differ a little: a clip of 1200 ms may come back as 1180 to 1220 ms.
  EXPECT_NEAR(static_cast<double>(decoded.durationMs), static_cast<double>(clip.durationMs), 20.0);

  try {
    // Begins with the same four bytes as a real clip, so a check of that prefix alone would let it
    // through.
    run(notes->decode(QByteArray("OggS but not really")));
    ADD_FAILURE() << "decoded";
  } catch (const VoiceNoteFailure& f) {
    EXPECT_FALSE(f.message().isEmpty());
  }
}

TEST(NativeVoiceNotes, NoVoiceNotesWithoutThemOrWithoutTheLibrary) {
  Capabilities none = Capabilities::current();
  none.voiceNotes = false;
  // The path is the one that loads in the test above, so the null comes from the capability, and
  // the library is not even bound.
  NativeOpeners off(none, QString::fromUtf8(TOVRIN_NATIVE_LIBRARY));
  EXPECT_EQ(run(off.openVoiceNotes()), nullptr);
  EXPECT_FALSE(off.lib().isBound());

  NativeOpeners missing(Capabilities::current(), QStringLiteral("/nonexistent/libtovrin_app_native.so"));
  EXPECT_EQ(run(missing.openVoiceNotes()), nullptr);
}

}  // namespace
}  // namespace tovrin::app
