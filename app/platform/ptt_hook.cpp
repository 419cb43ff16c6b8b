#include "app/platform/ptt_hook.h"

#include "app/bridge/first_event.h"
#include "app/diag/logger.h"
#include "app/net/error_detail.h"

namespace tovrin::app {
namespace {

const Logger& log() {
  static const Logger logger("ptt");
  return logger;
}

QString hexCode(int code) {
  return QStringLiteral("0x") +
         QString::number(static_cast<unsigned>(code), 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

std::vector<PttBinding> bindingsOf(const LinkedMap<ShortcutAction, Shortcut>& shortcuts) {
  std::vector<PttBinding> out;
  for (const auto& [action, shortcut] : shortcuts) {
    PttBinding b;
    b.id = static_cast<std::uint8_t>(action);
    b.shortcut = PttShortcut{pttKeyOf(shortcut.key), shortcut.ctrl, shortcut.shift, shortcut.alt};
    out.push_back(b);
  }
  return out;
}

}  // namespace

QString PttHeld::toString() const {
  return QStringLiteral("PttHeld(") + (held ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(")");
}

QString ShortcutPressed::toString() const {
  return QStringLiteral("ShortcutPressed(") + QString::fromUtf8(shortcutActionName(action)) + QStringLiteral(")");
}

QString PttHookFailure::toString() const {
  return QStringLiteral("Push to talk is not available: ") + message_;
}

PttHookFailure failureOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PttHookFailure& f) {
    return f;
  } catch (const NativeFailure& e) {
    return PttHookFailure(QString::fromUtf8(e.what()));
  } catch (const std::exception& e) {
    return PttHookFailure(errorDetailCore(e));
  } catch (...) {
    return PttHookFailure(QStringLiteral("unknown"));
  }
}

PttKey pttKeyOf(const HotKey& key) {
  if (const auto button = key.mouseButton()) {
    switch (*button) {
      case MouseButton::middle:
        return PttKey{PttKey::Kind::Middle, 0};
      case MouseButton::x1:
        return PttKey{PttKey::Kind::X1, 0};
      case MouseButton::x2:
        return PttKey{PttKey::Kind::X2, 0};
    }
  }
  return PttKey{PttKey::Kind::Key, static_cast<std::uint16_t>(key.keyCode().value_or(0))};
}

HotKey hotKeyOf(const PttKey& key) {
  switch (key.kind) {
    case PttKey::Kind::Middle:
      return HotKey::mouse(MouseButton::middle);
    case PttKey::Kind::X1:
      return HotKey::mouse(MouseButton::x1);
    case PttKey::Kind::X2:
      return HotKey::mouse(MouseButton::x2);
    case PttKey::Kind::Key:
      break;
  }
  return HotKey::key(key.vk);
}

Shortcut shortcutOf(const PttShortcut& s) {
  return Shortcut{hotKeyOf(s.key), s.ctrl, s.shift, s.alt};
}

QString fallbackLabel(const HotKey& key) {
  if (const auto button = key.mouseButton()) {
    switch (*button) {
      case MouseButton::middle:
        return QStringLiteral("Middle mouse");
      case MouseButton::x1:
        return QStringLiteral("Mouse 4");
      case MouseButton::x2:
        return QStringLiteral("Mouse 5");
    }
  }
  const int code = key.keyCode().value_or(0);
  if ((code >= 48 && code <= 57) || (code >= 65 && code <= 90)) {
    return QString(QChar(code));
  }
  if (code >= 96 && code <= 105) {
    return QStringLiteral("Num ") + QString::number(code - 96);
  }
  if (code >= 112 && code <= 135) {
    return QStringLiteral("F") + QString::number(code - 111);
  }
  return QStringLiteral("Key ") + hexCode(code);
}

EventStreamPtr<HookEvent> eventsOf(EventStreamPtr<PttEvent> events,
                                   std::function<void(std::optional<QString>)> setStatus) {
  auto out = EventStream<HookEvent>::make();
  std::weak_ptr<EventStream<HookEvent>> weakOut = out;
  std::weak_ptr<EventStream<PttEvent>> weakIn = events;
  // Cancelling the output cancels the library's stream; the library's stream keeps the output.
  out->onClose([weakIn] {
    if (auto in = weakIn.lock()) {
      in->cancel();
    }
  });
  events->listen(
      [out, setStatus](const PttEvent& e) {
        switch (e.kind) {
          case PttEvent::Kind::Ready:
            log().info(QStringLiteral("ptt hook ready"));
            setStatus(std::nullopt);
            out->push(PttHeld{false});
            break;
          case PttEvent::Kind::Held:
            log().info(e.held ? QStringLiteral("ptt held") : QStringLiteral("ptt released"));
            out->push(PttHeld{e.held});
            break;
          case PttEvent::Kind::Shortcut: {
            if (e.shortcut > 3) {
              break;
            }
            const ShortcutAction action = kShortcutActions[e.shortcut];
            log().info(QStringLiteral("shortcut ") + QString::fromUtf8(shortcutActionName(action)));
            out->push(ShortcutPressed{action});
            break;
          }
          case PttEvent::Kind::Failed: {
            const QString text = QString::fromStdString(e.failed);
            log().warning(QStringLiteral("ptt hook failed: ") + text);
            PttHookFailure failure(text);
            setStatus(failure.toString());
            out->fail(std::make_exception_ptr(failure));
            break;
          }
        }
      },
      [out](std::exception_ptr error) { out->fail(error); }, [out] { out->end(); });
  (void)weakOut;
  return out;
}

EventStreamPtr<HookEvent> NoPttHook::watch(const std::optional<HotKey>&, const LinkedMap<ShortcutAction, Shortcut>&) {
  return EventStream<HookEvent>::make();
}
QCoro::Task<std::optional<HotKey>> NoPttHook::capture() {
  co_return std::nullopt;
}
QCoro::Task<std::optional<Shortcut>> NoPttHook::captureShortcut() {
  co_return std::nullopt;
}
QString NoPttHook::label(const HotKey& key) {
  return fallbackLabel(key);
}
QCoro::Task<void> NoPttHook::stop() {
  co_return;
}
std::optional<QString> NoPttHook::unavailable() const {
  if (!reason_) {
    return QStringLiteral("Push to talk is only available on Windows.");
  }
  return PttHookFailure(*reason_).toString();
}

PttOperations PttOperations::of(NativeLib& lib) {
  PttOperations ops;
  ops.watch = [&lib](const std::optional<PttKey>& key, const std::vector<PttBinding>& bindings) {
    return lib.pttWatch(key, bindings);
  };
  ops.capture = [&lib] { return lib.pttCapture(); };
  ops.captureShortcut = [&lib] { return lib.pttCaptureShortcut(); };
  ops.label = [&lib](const PttKey& key) { return lib.pttLabel(key); };
  ops.stop = [&lib] { lib.pttStop(); };
  return ops;
}

WindowsPttHook::WindowsPttHook(PttOperations operations)
    : ops_(std::move(operations)), status_(std::make_shared<std::optional<QString>>()) {}

EventStreamPtr<HookEvent> WindowsPttHook::watch(const std::optional<HotKey>& key,
                                                const LinkedMap<ShortcutAction, Shortcut>& shortcuts) {
  std::optional<PttKey> pttKey;
  if (key) {
    pttKey = pttKeyOf(*key);
  }
  auto status = status_;
  auto setStatus = [status](std::optional<QString> text) { *status = std::move(text); };
  EventStreamPtr<PttEvent> events;
  try {
    events = ops_.watch(pttKey, bindingsOf(shortcuts));
  } catch (...) {
    PttHookFailure failure = failureOf(std::current_exception());
    log().warning(QStringLiteral("ptt watch refused: ") + failure.message());
    setStatus(failure.toString());
    auto out = EventStream<HookEvent>::make();
    out->fail(std::make_exception_ptr(failure));
    return out;
  }
  return eventsOf(events, setStatus);
}

namespace {

template <typename From, typename To>
QCoro::Task<std::optional<To>> guardedCapture(std::function<EventStreamPtr<From>()> start, To (*convert)(const From&),
                                              std::shared_ptr<std::optional<QString>> status, QString step) {
  std::exception_ptr error;
  std::optional<To> result;
  try {
    EventStreamPtr<From> stream = start();
    auto first = firstEvent<From>(stream);
    const std::optional<From> value = co_await std::move(first);
    if (value) {
      result = convert(*value);
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    PttHookFailure failure = failureOf(error);
    log().warning(step + QStringLiteral(" refused: ") + failure.message());
    *status = failure.toString();
    throw failure;
  }
  co_return result;
}

HotKey hotKeyOfRef(const PttKey& key) {
  return hotKeyOf(key);
}
Shortcut shortcutOfRef(const PttShortcut& s) {
  return shortcutOf(s);
}

}  // namespace

QCoro::Task<std::optional<HotKey>> WindowsPttHook::capture() {
  return guardedCapture<PttKey, HotKey>(ops_.capture, &hotKeyOfRef, status_, QStringLiteral("ptt capture"));
}

QCoro::Task<std::optional<Shortcut>> WindowsPttHook::captureShortcut() {
  return guardedCapture<PttShortcut, Shortcut>(ops_.captureShortcut, &shortcutOfRef, status_,
                                               QStringLiteral("shortcut capture"));
}

QString WindowsPttHook::label(const HotKey& key) {
  return ops_.label(pttKeyOf(key));
}

QCoro::Task<void> WindowsPttHook::stop() {
  ops_.stop();
  co_return;
}

}  // namespace tovrin::app
