/*
 * Turns an outbox item's kind and state into short fixed words, and SendOutbox builds its log
 * labels from the kind's word.
 */
#include "app/outbox/outbox_item.h"

namespace tovrin::app {

QString outboxKindName(OutboxKind kind) {
  switch (kind) {
    case OutboxKind::message:
      return QStringLiteral("message");
    case OutboxKind::react:
      return QStringLiteral("react");
    case OutboxKind::pin:
      return QStringLiteral("pin");
    case OutboxKind::voice:
      return QStringLiteral("voice");
  }
  // Reached only with a value outside the enum; there is no default, so compilers can warn about
  // an unhandled kind.
  return {};
}

QString outboxStateName(OutboxState state) {
  switch (state) {
    case OutboxState::queued:
      return QStringLiteral("queued");
    case OutboxState::sending:
      return QStringLiteral("sending");
    case OutboxState::unsure:
      return QStringLiteral("unsure");
    case OutboxState::held:
      return QStringLiteral("held");
    case OutboxState::refused:
      return QStringLiteral("refused");
  }
  return {};
}

}  // namespace tovrin::app
