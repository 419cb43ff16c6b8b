/*
 * Holds the details of one remote participant and looks up its track publications by sid; it
 * offers no setters, and Room fills and changes it as a friend.
 */
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include "room/client/remote_track_publication.h"

namespace tovrin::room {

class Room;

class RemoteParticipant : public QObject {
  Q_OBJECT
 public:
  RemoteParticipant(QString sid, QString identity, QString name, QString metadata, QObject* parent)
      : QObject(parent),
        sid_(std::move(sid)),
        identity_(std::move(identity)),
        name_(std::move(name)),
        metadata_(std::move(metadata)) {}
  QString sid() const { return sid_; }
  QString identity() const { return identity_; }
  QString name() const { return name_; }
  QString metadata() const { return metadata_; }
  // A snapshot in no particular order, as QHash keeps none.
  QList<RemoteTrackPublication*> trackPublications() const { return tracks_.values(); }
  // Null when there is no publication with this sid.
  RemoteTrackPublication* track(const QString& sid) const { return tracks_.value(sid); }

 private:
  friend class Room;
  QString sid_;
  QString identity_;
  QString name_;
  QString metadata_;
  // Removing an entry does not delete the publication.
  QHash<QString, RemoteTrackPublication*> tracks_;
};

}  // namespace tovrin::room
