// The shell's side of the call: the voice panel at the foot of the sidebar, the video pane in the
// centre with its hand-over when cameras come on, and the strip back to the video over the chat.

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "app/ui/shell/shell.h"
#include "app/ui/voice/video_pane.h"
#include "app/ui/voice/voice_panel.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/page_bits.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_bits.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {
namespace {

/// The strip over the chat that leads back to the video; a tap anywhere on it shows the video.
class VideoReturnStrip : public QWidget {
 public:
  VideoReturnStrip(UiMetrics& metrics, const QString& text, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), onTap_(std::move(onTap)) {
    setObjectName(QStringLiteral("video-return"));
    setAttribute(Qt::WA_StyledBackground);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QWidget#video-return { background: #14171C; }"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(metrics.px(16), metrics.px(8), metrics.px(16), metrics.px(8));
    row->setSpacing(metrics.px(8));
    row->addWidget(iconLabel(metrics, icon::camera, 16, palette::mint, this));
    auto* label = plainLabel(text, this);
    applyStyle(label, metrics, TovrinTextStyle::of(TextRole::bodyMedium).sized(13).colored(palette::mint));
    row->addWidget(label, 1);
    row->addWidget(iconLabel(metrics, icon::chevronRight, 16, palette::mint, this));
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->pos()) && onTap_) {
      onTap_();
    }
  }

 private:
  std::function<void()> onTap_;
};

}  // namespace

bool Shell::videoShown() const {
  return video_ && in_.voice && in_.voice->inCall && in_.voice->inCall();
}

void Shell::showVideo() {
  video_ = true;
  rebuild();
}

void Shell::hideVideo() {
  video_ = false;
  rebuild();
}

void Shell::followVoice() {
  QObject* source = in_.voice ? in_.voice->source.data() : nullptr;
  if (source == voiceSource_.data() && voiceListeners_) {
    return;
  }
  delete voiceListeners_;
  voiceListeners_ = new QObject(this);
  voiceSource_ = source;
  if (in_.voice && in_.voice->follow) {
    in_.voice->follow(voiceListeners_, [this] { voiceChanged(); });
  }
  if (!in_.voice) {
    delete panel_;
    panel_ = nullptr;
  }
}

void Shell::voiceChanged() {
  // The camera hand-over: the first camera shows the video once; the last one going hides it.
  const int count = in_.voice && in_.voice->cameraCount ? in_.voice->cameraCount() : 0;
  if (count > 0 && cameras_ == 0 && !video_) {
    video_ = true;
  } else if (count == 0 && video_) {
    video_ = false;
  }
  cameras_ = count;
  voiceOnly_ = true;
  rebuild();
  voiceOnly_ = false;
}

void Shell::rebuildVoicePanel() {
  if (!in_.voice || !in_.voice->panel) {
    return;
  }
  if (!panel_) {
    panel_ = new VoicePanel(metrics_, in_.texts, this);
  }
  VoicePanelModel model = in_.voice->panel();
  model.videoShown = videoShown();
  model.touch = in_.capabilities.touch;
  VoicePanelActions actions = in_.voice->actions ? in_.voice->actions(model.touch) : VoicePanelActions{};
  QPointer<Shell> self(this);
  actions.onVideo = [self] {
    if (self) {
      self->showVideo();
    }
  };
  panel_->setTexts(in_.texts);
  panel_->setModel(std::move(model), std::move(actions));
}

QWidget* Shell::makeVideoPane() {
  videoLanguage_ = in_.texts->localeCode();
  auto* pane = new VideoPane(metrics_, in_.texts, !drawerMode_, in_.capabilities.touch, centre_);
  pane_ = pane;
  updateVideoPane();
  return pane;
}

void Shell::updateVideoPane() {
  auto* pane = qobject_cast<VideoPane*>(pane_);
  if (!pane || !in_.voice) {
    return;
  }
  VideoPaneActions actions = in_.voice->paneActions;
  // The own tile offers the front/back switch only where there is no camera menu.
  if (in_.capabilities.deviceChoice) {
    actions.switchCamera = {};
  }
  QPointer<Shell> self(this);
  actions.onBack = [self] {
    if (self) {
      self->hideVideo();
    }
  };
  pane->setModel(in_.voice->pane ? in_.voice->pane() : VideoPaneModel{}, std::move(actions));
}

void Shell::rebuildVideoReturn(bool chatShown) {
  const int count = chatShown && in_.voice && in_.voice->cameraCount ? in_.voice->cameraCount() : 0;
  const QString text = count > 0 ? in_.texts->sidebarCamerasBack(count) : QString();
  if (videoReturn_ && text == videoReturnText_) {
    return;
  }
  videoReturnText_ = text;
  if (videoReturn_) {
    // Later: the tap on the strip may be running this rebuild.
    videoReturn_->hide();
    videoReturn_->deleteLater();
    videoReturn_ = nullptr;
  }
  if (count == 0) {
    return;
  }
  QPointer<Shell> self(this);
  videoReturn_ = new VideoReturnStrip(
      metrics_, text,
      [self] {
        if (self) {
          self->showVideo();
        }
      },
      centre_);
  const int at = pane_ ? centreLayout_->indexOf(pane_) : -1;
  centreLayout_->insertWidget(at >= 0 ? at : centreLayout_->count(), videoReturn_);
}

void Shell::syncPaneShown() {
  if (!in_.voice || paneSyncQueued_) {
    return;
  }
  // After the frame: whether the pane that this build showed is still on screen.
  paneSyncQueued_ = true;
  QPointer<Shell> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) {
      return;
    }
    self->paneSyncQueued_ = false;
    if (!self->in_.voice || !self->in_.voice->setPaneShown) {
      return;
    }
    const bool shown = self->videoShown() && qobject_cast<VideoPane*>(self->pane_) != nullptr;
    self->in_.voice->setPaneShown(shown);
  });
}

}  // namespace tovrin::app
