#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/ui/voice/camera_renderer.h"
#include "app/voice/call_camera_ops.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace tovrin::app {

class CallController;
class CameraTile;
class UiMetrics;
class World;

/// 0 while the call is idle, else the friends' cameras (hidden ones too) plus the own one.
int cameraCount(CallPhase phase, std::size_t friendCameras, bool cameraOn);
int cameraCount(const CallController& call);

/// The receive quality a tile of this width (logical pixels) needs; not a number counts as high.
CameraQuality cameraQualityForWidth(double width);

/// One friend's tile as the pane shows it.
struct VideoPaneFriend {
  std::int64_t userId = 0;
  QString name;
  QString keyName;
  VideoTrackPtr track;
  bool hidden = false;
  bool muted = false;
  bool speaking = false;
  bool operator==(const VideoPaneFriend&) const = default;
};

/// What the pane draws: the friends in their order, then the own camera while it is on.
struct VideoPaneModel {
  std::vector<VideoPaneFriend> friends;
  bool cameraOn = false;
  VideoTrackPtr ownCamera;
  /// The user's own name; none shows "You".
  std::optional<QString> ownName;
  bool ownMuted = false;

  /// From the call and the world: friends sorted by display name (code units), named by the world
  /// ("u" + id when it does not know them), muted by the call's room badges.
  static VideoPaneModel of(const CallController& call, const World& world);
  bool operator==(const VideoPaneModel&) const = default;
};

struct VideoPaneActions {
  std::function<void(std::int64_t userId, bool hide)> hideCamera;
  std::function<void(std::int64_t userId, CameraQuality quality)> setCameraQuality;
  /// Set only where the platform can switch the facing.
  std::function<void()> switchCamera;
  std::function<void()> onBack;
};

/// The call's video: a grid of 16:9 tiles, one per camera, in rows of `videoGrid`. Asks each
/// friend's camera for the quality its tile's width needs, once per width, after the frame that
/// laid it out.
class VideoPane : public QWidget {
  Q_OBJECT
 public:
  VideoPane(UiMetrics& metrics, std::shared_ptr<const AppLocalizations> texts, bool header, bool touch,
            QWidget* parent = nullptr);

  /// The view that draws a track; the default one unless replaced (tests draw nothing).
  void setCameraRenderer(CameraRenderer renderer) { renderer_ = std::move(renderer); }
  void setModel(VideoPaneModel model, VideoPaneActions actions);

  /// A friend's tile was laid out `width` wide (logical pixels).
  void tileLaidOut(std::int64_t userId, double width);
  const std::map<std::int64_t, double>& askedWidths() const { return askedWidths_; }
  /// Rows of tiles as laid out now, and whether they scroll.
  int rowCount() const { return rows_; }
  bool scrolls() const { return scroll_ != nullptr; }

 private:
  void rebuild();

  UiMetrics& metrics_;
  std::shared_ptr<const AppLocalizations> texts_;
  bool header_;
  bool touch_;
  CameraRenderer renderer_ = defaultCameraRenderer;
  VideoPaneModel model_;
  bool built_ = false;
  VideoPaneActions actions_;
  std::map<std::int64_t, double> askedWidths_;
  QVBoxLayout* column_ = nullptr;
  QWidget* body_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  int rows_ = 0;
};

}  // namespace tovrin::app
