#pragma once

#include <QObject>

#include <cstdint>
#include <set>
#include <utility>

namespace tovrin::app {

/// The history loads in flight, by (channel id, older page), shared by every chat pane so two
/// panes never fetch the same page twice. Emptied when a session is dropped. Event-loop thread.
class HistoryLoads : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  bool contains(std::int64_t channelId, bool older) const { return loads_.count({channelId, older}) > 0; }
  /// False when that load already runs.
  bool begin(std::int64_t channelId, bool older) { return loads_.insert({channelId, older}).second; }
  /// Ends a load that `begin` started, unless the table was emptied meanwhile.
  void end(std::int64_t channelId, bool older, bool ok) {
    if (loads_.erase({channelId, older}) > 0)
      emit finished(channelId, older, ok);
  }
  void clear() { loads_.clear(); }
  bool empty() const { return loads_.empty(); }

 signals:
  /// A load ended; `ok` is false when it failed. Synchronous.
  void finished(qint64 channelId, bool older, bool ok);

 private:
  std::set<std::pair<std::int64_t, bool>> loads_;
};

}  // namespace tovrin::app
