#pragma once

#include <QObject>

#include "app/state/world.h"

namespace tovrin::app {

/// Holds the current World and turns server frames and history pages into the next one.
/// Listeners hear `changed()` only when a new World object was stored. UI thread only.
class WorldModel : public QObject {
  Q_OBJECT

 public:
  explicit WorldModel(QObject* parent = nullptr);

  const WorldPtr& world() const { return world_; }
  const PersistentMap<qint64, QString>& nicknames() const { return nicknames_; }
  void setNicknames(const PersistentMap<qint64, QString>& nicknames);

  void onMessage(const ServerMsg& frame);
  void onHistory(qint64 channelId, const HistoryResponse& page, bool older, bool joined = true);
  /// Back to the empty World; the nicknames stay.
  void reset();

  void _set(WorldPtr world);

 signals:
  void changed();

 private:
  WorldPtr world_;
  PersistentMap<qint64, QString> nicknames_;
};

}  // namespace tovrin::app
