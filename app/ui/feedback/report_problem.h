#pragma once

// "Report a problem": a note and how many minutes of the log to send to the server's operators.

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "app/copy/user_line.h"
#include "app/l10n/app_localizations.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tovrin::app {

class DetailedLogs;
class UiMetrics;

/// Local time as "09:05"; on another local date than today's "07.03 09:05".
QString clockOf(qint64 atMs, qint64 nowMs);

class ReportProblemDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kNoteMax = 2000;
  static constexpr int kMinutes[] = {5, 15, 30, 60};

  ReportProblemDialog(UiMetrics& metrics, DetailedLogs& logs,
                      std::function<std::shared_ptr<const AppLocalizations>()> texts, QWidget* parent = nullptr);

  int minutes() const { return minutes_; }
  bool sending() const { return sending_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void send();
  QCoro::Task<void> sendNow(QString note, int minutes);

  UiMetrics& metrics_;
  QPointer<DetailedLogs> logs_;
  std::function<std::shared_ptr<const AppLocalizations>()> texts_;
  int minutes_ = 15;
  bool sending_ = false;
  std::optional<UserLine> error_;

  QPlainTextEdit* note_ = nullptr;
  QLabel* minutesLabel_ = nullptr;
  QList<QPushButton*> chips_;
  QLabel* logLine_ = nullptr;
  QLabel* pointer_ = nullptr;
  QLabel* errorLine_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* send_ = nullptr;
};

/// Opens the dialog over `parent`; when it ends sent, `sent` runs (the brief notice).
ReportProblemDialog* showReportProblem(UiMetrics& metrics, DetailedLogs& logs,
                                       std::function<std::shared_ptr<const AppLocalizations>()> texts, QWidget* parent,
                                       std::function<void()> sent);

}  // namespace tovrin::app
