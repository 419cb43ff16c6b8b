/*
 * Turns the call's state into a grid of camera tiles. VideoPaneModel::of takes a snapshot of the
 * call and the world, setModel compares it with the last one, and a difference makes rebuild
 * create new tiles and a new grid view. The grid view works out the tile geometry on each resize
 * and reports the friends' tile widths to tileLaidOut, which queues a quality request for later.
 * What the user presses goes out through the callbacks in actions_, so nothing here changes the
 * call directly.
 */
#include "app/ui/voice/video_pane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/state/world.h"
#include "app/ui/voice/camera_tile.h"
#include "app/ui/voice/video_grid.h"
#include "app/ui/voice/voice_icons.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"
#include "app/voice/call_controller.h"

namespace tovrin::app {
namespace {

// Width over height, 16 / 9: a box 320 wide is 180 high.
constexpr double kAspect = 1.7777777777777777;

// Pairs a tile with the friend whose camera quality follows its width. The pointer does not own
// the tile; its Qt parent does.
struct GridTile {
  CameraTile* tile = nullptr;
  std::optional<std::int64_t> friendId;  // none for the own tile
};

// Places the tiles itself: equal shares of the row's width, each share holding a 16:9 box;
// shorter rows keep the first row's share width. With at most two rows they split the height;
// with more the grid is as tall as its rows and scrolls.
class VideoGridView final : public QWidget {
 public:
  VideoGridView(const UiMetrics& metrics, std::vector<std::vector<GridTile>> rows, bool scrolls,
                std::function<void(std::int64_t, double)> laidOut, QWidget* parent)
      : QWidget(parent), metrics_(metrics), rows_(std::move(rows)), scrolls_(scrolls), laidOut_(std::move(laidOut)) {
    setObjectName(QStringLiteral("video-grid"));
    for (auto& row : rows_) {
      for (auto& t : row) {
        // The tiles are created without a parent; from here on the grid owns them and they go when
        // it goes.
        t.tile->setParent(this);
      }
    }
    // A resizable scroll area asks the size policy whether the height follows the width, so
    // overriding hasHeightForWidth alone would not give the grid its full height.
    if (scrolls_) {
      QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
      policy.setHeightForWidth(true);
      setSizePolicy(policy);
    }
  }

  bool hasHeightForWidth() const override { return scrolls_; }
  // All rows plus a gap above, between and below them. With 3 columns, 3 rows and a gap of 8, a
  // width of 992 gives shares of 320, rows of 180 and a height of 3 * 180 + 4 * 8 = 572. Rounded
  // up so that the last row is not cut.
  int heightForWidth(int width) const override {
    const int gap = metrics_.px(8);
    const double share = shareWidth(width);
    const int rows = static_cast<int>(rows_.size());
    return static_cast<int>(std::ceil(rows * share / kAspect + (rows + 1) * gap));
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  // The first row is the longest one, because videoGrid shortens only the last.
  int columns() const { return rows_.empty() ? 1 : static_cast<int>(rows_.front().size()); }
  // The width left after the outer gaps and those between columns, split evenly. A width smaller
  // than the gaps gives 0 instead of a negative share.
  double shareWidth(int width) const {
    const int gap = metrics_.px(8);
    return std::max(0.0, (width - gap * (columns() + 1)) / static_cast<double>(columns()));
  }

  void place() {
    const int gap = metrics_.px(8);
    const double share = shareWidth(width());
    const int rows = static_cast<int>(rows_.size());
    // When scrolling, the width decides the row height. Otherwise the rows split the given height:
    // 416 with 2 rows and a gap of 8 gives (416 - 24) / 2 = 196.
    const double rowHeight = scrolls_ ? share / kAspect : std::max(0.0, (height() - gap * (rows + 1)) / double(rows));
    for (int r = 0; r < rows; ++r) {
      const double top = gap + r * (rowHeight + gap);
      const auto& row = rows_[static_cast<std::size_t>(r)];
      for (std::size_t c = 0; c < row.size(); ++c) {
        // The biggest 16:9 box inside the share, centred in it.
        double w = share;
        double h = w / kAspect;
        // Too tall for the row, so the height decides: a share of 320 in a row 90 high gives a box
        // of 160 by 90, with 80 left free on either side.
        if (h > rowHeight) {
          h = rowHeight;
          w = h * kAspect;
        }
        const double left = gap + static_cast<double>(c) * (share + gap) + (share - w) / 2;
        // Sizes rounded on their own, so every tile of the grid gets the same one.
        row[c].tile->setGeometry(static_cast<int>(std::lround(left)),
                                 static_cast<int>(std::lround(top + (rowHeight - h) / 2)),
                                 static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h)));
        // The own tile has no friend id and reports nothing. The width is turned back into logical
        // pixels, the unit of the quality limits.
        if (row[c].friendId && laidOut_) {
          laidOut_(*row[c].friendId, metrics_.logical(static_cast<int>(std::lround(w))));
        }
      }
    }
  }

