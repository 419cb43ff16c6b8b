#pragma once

// The amber bar over the home view while detailed logging is on, and the Diagnostics card's
// switch with its state line. Both only show what DetailedLogs holds and follow its changes.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/l10n/app_localizations.h"
#include "base/clock.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace tovrin::app {

class DetailedLogs;
class UiMetrics;

struct DetailedLogsViewInputs {
  /// None: the strip is transparent and the card is not placed.
  DetailedLogs* logs = nullptr;
  std::shared_ptr<const AppLocalizations> texts;
  /// Opens the problem report.
  std::function<void()> report;
};

/// The strip's text: "Detailed logs are on until 09:05", with the server's wording when it asked.
QString detailedStripText(const AppLocalizations& texts, qint64 untilMs, bool byServer, qint64 nowMs);

class DetailedLogsStrip : public QWidget {
  Q_OBJECT

 public:
  DetailedLogsStrip(UiMetrics& metrics, const base::Clock& clock, QWidget* parent = nullptr);

  void setInputs(DetailedLogsViewInputs inputs);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();

  UiMetrics& metrics_;
  const base::Clock& clock_;
  DetailedLogsViewInputs in_;
  QPointer<DetailedLogs> followed_;
  QMetaObject::Connection changed_;
  QLabel* text_ = nullptr;
  QPushButton* report_ = nullptr;
};

class DetailedLogsCard : public QWidget {
  Q_OBJECT

 public:
  DetailedLogsCard(UiMetrics& metrics, const base::Clock& clock, DetailedLogsViewInputs inputs,
                   QWidget* parent = nullptr);

  void setInputs(DetailedLogsViewInputs inputs);

 private:
  void refresh();

  UiMetrics& metrics_;
  const base::Clock& clock_;
  DetailedLogsViewInputs in_;
  QLabel* title_ = nullptr;
  QCheckBox* toggle_ = nullptr;
  QLabel* line_ = nullptr;
  QPushButton* report_ = nullptr;
};

}  // namespace tovrin::app
