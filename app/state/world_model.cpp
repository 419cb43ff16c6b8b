/*
 * Moves the client from one World to the next: known frames, history pages, resets and nickname
 * changes all go through _set, which puts the local nicknames in and emits only for a new object.
 */
#include "app/state/world_model.h"

namespace tovrin::app {

WorldModel::WorldModel(QObject* parent) : QObject(parent), world_(World::empty()) {}

void WorldModel::setNicknames(const PersistentMap<qint64, QString>& nicknames) {
  if (nicknames == nicknames_) {
    return;
  }
  nicknames_ = nicknames;
  _set(world_);
}

void WorldModel::onMessage(const ServerMsg& frame) {
  if (frame.is<ServerUnknown>()) {
    return;
  }
  _set(World::_apply(world_, frame));
}

void WorldModel::onHistory(qint64 channelId, const HistoryResponse& page, bool older, bool joined) {
  _set(World::withHistory(world_, channelId, page, older, joined));
}

void WorldModel::reset() {
  _set(World::empty());
}

void WorldModel::_set(WorldPtr world) {
  // The empty World that reset passes has no nicknames, so they are copied in before it is stored.
  if (!(world->nicknames == nicknames_)) {
    auto withNicknames = world->_copy();
    withNicknames->nicknames = nicknames_;
    world = std::move(withNicknames);
  }
  if (world == world_) {
    return;
  }
  world_ = std::move(world);
  emit changed();
}

}  // namespace tovrin::app
