/*
 * Keeps the key hook's watch in step with the settings and the call, and turns hook events into
 * held state and shortcut actions. Settings are changed by storing a changed copy; align() then
 * compares what the call needs with keyWatch_ and restarts the watch only on a difference. A
 * capture sets capturing_, which blocks mode changes, further captures and the use of hook events
 * until it ends. Coroutines and listeners hold a QPointer, because the object can be destroyed
 * while they wait. close() is final and stops a watch or capture through the hook.
 */
#include "app/voice/voice_keys.h"

#include <QPointer>

#include <algorithm>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/net/task_spawn.h"

namespace tovrin::app {

namespace {

const Logger& log() {
  static const Logger logger("voice");
  return logger;
}

// Gives the message only for PttHookFailure; other exceptions are named by type, so their text
// stays out of the log.
QString captureFailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PttHookFailure& e) {
    return e.message();
  } catch (...) {
    return exceptionTypeName(std::current_exception());
  }
}

bool needsChain(PttMode mode) {
  return mode == PttMode::voiceActivity || mode == PttMode::pushToMute;
}

bool needsKey(PttMode mode) {
  return mode == PttMode::pushToTalk || mode == PttMode::pushToMute;
}

}  // namespace

QString shortcutActionLabel(const AppLocalizations& texts, ShortcutAction action) {
  switch (action) {
    case ShortcutAction::mute:
      return texts.text(TextKey::shortcutMuteAction);
    case ShortcutAction::deafen:
      return texts.text(TextKey::shortcutDeafenAction);
    case ShortcutAction::leave:
      return texts.text(TextKey::shortcutLeaveAction);
    case ShortcutAction::takeBackControl:
      return texts.text(TextKey::shortcutTakeBackAction);
  }
  return {};
}

VoiceKeys::VoiceKeys(VoiceKeysDeps deps, CallController& call, QObject* parent)
    : QObject(parent), deps_(std::move(deps)), call_(call) {}

void VoiceKeys::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  const bool watched = stopWatch();
  // stopWatch() already stops the hook when there was a watch, so a separate stop is needed only
  // for a capture running without one.
  if (!watched && capturing_ && deps_.hook) {
    detachTask(deps_.hook->stop(), log(), QStringLiteral("hook stop"));
  }
}

PttMode VoiceKeys::sendMode() const {
  const auto mode = settings()->pttMode;
  // The stored mode is left alone: with pushToMute stored and no chain, the call gets open.
  return needsChain(mode) && !deps_.hasCaptureChain ? PttMode::open : mode;
}

void VoiceKeys::setMode(PttMode mode) {
  if (closed_ || capturing_ || (needsChain(mode) && !deps_.hasCaptureChain)) {
    return;
  }
  const auto s = settings();
  // A mode that needs a key is not stored yet: captureKey() stores it together with the key, so a
  // cancelled or failed capture leaves the old mode in force.
  if (needsKey(mode) && !s->pttKey) {
    detachTask(captureKey(mode), log(), QStringLiteral("key capture"));
    return;
  }
  if (s->pttMode != mode) {
    deps_.store(s->copyWith({.pttMode = mode}));
  }
  call_.setMode(sendMode());
  deps_.modeChanged();
  align();
  deps_.notify();
}

QCoro::Task<void> VoiceKeys::captureKey(std::optional<PttMode> then) {
  if (closed_ || capturing_ || !deps_.hook) {
    co_return;
  }
  // The guard is a local of the coroutine, so after the await it can be checked without touching
  // this.
  QPointer<VoiceKeys> guard(this);
  capturing_ = true;
  // The key's release would be ignored while capturing_ is set, so a held key is let go here.
  call_.setPttHeld(false, true);
  deps_.notify();
  std::optional<HotKey> key;
  try {
    auto capturing = deps_.hook->capture();
    auto captured = co_await std::move(capturing);
    key = captured;
  } catch (...) {
    log().warning(QStringLiteral("key capture failed: ") + captureFailureText(std::current_exception()));
  }
  // Order matters: the guard first, since the members are gone with the object, then capturing_,
  // then closed_, so a capture ended by close() still clears the flag but stores nothing.
  if (!guard) {
    co_return;
  }
  capturing_ = false;
  if (closed_) {
    co_return;
  }
  if (key) {
    // Read after the await, because the settings may have changed while the user was choosing a
    // key.
    const auto s = settings();
    deps_.store(s->copyWith({.pttMode = then.value_or(s->pttMode), .pttKey = *key}));
    call_.setMode(sendMode());
    deps_.modeChanged();
  }
  align();
  deps_.notify();
}

