#pragma once

// A small world for the shell's views: two text channels, a voice room, four users.

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>

#include "app/state/world.h"
#include "app/ui/shell/channel_rows.h"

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

/// The painted channel rows under `root` that show the row keyed `rowKey` ("channel-ID", "voice-ID").
inline ChannelRows* channelRows(QWidget* root, const QString& rowKey) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (ChannelRows* rows : root->findChildren<ChannelRows*>()) {
    if (rows->indexOf(rowKey)) {
      return rows;
    }
  }
  return nullptr;
}

/// Clicks the middle of a keyed piece of a painted channel row with the mouse.
inline bool clickChannelPiece(QWidget* root, const QString& rowKey, const QString& pieceKey,
                              Qt::MouseButton button = Qt::LeftButton) {
  QCoreApplication::processEvents();  // lays out rows made while shown: the click goes by place
  ChannelRows* rows = channelRows(root, rowKey);
  // Over the row first: the pointer shows the menu mark, which some pieces need and which moves
  // the others.
  const auto row = rows ? rows->keyRect(rowKey) : std::nullopt;
  if (!row) {
    return false;
  }
  const QPoint over(row->left() + 1, row->center().y());
  QMouseEvent move(QEvent::MouseMove, over, rows->mapToGlobal(over), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(rows, &move);
  const auto box = rows->keyRect(pieceKey);
  if (!box) {
    return false;
  }
  QTest::mouseClick(rows, button, {}, box->center());
  return true;
}

}  // namespace tovrin::app::testing
