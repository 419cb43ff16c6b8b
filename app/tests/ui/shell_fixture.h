#pragma once

// A small world for the shell's views: two text channels, a voice room, four users.

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include "app/state/world.h"

namespace tovrin::app::testing {

inline WorldPtr sampleWorld() {
  auto w = World::empty()->_copy();
  w->me = User{1, QStringLiteral("ann")};
  w->channels = {{10, QStringLiteral("general"), ChannelKind::text, 0},
                 {11, QStringLiteral("random"), ChannelKind::text, 1},
                 {12, QStringLiteral("mystery"), ChannelKind::unknown, 2},
                 {20, QStringLiteral("Lounge"), ChannelKind::voice, 3},
                 {21, QStringLiteral("Games"), ChannelKind::voice, 4}};
  for (const auto& u : {User{1, QStringLiteral("ann")}, User{2, QStringLiteral("bob")}, User{3, QStringLiteral("Cat")},
                        User{4, QStringLiteral("dan")}}) {
    w->users.insert(u.id, u);
  }
  w->online = PersistentSet<qint64>::of(QList<qint64>{2, 1, 3});
  RoomState lounge;
  lounge.members = {3, 2};
  lounge.states.insert(2, VoiceBadge{false, true});
  RoomState games;
  games.members = {2, 4};  // bob is listed in two rooms: he shows under the first only
  w->rooms.insert(20, lounge);
  w->rooms.insert(21, games);
  w->statuses.insert(3, UserStatus::away);
  w->statusesSupported = true;
  return w;
}

/// The keyed widget; views drop replaced rows after the event, so those go first.
template <typename T = QWidget>
T* byKey(QWidget* root, const QString& key) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return root->findChild<T*>(key);
}

inline QString labelText(QWidget* root, const QString& key) {
  auto* label = byKey<QLabel>(root, key);
  return label ? label->text() : QStringLiteral("<missing %1>").arg(key);
}

}  // namespace tovrin::app::testing
