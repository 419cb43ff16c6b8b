#pragma once

// The contract between the host program and the application module. Header-only: the host
// implements it, the module uses it. Both sides build from this one file.

#include <QString>
#include <QVariant>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

namespace tovrin::engine {

/// How one call on a named channel ended. Each call is answered exactly once.
enum class CallOutcome { Success, Error, NotImplemented };

struct CallAnswer {
  CallOutcome outcome = CallOutcome::NotImplemented;
  /// The result on success (an invalid QVariant is "null").
  QVariant value;
  /// On error: a code and a message.
  QString errorCode;
  QString errorMessage;

  static CallAnswer success(QVariant v = {}) { return {CallOutcome::Success, std::move(v), {}, {}}; }
  static CallAnswer error(QString code, QString message = {}) {
    return {CallOutcome::Error, {}, std::move(code), std::move(message)};
  }
  static CallAnswer notImplemented() { return {}; }
};

/// Answers a call; must be called exactly once, possibly later, always on the main thread.
using CallReply = std::function<void(CallAnswer)>;
/// Handles calls from the other side. Values are plain: null, bool, int (32-bit), qlonglong
/// (64-bit), double, QString, QByteArray, QVariantList, QVariantMap. 32-bit and 64-bit integers
/// stay distinct types.
using CallHandler = std::function<void(const QString& method, const QVariant& argument, CallReply reply)>;

/// A named call channel ("tovrin/session"), usable in both directions. Main thread only.
class CallChannel {
 public:
  virtual ~CallChannel() = default;
  virtual QString name() const = 0;
  /// Calls a method on the other side and waits for its answer.
  virtual QCoro::Task<CallAnswer> invoke(const QString& method, const QVariant& argument = {}) = 0;
  /// Calls a method on the other side without waiting for (or wanting) an answer.
  virtual void send(const QString& method, const QVariant& argument = {}) = 0;
  /// Sets the handler of calls from the other side; an empty handler answers not implemented.
  virtual void setHandler(CallHandler handler) = 0;
};

/// What the host hands the application module.
class TovrinEngine {
 public:
  virtual ~TovrinEngine() = default;
  /// The main window's content area; the module puts its root view in it.
  virtual QWidget* rootContainer() = 0;
  /// The channel of that name; created on first use and owned by the engine.
  virtual CallChannel* channel(const QString& name) = 0;
};

}  // namespace tovrin::engine

/// The application module's entry point, exported by libapp.so. argc/argv are the host's
/// command-line arguments after the program path, in order, as UTF-8 ("--tray" included); they
/// stay valid for the whole run. Returns 0 when the module has set itself up and the host should
/// run its event loop; anything else ends the host with 1.
using TovrinAppMainFn = int (*)(tovrin::engine::TovrinEngine* engine, int argc, char** argv);
inline constexpr const char* kTovrinAppMainSymbol = "tovrin_app_main";
