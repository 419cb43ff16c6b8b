/*
 * Tests how a session turns key settings into hook watches, captures and labels, with FakeHook in
 * the keyboard's place. A capture stays pending until keyAnswer is completed and then yields
 * capturedKey or capturedShortcut. Hook events go into the stream of the latest watch, which
 * exists once a call has connected. The outcome is read from the stored settings and the state of
 * the call.
 */
#include <gtest/gtest.h>

#include "app/tests/voice/session_fixture.h"
#include "app/voice/voice_session.h"

namespace tovrin::app {
namespace {

using testing::SessionTest;

// 119 in decimal, so the fake hook calls it "K119" and the fallback names call it "F8".
constexpr int kF8 = 0x77;

TEST_F(SessionTest, PushToTalkWithoutAKeyCapturesFirst) {
  open();
  session->setMode(PttMode::pushToTalk);
  EXPECT_TRUE(session->capturing());
  // The new mode is not stored while the capture runs; a cancelled one must leave the old mode in
  // force.
  EXPECT_EQ(settings->pttMode, PttMode::open);
  hook->keyAnswer.complete();  // cancelled: no key
  settle();
  EXPECT_FALSE(session->capturing());
  EXPECT_EQ(settings->pttMode, PttMode::open);

  // The completed answer would end the next capture at once, before the test has its say.
  hook->keyAnswer = base::Completion<>();
  hook->capturedKey = HotKey::key(kF8);
  session->setMode(PttMode::pushToTalk);
  hook->keyAnswer.complete();
  settle();
  EXPECT_EQ(settings->pttMode, PttMode::pushToTalk);
  EXPECT_EQ(settings->pttKey, HotKey::key(kF8));
  EXPECT_EQ(session->call().mode(), PttMode::pushToTalk);
}

TEST_F(SessionTest, ChainModesNeedTheCaptureChain) {
  settings = settings->copyWith({.pttMode = PttMode::voiceActivity});
  open(false);
  // The stored mode needs the chain, so the session sends in open mode and leaves the setting as
  // it was.
  EXPECT_EQ(session->sendMode(), PttMode::open);
  EXPECT_EQ(session->call().mode(), PttMode::open);
  session->setMode(PttMode::pushToMute);
  EXPECT_EQ(settings->pttMode, PttMode::voiceActivity) << "nothing stored";
  EXPECT_FALSE(session->capturing());
}

TEST_F(SessionTest, CapturedShortcutMovesFromTheOtherActionOrIsRefusedAsThePttKey) {
  // The first flag is Ctrl and 0x4D is 77, which gives the "Ctrl+K77" expected below.
  const Shortcut ctrlM{HotKey::key(0x4D), true, false, false};
  LinkedMap<ShortcutAction, Shortcut> map;
  map.set(ShortcutAction::mute, ctrlM);
  settings = settings->copyWith({.pttKey = HotKey::key(kF8), .shortcuts = map});
  open();
  auto en = strings(AppLanguage::en);

  hook->capturedShortcut = ctrlM;
  // Completed once and not replaced, so the three captures of this test answer as soon as they are
  // settled, each with the capturedShortcut set just before it.
  hook->keyAnswer.complete();
  auto moving = session->captureShortcut(ShortcutAction::deafen);
  settle();
  // One shortcut serves one action: giving it to deafen takes it from mute, and the note says so.
  EXPECT_FALSE(settings->shortcuts.contains(ShortcutAction::mute));
  ASSERT_TRUE(settings->shortcuts.find(ShortcutAction::deafen));
  EXPECT_EQ(*settings->shortcuts.find(ShortcutAction::deafen), ctrlM);
  ASSERT_TRUE(session->shortcutNote());
  EXPECT_EQ((*session->shortcutNote())(*en), "Ctrl+K77 moved from Mute and unmute.");

  // The bare push-to-talk key is refused. Further down the same key with Ctrl is accepted, so the
  // modifiers count in the comparison.
  hook->capturedShortcut = Shortcut{HotKey::key(kF8), false, false, false};
  auto refused = session->captureShortcut(ShortcutAction::leave);
  settle();
  EXPECT_FALSE(settings->shortcuts.contains(ShortcutAction::leave));
  ASSERT_TRUE(session->shortcutNote());
  EXPECT_TRUE((*session->shortcutNote())(*en).endsWith(" is your push-to-talk and push-to-mute key."));

  hook->capturedShortcut = Shortcut{HotKey::key(kF8), true, false, false};
  auto withCtrl = session->captureShortcut(ShortcutAction::leave);
  settle();
  EXPECT_TRUE(settings->shortcuts.contains(ShortcutAction::leave));
}

TEST_F(SessionTest, ReleaseDelayIsClamped) {
  open();
  // The delay is kept between 0 and 500 ms: 900 becomes 500 and -5 becomes 0. The stored setting
  // and the running call must agree.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{900, 500}, {-5, 0}, {300, 300}};
  for (const auto& [given, stored] : cases) {
    session->setPttReleaseMs(given);
    EXPECT_EQ(settings->pttReleaseMs, stored);
    EXPECT_EQ(session->call().releaseDelayMs(), stored);
  }
}

TEST_F(SessionTest, TheHookWatchesOnlyWhatTheCallNeeds) {
  LinkedMap<ShortcutAction, Shortcut> map;
  map.set(ShortcutAction::mute, Shortcut{HotKey::key(0x4D), true, false, false});
  settings = settings->copyWith({.pttMode = PttMode::open, .pttKey = HotKey::key(kF8), .shortcuts = map});
  open();
  EXPECT_EQ(hook->watches, 0) << "outside a call";
  connected(5);
  ASSERT_EQ(hook->watches, 1);
  EXPECT_FALSE(hook->watchedKey) << "open mode does not watch the key";
  EXPECT_TRUE(hook->watchedShortcuts.contains(ShortcutAction::mute));
  // Assigned directly, so the session is not told; the second watch comes with setMode().
  settings = settings->copyWith({.pttMode = PttMode::pushToTalk});
  session->setMode(PttMode::pushToTalk);
  EXPECT_EQ(hook->watches, 2);
  EXPECT_EQ(hook->watchedKey, HotKey::key(kF8));
  // `events` is now the stream of the second watch, the one that includes the key.
  hook->events->push(PttHeld{true});
  EXPECT_TRUE(session->call().transmitting());
  auto leaving = session->leave();
  settle();
  // A lower bound, since the exact number of stops is not part of the rule; what matters is that
  // no third watch starts.
  EXPECT_GE(hook->stops, 2);
  EXPECT_EQ(hook->watches, 2) << "idle again: nothing watched";
}

TEST_F(SessionTest, ShortcutsActOnlyInACallAndMuteWaitsWhileDeafened) {
  LinkedMap<ShortcutAction, Shortcut> map;
  map.set(ShortcutAction::mute, Shortcut{HotKey::key(0x4D), true, false, false});
  map.set(ShortcutAction::deafen, Shortcut{HotKey::key(0x44), true, false, false});
  settings = settings->copyWith({.shortcuts = map});
  open();
  connected(5);
  hook->events->push(ShortcutPressed{ShortcutAction::deafen});
  ASSERT_TRUE(session->call().deafened());
  hook->events->push(ShortcutPressed{ShortcutAction::mute});
  EXPECT_TRUE(session->call().deafened()) << "the mute shortcut does nothing while deafened";
  EXPECT_FALSE(session->call().muted());
  // leave has no entry in the map, yet the event acts: the session follows the action it is sent
  // and does not look up the binding again.
  hook->events->push(ShortcutPressed{ShortcutAction::leave});
  settle();
  EXPECT_EQ(session->call().phase(), CallPhase::idle);
}

TEST_F(SessionTest, AFailingWatchReleasesTheKeyAndReportsWhy) {
  settings = settings->copyWith({.pttMode = PttMode::pushToTalk, .pttKey = HotKey::key(kF8)});
  open();
  connected(5);
  hook->events->push(PttHeld{true});
  ASSERT_TRUE(session->call().pttHeld());
  // The key is down when the stream fails, so no release event can follow. The session has to let
  // go of the key itself or the call would go on transmitting.
  hook->events->fail(std::make_exception_ptr(PttHookFailure(QStringLiteral("no X display"))));
  EXPECT_FALSE(session->call().pttHeld());
  EXPECT_EQ(session->pttUnavailable(), QStringLiteral("Push to talk is not available: no X display"));
}

// The shortcuts help and the settings name the user's keys before the hook has loaded, too.
TEST_F(SessionTest, TheBoundKeysAreNamedWithOrWithoutTheHook) {
  LinkedMap<ShortcutAction, Shortcut> map;
  map.set(ShortcutAction::mute, Shortcut{HotKey::key(0x4D), true, false, false});
  // kF8 + 1 is 120: "K120" from the fake hook, and "F9" from the fallback, as 120 - 112 + 1 = 9.
  map.set(ShortcutAction::leave, Shortcut{HotKey::key(kF8 + 1), false, true, true});
  settings = settings->copyWith({.pttKey = HotKey::key(kF8), .shortcuts = map});
  const auto en = strings(AppLanguage::en);
  // Keeps the fake for the first row, since the loop overwrites the fixture's `hook`.
  const std::shared_ptr<testing::FakeHook> fake = hook;
  struct Case {
    const char* what;
    std::shared_ptr<testing::FakeHook> hook;
    const char* mute;
    const char* leave;
    const char* ptt;
  } cases[] = {
      {"the hook's names", fake, "Ctrl+K77", "Shift+Alt+K120", "K119"},
      {"no hook yet", nullptr, "Ctrl+M", "Shift+Alt+F9", "F8"},
  };
  for (const Case& c : cases) {
    // Must come before open(), which copies `hook` into the kit.
    hook = c.hook;
    open();
    EXPECT_EQ(session->shortcutLabel(*en, ShortcutAction::mute).value_or("none").toStdString(), c.mute) << c.what;
    EXPECT_EQ(session->shortcutLabel(*en, ShortcutAction::leave).value_or("none").toStdString(), c.leave) << c.what;
    // An action without a shortcut has no label at all, not an empty one.
    EXPECT_EQ(session->shortcutLabel(*en, ShortcutAction::deafen), std::nullopt) << c.what;
    EXPECT_EQ(session->pttKeyLabel(*en).value_or("none").toStdString(), c.ptt) << c.what;
    close();
  }
}

}  // namespace
}  // namespace tovrin::app
