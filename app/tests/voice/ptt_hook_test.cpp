/*
 * Checks how the push-to-talk hook translates between the app's types and its library, and which
 * hook the opener hands out. FakeLibrary supplies the library's operations as lambdas; a test
 * starts a watch, pushes library events into watchStream and compares what comes out in a
 * Collected record. watchStream is null until a watch has succeeded. Captures are single tasks
 * driven to their end by run(). The last test opens the real native library by path instead of the
 * fake.
 */
#include <gtest/gtest.h>

#include "app/platform/native_openers.h"
#include "app/platform/ptt_hook.h"
#include "app/tests/bridge/run_task.h"

namespace tovrin::app {
namespace {

using testing::run;

// What a listener has seen so far. error stays empty unless the stream failed, so a test can tell
// a failed stream from one that ended.
template <typename T>
struct Collected {
  std::vector<T> events;
  std::optional<QString> error;
  bool ended = false;
};

template <typename T>
std::shared_ptr<Collected<T>> collect(EventStreamPtr<T> stream) {
  // Shared by the three callbacks, so the record lives on as long as either the stream or the test
  // holds it.
  auto c = std::make_shared<Collected<T>>();
  stream->listen([c](const T& e) { c->events.push_back(e); },
                 [c](std::exception_ptr e) {
                   try {
                     // Rethrowing is the way to get at the type behind an exception_ptr. A
                     // PttHookFailure leaves its bare message; other exceptions get the prefix
                     // "other: ", so a failure of the wrong type does not match the expected text.
                     std::rethrow_exception(e);
                   } catch (const PttHookFailure& f) {
                     c->error = f.message();
                   } catch (const std::exception& other) {
                     c->error = QStringLiteral("other: ") + QString::fromUtf8(other.what());
                   }
                 },
                 [c] { c->ended = true; });
  return c;
}

// The library side of the hook, driven by the test.
struct FakeLibrary {
  // Replaced by each watch that starts, so after a second watch() a push reaches the new stream
  // and not the old one.
  EventStreamPtr<PttEvent> watchStream;
  std::optional<PttKey> watchedKey;
  std::vector<PttBinding> bindings;
  std::function<EventStreamPtr<PttKey>()> capture = [] { return EventStream<PttKey>::make(); };
  QString refuseWatch;  // empty: the watch starts
  int stops = 0;

