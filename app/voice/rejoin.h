#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/settings/app_settings.h"

namespace tovrin::app {

/// The channel to offer for rejoining: the last call of this user on this server, recorded at
/// most ten minutes (600 000 ms inclusive) before `nowMs`.
std::optional<std::int64_t> rejoinOfferOf(const std::optional<LastCall>& lastCall, const QString& server,
                                          std::int64_t userId, std::int64_t nowMs);
/// When the offer ends, in milliseconds since the epoch.
std::int64_t rejoinEndOf(const LastCall& lastCall);

/// Whether the stored record must be written again for this call: not when it already names the
/// same user, server and channel and is less than a minute old.
bool lastCallStale(const std::optional<LastCall>& stored, const LastCall& now);

}  // namespace tovrin::app
