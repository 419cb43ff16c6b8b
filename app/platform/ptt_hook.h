#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "app/bridge/event_stream.h"
#include "app/bridge/native_lib.h"
#include "app/settings/linked_map.h"
#include "app/settings/settings_types.h"

namespace tovrin::app {

/// The push-to-talk key went down (true) or up (false).
struct PttHeld {
  bool held = false;
  bool operator==(const PttHeld&) const = default;
  QString toString() const;
};
/// One of the in-call shortcuts was pressed.
struct ShortcutPressed {
  ShortcutAction action = ShortcutAction::mute;
  bool operator==(const ShortcutPressed&) const = default;
  QString toString() const;
};
using HookEvent = std::variant<PttHeld, ShortcutPressed>;

/// Why push-to-talk does not work; `message` is the library's or the loader's text.
class PttHookFailure : public std::runtime_error {
 public:
  explicit PttHookFailure(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }
  /// "Push to talk is not available: " and the message.
  QString toString() const;

 private:
  QString message_;
};

/// The global keyboard and mouse hook: the push-to-talk key and the in-call shortcuts while
/// another program has the focus, capturing a key to bind, and the system's key names.
class PttHook {
 public:
  virtual ~PttHook() = default;
  virtual EventStreamPtr<HookEvent> watch(const std::optional<HotKey>& key,
                                          const LinkedMap<ShortcutAction, Shortcut>& shortcuts) = 0;
  virtual QCoro::Task<std::optional<HotKey>> capture() = 0;
  virtual QCoro::Task<std::optional<Shortcut>> captureShortcut() = 0;
  virtual QString label(const HotKey& key) = 0;
  virtual QCoro::Task<void> stop() = 0;
  /// Why push-to-talk cannot work at present; none when it can.
  virtual std::optional<QString> unavailable() const = 0;
};

/// The inert hook: where the platform has none or the native library did not load.
class NoPttHook : public PttHook {
 public:
  explicit NoPttHook(std::optional<QString> reason = std::nullopt) : reason_(std::move(reason)) {}
  EventStreamPtr<HookEvent> watch(const std::optional<HotKey>& key,
                                  const LinkedMap<ShortcutAction, Shortcut>& shortcuts) override;
  QCoro::Task<std::optional<HotKey>> capture() override;
  QCoro::Task<std::optional<Shortcut>> captureShortcut() override;
  QString label(const HotKey& key) override;
  QCoro::Task<void> stop() override;
  std::optional<QString> unavailable() const override;

 private:
  std::optional<QString> reason_;
};

/// The five library operations the native hook drives.
struct PttOperations {
  std::function<EventStreamPtr<PttEvent>(const std::optional<PttKey>&, const std::vector<PttBinding>&)> watch;
  std::function<EventStreamPtr<PttKey>()> capture;
  std::function<EventStreamPtr<PttShortcut>()> captureShortcut;
  std::function<QString(const PttKey&)> label;
  std::function<void()> stop;

  /// The bridge calls of a bound library (not owned; it outlives the hook).
  static PttOperations of(NativeLib& lib);
};

/// The hook of the native library (an X11 hook here; the key codes stay Windows virtual keys).
class WindowsPttHook : public PttHook {
 public:
  explicit WindowsPttHook(PttOperations operations);
  EventStreamPtr<HookEvent> watch(const std::optional<HotKey>& key,
                                  const LinkedMap<ShortcutAction, Shortcut>& shortcuts) override;
  QCoro::Task<std::optional<HotKey>> capture() override;
  QCoro::Task<std::optional<Shortcut>> captureShortcut() override;
  QString label(const HotKey& key) override;
  QCoro::Task<void> stop() override;
  std::optional<QString> unavailable() const override { return *status_; }

 private:
  PttOperations ops_;
  // Shared with the event translation of running watches, which may outlive a call.
  std::shared_ptr<std::optional<QString>> status_;
};

/// An English name for a key without the native library.
QString fallbackLabel(const HotKey& key);

PttKey pttKeyOf(const HotKey& key);
HotKey hotKeyOf(const PttKey& key);
Shortcut shortcutOf(const PttShortcut& shortcut);
/// The library's events as hook events; `setStatus` takes the failure's text form or none.
EventStreamPtr<HookEvent> eventsOf(EventStreamPtr<PttEvent> events,
                                   std::function<void(std::optional<QString>)> setStatus);
/// A PttHookFailure for any failure: itself, the library's text, or the error's text form.
PttHookFailure failureOf(std::exception_ptr error);

}  // namespace tovrin::app
