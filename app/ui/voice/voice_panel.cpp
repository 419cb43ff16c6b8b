/*
 * Builds the voice panel from a model: a single line at most while no call runs, and during a call
 * the status with its buttons plus whichever extra lines apply. setModel drops a model equal to
 * the last one; otherwise it stores model and actions and rebuild replaces all child widgets. The
 * helpers at the top make the buttons and tappable lines, each holding its own copy of the action
 * it runs. A press therefore only calls out, and the panel changes when a new model comes in.
 */
#include "app/ui/voice/voice_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/voice/voice_icons.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_bits.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {
namespace {

// An unset action makes its button do nothing; calling an empty std::function would throw.
void call(const std::function<void()>& f) {
  if (f)
    f();
}

// The type selector limits the style to the given widget class, so it does not spread to the
// button's tooltip.
QString colorSheet(const char* type, const QColor& color) {
  return QStringLiteral("%1 { color: %2; background: transparent; border: none; }")
      .arg(QLatin1String(type), color.name());
}

// The glyph means nothing to a screen reader, so the tip also serves as the accessible name. The
// action is fixed at creation; other actions take effect only with a new button.
QToolButton* iconButton(UiMetrics& metrics, char32_t glyph, const QColor& color, const QString& tip, const QString& key,
                        bool touch, std::function<void()> action, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(key);
  b->setText(iconText(glyph));
  b->setFont(iconFont(metrics, 18));
  setPlainToolTip(b, tip);
  b->setAccessibleName(tip);
  b->setAutoRaise(true);
  b->setStyleSheet(colorSheet("QToolButton", color));
  if (touch) {
    // A minimum size for touch, so the button may grow but never gets smaller than a finger needs.
    b->setMinimumSize(metrics.px(48), metrics.px(48));
  } else {
    // Compact: the four buttons leave the status its room in the narrow sidebar.
    b->setFixedSize(metrics.px(30), metrics.px(30));
  }
  QObject::connect(b, &QToolButton::clicked, b, [action = std::move(action)] { call(action); });
  return b;
}

// The text may hold a channel name, so escapeMnemonic keeps an "&" in it from becoming a keyboard
// shortcut. A glyph of 0 means no icon.
QPushButton* textButton(UiMetrics& metrics, const QString& text, const QColor& color, const QString& key,
                        std::function<void()> action, QWidget* parent, char32_t glyph = 0) {
  auto* b = new QPushButton(escapeMnemonic(text), parent);
  if (glyph != 0) {
    b->setIcon(glyphIcon(metrics, glyph, 16, color));
    // Matches the picture from glyphIcon, which is the glyph's 16 plus 2, so the icon is not
    // scaled.
    b->setIconSize(QSize(metrics.px(18), metrics.px(18)));
  }
  b->setObjectName(key);
  b->setFont(styleFont(metrics, TovrinTextStyle::of(TextRole::labelLarge)));
  b->setStyleSheet(colorSheet("QPushButton", color));
  b->setCursor(Qt::PointingHandCursor);
  QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] { call(action); });
  return b;
}

// A tap anywhere on the line dismisses it.
class TapLine final : public QWidget {
 public:
  TapLine(std::function<void()> tap, QWidget* parent) : QWidget(parent), tap_(std::move(tap)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  // Acts on release and only inside the line, so a press can be called off by dragging away.
  // Nothing follows the call, because the tap may lead to a rebuild that discards this line.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
      call(tap_);
    }
  }

 private:
  std::function<void()> tap_;
};

