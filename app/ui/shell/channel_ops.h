#pragma once

#include <qcoro/qcorotask.h>

#include <functional>

#include "app/proto/server_records.h"

namespace tovrin::app {

/// Channel create and rename as the shell's name field uses them. Each throws the REST
/// client's failures; without a session an ApiException(0, "network", "Logged out.").
struct ChannelOps {
  std::function<QCoro::Task<Channel>(QString name, ChannelKind kind)> create;
  std::function<QCoro::Task<Channel>(qint64 channelId, QString name)> rename;
};

}  // namespace tovrin::app
