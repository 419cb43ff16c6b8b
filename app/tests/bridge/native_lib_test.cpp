#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

#include "app/bridge/call_handler.h"
#include "app/bridge/native_lib.h"
#include "app/bridge/reply_ports.h"
#include "app/tests/bridge/run_task.h"
#include "native/tests/golden_vectors.h"

namespace tovrin::app {
namespace {

using bridge::Bytes;
using ::testing::HasSubstr;
using testing::run;
using testing::spinUntil;

QString lib(const char* path) {
  return QString::fromUtf8(path);
}

// Gives the message of a stored exception if it is an E. For another std::exception the text says
// that the type was unexpected, so a failed comparison shows what really came.
template <typename E>
std::string errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("unexpected error type: ") + e.what();
  }
  return {};
}

TEST(NativeLibBinding, RefusesAnythingButTheLibraryItWasBuiltWith) {
  struct Case {
    const char* name;
    QString path;
    const char* fragment;
    bool stateError;
  };
  // stateError tells which exception is due: a path that is not absolute or a foreign fingerprint
  // gives NativeStateError, while a file that cannot be opened or lacks an entry point gives
  // another runtime_error. NativeStateError is caught first, so the second handler sees only the
  // others.
  const Case cases[] = {
      {"bare name", lib("libtovrin_app_native.so"), "not absolute", true},
      {"relative path", lib("native/target/release/libtovrin_app_native.so"), "not absolute", true},
      {"no such file", lib("/nonexistent/libtovrin_app_native.so"), "No such file", false},
      {"other fingerprint", lib(TOVRIN_OTHER_FINGERPRINT_LIBRARY), "different bridge descriptions", true},
      {"missing entry point", lib(TOVRIN_NO_POST_LIBRARY), "lacks bridge_set_post (opened by path", false},
  };
  // The same outcomes when start-up had the load begin ahead, on its worker.
  for (const bool ahead : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ahead ? ", loaded ahead" : ""));
      if (ahead) {
        // Stands outside the try block: a load that fails ahead must not throw here, but has to
        // come out of init below with the same error.
        NativeLib::loadAhead(c.path);
      }
      NativeLib native(c.path);
      try {
        run(native.init());
        ADD_FAILURE() << "bound";
      } catch (const NativeStateError& e) {
        EXPECT_TRUE(c.stateError);
        EXPECT_THAT(e.what(), HasSubstr(c.fragment));
      } catch (const std::runtime_error& e) {
        EXPECT_FALSE(c.stateError);
        EXPECT_THAT(e.what(), HasSubstr(c.fragment));
      }
      // A refused init leaves the object unbound, so calls still throw and the audio hooks stay
      // empty.
      EXPECT_FALSE(native.isBound());
      EXPECT_THROW(native.captureChainState(), NativeStateError);
      EXPECT_FALSE(native.audioHooks().hasCapture());
    }
  }
  // Neither init_app nor the posting hook reached the library of another description.
  void* other = ::dlopen(TOVRIN_OTHER_FINGERPRINT_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD opens nothing new. A null handle would mean that the refused library is no longer
  // in the process, and its call counter would be gone with it.
  ASSERT_NE(other, nullptr);
  auto calls = reinterpret_cast<int (*)()>(::dlsym(other, "fake_bridge_calls"));
  ASSERT_NE(calls, nullptr);
  EXPECT_EQ(calls(), 0);
  ::dlclose(other);
}

TEST(NativeLibBinding, UnboundOperationsThrowAtTheCallItself) {
  NativeLib native(lib(TOVRIN_NATIVE_LIBRARY));
  EXPECT_THROW(native.captureChainState(), NativeStateError);
  EXPECT_THROW(native.pttLabel(PttKey{PttKey::Kind::Middle, 0}), NativeStateError);
  // The returned task is thrown away without being awaited, so an exception stored inside it would
  // go unseen. The check passes only if the call itself throws, and the same holds for the streams
  // below.
  EXPECT_THROW((void)native.voiceNoteDecode(QByteArray("x")), NativeStateError);
  EXPECT_THROW((void)native.activitySample(), NativeStateError);
  EXPECT_THROW((void)native.voiceNoteStart(std::nullopt), NativeStateError);
  EXPECT_THROW((void)native.duckWatchStart(), NativeStateError);
  EXPECT_THROW((void)native.pttWatch(std::nullopt, {}), NativeStateError);
}

TEST(NativeLibBinding, TheLibraryLiesBesideTheHostProgram) {
  EXPECT_EQ(NativeLib::besideHostProgram(lib("/opt/tovrin/bin")), lib("/opt/tovrin/bin/libtovrin_app_native.so"));
  // A relative folder must come back as an absolute path, because init refuses any other.
  const QString relative = NativeLib::besideHostProgram(lib("bin"));
  EXPECT_TRUE(QDir::isAbsolutePath(relative)) << relative.toStdString();
  EXPECT_TRUE(relative.endsWith(lib("/bin/libtovrin_app_native.so")));
}

