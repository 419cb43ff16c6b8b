/*
 * Turns changes of the voice session into shell rebuilds and supplies the call's widgets from the
 * stored inputs. setInputs keeps the inputs and connects the listeners; a notification then runs
 * changed(), which settles whether the video is wanted and calls rebuild_ synchronously.
 * syncPaneShown carries the result back to the call on a later turn of the event loop. setInputs
 * has to run before makeVideoPane or videoPaneStale, because both dereference texts_.
 */
#include "app/ui/shell/shell_call.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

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
    // A plain QWidget subclass paints a style sheet background only with this attribute.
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
    // A press that is dragged off the strip before the release does not count as a tap.
    if (event->button() == Qt::LeftButton && rect().contains(event->pos()) && onTap_) {
      // The callback may rebuild the shell and retire this strip, so nothing here touches a member
      // after it.
      onTap_();
    }
  }

 private:
  std::function<void()> onTap_;
};

}  // namespace

ShellCall::ShellCall(UiMetrics& metrics, QWidget* host, QWidget* centre, QVBoxLayout* centreLayout,
                     std::function<void()> rebuild, std::function<QWidget*()> shownPane)
    : metrics_(metrics),
      host_(host),
      centre_(centre),
      centreLayout_(centreLayout),
      rebuild_(std::move(rebuild)),
      shownPane_(std::move(shownPane)) {}

ShellCall::~ShellCall() {
  // The listeners go first: announcing the pane as gone makes the call notify.
  delete listeners_;
  listeners_ = nullptr;
  if (voice_ && voice_->setPaneShown) {
    voice_->setPaneShown(false);
  }
}

void ShellCall::setInputs(const std::optional<ShellVoice>& voice, std::shared_ptr<const AppLocalizations> texts,
                          const Capabilities& capabilities) {
  voice_ = voice;
  texts_ = std::move(texts);
  capabilities_ = capabilities;
  QObject* source = voice_ ? voice_->source.data() : nullptr;
  // source_ is a guarded pointer: it turns null when its object dies, so a new session that
  // happens to get the same address is not taken for the old one. The check on listeners_ lets the
  // first call through even when both sources are null.
  if (source == source_.data() && listeners_) {
    return;
  }
  delete listeners_;
  listeners_ = new QObject(this);
  source_ = source;
  if (voice_ && voice_->follow) {
    // Capturing a bare this is enough, because the connections end with listeners_ and the
    // destructor deletes that first.
    voice_->follow(listeners_, [this] { changed(); });
  }
  if (!voice_) {
    delete panel_;
    panel_ = nullptr;
  }
}

bool ShellCall::videoShown() const {
  return video_ && voice_ && voice_->inCall && voice_->inCall();
}

void ShellCall::showVideo() {
  video_ = true;
  rebuild_();
}

void ShellCall::hideVideo() {
  video_ = false;
  rebuild_();
}

void ShellCall::changed() {
  // The camera hand-over: the first camera shows the video once; the last one going hides it.
  const int count = voice_ && voice_->cameraCount ? voice_->cameraCount() : 0;
  // Comparing with the previous count makes this fire on the step from none only. Someone who went
  // back to the chat with one camera on stays there when a second comes on: count is 2, cameras_
  // is 1.
  if (count > 0 && cameras_ == 0 && !video_) {
    video_ = true;
  } else if (count == 0 && video_) {
    video_ = false;
  }
  // Stored before the rebuild, so that a change arriving during it is compared with the new count.
  cameras_ = count;
  // The flag covers only the synchronous run of rebuild_; work that the callback puts off sees
  // false again.
  callOnly_ = true;
  rebuild_();
  callOnly_ = false;
}

VoicePanel* ShellCall::panel() {
  if (!voice_ || !voice_->panel) {
    return panel_;
  }
  if (!panel_) {
    panel_ = new VoicePanel(metrics_, texts_, host_);
  }
  VoicePanelModel model = voice_->panel();
  // The session leaves these two fields to the shell, so they are filled in on each call.
  model.videoShown = videoShown();
  model.touch = capabilities_.touch;
  VoicePanelActions actions = voice_->actions ? voice_->actions(model.touch) : VoicePanelActions{};
  // The panel is a child of host_ and may outlive this object, so its action checks a guarded
  // pointer.
  QPointer<ShellCall> self(this);
  actions.onVideo = [self] {
    if (self) {
      self->showVideo();
    }
  };
  panel_->setTexts(texts_);
  panel_->setModel(std::move(model), std::move(actions));
  return panel_;
}

QWidget* ShellCall::makeVideoPane(bool header) {
  videoLanguage_ = texts_->localeCode();
  // An earlier pane is not deleted here; videoPane_ just moves on to the new one, and later
  // updates go to that.
  videoPane_ = new VideoPane(metrics_, texts_, header, capabilities_.touch, centre_);
  updateVideoPane();
  return videoPane_;
}

bool ShellCall::videoPaneStale() const {
  return videoLanguage_ != texts_->localeCode();
}

void ShellCall::updateVideoPane() {
  if (!videoPane_ || !voice_) {
    return;
  }
  // Works on a copy, so that the changes below do not reach the stored actions.
  VideoPaneActions actions = voice_->paneActions;
  // The own tile offers the front/back switch only where there is no camera menu.
  if (capabilities_.deviceChoice) {
    actions.switchCamera = {};
  }
  QPointer<ShellCall> self(this);
  actions.onBack = [self] {
    if (self) {
      self->hideVideo();
    }
  };
  videoPane_->setModel(voice_->pane ? voice_->pane() : VideoPaneModel{}, std::move(actions));
}

void ShellCall::placeReturn(bool chatShown, QWidget* pane) {
  const int count = chatShown && voice_ && voice_->cameraCount ? voice_->cameraCount() : 0;
  const QString text = count > 0 ? texts_->sidebarCamerasBack(count) : QString();
  // With an unchanged text the strip stays where it is and `pane` is not looked at. A different
  // text, from a new count or language, leads to a new strip.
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
  QPointer<ShellCall> self(this);
  videoReturn_ = new VideoReturnStrip(
      metrics_, text,
      [self] {
        if (self) {
          self->showVideo();
        }
      },
      centre_);
  // With the pane at index 0 the strip goes in at 0 and the pane moves to 1. Without a pane, or
  // with one outside this layout, the strip is appended.
  const int at = pane ? centreLayout_->indexOf(pane) : -1;
  centreLayout_->insertWidget(at >= 0 ? at : centreLayout_->count(), videoReturn_);
}

void ShellCall::syncPaneShown() {
  if (!voice_ || paneSyncQueued_) {
    return;
  }
  // After the frame: whether the pane that this build showed is still on screen.
  paneSyncQueued_ = true;
  QPointer<ShellCall> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) {
      return;
    }
    // Cleared before the call is told, since telling it can notify the listeners, and a rebuild
    // from there must be able to queue another report.
    self->paneSyncQueued_ = false;
    if (!self->voice_ || !self->voice_->setPaneShown) {
      return;
    }
    // Read when the timer fires and not when it was queued, so several builds in one turn lead to
    // one report of the final state.
    const bool shown = self->videoShown() && self->videoPane_ && self->shownPane_() == self->videoPane_.data();
    self->voice_->setPaneShown(shown);
  });
}

}  // namespace tovrin::app