// Fills a line with its text and a dismiss mark, for both VoicePanelNotice and TapLine. It
// installs the line's layout, so it must run once on a widget that has none yet.
void fillNoticeLine(UiMetrics& metrics, const AppLocalizations& texts, QWidget* line, const QString& text, bool touch) {
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(metrics.px(12), metrics.px(4), metrics.px(8), metrics.px(4));
  row->setSpacing(metrics.px(8));
  auto* label = plainLabel(text, line);
  label->setObjectName(QStringLiteral("notice-text"));
  label->setWordWrap(true);
  applyStyle(label, metrics, TovrinTextStyle::of(TextRole::bodySmall).colored(palette::amber));
  row->addWidget(label, 1);
  // Only a picture with a tooltip: the tap is handled by the line as a whole.
  auto* mark = iconLabel(metrics, voiceicon::dismiss, 16, palette::dim, line);
  mark->setObjectName(QStringLiteral("notice-dismiss"));
  setPlainToolTip(mark, texts.text(TextKey::voiceDismiss));
  row->addWidget(mark);
  if (touch) {
    line->setMinimumHeight(metrics.px(48));
  }
}

}  // namespace

// The notice as a widget of its own, used by the panel outside a call; during a call noticeLine
// gives the same content.
VoicePanelNotice::VoicePanelNotice(UiMetrics& metrics, const AppLocalizations& texts, const QString& text,
                                   std::function<void()> dismiss, bool touch, const QString& key, QWidget* parent)
    : QWidget(parent), dismiss_(std::move(dismiss)) {
  setObjectName(key);
  setCursor(Qt::PointingHandCursor);
  fillNoticeLine(metrics, texts, this, text, touch);
}

// Same rule as in TapLine: the left button, released inside the line.
void VoicePanelNotice::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    call(dismiss_);
  }
}

// Offers to go back to the channel just left. Unlike a notice, the row itself takes no taps:
// rejoining and dismissing each have their own button, so a tap beside them does nothing.
VoiceRejoin::VoiceRejoin(UiMetrics& metrics, const AppLocalizations& texts, const QString& channel,
                         std::function<void()> rejoin, std::function<void()> dismiss, bool touch, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("rejoin-panel"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(metrics.px(8), metrics.px(4), metrics.px(4), metrics.px(4));
  auto* go = textButton(metrics, texts.text(TextKey::voiceRejoin, channel), palette::mint,
                        QStringLiteral("rejoin-voice"), std::move(rejoin), this, voiceicon::rejoin);
  go->setMinimumHeight(metrics.px(touch ? 48 : 32));
  // The button keeps its natural width at the left, while its stretched cell pushes the dismiss
  // button to the right edge.
  row->addWidget(go, 1, Qt::AlignLeft);
  row->addWidget(iconButton(metrics, voiceicon::dismiss, palette::dim, texts.text(TextKey::voiceDismiss),
                            QStringLiteral("rejoin-dismiss"), touch, std::move(dismiss), this));
}

// Builds once from the default model. built_ stays false, so the first setModel rebuilds whatever
// it brings.
VoicePanel::VoicePanel(UiMetrics& metrics, std::shared_ptr<const AppLocalizations> texts, QWidget* parent)
    : QWidget(parent), metrics_(metrics), texts_(std::move(texts)) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(metrics_.px(4));
  rebuild();
}

// The language counts as part of the picture, because the texts are put into the widgets when they
// are built. When nothing differs, the earlier actions stay in force as well.
void VoicePanel::setModel(VoicePanelModel model, VoicePanelActions actions) {
  // The same picture again keeps the widgets: a button being pressed survives the speaking marks
  // that come many times a second.
  if (built_ && model == model_ && texts_->localeCode() == builtLanguage_) {
    return;
  }
  model_ = std::move(model);
  actions_ = std::move(actions);
  built_ = true;
  builtLanguage_ = texts_->localeCode();
  rebuild();
}

