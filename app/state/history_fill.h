#pragma once

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>

#include "app/proto/rest_bodies.h"

namespace tovrin::app {

/// The REST history call of a channel: the newest page without `before`, else the page before it.
using HistoryFetch = std::function<QCoro::Task<HistoryResponse>(qint64 channelId, std::optional<qint64> before,
                                                                std::optional<int> limit)>;

struct FillResult {
  HistoryResponse page;  // oldest first, with the hasMore of the oldest page fetched
  bool joined = false;   // reaches the known id, or the server has nothing older
  int pages = 0;         // pages fetched successfully
  bool operator==(const FillResult&) const = default;
};

/// Fetches the newest page and up to two older pages of 100 until they reach `knownId`. A failed
/// first fetch reaches the caller; a failed older one ends the fill as not joined.
QCoro::Task<FillResult> newestJoined(HistoryFetch fetch, qint64 channelId, qint64 knownId);

}  // namespace tovrin::app
