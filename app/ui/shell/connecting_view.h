#pragma once

// The screen between opening a session and its first ready frame, and the strip over the
// shell while the link is lost.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/l10n/app_localizations.h"
#include "app/net/tovrin_connection.h"
#include "base/clock.h"

class QLabel;
class QPushButton;

namespace tovrin::app {

class UiMetrics;

class ConnectingView : public QWidget {
 public:
  static constexpr qint64 kSlowAfterMs = 10'000;

  ConnectingView(UiMetrics& metrics, base::Timers& timers, QWidget* parent = nullptr);
  ~ConnectingView() override;

  void setInputs(std::shared_ptr<const AppLocalizations> texts, QString server, std::function<void()> logOut);
  bool slowShown() const { return slow_; }

 private:
  void refresh();

  UiMetrics& metrics_;
  base::Timers& timers_;
  base::TimerId timer_ = 0;
  bool slow_ = false;
  std::shared_ptr<const AppLocalizations> texts_;
  QString server_;
  std::function<void()> logOut_;
  QLabel* status_ = nullptr;
  QLabel* still_ = nullptr;
  QPushButton* logOutButton_ = nullptr;
};

/// The link's trouble line: shown only while the link waits or connects.
class LinkBanner : public QWidget {
 public:
  explicit LinkBanner(UiMetrics& metrics, QWidget* parent = nullptr);
  void setInputs(std::shared_ptr<const AppLocalizations> texts, std::optional<LinkState> state, bool restarting);
  QSize sizeHint() const override;

 private:
  UiMetrics& metrics_;
  QLabel* line_ = nullptr;
};

}  // namespace tovrin::app