void VoicePanel::rebuild() {
  // Deleting a layout item leaves its widget alive, so the two are disposed of separately. Hiding
  // comes first, since the widget would otherwise stay visible over the new content until the
  // event loop deletes it.
  while (QLayoutItem* item = column_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Later: the button whose click led here is still running.
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  const auto& texts = *texts_;
  const bool inCall = model_.status.phase != CallPhase::idle;
  // The name is there only during a call, so looking up "voice-panel" finds the panel only then.
  setObjectName(inCall ? QStringLiteral("voice-panel") : QString());
  // Outside a call at most one line shows, the first that applies: notice, saved recording, rejoin
  // offer. With both a notice and a rejoin channel set, the offer appears only once a model comes
  // without the notice.
  if (!inCall) {
    if (model_.notice) {
      column_->addWidget(new VoicePanelNotice(metrics_, texts, model_.notice->render(texts), actions_.dismissNotice,
                                              model_.touch, QStringLiteral("voice-notice"), this));
    } else if (model_.recordSaved) {
      // A call left while recording: the file's folder is still worth a line.
      column_->addWidget(
          new VoicePanelNotice(metrics_, texts, texts.text(TextKey::liveRecSavedLine, *model_.recordSaved),
                               actions_.dismissRecordSaved, model_.touch, QStringLiteral("live-rec-saved"), this));
    } else if (model_.rejoinChannel) {
      column_->addWidget(new VoiceRejoin(metrics_, texts, *model_.rejoinChannel, actions_.rejoin,
                                         actions_.dismissRejoin, model_.touch, this));
    }
    // With no line to show, the panel hides and takes no room in its parent's layout.
    setVisible(column_->count() > 0);
    return;
  }
  // An earlier rebuild outside a call may have hidden the panel.
  setVisible(true);

  // The way to the video is offered only while the video is not on screen and there is a camera to
  // see.
  if (!model_.videoShown && model_.cameraCount > 0) {
    auto* video = textButton(metrics_, texts.text(TextKey::voiceVideoButton, QString::number(model_.cameraCount)),
                             palette::mint, QStringLiteral("voice-video"), actions_.onVideo, this, voiceicon::camera);
    column_->addWidget(video, 0, Qt::AlignLeft);
  }
  column_->addWidget(controlsRow());
  // The callback makes the widget with the panel as parent, or returns null for no line. It must
  // make a new one each time, because the next rebuild deletes it.
  if (actions_.healthLine) {
    if (QWidget* line = actions_.healthLine(this)) {
      // Inset like the notice lines, so its text starts under the status.
      line->setContentsMargins(metrics_.px(12), metrics_.px(4), metrics_.px(8), metrics_.px(4));
      column_->addWidget(line);
    }
  }
  if (model_.notice) {
    column_->addWidget(
        noticeLine(model_.notice->render(texts), actions_.dismissNotice, QStringLiteral("voice-notice")));
  }
  // The button and the live strip below exclude each other through liveActive.
  if (model_.goLiveAvailable && !model_.liveActive) {
    auto* goLive = textButton(metrics_, texts.text(TextKey::voiceGoLive), palette::mint, QStringLiteral("go-live"),
                              actions_.goLive, this, voiceicon::goLive);
    setPlainToolTip(goLive, texts.text(TextKey::voiceGoLiveTip));
    goLive->setMinimumHeight(metrics_.px(model_.touch ? 48 : 30));
    // Replaces the style set by textButton. The radius is half the minimum height, 24 of 48 or 15
    // of 30, which gives round ends; the first argument fills both places of %1.
    goLive->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid %1;"
                                         " border-radius: %2px; padding: 0 %3px; }")
                              .arg(palette::mint.name())
                              .arg(metrics_.px(model_.touch ? 24 : 15))
                              .arg(metrics_.px(14)));
    column_->addWidget(insetLeft(goLive));
  }
  // Same terms as the health line: a new widget for each rebuild, or null for none.
  if (model_.liveActive && actions_.liveStrip) {
    if (QWidget* strip = actions_.liveStrip(this)) {
      column_->addWidget(strip);
    }
  }
  if (model_.watching) {
    for (const auto& row : *model_.watching) {
      column_->addWidget(watchRow(row));
    }
  }
  // The error and the saved recording wait while a stream is live. They stay in the model and show
  // once it has ended, unless cleared before.
  if (model_.liveError && !model_.liveActive) {
    column_->addWidget(noticeLine(*model_.liveError, actions_.dismissLiveError, QStringLiteral("live-error")));
  }
  if (model_.recordSaved && !model_.liveActive) {
    column_->addWidget(noticeLine(texts.text(TextKey::liveRecSavedLine, *model_.recordSaved),
                                  actions_.dismissRecordSaved, QStringLiteral("live-rec-saved")));
  }
  if (model_.watchNotice) {
    column_->addWidget(noticeLine(*model_.watchNotice, actions_.dismissWatchNotice, QStringLiteral("watch-notice")));
  }
}