// One binding of the real library for the whole program, as in the application: loaded ahead.
class RealLibrary : public ::testing::Test {
 protected:
  // Runs once for the suite, since a second init of the same object fails. The tests therefore
  // share the state of one binding.
  static void SetUpTestSuite() {
    NativeLib::loadAhead(lib(TOVRIN_NATIVE_LIBRARY));
    native_ = new NativeLib(lib(TOVRIN_NATIVE_LIBRARY));
    run(native_->init());
  }
  static void TearDownTestSuite() {
    delete native_;
    native_ = nullptr;
  }
  static NativeLib* native_;
};
NativeLib* RealLibrary::native_ = nullptr;

TEST_F(RealLibrary, ASecondInitFailsAndTheBindingKeepsWorking) {
  ASSERT_TRUE(native_->isBound());
  EXPECT_THROW(run(native_->init()), NativeStateError);
  EXPECT_TRUE(native_->isBound());
  EXPECT_NO_THROW(native_->captureChainHealth());
  const room::audio::NativeAudioHooks hooks = native_->audioHooks();
  EXPECT_TRUE(hooks.hasCapture());
  EXPECT_TRUE(hooks.hasRender());
}

TEST_F(RealLibrary, SynchronousCallsAnswerWithTheirValues) {
  struct Label {
    PttKey key;
    const char* text;
  };
  // The number matters for the Key kind, where 0x41 is labelled A and 0x70 is labelled F1; the
  // mouse kinds carry 0.
  const Label labels[] = {
      {{PttKey::Kind::X2, 0}, "Mouse 5"},
      {{PttKey::Kind::Middle, 0}, "Middle mouse"},
      {{PttKey::Kind::Key, 0x41}, "A"},
      {{PttKey::Kind::Key, 0x70}, "F1"},
  };
  for (const auto& l : labels) {
    EXPECT_EQ(native_->pttLabel(l.key).toStdString(), l.text);
  }

  EXPECT_EQ(native_->processState(static_cast<std::uint32_t>(::getpid())).kind, native::ChildState::Kind::Running);
  // Linux hands out process ids up to 4 194 304 at most, so this one belongs to no process, yet it
  // still fits a signed 32-bit pid.
  EXPECT_EQ(native_->processState(0x7ffffff0u).kind, native::ChildState::Kind::Gone);

  native_->renderChainConfigure(true, 6.5);
  RenderState render = native_->renderChainState();
  EXPECT_TRUE(render.enabled);
  EXPECT_DOUBLE_EQ(render.boost_db, 6.5);
  // Left switched off, like the capture chain below, because the later tests use the same binding.
  native_->renderChainConfigure(false, 18);
  EXPECT_FALSE(native_->renderChainState().enabled);

  CaptureSettings settings;
  settings.enabled = true;
  native_->captureChainConfigure(settings);
  EXPECT_TRUE(native_->captureChainState().enabled);
  settings.enabled = false;
  native_->captureChainConfigure(settings);
  EXPECT_FALSE(native_->captureChainState().enabled);
}

TEST_F(RealLibrary, AsynchronousCallsCompleteOnTheEventLoop) {
  try {
    run(native_->voiceNoteDecode(QByteArray("not a voice message")));
    ADD_FAILURE() << "decoded";
  } catch (const NativeError& e) {
    EXPECT_STREQ(e.what(), "cannot play: not an Ogg file");  // the library's own text, unchanged
  }

  const QString key = lib("Software\\Tovrin\\BridgeTest");
  // The text mixes scripts to show that it crosses unchanged in both directions. Writing nullopt
  // afterwards removes the value, which then reads as absent and not as an empty text.
  run(native_->registryWriteString(key, lib("Name"), lib("wert · значення")));
  EXPECT_EQ(run(native_->registryReadString(key, lib("Name"))), std::optional<QString>(lib("wert · значення")));
  run(native_->registryWriteString(key, lib("Name"), std::nullopt));
  EXPECT_EQ(run(native_->registryReadString(key, lib("Name"))), std::nullopt);

  run(native_->setDuckingPreference(3u));
  // Needs no run: this getter answers at once, and the setter has been awaited to its end.
  EXPECT_EQ(native_->duckingPreference(), std::optional<std::int64_t>(3));
  run(native_->setDuckingPreference(std::nullopt));
  EXPECT_EQ(native_->duckingPreference(), std::nullopt);
}

