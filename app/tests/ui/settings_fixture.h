/*
 * Lets tests drive the settings page without sound devices or background writes. A widget calls a
 * setter on FakeSettingsVoice, which logs the call or stores a change through the controller and
 * then emits changed(); the getters read the stored values back from the controller. SettingsRig
 * ties the fake to a controller on fake time and runs settings writes at once on the calling
 * thread. Widgets catch up only when events are handled, so a test acts, calls pump() and then
 * looks.
 */
#pragma once

// A controller over a settings store in a temporary folder that counts its writes, a voice
// session fake that stores through the controller, and a page at a chosen width.

#include <QApplication>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <set>

#include "app/controller/app_controller.h"
#include "app/settings/settings_store.h"
#include "app/tests/settings/memory_secret_box.h"
#include "app/tests/support/wired_controller.h"
#include "app/tests/ui/shell_fixture.h"
#include "app/ui/settings/settings_page.h"
#include "app/ui/widgets/ui_metrics.h"
#include "base/fake_time.h"

namespace tovrin::app::testing {

/// The voice side as the page sees it; its setters store through the controller like the real one.
class FakeSettingsVoice final : public SettingsVoice {
 public:
  // Keeps a reference to the controller, so this object must not be used after that controller is
  // replaced.
  explicit FakeSettingsVoice(AppController& c) : c_(c) {}

  // The public fields from here on are what the getters answer with. Assigning one emits nothing,
  // so with a page already open call announce() afterwards.
  bool call = false;
  bool chain = true;
  bool isCapturing = false;
  std::optional<ShortcutAction> forAction;
  std::optional<QString> note;
  std::optional<QString> pttKey;
  std::optional<QString> unavailable;
  std::optional<StrongState> strong = StrongState::running;
  std::optional<CaptureChainState> chainState;
  std::set<std::int64_t> speakers;
  std::map<ShortcutAction, QString> bound;
  // Log of the calls in the order they were made, such as "clear " followed by the action's name.
  QStringList calls;
  int refreshes = 0;

  // Stores first and emits second, so a listener that reads settings() during the signal sees the
  // new value. Fields not named in changes keep their value.
  void set(AppSettings::Changes changes) {
    c_.updateSettings(c_.settings()->copyWith(changes));
    emit changed();
  }
  void announce() { emit changed(); }

  SettingsPtr settings() const override { return c_.settings(); }
  bool closed() const override { return false; }
  bool inCall() const override { return call; }
  bool muted() const override { return false; }
  bool deafened() const override { return false; }
  bool capturing() const override { return isCapturing; }
  std::optional<ShortcutAction> capturingFor() const override { return forAction; }
  std::optional<QString> shortcutNote(const AppLocalizations&) const override { return note; }
  // Starts a capture for one action. The old note is dropped because it belongs to an earlier
  // capture.
  void captureShortcut(ShortcutAction a) override {
    calls << QStringLiteral("capture ") + shortcutActionName(a);
    isCapturing = true;
    forAction = a;
    note.reset();
    emit changed();
  }
  void clearShortcut(ShortcutAction a) override {
    calls << QStringLiteral("clear ") + shortcutActionName(a);
    bound.erase(a);
    note.reset();
    emit changed();
  }
  // No value means the action has no shortcut.
  std::optional<QString> shortcutLabel(const AppLocalizations&, ShortcutAction a) const override {
    const auto it = bound.find(a);
    return it == bound.end() ? std::nullopt : std::optional<QString>(it->second);
  }
  std::optional<QString> pttKeyLabel(const AppLocalizations&) const override { return pttKey; }
  void captureKey() override {
    calls << QStringLiteral("captureKey");
    isCapturing = true;
    // A capture with no action is one for the push-to-talk key; this is how the page tells it from
    // a shortcut capture.
    forAction.reset();
    emit changed();
  }
  /// Ends the running capture as the hook would.
  void endCapture() {
    // Ends the capture without binding anything; a test that wants a key to show sets bound or
    // pttKey itself.
    isCapturing = false;
    forAction.reset();
    emit changed();
  }
  PttMode sendMode() const override { return c_.settings()->pttMode; }
  void setMode(PttMode m) override {
    calls << QStringLiteral("mode ") + pttModeWire(m);
    set({.pttMode = m});
  }
  std::optional<QString> pttUnavailable(const AppLocalizations&) const override { return unavailable; }
  std::int64_t pttReleaseMs() const override { return c_.settings()->pttReleaseMs; }
  // The list is fixed and the selection comes from the stored settings, which may name a device
  // that is not in the list. The second entry has no label.
  DeviceDropDown inputMenu(const AppLocalizations&) const override {
    return {{{QStringLiteral("mic-1"), QStringLiteral("USB Microphone")}, {QStringLiteral("mic-2"), QString()}},
            c_.settings()->inputDevice,
            std::nullopt};
  }
  DeviceDropDown outputMenu(const AppLocalizations&) const override {
    return {{{QStringLiteral("spk-1"), QStringLiteral("Headphones")}}, c_.settings()->outputDevice, std::nullopt};
  }
  // No cameras in the list, whatever device is stored.
  DeviceDropDown cameraMenu(const AppLocalizations&) const override { return {{}, c_.settings()->cameraDevice, {}}; }
  void setInputDevice(const std::optional<QString>& id) override {
    set({.inputDevice = id ? Nullable<QString>(*id) : Nullable<QString>(std::nullopt)});
  }
  void setOutputDevice(const std::optional<QString>& id) override {
    set({.outputDevice = id ? Nullable<QString>(*id) : Nullable<QString>(std::nullopt)});
  }
  void setCameraDevice(const std::optional<QString>& id) override {
    set({.cameraDevice = id ? Nullable<QString>(*id) : Nullable<QString>(std::nullopt)});
  }
  // Counts requests only; the device lists above do not change.
  void refreshDevices() override { ++refreshes; }
  bool hasCaptureChain() const override { return chain; }
  VoiceProcessing voiceProcessing() const override { return c_.settings()->voice; }
  std::optional<StrongState> strongState() const override { return strong; }
  std::optional<CaptureChainState> captureChainState() const override { return chainState; }
  bool speaking(std::int64_t userId) const override { return speakers.contains(userId); }
  void previewSound(SoundGroup g) override { calls << QStringLiteral("preview ") + soundGroupKey(g); }

