#pragma once

// The history loads in flight, shared by every chat pane: at most one newest-page and one
// older-page load per channel. Owned by the controller for the whole run; emptied when a session
// is dropped. UI thread only.

#include <memory>
#include <optional>

#include <QHash>
#include <QObject>
#include <QPair>

#include <QCoro/QCoroTask>

namespace tovrin::app {

/// One running load; many may await it.
class HistoryLoad : public QObject {
  Q_OBJECT
 public:
  bool done() const { return result_.has_value(); }
  std::optional<bool> result() const { return result_; }
  /// Completes with true when the page was merged.
  QCoro::Task<bool> wait();
  void finish(bool merged);

 signals:
  void finished(bool merged);

 private:
  std::optional<bool> result_;
};

using HistoryLoadPtr = std::shared_ptr<HistoryLoad>;

class HistoryLoads {
 public:
  using Key = QPair<qint64, bool>;  // channel id, older

  HistoryLoadPtr find(qint64 channel, bool older) const { return loads_.value({channel, older}); }
  bool running(qint64 channel) const { return find(channel, false) || find(channel, true); }
  void put(qint64 channel, bool older, HistoryLoadPtr load) { loads_.insert({channel, older}, std::move(load)); }
  /// Removes the entry only when it is still this very load.
  void remove(qint64 channel, bool older, const HistoryLoadPtr& load) {
    const auto it = loads_.constFind({channel, older});
    if (it != loads_.cend() && *it == load) {
      loads_.erase(it);
    }
  }
  void clear() { loads_.clear(); }
  qsizetype size() const { return loads_.size(); }

 private:
  QHash<Key, HistoryLoadPtr> loads_;
};

}  // namespace tovrin::app
