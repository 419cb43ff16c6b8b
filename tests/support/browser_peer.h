#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tovrin::testing {

/// LiveKit's browser client in headless Chromium (tests/browser/peer.mjs), as a room peer: commands
/// in, what its page reports out, one JSON object a line. The programs come from the environment
/// CMake sets: $TOVRIN_NODE, $TOVRIN_BROWSER_PEER and $TOVRIN_BROWSER_MODULES.
class BrowserPeer {
 public:
  static constexpr int kDeadlineMs = 90000;
  using Match = std::function<bool(const QJsonObject&)>;

  BrowserPeer() = default;
  ~BrowserPeer();
  BrowserPeer(const BrowserPeer&) = delete;
  BrowserPeer& operator=(const BrowserPeer&) = delete;

  /// Why no browser peer can run here (no Node, page, client package or Chromium), empty when it can.
  static QString missing();
  /// $CHROMIUM, else Debian's.
  static QString chromium();

  /// Starts it, with `wrapper` in front of the program (e.g. a network namespace's runner) and
  /// `env` ("NAME=value") added to its environment; true once its page is loaded.
  bool start(const QStringList& wrapper = {}, const QStringList& env = {});
  void send(const QJsonObject& command);
  /// True once the page reported an event the predicate takes (false when the peer ended first).
  bool waitFor(const Match& match, int limitMs = kDeadlineMs) { return first(match, limitMs).has_value(); }
  /// The first such event, waiting for it as `waitFor` does.
  std::optional<QJsonObject> first(const Match& match, int limitMs = kDeadlineMs);
  /// The latest event the predicate takes, as it stands now (for a failure's message).
  QString latest(const Match& match) const;
  /// Forgets what the page reported so far: a wait after it takes only what comes next.
  void forget() { events_.clear(); }
  /// Events of one kind so far; `take` drops them from the record.
  QList<QJsonObject> events(const QString& kind, bool take = false);
  /// Everything it reported but its levels and pictures, for a failure message.
  QString dump() const;
  /// The errors its page reported and what it wrote on standard error.
  QString errors() const;

 private:
  void read();

  mutable QProcess process_;
  QList<QJsonObject> events_;
};

}  // namespace tovrin::testing
