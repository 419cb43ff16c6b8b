#pragma once

#include <QString>

namespace tovrin::app {

struct FeedbackParts {
  QString title;
  QString body;
  bool operator==(const FeedbackParts&) const = default;
};

/// The title is the first non-blank line; an over-long one is cut and the whole text kept as the body.
FeedbackParts splitFeedback(const QString& text);

}  // namespace tovrin::app
