#pragma once

// The strip at the top of the signed-in window that offers a newer version, shows its
// download, and tells of a rolled-back update until dismissed.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/l10n/app_localizations.h"

class QVBoxLayout;

namespace tovrin::app {

class UiMetrics;
class UpdateController;
struct AppManifest;

class UpdateBanner : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRowBreak = 560;

  UpdateBanner(UiMetrics& metrics, QWidget* parent = nullptr);

  /// Without a controller the banner never shows.
  void setInputs(UpdateController* controller, std::shared_ptr<const AppLocalizations> texts,
                 std::optional<QString> skippedVersion, std::optional<QString> failedVersion,
                 std::function<void(const QString&)> onLater);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  QWidget* offer(const AppManifest& manifest);
  QWidget* rolledBack();
  void showNotes(const AppManifest& manifest);

  UiMetrics& metrics_;
  QPointer<UpdateController> controller_;
  QMetaObject::Connection changed_;
  std::shared_ptr<const AppLocalizations> texts_;
  std::function<void(const QString&)> onLater_;
  QVBoxLayout* column_ = nullptr;
  bool narrow_ = false;
};

}  // namespace tovrin::app