TEST_F(RealLibrary, AToneNoteKeepsItsEarlyEventsAndDecodesToWav) {
  EventStreamPtr<VoiceNoteEvent> stream = native_->voiceNoteStart(lib("tone:440"));
  // Nobody listens yet: the level events wait in the stream.
  spinUntil([] { return false; }, 300);
  native_->voiceNoteFinish();

  std::vector<VoiceNoteEvent> events;
  bool ended = false;
  std::exception_ptr error;
  // Listening begins only after the recording was told to finish, so the Level events gathered
  // here must have been kept by the stream.
  stream->listen([&](const VoiceNoteEvent& e) { events.push_back(e); }, [&](std::exception_ptr e) { error = e; },
                 [&] { ended = true; });
  // Waits for either outcome, so that an error shows at once with its text instead of as a
  // ten-second time-out.
  ASSERT_TRUE(spinUntil([&] { return ended || error; }));
  ASSERT_FALSE(error) << errorText<NativeError>(error);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().kind, VoiceNoteEvent::Kind::Level);
  const VoiceNoteEvent& done = events.back();
  ASSERT_EQ(done.kind, VoiceNoteEvent::Kind::Done);
  EXPECT_GT(done.durationMs, 100u);

  QByteArray ogg(reinterpret_cast<const char*>(done.ogg.data()), static_cast<qsizetype>(done.ogg.size()));
  DecodedVoiceNote decoded = run(native_->voiceNoteDecode(ogg));
  // A plain WAV header takes 44 bytes, so anything above that means there are samples behind it.
  ASSERT_GT(decoded.wav.size(), 44u);
  EXPECT_EQ(std::string(decoded.wav.begin(), decoded.wav.begin() + 4), "RIFF");
  EXPECT_EQ(decoded.waveform.size(), 96u);
}

TEST_F(RealLibrary, ARefusedDuckWatchIsTheStreamsError) {
  EventStreamPtr<DuckEvent> stream = native_->duckWatchStart();
  // The refusal has to come through the error callback, not as a throw from the start call and not
  // as a quiet end. The wait accepts both ends, and the check after it tells them apart.
  std::exception_ptr error;
  bool ended = false;
  stream->listen([](const DuckEvent&) {}, [&](std::exception_ptr e) { error = e; }, [&] { ended = true; });
  ASSERT_TRUE(spinUntil([&] { return ended || error; }));
  ASSERT_TRUE(error) << "the refusal ended the stream silently";
  EXPECT_THAT(errorText<NativeError>(error), HasSubstr("not available"));
}

TEST_F(RealLibrary, ACancelledStreamDropsWhatTheLibraryPostsLater) {
  EventStreamPtr<VoiceNoteEvent> stream = native_->voiceNoteStart(lib("tone:440"));
  int delivered = 0;
  stream->listen([&](const VoiceNoteEvent&) { ++delivered; });
  // The listener is cancelled first and the recording only after the wait, so whatever is posted
  // in between must find nobody.
  stream->cancel();
  // A condition that is never true just turns the event loop for the whole time, which gives late
  // posts their chance to arrive.
  spinUntil([] { return false; }, 200);
  native_->voiceNoteCancel();
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(delivered, 0);
}

TEST(ReplyPorts, AClosedPortRefusesPosts) {
  int got = 0;
  std::int64_t port = ReplyPorts::open([&](Bytes) { ++got; });
  const std::uint8_t message[] = {0};
  // Accepted does not mean delivered: delivery waits for the event loop, which does not run before
  // the port is closed. That is why got stays 0 although this post returns true.
  EXPECT_TRUE(ReplyPorts::post(port, message, 1));
  ReplyPorts::close(port);  // the queued delivery is dropped too
  EXPECT_FALSE(ReplyPorts::post(port, message, 1));
  spinUntil([] { return false; }, 50);
  EXPECT_EQ(got, 0);
}

