#pragma once

// One entry of the feedback board: kind, status chip, title, body, who and when, and its vote
// button. Reused for the same id across rebuilds, so a focused vote button keeps its focus.

#include <QFrame>

#include <functional>

#include "app/l10n/app_localizations.h"
#include "app/proto/rest_bodies.h"

class QGraphicsOpacityEffect;
class QLabel;
class QPushButton;

namespace tovrin::app {

class UiMetrics;

class FeedbackRow : public QFrame {
  Q_OBJECT

 public:
  FeedbackRow(UiMetrics& metrics, QWidget* parent = nullptr);

  /// `vote` empty: a vote for this entry is in flight and the button is disabled.
  void setEntry(const Feedback& entry, const AppLocalizations& texts, const QString& when, std::function<void()> vote);

  static bool closed(FeedbackStatus status) {
    return status == FeedbackStatus::done || status == FeedbackStatus::declined;
  }

 private:
  UiMetrics& metrics_;
  std::function<void()> vote_;
  QLabel* kind_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* body_ = nullptr;
  QLabel* meta_ = nullptr;
  QPushButton* voteButton_ = nullptr;
  QGraphicsOpacityEffect* fade_ = nullptr;
};

}  // namespace tovrin::app
