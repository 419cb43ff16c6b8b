#pragma once

#include <optional>

#include <QString>

namespace tovrin::app {

class AppLocalizations;
struct OutboxItem;

/// The status line of a pending item, or none while it is sending and not yet slow.
std::optional<QString> outboxStatus(const AppLocalizations& texts, const OutboxItem& item, bool canGiveUp);
/// Red for a refusal, and for a held item the user may give up; grey otherwise.
bool outboxStatusIsError(const OutboxItem& item, bool canGiveUp);

}  // namespace tovrin::app
