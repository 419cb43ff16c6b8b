#pragma once

// Ctrl+K: a small dialog to go to a channel by part of its name.

#include <QDialog>

#include <functional>
#include <optional>

#include "app/l10n/app_localizations.h"
#include "app/proto/server_records.h"

class QLineEdit;
class QVBoxLayout;

namespace tovrin::app {

class UiMetrics;

class QuickSwitcher : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kMaxRows = 8;

  using Texts = std::function<std::shared_ptr<const AppLocalizations>()>;

  /// `texts` gives the active language's texts each time the dialog draws.
  QuickSwitcher(UiMetrics& metrics, Texts texts, QList<Channel> channels, std::function<qint64(qint64)> loud,
                QWidget* parent);

  const std::optional<Channel>& chosen() const { return chosen_; }
  int selected() const { return selected_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void choose(const Channel& c);

  UiMetrics& metrics_;
  Texts texts_;
  QList<Channel> channels_;
  std::function<qint64(qint64)> loud_;
  QLineEdit* field_ = nullptr;
  QWidget* rows_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  QList<Channel> shown_;
  int selected_ = 0;
  std::optional<Channel> chosen_;
};

}  // namespace tovrin::app