  const UiMetrics& metrics_;
  std::vector<std::vector<GridTile>> rows_;
  bool scrolls_;
  std::function<void(std::int64_t, double)> laidOut_;
};

// A user the world cannot name, say 42, shows as "u42".
QString displayName(const World& world, std::int64_t userId) {
  return world.nameOf(userId, QStringLiteral("u%1").arg(userId));
}

}  // namespace

int cameraCount(CallPhase phase, std::size_t friendCameras, bool cameraOn) {
  if (phase == CallPhase::idle) {
    return 0;
  }
  return static_cast<int>(friendCameras) + (cameraOn ? 1 : 0);
}

int cameraCount(const CallController& call) {
  return cameraCount(call.phase(), call.cameras().size(), call.cameraOn());
}

// Each limit belongs to the higher step: 319 is low, 320 is medium and 720 is high.
CameraQuality cameraQualityForWidth(double width) {
  if (std::isnan(width)) {
    return CameraQuality::high;
  }
  return width < 320 ? CameraQuality::low : width < 720 ? CameraQuality::medium : CameraQuality::high;
}

// Copies everything the pane needs into plain values, so that two snapshots can be compared with
// == and the tiles never read the live call.
VideoPaneModel VideoPaneModel::of(const CallController& call, const World& world) {
  VideoPaneModel model;
  std::optional<RoomState> room;
  if (call.channel()) {
    room = world.rooms.value(*call.channel());
  }
  for (const auto& [userId, camera] : call.cameras()) {
    VideoPaneFriend f;
    f.userId = userId;
    f.name = displayName(world, userId);
    const auto user = world.users.value(userId);
    // The username where there is one; an unknown user or an empty username falls back to the
    // display name.
    f.keyName = user && !user->username.isEmpty() ? user->username : f.name;
    f.track = camera.track;
    f.hidden = camera.hidden;
    // Without a channel, a known room or a badge for this user, the friend counts as not muted.
    const auto badge = room ? room->states.value(userId) : std::nullopt;
    f.muted = badge && badge->muted;
    f.speaking = call.speakers().count(userId) > 0;
    model.friends.push_back(std::move(f));
  }
  // Stable, so friends with equal names keep the order in which the call lists them.
  std::stable_sort(model.friends.begin(), model.friends.end(),
                   [](const VideoPaneFriend& a, const VideoPaneFriend& b) { return a.name < b.name; });
  model.cameraOn = call.cameraOn();
  model.ownCamera = call.ownCamera();
  if (world.me) {
    model.ownName = world.me->username;
  }
  // Being deafened marks the own tile as muted too.
  model.ownMuted = call.muted() || call.deafened();
  return model;
}

VideoPane::VideoPane(UiMetrics& metrics, std::shared_ptr<const AppLocalizations> texts, bool header, bool touch,
                     QWidget* parent)
    : QWidget(parent), metrics_(metrics), texts_(std::move(texts)), header_(header), touch_(touch) {
  setObjectName(QStringLiteral("video-pane"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("QWidget#video-pane { background: %1; }").arg(palette::page.name()));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  rebuild();
}

// built_ lets the first model through even when it equals the default one, so that its actions get
// stored. A later equal model returns early and leaves the earlier actions in place.
void VideoPane::setModel(VideoPaneModel model, VideoPaneActions actions) {
  // The same tiles again keep their views (and the pictures they draw).
  if (built_ && model == model_) {
    return;
  }
  model_ = std::move(model);
  actions_ = std::move(actions);
  built_ = true;
  rebuild();
}

void VideoPane::tileLaidOut(std::int64_t userId, double width) {
  if (auto it = askedWidths_.find(userId); it != askedWidths_.end() && it->second == width) {
    return;
  }
  // Noted before the request is queued, so further layouts at the same width queue nothing more.
  askedWidths_[userId] = width;
  const CameraQuality quality = cameraQualityForWidth(width);
  // Asked after the frame is drawn, and only if the pane is still there: layout never calls out.
  QPointer<VideoPane> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, userId, quality] {
        if (self && self->isVisible() && self->actions_.setCameraQuality) {
          self->actions_.setCameraQuality(userId, quality);
        }
      },
      Qt::QueuedConnection);
}

