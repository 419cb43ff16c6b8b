#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/l10n/app_localizations.h"
#include "app/ui/voice/camera_renderer.h"

class QLabel;
class QToolButton;
class QPushButton;

namespace tovrin::app {

class Avatar;
class UiMetrics;

struct CameraTileInputs {
  QString name;
  QString keyName;
  VideoTrackPtr track;
  bool mine = false;
  bool hidden = false;
  bool muted = false;
  bool speaking = false;
  std::function<void()> onHide;
  std::function<void()> onShow;
  std::function<void()> onSwitch;
  bool touch = false;
};

/// One camera in the video pane: the picture (or the avatar while there is none or it is
/// hidden), the name chip, and the hide or switch button. Rounded, dark, framed green while the
/// person speaks.
class CameraTile : public QWidget {
  Q_OBJECT
 public:
  CameraTile(UiMetrics& metrics, std::shared_ptr<const AppLocalizations> texts, CameraTileInputs in,
             const CameraRenderer& renderer, QWidget* parent = nullptr);

  const CameraTileInputs& inputs() const { return in_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();

  UiMetrics& metrics_;
  std::shared_ptr<const AppLocalizations> texts_;
  CameraTileInputs in_;
  QWidget* picture_ = nullptr;
  Avatar* avatar_ = nullptr;
  QPushButton* show_ = nullptr;
  QWidget* chip_ = nullptr;
  QToolButton* corner_ = nullptr;
  QWidget* speaking_ = nullptr;
};

}  // namespace tovrin::app
