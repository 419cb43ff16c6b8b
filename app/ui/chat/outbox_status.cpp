/*
 * Maps the state of an outbox item to its status line and to whether that line counts as an error.
 */
#include "app/ui/chat/outbox_status.h"

#include "app/copy/error_lines.h"
#include "app/l10n/app_localizations.h"
#include "app/outbox/send_outbox.h"

namespace tovrin::app {

std::optional<QString> outboxStatus(const AppLocalizations& texts, const OutboxItem& item, bool canGiveUp) {
  switch (item.state) {
    case OutboxState::sending:
      return item.slow ? std::optional<QString>(texts.text(TextKey::chatSendingLabel)) : std::nullopt;
    case OutboxState::queued:
    case OutboxState::unsure:
      return texts.text(TextKey::composerWaitingHint);
    case OutboxState::held:
      // A held item that cannot be given up is shown as waiting for an answer, and
      // outboxStatusIsError() accordingly does not count it as an error.
      return texts.text(canGiveUp ? TextKey::chatNotSentLabel : TextKey::chatWaitingAnswerLabel);
    case OutboxState::refused:
      // outboxRefusalLine() returns a callable, which is given the texts here.
      return texts.text(TextKey::chatRefusedText, outboxRefusalLine(item.code, item.kind == OutboxKind::voice)(texts));
  }
  return std::nullopt;
}

bool outboxStatusIsError(const OutboxItem& item, bool canGiveUp) {
  return item.state == OutboxState::refused || (item.state == OutboxState::held && canGiveUp);
}

}  // namespace tovrin::app