// Builds a reply as the decoder expects it: one action byte, then the encoded text.
Bytes textReply(std::uint8_t action, const std::string& text) {
  Bytes out{action};
  Bytes t = bridge::encode(text);
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

TEST(BridgeReplies, EveryKindOfBadReplyFailsWithItsOwnError) {
  enum Kind { replyError, nativeError, nativePanic };
  struct Case {
    const char* name;
    Bytes reply;
    bool fallible;
    Kind kind;
    const char* text;
  };
  // The first byte is the action: 0 a value, 1 an error text, 2 the end of a stream, 3 a panic. A
  // PttKey starts with a little-endian 32-bit variant, so {0, 7, 0, 0, 0} asks for variant 7. A
  // text has a 32-bit length, so the last row announces 2 bytes, and 0xc3 followed by 0x28 is not
  // UTF-8.
  const Case cases[] = {
      {"empty", {}, true, replyError, "empty"},
      {"error of a fallible call", textReply(1, "no microphone"), true, nativeError, "no microphone"},
      {"error of an infallible call", textReply(1, "boom"), false, replyError, "cannot fail"},
      {"end of stream as a reply", {2}, true, replyError, "stream"},
      {"panic", textReply(3, "index out of range"), false, nativePanic, "index out of range"},
      {"unknown action", {9}, true, replyError, "unsupported reply action 9"},
      {"unknown variant", {0, 7, 0, 0, 0}, true, replyError, "undecodable"},
      {"cut short", {0, 0, 0, 0, 0, 0x41}, true, replyError, "undecodable"},
      {"left over", {0, 1, 0, 0, 0, 0}, true, replyError, "undecodable"},
      {"bad UTF-8 error text", {1, 2, 0, 0, 0, 0xc3, 0x28}, true, replyError, "undecodable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)bridge::decodeReply<PttKey>(c.reply.data(), c.reply.size(), c.fallible);
      ADD_FAILURE() << "decoded";
    } catch (const NativeError& e) {
      EXPECT_EQ(c.kind, nativeError);
      EXPECT_STREQ(e.what(), c.text);
    } catch (const NativePanic& e) {
      EXPECT_EQ(c.kind, nativePanic);
      EXPECT_STREQ(e.what(), c.text);
    } catch (const NativeReplyError& e) {
      EXPECT_EQ(c.kind, replyError);
      EXPECT_THAT(e.what(), HasSubstr(c.text));
      // An error from a call that cannot fail breaks the protocol, so the exception has to carry
      // the whole reply byte for byte.
      if (std::string(c.name) == "error of an infallible call") {
        EXPECT_EQ(e.raw(), c.reply);
      }
    }
  }
}

TEST(BridgeReplies, WideValuesAndGoldenCodingsCrossUnchanged) {
  // Action 0, then 1 for a present option, then eight bytes of 0xff: the largest unsigned 64-bit
  // value, which a detour through a signed or floating type would not keep.
  const Bytes big{0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(bridge::decodeReply<std::optional<std::uint64_t>>(big.data(), big.size(), false),
            std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()));

  const auto golden = native::testing::read_golden_vectors(TOVRIN_WIRE_GOLDEN);
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(bridge::encode(std::optional<std::string>()), golden.at("option_text_absent"));
  EXPECT_EQ(bridge::encode(std::string()), golden.at("text_empty"));
  EXPECT_EQ(bridge::encode(native::StreamSinkPort{-42}), golden.at("sink_port_minus_42"));
  EXPECT_EQ(bridge::encode(PttShortcut{{PttKey::Kind::Key, 65}, true, false, false}),
            golden.at("ptt_shortcut_key_65_ctrl"));
  // A golden vector holds only the value; the action byte 0 in front turns it into a reply.
  Bytes ended{0};
  const Bytes& state = golden.at("child_state_ended_3");
  ended.insert(ended.end(), state.begin(), state.end());
  EXPECT_EQ(bridge::decodeReply<native::ChildState>(ended.data(), ended.size(), false),
            (native::ChildState{native::ChildState::Kind::Ended, 3}));
  Bytes held{0};
  const Bytes& event = golden.at("ptt_event_held_true");
  held.insert(held.end(), event.begin(), event.end());
  EXPECT_EQ(bridge::decodeReply<PttEvent>(held.data(), held.size(), true), PttEvent::held_now(true));
}

// A library whose reply cannot be decoded: the reply must still go back to it.
int g_released = 0;
std::uint8_t* fakeAlloc(std::int32_t len) {
  return new std::uint8_t[len > 0 ? len : 1];
}
// Takes over and frees the argument buffer, then answers with action 0 and two bytes of a
// four-byte variant, which cannot be decoded.
BridgeResultMessage fakeCallSync(std::int32_t, std::uint8_t* args, std::int32_t, std::int32_t) {
  delete[] args;
  auto* reply = new std::uint8_t[3]{0, 7, 0};
  return BridgeResultMessage{reply, 3};
}
void fakeFree(std::uint8_t* ptr, std::uint32_t) {
  ++g_released;
  delete[] ptr;
}

TEST(BridgeReplies, ASyncReplyIsReleasedEvenWhenItCannotBeDecoded) {
  // Only the entries this call uses are filled: a buffer for the arguments, the call, and the
  // release of its reply.
  NativeLib::Api api;
  api.bufferAlloc = &fakeAlloc;
  api.callSync = &fakeCallSync;
  api.resultFree = &fakeFree;
  // The counter is global, so it is set back for a test that is repeated in the same process.
  g_released = 0;
  EXPECT_THROW(bridge::callSync<PttKey>(api, bridge::call("ptt_label"), {}), NativeReplyError);
  EXPECT_EQ(g_released, 1);
}

}  // namespace
}  // namespace tovrin::app