QCoro::Task<void> VoiceKeys::captureShortcut(ShortcutAction action) {
  if (closed_ || capturing_ || !deps_.hook) {
    co_return;
  }
  QPointer<VoiceKeys> guard(this);
  capturing_ = true;
  capturingAction_ = action;
  shortcutNote_.reset();
  call_.setPttHeld(false, true);
  deps_.notify();
  std::optional<Shortcut> shortcut;
  try {
    auto capturing = deps_.hook->captureShortcut();
    auto captured = co_await std::move(capturing);
    shortcut = captured;
  } catch (...) {
    log().warning(QStringLiteral("shortcut capture failed: ") + captureFailureText(std::current_exception()));
  }
  if (!guard) {
    co_return;
  }
  capturing_ = false;
  capturingAction_.reset();
  if (closed_) {
    co_return;
  }
  if (shortcut) {
    const auto s = settings();
    // Only the bare key clashes: with F8 as the push-to-talk key, F8 is refused with a note, while
    // Ctrl+F8 is accepted.
    const bool bare = !shortcut->ctrl && !shortcut->shift && !shortcut->alt;
    if (bare && s->pttKey && shortcut->key == *s->pttKey) {
      // The system's name is read now: the note keeps the name as it was at capture time.
      const HotKey key = shortcut->key;
      const QString systemName = deps_.hook->label(key);
      shortcutNote_ = [key, systemName](const AppLocalizations& texts) {
        return texts.text(TextKey::shortcutIsPttNote, keyLabel(texts, key, systemName));
      };
    } else {
      auto map = s->shortcuts;
      // One combination belongs to one action: if mute holds Ctrl+M and deafen captures it, mute
      // loses it and the note names mute.
      for (const auto other : kShortcutActions) {
        if (other == action) {
          continue;
        }
        const Shortcut* bound = map.find(other);
        if (bound && *bound == *shortcut) {
          map.remove(other);
          const Shortcut moved = *shortcut;
          // The note can be rendered later than this call, so it keeps its own reference to the
          // hook instead of capturing this.
          auto hook = deps_.hook;
          shortcutNote_ = [moved, other, hook](const AppLocalizations& texts) {
            const QString label = moved.label(texts, [&hook](int code) { return hook->label(HotKey::key(code)); });
            return texts.text(TextKey::shortcutMovedNote, label, shortcutActionLabel(texts, other));
          };
        }
      }
      map.set(action, *shortcut);
      deps_.store(s->copyWith({.shortcuts = map}));
    }
  }
  align();
  deps_.notify();
}

void VoiceKeys::clearShortcut(ShortcutAction action) {
  shortcutNote_.reset();
  const auto s = settings();
  if (s->shortcuts.contains(action)) {
    auto map = s->shortcuts;
    map.remove(action);
    deps_.store(s->copyWith({.shortcuts = map}));
    align();
  }
  deps_.notify();
}

std::optional<QString> VoiceKeys::shortcutLabel(const AppLocalizations& texts, ShortcutAction action) const {
  const Shortcut* shortcut = settings()->shortcuts.find(action);
  if (!shortcut) {
    return std::nullopt;
  }
  return shortcut->label(texts, [this](int code) { return keyName(HotKey::key(code)); });
}

QString VoiceKeys::keyName(const HotKey& key) const {
  // A shortcut is the user's whether or not the hook has loaded yet: it is named without it too.
  return deps_.hook ? deps_.hook->label(key) : fallbackLabel(key);
}

std::optional<QString> VoiceKeys::pttKeyLabel(const AppLocalizations& texts) const {
  const auto key = settings()->pttKey;
  if (!key) {
    return std::nullopt;
  }
  return keyLabel(texts, *key, keyName(*key));
}

std::int64_t VoiceKeys::pttReleaseMs() const {
  return settings()->pttReleaseMs;
}

