// The key side of the voice session: the send mode, capturing the push-to-talk key and the
// shortcuts, and keeping the hook watching exactly what the call needs.

#include <QPointer>

#include <algorithm>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/voice/voice_session.h"

namespace tovrin::app {

namespace {

const Logger& log() {
  static const Logger logger("voice");
  return logger;
}

// An exception pointer can't be inspected directly, so it is thrown again to sort it by type: a
// hook failure gives its own message, anything else only the name of its type.
QString captureFailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PttHookFailure& e) {
    return e.message();
  } catch (...) {
    return failureType(std::current_exception());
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

// The mode in effect, which can differ from the stored one: without a capture chain, a stored
// pushToMute reads as open, while the setting itself stays unchanged.
PttMode VoiceSession::sendMode() const {
  const auto mode = settings()->pttMode;
  return needsChain(mode) && !kit_.captureChain ? PttMode::open : mode;
}

void VoiceSession::setMode(PttMode mode) {
  if (closed_ || capturing_ || (needsChain(mode) && !kit_.captureChain)) {
    return;
  }
  const auto s = settings();
  // A mode that needs a key can't start without one, so the capture takes over and stores mode and
  // key together. If no key is captured, the old mode stays.
  if (needsKey(mode) && !s->pttKey) {
    detachTask(captureKey(mode), log(), QStringLiteral("key capture"));
    return;
  }
  if (s->pttMode != mode) {
    store(s->copyWith({.pttMode = mode}));
  }
  // Comes after the store, because sendMode() works from the settings.
  call_->setMode(sendMode());
  configureChain();
  alignKeyWatch();
  notify();
}

QCoro::Task<void> VoiceSession::captureKey(std::optional<PttMode> then) {
  if (closed_ || capturing_ || !kit_.hook) {
    co_return;
  }
  QPointer<VoiceSession> guard(this);
  capturing_ = true;
  // Hook events are ignored while capturing, so the release of a key held now would be missed; it
  // is let go here instead.
  call_->setPttHeld(false, true);
  notify();
  std::optional<HotKey> key;
  try {
    auto capturing = kit_.hook->capture();
    auto captured = co_await std::move(capturing);
    key = captured;
  } catch (...) {
    log().warning(QStringLiteral("key capture failed: ") + captureFailureText(std::current_exception()));
  }
  // The session may have been destroyed during the wait, so not even the capturing flag may be
  // touched before this test.
  if (!guard) {
    co_return;
  }
  capturing_ = false;
  if (closed_) {
    co_return;
  }
  // No key means the capture failed or gave none, and the settings stay as they were. Without a
  // `then` mode, only the key changes.
  if (key) {
    const auto s = settings();
    store(s->copyWith({.pttMode = then.value_or(s->pttMode), .pttKey = *key}));
    call_->setMode(sendMode());
    configureChain();
  }
  alignKeyWatch();
  notify();
}

QCoro::Task<void> VoiceSession::captureShortcut(ShortcutAction action) {
  if (closed_ || capturing_ || !kit_.hook) {
    co_return;
  }
  QPointer<VoiceSession> guard(this);
  capturing_ = true;
  capturingAction_ = action;
  shortcutNote_.reset();
  call_->setPttHeld(false, true);
  notify();
  std::optional<Shortcut> shortcut;
  try {
    auto capturing = kit_.hook->captureShortcut();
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
    const bool bare = !shortcut->ctrl && !shortcut->shift && !shortcut->alt;
    // The push-to-talk key alone can't double as a shortcut: nothing is stored and the note says
    // why. The same key with Ctrl, Shift or Alt is accepted.
    if (bare && s->pttKey && shortcut->key == *s->pttKey) {
      // The system's name is read now: the note keeps the name as it was at capture time.
      const HotKey key = shortcut->key;
      const QString systemName = kit_.hook->label(key);
      shortcutNote_ = [key, systemName](const AppLocalizations& texts) {
        return texts.text(TextKey::shortcutIsPttNote, keyLabel(texts, key, systemName));
      };
    } else {
      // One combination belongs to one action. If mute has Ctrl+M and Ctrl+M is captured for
      // deafen, mute loses it, deafen gets it and the note names mute. The edits go to a copy, so
      // both changes are stored in one step.
      auto map = s->shortcuts;
      for (const auto other : kShortcutActions) {
        if (other == action) {
          continue;
        }
        const Shortcut* bound = map.find(other);
        if (bound && *bound == *shortcut) {
          map.remove(other);
          const Shortcut moved = *shortcut;
          auto hook = kit_.hook;
          shortcutNote_ = [moved, other, hook](const AppLocalizations& texts) {
            const QString label = moved.label(texts, [&hook](int code) { return hook->label(HotKey::key(code)); });
            return texts.text(TextKey::shortcutMovedNote, label, shortcutActionLabel(texts, other));
          };
        }
      }
      map.set(action, *shortcut);
      store(s->copyWith({.shortcuts = map}));
    }
  }
  alignKeyWatch();
  notify();
}

void VoiceSession::clearShortcut(ShortcutAction action) {
  // The old note goes even when the action has no shortcut, which is why notify() runs in either
  // case.
  shortcutNote_.reset();
  const auto s = settings();
  if (s->shortcuts.contains(action)) {
    auto map = s->shortcuts;
    map.remove(action);
    store(s->copyWith({.shortcuts = map}));
    alignKeyWatch();
  }
  notify();
}

std::optional<QString> VoiceSession::shortcutLabel(const AppLocalizations& texts, ShortcutAction action) const {
  const Shortcut* shortcut = settings()->shortcuts.find(action);
  if (!shortcut) {
    return std::nullopt;
  }
  return shortcut->label(texts, [this](int code) { return keyName(HotKey::key(code)); });
}

QString VoiceSession::keyName(const HotKey& key) const {
  // A shortcut is the user's whether or not the hook has loaded yet: it is named without it too.
  return kit_.hook ? kit_.hook->label(key) : fallbackLabel(key);
}

std::optional<QString> VoiceSession::pttKeyLabel(const AppLocalizations& texts) const {
  const auto key = settings()->pttKey;
  if (!key) {
    return std::nullopt;
  }
  return keyLabel(texts, *key, keyName(*key));
}

std::int64_t VoiceSession::pttReleaseMs() const {
  return settings()->pttReleaseMs;
}

void VoiceSession::setPttReleaseMs(std::int64_t ms) {
  if (closed_) {
    return;
  }
  // Values outside 0 to 500 are pulled to the nearer end: 800 becomes 500 and -20 becomes 0. The
  // call gets the result even if the stored value already matches.
  const auto value = std::clamp<std::int64_t>(ms, 0, 500);
  call_->setReleaseDelayMs(value);
  const auto s = settings();
  if (s->pttReleaseMs != value) {
    store(s->copyWith({.pttReleaseMs = value}));
  }
  notify();
}

// The hook's own reason comes first; otherwise the error that last ended a watch is given, until a
// later hook event clears it.
std::optional<QString> VoiceSession::pttUnavailable() const {
  if (kit_.hook) {
    if (auto reason = kit_.hook->unavailable()) {
      return reason;
    }
  }
  return hookFailure_;
}

// Brings the hook's watch in line with the call phase, send mode and settings, so it must run
// after a change to any of them. Outside a call nothing is wanted. In a call the shortcuts are
// watched in every mode, but the key only in modes that use it: in open mode with one shortcut
// bound, the key is empty and the watch still runs.
void VoiceSession::alignKeyWatch() {
  if (closed_ || !kit_.hook) {
    return;
  }
  const auto s = settings();
  const bool inCall = call_->phase() != CallPhase::idle;
  const std::optional<HotKey> key = inCall && needsKey(sendMode()) ? s->pttKey : std::nullopt;
  const LinkedMap<ShortcutAction, Shortcut> shortcuts = inCall ? s->shortcuts : LinkedMap<ShortcutAction, Shortcut>{};
  const bool wanted = key || !shortcuts.empty();
  if (!wanted && !keyWatch_) {
    return;
  }
  // An unchanged watch is left running, since restarting it would release a key the user is
  // holding.
  if (keyWatch_ && keyWatch_->key == key && keyWatch_->shortcuts == shortcuts) {
    return;
  }
  stopKeyWatch();
  if (!wanted) {
    return;
  }
  keyWatch_ = KeyWatch{key, shortcuts};
  if (const auto reason = kit_.hook->unavailable()) {
    log().warning(QStringLiteral("push to talk will not work: ") + *reason);
  }
  keyEvents_ = kit_.hook->watch(key, shortcuts);
  // The listeners hold a guarded pointer, so an event arriving after the session is destroyed does
  // nothing.
  QPointer<VoiceSession> guard(this);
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

// Ends the watch and returns whether there was one. The event stream is cancelled before the hook
// is told to stop, and the held key is released last because no event will report its release any
// more.
bool VoiceSession::stopKeyWatch() {
  if (!keyWatch_) {
    return false;
  }
  keyWatch_.reset();
  if (auto events = std::exchange(keyEvents_, nullptr)) {
    events->cancel();
  }
  if (kit_.hook) {
    detachTask(kit_.hook->stop(), log(), QStringLiteral("hook stop"));
  }
  call_->setPttHeld(false, true);
  return true;
}

void VoiceSession::onHookEvent(const HookEvent& event) {
  // An event arriving shows that the hook works, so an earlier failure is withdrawn.
  if (hookFailure_) {
    hookFailure_.reset();
    notify();
  }
  // Keys pressed during a capture are meant for the capture, so they neither open the microphone
  // nor run a shortcut.
  if (capturing_) {
    return;
  }
  if (const auto* held = std::get_if<PttHeld>(&event)) {
    call_->setPttHeld(held->held);
  } else if (const auto* pressed = std::get_if<ShortcutPressed>(&event)) {
    runShortcut(pressed->action);
  }
}

void VoiceSession::onHookError(std::exception_ptr error) {
  QString why;
  try {
    std::rethrow_exception(error);
  } catch (const PttHookFailure& e) {
    why = e.message();
  } catch (...) {
    why = errorDetailCore(std::current_exception());
  }
  // Kept as the reason pttUnavailable() gives. The held key is then released, since a failed hook
  // can't be relied on to report it and the microphone could stay open.
  hookFailure_ = QStringLiteral("Push to talk is not available: ") + why;
  log().warning(QStringLiteral("push to talk stopped: ") + *hookFailure_);
  call_->setPttHeld(false, true);
  notify();
}

void VoiceSession::runShortcut(ShortcutAction action) {
  // An event can still arrive as the call ends, so the phase is checked again here.
  if (closed_ || call_->phase() == CallPhase::idle) {
    return;
  }
  switch (action) {
    case ShortcutAction::mute:
      // While deafened the mute shortcut does nothing; the deafen shortcut still works.
      if (!call_->deafened()) {
        toggleMute();
      }
      return;
    case ShortcutAction::deafen:
      toggleDeafen();
      return;
    case ShortcutAction::leave:
      detachTask(leave(), log(), QStringLiteral("leave"));
      return;
    case ShortcutAction::takeBackControl:
      if (onTakeBackControl_) {
        onTakeBackControl_();
      }
      return;
  }
}

}  // namespace tovrin::app
