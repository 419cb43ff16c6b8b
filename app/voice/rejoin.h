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

using SaveSettings = std::function<QCoro::Task<void>(SettingsPtr)>;

/// Marks the settings for a rejoin, then restarts. A failed restart clears the mark again (even
/// when that save fails too) and passes the restart's failure on.
QCoro::Task<void> restartAndRejoin(std::optional<QString> game, std::function<QCoro::Task<void>()> restart,
                                   SaveSettings save, SettingsPtr settings);

struct AutoRejoin {
  std::optional<QString> game;
  SettingsPtr settings;
  bool rejoinNow = false;
};
/// The first ready of a run: consumes the rejoin mark; rejoins only when there is an offer.
AutoRejoin autoRejoinStep(SettingsPtr settings, bool hasOffer);

}  // namespace tovrin::app