QWidget* VoicePanel::insetLeft(QWidget* button) {
  // An outlined button lines up with the status text above it instead of the panel's edge.
  auto* holder = new QWidget(this);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(metrics_.px(8), 0, metrics_.px(8), 0);
  // The button was made as a child of the panel. Moving it into the holder lets rebuild remove
  // both by deleting the holder, the only one of the two in the column.
  button->setParent(holder);
  row->addWidget(button, 0, Qt::AlignLeft);
  row->addStretch(1);
  return holder;
}

// The status and channel texts take all spare width, and the four buttons stand at the right with
// the sizes given by iconButton.
QWidget* VoicePanel::controlsRow() {
  const auto& texts = *texts_;
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("voice-controls"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(metrics_.px(8), metrics_.px(4), metrics_.px(4), metrics_.px(4));
  row->setSpacing(metrics_.px(2));

  auto* lines = new QVBoxLayout;
  lines->setSpacing(0);
  auto* status = plainLabel(voiceStatus(texts, model_.status), bar);
  status->setObjectName(QStringLiteral("voice-status"));
  status->setWordWrap(true);
  const auto style = TovrinTextStyle::of(TextRole::labelLarge);
  // The colour tells a good connection state from one that needs attention, as judged by
  // voiceStatusGood.
  applyStyle(status, metrics_, style.colored(voiceStatusGood(model_.status) ? palette::mint : palette::amber));
  // At most 2 lines (4 with touch); longer texts are cut by the label's height.
  status->setMaximumHeight(static_cast<int>(QFontMetrics(status->font()).lineSpacing() * (model_.touch ? 4 : 2)));
  lines->addWidget(status);
  auto* channel = plainLabel(model_.channelName.value_or(texts.text(TextKey::voiceChannelFallback)), bar);
  channel->setObjectName(QStringLiteral("voice-channel"));
  applyStyle(channel, metrics_, TovrinTextStyle::of(TextRole::bodySmall).colored(palette::dim));
  lines->addWidget(channel);
  row->addLayout(lines, 1);

  const bool touch = model_.touch;
  // In these toggles the icon shows the present state and the tip names what a press will do. Both
  // variants share one object name, so the button is found in either state.
  row->addWidget(model_.cameraOn
                     ? iconButton(metrics_, voiceicon::camera, palette::mint, texts.text(TextKey::voiceCameraOffTip),
                                  QStringLiteral("voice-camera"), touch, actions_.toggleCamera, bar)
                     : iconButton(metrics_, voiceicon::cameraOff, palette::soft, texts.text(TextKey::voiceCameraOnTip),
                                  QStringLiteral("voice-camera"), touch, actions_.toggleCamera, bar));
  // Deafened counts as silent: the microphone then shows as off together with the headphones,
  // while muting alone changes only the microphone.
  const bool silent = model_.status.muted || model_.status.deafened;
  row->addWidget(silent ? iconButton(metrics_, voiceicon::micOff, palette::error, texts.text(TextKey::voiceUnmuteTip),
                                     QStringLiteral("mute"), touch, actions_.toggleMute, bar)
                        : iconButton(metrics_, voiceicon::mic, palette::soft, texts.text(TextKey::voiceMuteTip),
                                     QStringLiteral("mute"), touch, actions_.toggleMute, bar));
  row->addWidget(model_.status.deafened
                     ? iconButton(metrics_, voiceicon::headphonesOff, palette::error,
                                  texts.text(TextKey::voiceUndeafenTip), QStringLiteral("deafen"), touch,
                                  actions_.toggleDeafen, bar)
                     : iconButton(metrics_, voiceicon::headphones, palette::soft, texts.text(TextKey::voiceDeafenTip),
                                  QStringLiteral("deafen"), touch, actions_.toggleDeafen, bar));
  row->addWidget(iconButton(metrics_, voiceicon::leave, palette::error, texts.text(TextKey::voiceLeaveTip),
                            QStringLiteral("leave"), touch, actions_.leave, bar));
  return bar;
}

// The line keeps its own copy of the action, so it stays valid when setModel replaces actions_.
QWidget* VoicePanel::noticeLine(const QString& text, std::function<void()> dismiss, const QString& key) {
  auto* line = new TapLine(std::move(dismiss), this);
  line->setObjectName(key);
  fillNoticeLine(metrics_, *texts_, line, text, model_.touch);
  return line;
}

// One stream being watched: its buttons on top, the state of control below. The streamer's name is
// part of the object names, which keeps the rows apart.
QWidget* VoicePanel::watchRow(const VoiceWatchRow& watch) {
  const auto& texts = *texts_;
  const QString& name = watch.streamer;
  auto* box = new QWidget(this);
  box->setObjectName(QStringLiteral("voice-watching-") + name);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(metrics_.px(8), metrics_.px(2), metrics_.px(4), metrics_.px(2));
  column->setSpacing(0);
  auto* top = new QHBoxLayout;
  top->addWidget(iconLabel(metrics_, voiceicon::eye, 16, palette::mint, box));
  top->addStretch(1);
  const int least = metrics_.px(model_.touch ? 48 : 28);
  // The name is captured by value, since the row belongs to the model and the next setModel
  // replaces it. The check for an unset action is repeated here because call() passes no argument.
  auto* show = textButton(
      metrics_, texts.text(TextKey::voiceWatchShow), palette::soft, QStringLiteral("voice-watching-show-") + name,
      [f = actions_.showWatch, name] {
        if (f)
          f(name);
      },
      box);
  setPlainToolTip(show, texts.text(TextKey::voiceWatchShowTip, name));
  show->setAccessibleDescription(texts.text(TextKey::voiceWatchShowTip, name));
  // Can be pressed only while watch.open is set; stopping is possible either way.
  show->setEnabled(watch.open);
  show->setMinimumHeight(least);
  auto* stop = textButton(
      metrics_, texts.text(TextKey::voiceWatchStop), palette::error, QStringLiteral("voice-watching-stop-") + name,
      [f = actions_.stopWatch, name] {
        if (f)
          f(name);
      },
      box);
  setPlainToolTip(stop, texts.text(TextKey::voiceWatchStopTip, name));
  stop->setAccessibleDescription(texts.text(TextKey::voiceWatchStopTip, name));
  stop->setMinimumHeight(least);
  // The short labels could make the buttons narrower than 48, so touch needs a minimum width
  // besides the height.
  if (model_.touch) {
    show->setMinimumWidth(least);
    stop->setMinimumWidth(least);
  }
  top->addWidget(show);
  top->addWidget(stop);
  column->addLayout(top);

  QString text;
  QColor color = palette::mint;
  // The two states involving control keep the mint set above; plain watching switches to the
  // softer colour.
  switch (watch.control) {
    case VoiceWatchRow::Control::granted:
      text = texts.text(TextKey::voiceWatchGranted, name);
      break;
    case VoiceWatchRow::Control::controlling:
      text = texts.text(TextKey::voiceWatchControlling, name);
      break;
    case VoiceWatchRow::Control::none:
      text = texts.text(TextKey::voiceWatching, name);
      color = palette::soft;
      break;
  }
  auto* line = plainLabel(text, box);
  line->setObjectName(QStringLiteral("voice-watching-control-") + name);
  applyStyle(line, metrics_, TovrinTextStyle::of(TextRole::bodySmall).colored(color));
  // The tooltip repeats the whole text for the two control states; plain watching gets none.
  if (watch.control != VoiceWatchRow::Control::none) {
    setPlainToolTip(line, text);
  }
  column->addWidget(line);
  return box;
}

}  // namespace tovrin::app