// Replaces all content of the pane; no tile is carried over. Tiles come first, friends before the
// own one, then the grid that fits their number.
void VideoPane::rebuild() {
  while (QLayoutItem* item = column_->takeAt(0)) {
    // Taking an item out of the layout does not delete its widget. The widget goes later, since
    // one of its own handlers may have led here.
    if (item->widget()) {
      item->widget()->deleteLater();
    }
    delete item;
  }
  scroll_ = nullptr;
  rows_ = 0;

  if (header_) {
    auto* bar = new QWidget(this);
    auto* line = new QHBoxLayout(bar);
    line->setContentsMargins(metrics_.px(16), metrics_.px(8), metrics_.px(8), metrics_.px(8));
    auto* title = plainLabel(texts_->text(TextKey::videoPaneTitle), bar);
    title->setObjectName(QStringLiteral("video-title"));
    applyStyle(title, metrics_, TovrinTextStyle::of(TextRole::titleMedium));
    line->addWidget(title, 1);
    auto* back = new QPushButton(escapeMnemonic(texts_->text(TextKey::videoBackLabel)), bar);
    back->setIcon(glyphIcon(metrics_, voiceicon::back, 16, palette::soft));
    back->setObjectName(QStringLiteral("video-back"));
    if (touch_) {
      back->setMinimumSize(metrics_.px(48), metrics_.px(48));
    }
    QObject::connect(back, &QPushButton::clicked, this, [this] {
      if (actions_.onBack)
        actions_.onBack();
    });
    line->addWidget(back);
    column_->addWidget(bar);
  }

  std::vector<GridTile> tiles;
  for (const auto& f : model_.friends) {
    CameraTileInputs in;
    in.name = f.name;
    in.keyName = f.keyName;
    in.track = f.track;
    in.hidden = f.hidden;
    in.muted = f.muted;
    in.speaking = f.speaking;
    const auto userId = f.userId;
    // Looks up actions_ when pressed, not when built, and does nothing if the callback is unset.
    in.onHide = [this, userId] {
      if (actions_.hideCamera)
        actions_.hideCamera(userId, true);
    };
    in.onShow = [this, userId] {
      if (actions_.hideCamera)
        actions_.hideCamera(userId, false);
    };
    in.touch = touch_;
    // The renderer is handed over at creation, so a renderer set later reaches only the tiles of
    // the next rebuild.
    tiles.push_back({new CameraTile(metrics_, texts_, std::move(in), renderer_), userId});
  }
  if (model_.cameraOn) {
    CameraTileInputs in;
    in.name = model_.ownName.value_or(texts_->text(TextKey::youLabel));
    in.keyName = QStringLiteral("me");
    in.track = model_.ownCamera;
    in.mine = true;
    in.muted = model_.ownMuted;
    // Passed on without a wrapper, so the tile receives an empty function when switching is not
    // offered.
    in.onSwitch = actions_.switchCamera;
    in.touch = touch_;
    tiles.push_back({new CameraTile(metrics_, texts_, std::move(in), renderer_), std::nullopt});
  }

  // rows_ and scroll_ were reset above, so rowCount() gives 0 and scrolls() false here.
  if (tiles.empty()) {
    auto* none = plainLabel(texts_->text(TextKey::videoNoCameras), this);
    none->setObjectName(QStringLiteral("video-none"));
    none->setAlignment(Qt::AlignCenter);
    applyStyle(none, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).colored(palette::dim));
    column_->addWidget(none, 1);
    return;
  }
  auto rows = videoGrid(tiles);
  rows_ = static_cast<int>(rows.size());
  // Three rows start at 7 tiles, as 5 or 6 tiles still fit in two rows of three.
  const bool scrolls = rows_ >= 3;
  auto laidOut = [this](std::int64_t userId, double width) { tileLaidOut(userId, width); };
  if (!scrolls) {
    body_ = new VideoGridView(metrics_, std::move(rows), false, laidOut, this);
    column_->addWidget(body_, 1);
    return;
  }
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("video-scroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  // The scroll area sets the grid's width and takes its height from heightForWidth.
  body_ = new VideoGridView(metrics_, std::move(rows), true, laidOut, scroll_);
  scroll_->setWidget(body_);
  column_->addWidget(scroll_, 1);
}

}  // namespace tovrin::app