 private:
  AppController& c_;
};

// Member order matters: core is built from time, box and dir, so they come before it, and voice
// comes after core so that it is destroyed first.
struct SettingsRig {
  QTemporaryDir dir;
  base::FakeTime time;
  MemoryBox box;
  int writes = 0;
  WiredController core{time, time, box, dir.path()};
  // A reference to the slot inside core, so it still points at the current controller after make()
  // has replaced it.
  std::unique_ptr<AppController>& controller = core.controller;
  std::unique_ptr<FakeSettingsVoice> voice;
  UiMetrics metrics;
  int closes = 0;
  int logOuts = 0;

  explicit SettingsRig(Capabilities caps = Capabilities::current()) {
    // Has to be in place before make(), which builds the controller from these edges.
    core.edges.settingsWrites = [this](std::function<base::Result<void>()> job,
                                       std::function<void(base::Result<void>)> done) {
      // The job runs and reports back before this returns, so writes is exact and the file is up
      // to date right after a change.
      ++writes;
      done(job());
    };
    make(caps);
  }

  // Starts again with a new controller and other capabilities over the same folder. The voice goes
  // first because it refers to the old controller, and a page built earlier must be gone too.
  void make(Capabilities caps) {
    voice.reset();
    core.edges.capabilities = caps;
    core.make();
    voice = std::make_unique<FakeSettingsVoice>(*controller);
  }

  /// The settings as a fresh start reads them from settings.json.
  SettingsPtr reloaded() {
    // A second store on the same folder, so the result comes from the file and not from the
    // running controller's memory.
    SettingsStore again(
        dir.path(), dir.path() + QStringLiteral("/old.json"),
        [](std::function<base::Result<void>()> job, std::function<void(base::Result<void>)> done) { done(job()); });
    SettingsPtr out;
    // The store and the output are passed as parameters and must stay alive until the load ends. A
    // failed load leaves the result null.
    auto load = [](SettingsStore& s, SettingsPtr* o) -> QCoro::Task<void> {
      auto r = co_await s.load();
      if (r)
        *o = r.value().settings;
    };
    auto task = load(again, &out);
    pump();
    return out;
  }

  // The usual inputs, with close and log-out counted on the rig. The callbacks capture the rig, so
  // a page must not outlive it. No testTone, recorder or openSetupCheck is given; tests that need
  // one add it.
  SettingsPageInputs inputs(bool withVoice = true) {
    SettingsPageInputs in;
    in.controller = controller.get();
    if (withVoice)
      in.voice = voice.get();
    in.onClose = [this] { ++closes; };
    in.logOut = [this] { ++logOuts; };
    in.clock = &time;
    return in;
  }

  // With custom given, withVoice has no effect. The page is shown and its events handled before it
  // is returned, so its widgets can be looked up at once.
  std::unique_ptr<SettingsPage> page(int width, bool withVoice = true, SettingsPageInputs* custom = nullptr) {
    auto p = std::make_unique<SettingsPage>(custom ? *custom : inputs(withVoice), metrics, time);
    p->resize(width, 700);
    p->show();
    pump();
    return p;
  }

  static void pump() {
    // Handling one event can post others, such as a rebuild followed by a layout, so a few rounds
    // are run. It does not wait for timers or outside processes.
    for (int i = 0; i < 4; ++i) {
      QCoreApplication::sendPostedEvents();
      // Asked for by name because processEvents() outside a running event loop does not carry out
      // deleteLater(); without it replaced widgets would still be found by key.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
  }
};

}  // namespace tovrin::app::testing
