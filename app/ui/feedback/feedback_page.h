#pragma once

// The shared board of bugs and ideas: a composer at the top, everyone's entries with their votes
// and status below. Data and requests go through the controller's FeedbackBook.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

#include "app/l10n/app_localizations.h"
#include "app/proto/rest_bodies.h"
#include "app/ui/settings/back_route.h"
#include "base/clock.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace tovrin::app {

class FeedbackBook;
class FeedbackRow;
class UiMetrics;

struct FeedbackPageInputs {
  FeedbackBook* book = nullptr;
  std::shared_ptr<const AppLocalizations> texts;
  std::function<void()> onClose;
  bool showHeader = true;
  /// Opens the problem report; empty without detailed logs.
  std::function<void()> report;
  /// The platform has a system back action: it closes the page through a step on `route`.
  bool systemBack = false;
  /// The navigation screen that holds the page; not owned.
  QPointer<BackRoute> route;
};

/// Local time of the entry: "09:05" on today's date, else "2024-03-07".
QString feedbackWhen(qint64 createdAtMs, qint64 nowMs);

class FeedbackPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::int64_t kSentNoticeMs = 4'000;
  static constexpr int kWidePaddingFrom = 520;

  FeedbackPage(UiMetrics& metrics, const base::Clock& clock, base::Timers& timers, FeedbackPageInputs inputs,
               QWidget* parent = nullptr);
  ~FeedbackPage() override;

  /// New texts or actions; the typed text and the chosen kind stay.
  void setInputs(FeedbackPageInputs inputs);
  FeedbackKind kind() const { return kind_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void addPageBack();
  void build();
  void refresh();
  void refreshList();
  void chooseKind(FeedbackKind kind);
  bool canSend() const;
  bool tooLong() const;
  void send();
  QCoro::Task<void> sendNow(QString text);

  UiMetrics& metrics_;
  const base::Clock& clock_;
  base::Timers& timers_;
  FeedbackPageInputs in_;
  FeedbackKind kind_ = FeedbackKind::bug;
  base::TimerId sentTimer_ = 0;

  QWidget* header_ = nullptr;
  QWidget* content_ = nullptr;
  QLabel* intro_ = nullptr;
  QPushButton* bug_ = nullptr;
  QPushButton* idea_ = nullptr;
  QLabel* kindHint_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QLabel* underText_ = nullptr;
  QPushButton* send_ = nullptr;
  QWidget* reportLine_ = nullptr;
  QLabel* reportText_ = nullptr;
  QPushButton* reportButton_ = nullptr;
  QLabel* sent_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* retry_ = nullptr;
  QVBoxLayout* list_ = nullptr;
  QLabel* divider_ = nullptr;
  QLabel* empty_ = nullptr;
  QWidget* progress_ = nullptr;
  std::map<qint64, FeedbackRow*> rows_;
  QPointer<BackRoute> backRoute_;
  BackRoute::Step backStep_ = 0;
  bool backAsked_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrin::app