  // The lambdas capture this, so the fake must outlive the hook; the tests declare it first for
  // that reason of destruction order.
  PttOperations ops() {
    PttOperations o;
    o.watch = [this](const std::optional<PttKey>& key, const std::vector<PttBinding>& b) {
      // Throws before anything is recorded, so a refused watch leaves the key, bindings and stream
      // of the previous one in place.
      if (!refuseWatch.isEmpty()) {
        throw NativeFailure(refuseWatch.toStdString());
      }
      watchedKey = key;
      bindings = b;
      watchStream = EventStream<PttEvent>::make();
      return watchStream;
    };
    // Looks up the member at call time, which lets a test swap capture after the hook was built.
    o.capture = [this] { return capture(); };
    o.captureShortcut = [] {
      return EventStream<PttShortcut>::of({PttShortcut{{PttKey::Kind::Key, 75}, true, false, true}});
    };
    o.label = [](const PttKey& k) { return QStringLiteral("name %1").arg(k.vk); };
    o.stop = [this] { ++stops; };
    return o;
  }
};

TEST(PttHook, TranslatesTheLibrarysEventsAndKeepsItsStatus) {
  FakeLibrary fake;
  WindowsPttHook hook(fake.ops());
  auto out = collect(hook.watch(HotKey::mouse(MouseButton::x1), {}));
  ASSERT_TRUE(fake.watchStream);
  EXPECT_EQ(fake.watchedKey, (PttKey{PttKey::Kind::X1, 0}));

  fake.watchStream->push(PttEvent::ready());
  fake.watchStream->push(PttEvent::held_now(true));
  // The number is the action's position: 1 comes out as deafen, while 4 has no action. ready()
  // itself comes out as PttHeld{false}, so five pushes give four events.
  fake.watchStream->push(PttEvent::shortcut_fired(1));
  fake.watchStream->push(PttEvent::shortcut_fired(4));  // no such action: ignored
  fake.watchStream->push(PttEvent::held_now(false));
  EXPECT_EQ(out->events, (std::vector<HookEvent>{PttHeld{false}, PttHeld{true}, ShortcutPressed{ShortcutAction::deafen},
                                                 PttHeld{false}}));
  EXPECT_FALSE(out->ended);
  EXPECT_EQ(hook.unavailable(), std::nullopt);

  // A failure arrives as an ordinary library event but leaves the hook as a stream error, and its
  // text stays in unavailable() behind a fixed prefix.
  fake.watchStream->push(PttEvent::failure("hook thread ended"));
  EXPECT_EQ(out->error, QStringLiteral("hook thread ended"));
  EXPECT_EQ(hook.unavailable(), QStringLiteral("Push to talk is not available: hook thread ended"));

  // The next watch's ready makes push-to-talk work again.
  auto again = collect(hook.watch(std::nullopt, {}));
  EXPECT_EQ(fake.watchedKey, std::nullopt);
  fake.watchStream->push(PttEvent::ready());
  EXPECT_EQ(hook.unavailable(), std::nullopt);
  EXPECT_EQ(again->events, (std::vector<HookEvent>{PttHeld{false}}));
  fake.watchStream->end();
  EXPECT_TRUE(again->ended);
}

TEST(PttHook, BindsShortcutsByTheirActionsPosition) {
  FakeLibrary fake;
  WindowsPttHook hook(fake.ops());
  LinkedMap<ShortcutAction, Shortcut> shortcuts;
  // leave goes in before mute, and the bindings come out as 2, then 0: the order follows the map,
  // the number follows the action.
  shortcuts.set(ShortcutAction::leave, Shortcut{HotKey::key(76), true, false, false});
  shortcuts.set(ShortcutAction::mute, Shortcut{HotKey::mouse(MouseButton::middle), false, true, true});
  EventStreamPtr<HookEvent> watching = hook.watch(HotKey::key(0x14), shortcuts);
  auto out = collect(watching);
  EXPECT_EQ(fake.watchedKey, (PttKey{PttKey::Kind::Key, 0x14}));
  ASSERT_EQ(fake.bindings.size(), 2u);
  EXPECT_EQ(fake.bindings[0], (PttBinding{2, PttShortcut{{PttKey::Kind::Key, 76}, true, false, false}}));
  EXPECT_EQ(fake.bindings[1], (PttBinding{0, PttShortcut{{PttKey::Kind::Middle, 0}, false, true, true}}));
  // Cancelling the watch lets go of the library's stream.
  EventStreamPtr<PttEvent> library = fake.watchStream;
  EXPECT_FALSE(library->isClosed());
  watching->cancel();
  EXPECT_TRUE(library->isClosed());
}

TEST(PttHook, ARefusedWatchFailsItsStreamOnce) {
  FakeLibrary fake;
  fake.refuseWatch = QStringLiteral("could not start the push-to-talk thread: busy");
  WindowsPttHook hook(fake.ops());
  // The library's throw does not escape hook.watch(). It returns a stream whose error reaches the
  // listener that collect() attaches afterwards.
  auto out = collect(hook.watch(HotKey::key(65), {}));
  EXPECT_TRUE(out->events.empty());
  EXPECT_EQ(out->error, fake.refuseWatch);
  EXPECT_EQ(hook.unavailable(), QStringLiteral("Push to talk is not available: ") + fake.refuseWatch);
}

TEST(PttHook, CapturesTheFirstKeyOrNothing) {
  FakeLibrary fake;
  WindowsPttHook hook(fake.ops());
  // Two keys are offered and the first wins; the second, key 9, is dropped.
  fake.capture = [] { return EventStream<PttKey>::of({PttKey{PttKey::Kind::X2, 0}, PttKey{PttKey::Kind::Key, 9}}); };
  EXPECT_EQ(run(hook.capture()), HotKey::mouse(MouseButton::x2));

  // A stream that ends without a key means nothing was chosen, which is not a failure.
  fake.capture = [] { return EventStream<PttKey>::of({}); };
  EXPECT_EQ(run(hook.capture()), std::nullopt);
  EXPECT_EQ(hook.unavailable(), std::nullopt);  // an empty capture changes nothing

  // The return type is spelled out because a body that only throws would be deduced as void and
  // not fit the std::function. The NativeFailure must come out as a PttHookFailure.
  fake.capture = []() -> EventStreamPtr<PttKey> { throw NativeFailure("no hook thread"); };
  EXPECT_THROW(run(hook.capture()), PttHookFailure);
  EXPECT_EQ(hook.unavailable(), QStringLiteral("Push to talk is not available: no hook thread"));

  EXPECT_EQ(run(hook.captureShortcut()), (Shortcut{HotKey::key(75), true, false, true}));
  EXPECT_EQ(hook.label(HotKey::key(65)), QStringLiteral("name 65"));
  run(hook.stop());
  EXPECT_EQ(fake.stops, 1);
}

TEST(PttHook, FallbackNamesAndTheInertHook) {
  struct Case {
    HotKey key;
    const char* name;
  };
  // Codes 112 to 135 name F1 to F24, so 135 gives 135 - 112 + 1 = 24. Codes without a name are
  // shown in hex with at least two digits: 9 is 0x09 and 300 is 0x12C.
  const Case cases[] = {
      {HotKey::key(65), "A"},
      {HotKey::key(48), "0"},
      {HotKey::key(112), "F1"},
      {HotKey::key(135), "F24"},
      {HotKey::key(105), "Num 9"},
      {HotKey::key(9), "Key 0x09"},
      {HotKey::key(300), "Key 0x12C"},
      {HotKey::mouse(MouseButton::middle), "Middle mouse"},
      {HotKey::mouse(MouseButton::x1), "Mouse 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fallbackLabel(c.key).toStdString(), c.name);
  }
  NoPttHook plain;
  EXPECT_EQ(plain.unavailable(), QStringLiteral("Push to talk is only available on Windows."));
  EXPECT_EQ(NoPttHook(QStringLiteral("gone")).unavailable(), QStringLiteral("Push to talk is not available: gone"));
  EXPECT_EQ(run(plain.capture()), std::nullopt);
  // The inert hook's stream stays open and silent, so a listener sees neither an event nor an end.
  auto never = collect(plain.watch(HotKey::key(65), {}));
  EXPECT_FALSE(never->ended);
  EXPECT_TRUE(never->events.empty());
  // Without a library the label is the fallback name: 70 is five after 65, "A", hence "F".
  EXPECT_EQ(plain.label(HotKey::key(70)), QStringLiteral("F"));
}

TEST(PttHookOpening, OneAttemptSharedByEveryCaller) {
  struct Case {
    const char* name;
    bool hookCapability;
    QString path;
    bool native;
  };
  // The first row gives the path of the present library but no capability, so the capability alone
  // must keep it from being bound.
  const Case cases[] = {
      {"no hook on the platform", false, QString::fromUtf8(TOVRIN_NATIVE_LIBRARY), false},
      {"library missing", true, QStringLiteral("/nonexistent/libtovrin_app_native.so"), false},
      {"library present", true, QString::fromUtf8(TOVRIN_NATIVE_LIBRARY), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capabilities caps = Capabilities::current();
    caps.pushToTalkHook = c.hookCapability;
    NativeOpeners openers(caps, c.path);
    auto first = openers.openPttHook();
    // Asked for before the first task has been awaited; both callers must still receive the same
    // hook object.
    auto second = openers.openPttHook();
    std::shared_ptr<PttHook> a = run(std::move(first));
    std::shared_ptr<PttHook> b = run(std::move(second));
    EXPECT_EQ(a, b);
    EXPECT_EQ(dynamic_cast<WindowsPttHook*>(a.get()) != nullptr, c.native);
    EXPECT_EQ(openers.lib().isBound(), c.native);
    if (std::string(c.name) == "library missing") {
      ASSERT_TRUE(a->unavailable());
      // Compared only up to the bracket, since the text after it is the load error's own and may
      // differ between systems.
      EXPECT_TRUE(a->unavailable()->startsWith(
          QStringLiteral("Push to talk is not available: the push-to-talk library did not load (")));
    }
    if (c.native) {
      EXPECT_EQ(a->label(HotKey::mouse(MouseButton::x2)), QStringLiteral("Mouse 5"));
    }
  }
}

}  // namespace
}  // namespace tovrin::app
