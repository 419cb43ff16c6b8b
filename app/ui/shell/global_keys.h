#pragma once

// The application-wide key handlers: one event filter on the application offers every key
// event to each registered handler in turn; a handler that consumes a key keeps it from the
// focused control only. Every key and pointer event is reported as input first.

#include <QObject>

#include <functional>
#include <map>
#include <optional>

class QKeyEvent;

namespace tovrin::app {

/// The scale step of a key press: Ctrl (Shift allowed, no Alt or Meta) with plus, minus or zero.
std::optional<int> scaleKeyDirection(const QKeyEvent* event);
/// Ctrl+K by the letter or by the K position; no Alt, Meta or Shift; presses only.
bool isSwitcherKey(const QKeyEvent* event);

class GlobalKeys : public QObject {
 public:
  /// Returns true when it consumed the key.
  using Handler = std::function<bool(QKeyEvent*)>;

  explicit GlobalKeys(QObject* parent = nullptr) : QObject(parent) {}

  /// Called for every key, press, hover move and wheel event anywhere in the application.
  void setInputReport(std::function<void()> report) { report_ = std::move(report); }
  /// Adds a handler; the returned id removes it.
  int add(Handler handler);
  void remove(int id);

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void()> report_;
  std::map<int, Handler> handlers_;
  int next_ = 1;
};

}  // namespace tovrin::app