void VoiceKeys::setPttReleaseMs(std::int64_t ms) {
  if (closed_) {
    return;
  }
  // Out-of-range values are pulled to the nearest end: 700 becomes 500, -20 becomes 0. The call
  // itself gets the delay in settingsChanged().
  const auto value = std::clamp<std::int64_t>(ms, 0, 500);
  const auto s = settings();
  if (s->pttReleaseMs != value) {
    deps_.store(s->with(&AppSettings::pttReleaseMs, value));
  }
}

bool VoiceKeys::settingsChanged(const AppSettings& before) {
  const auto now = settings();
  if (closed_ || now->pttReleaseMs == before.pttReleaseMs) {
    return false;
  }
  // Clamped again, since the settings may have come by another way than setPttReleaseMs().
  call_.setReleaseDelayMs(std::clamp<std::int64_t>(now->pttReleaseMs, 0, 500));
  return true;
}

std::optional<QString> VoiceKeys::pttUnavailable() const {
  if (deps_.hook) {
    if (auto reason = deps_.hook->unavailable()) {
      return reason;
    }
  }
  return hookFailure_;
}

void VoiceKeys::align() {
  if (closed_ || !deps_.hook) {
    return;
  }
  const auto s = settings();
  const bool inCall = call_.phase() != CallPhase::idle;
  // sendMode() and not the stored mode decides, so pushToMute without a chain, sent as open,
  // watches no key.
  const std::optional<HotKey> key = inCall && needsKey(sendMode()) ? s->pttKey : std::nullopt;
  const LinkedMap<ShortcutAction, Shortcut> shortcuts = inCall ? s->shortcuts : LinkedMap<ShortcutAction, Shortcut>{};
  const bool wanted = key || !shortcuts.empty();
  if (!wanted && !keyWatch_) {
    return;
  }
  // An unchanged watch is kept, because a restart goes through stopWatch(), which would let go a
  // key the user is holding.
  if (keyWatch_ && keyWatch_->key == key && keyWatch_->shortcuts == shortcuts) {
    return;
  }
  stopWatch();
  if (!wanted) {
    return;
  }
  keyWatch_ = KeyWatch{key, shortcuts};
  if (const auto reason = deps_.hook->unavailable()) {
    log().warning(QStringLiteral("push to talk will not work: ") + *reason);
  }
  keyEvents_ = deps_.hook->watch(key, shortcuts);
  QPointer<VoiceKeys> guard(this);
  keyEvents_->listen(
      [guard](const HookEvent& event) {
        if (guard) {
          guard->onHookEvent(event);
        }
      },
      [guard](std::exception_ptr error) {
        if (guard) {
          guard->onHookError(error);
        }
      });
}

bool VoiceKeys::stopWatch() {
  if (!keyWatch_) {
    return false;
  }
  keyWatch_.reset();
  if (auto events = std::exchange(keyEvents_, nullptr)) {
    events->cancel();
  }
  if (deps_.hook) {
    detachTask(deps_.hook->stop(), log(), QStringLiteral("hook stop"));
  }
  // No release event can be expected from a cancelled stream, so a held key is let go here.
  call_.setPttHeld(false, true);
  return true;
}

void VoiceKeys::onHookEvent(const HookEvent& event) {
  // An event shows that the hook works again, so the stored failure is dropped, even while a
  // capture keeps the event itself from being used.
  if (hookFailure_) {
    hookFailure_.reset();
    deps_.notify();
  }
  if (capturing_) {
    return;
  }
  if (const auto* held = std::get_if<PttHeld>(&event)) {
    call_.setPttHeld(held->held);
  } else if (const auto* pressed = std::get_if<ShortcutPressed>(&event)) {
    deps_.onShortcut(pressed->action);
  }
}

void VoiceKeys::onHookError(std::exception_ptr error) {
  QString why;
  try {
    std::rethrow_exception(error);
  } catch (const PttHookFailure& e) {
    why = e.message();
  } catch (...) {
    why = errorDetailCore(std::current_exception());
  }
  hookFailure_ = QStringLiteral("Push to talk is not available: ") + why;
  log().warning(QStringLiteral("push to talk stopped: ") + *hookFailure_);
  call_.setPttHeld(false, true);
  deps_.notify();
}

}  // namespace tovrin::app
