/*
 * Builds the small widgets that show a live stream: chips, a watch button, text lines for quality
 * and recording, and the streamer's own strip. Each change signal from the controller runs
 * rebuild(), which reads the controller, the world and the texts afresh and reduces them to one
 * string, the shape. When that string equals the stored one, only the numbers inside the existing
 * labels are rewritten; otherwise the whole body is deleted and built again. The labels for
 * numbers are created empty, so a build has to end with setNumbers(). User actions go straight to
 * the controller, and the strip keeps no stream state of its own.
 */
#include "app/ui/stream/live_strip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariant>

#include <cmath>
#include <utility>

#include "app/stream/live.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_bits.h"

namespace tovrin::app {

namespace {

// QColor::name() gives the "#rrggbb" form, so an alpha value in the colour would be lost here.
QString colored(const QColor& c) {
  return QStringLiteral("color: %1;").arg(c.name());
}

QLabel* label(const QString& text, const QString& key, QWidget* parent, const QColor& color = palette::soft) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(key);
  l->setWordWrap(true);
  l->setStyleSheet(colored(color));
  return l;
}

// The action is called without a check on each click, so callers must pass a callable one; an
// empty std::function would throw. The button is the connection's context, which ends the
// connection with the button.
QPushButton* smallButton(const QString& text, const QString& key, const QColor& color, std::function<void()> action,
                         QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(key);
  b->setFixedHeight(22);
  b->setFlat(true);
  b->setStyleSheet(colored(color));
  QObject::connect(b, &QPushButton::clicked, b, [action] { action(); });
  return b;
}

// My id and my listed stream, when the world knows them.
std::pair<std::optional<qint64>, const LiveStreamInfo*> myStream(const World* w) {
  const std::optional<qint64> me = w && w->me ? std::optional<qint64>(w->me->id) : std::nullopt;
  return {me, w && me ? w->streams.find(*me) : nullptr};
}

// A tap anywhere on the line dismisses it.
class ErrorLine : public QLabel {
 public:
  ErrorLine(const QString& text, const QString& tip, std::function<void()> dismiss, QWidget* parent)
      : QLabel(text + QStringLiteral("  ✕"), parent), dismiss_(std::move(dismiss)) {
    setWordWrap(true);
    setPlainToolTip(this, tip);
    setStyleSheet(colored(palette::amber));
  }

 protected:
  // Reacts to the release, whichever mouse button it was. The callback is not checked for being
  // empty.
  void mouseReleaseEvent(QMouseEvent*) override { dismiss_(); }

 private:
  std::function<void()> dismiss_;
};

// The dots are painted: the interface fonts carry no dot glyph.
QWidget* chip(const QString& text, const QString& key, bool dot, QWidget* parent) {
  if (!dot) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(key);
    l->setStyleSheet(
        QStringLiteral("color: %1; border: 1px solid %1; border-radius: 4px; padding: 0 3px; font-size: 10px;")
            .arg(palette::error.name()));
    l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return l;
  }
  auto* frame = new QWidget(parent);
  frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  frame->setObjectName(key);
  frame->setAttribute(Qt::WA_StyledBackground);
  // The "#key" selector limits the border to the frame; without it the text label inside would
  // inherit a box of its own.
  frame->setStyleSheet(
      QStringLiteral("QWidget#%1 { border: 1px solid %2; border-radius: 4px; }").arg(key, palette::error.name()));
  auto* row = new QHBoxLayout(frame);
  row->setContentsMargins(4, 1, 4, 1);
  row->setSpacing(3);
  row->addWidget(new Dot(5, palette::error, frame));
  auto* l = new QLabel(text, frame);
  l->setStyleSheet(QStringLiteral("color: %1; font-size: 10px;").arg(palette::error.name()));
  row->addWidget(l);
  return frame;
}

}  // namespace

QString watchersLine(const AppLocalizations& texts, const QStringList& names) {
  if (names.isEmpty())
    return texts.text(TextKey::liveNobodyWatchingText);
  return texts.text(TextKey::liveWatchersText, names.join(QStringLiteral(", ")));
}

// A height of zero or below means there is none to show, and the text then carries only the frame
// rate. Rates are rounded to the nearest whole number, so 59.6 reads as 60.
QString liveQualityLine(const AppLocalizations& texts, const FromLiveStats& stats) {
  const QString fps = QString::number(std::lround(stats.fps));
  if (stats.height > 0)
    return texts.text(TextKey::liveSendingHeightText, QString::number(stats.height), fps);
  return texts.text(TextKey::liveSendingText, fps);
}

// Makes a line such as "H.264 · 60 fps · 4500 kbps". A codec other than the two named here shows
// as "?". The strip uses this as the tooltip of its quality line.
QString liveStatsLine(const FromLiveStats& stats) {
  const QString codec = stats.codec == VideoCodec::h264  ? QStringLiteral("H.264")
                        : stats.codec == VideoCodec::av1 ? QStringLiteral("AV1")
                                                         : QStringLiteral("?");
  return QStringLiteral("%1 · %2 fps · %3 kbps").arg(codec).arg(std::lround(stats.fps)).arg(stats.kbps);
}

QString recordSize(const AppLocalizations& texts, std::int64_t bytes) {
  constexpr std::int64_t kGb = std::int64_t{1} << 30;
  if (bytes >= kGb) {
    const QLocale locale(texts.localeCode());
    return texts.text(TextKey::recordSizeGbText, locale.toString(static_cast<double>(bytes) / kGb, 'f', 1));
  }
  // Rounds to the nearest MB, so 524288 bytes already count as 1, and one byte below the GB limit
  // reads as 1024 MB rather than 1.0 GB.
  return texts.text(TextKey::recordSizeMbText, QString::number(std::llround(static_cast<double>(bytes) / (1 << 20))));
}

// Part seconds are cut, not rounded: 59999 ms gives "0:59". For 3725000 ms, s is 3725, h is 1, m
// is 62 % 60 = 2 and the seconds are padded to "05", which gives "1:02:05". Minutes are padded
// only when hours stand before them.
QString recordElapsed(std::int64_t ms) {
  const std::int64_t s = ms / 1000;
  const std::int64_t h = s / 3600;
  const std::int64_t m = (s / 60) % 60;
  const QString ss = QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0'));
  if (h == 0)
    return QStringLiteral("%1:%2").arg(m).arg(ss);
  return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(ss);
}

QWidget* liveChipFor(const AppLocalizations& texts, qint64 user, const QString& title, QWidget* parent) {
  QWidget* c = chip(texts.text(TextKey::liveChipLabel), QStringLiteral("live-%1").arg(user), false, parent);
  if (!title.isEmpty())
    setPlainToolTip(c, title);
  return c;
}

QWidget* recChip(const AppLocalizations& texts, QWidget* parent) {
  return chip(texts.text(TextKey::recChipLabel), QStringLiteral("rec-chip"), true, parent);
}

QWidget* watchButton(const AppLocalizations& texts, const QString& title, std::function<void()> onWatch, bool large,
                     bool inApp, QWidget* parent) {
  auto* b = new QPushButton(texts.text(TextKey::watchButtonLabel), parent);
  b->setObjectName(QStringLiteral("watch-button"));
  // The third argument is more than a padding: for the small button it also carries the font size
  // and minimum height, closed by the final semicolon of the template.
  b->setStyleSheet(
      QStringLiteral("background: %1; color: %2; border-radius: 4px; padding: %3;")
          .arg(palette::mint.name(), palette::page.name(),
               large ? QStringLiteral("6px 14px") : QStringLiteral("1px 6px; font-size: 11px; min-height: 0px")));
  if (large)
    b->setMinimumSize(48, 32);
  else
    b->setFixedHeight(20);
  // An empty onWatch leaves the button visible but disabled and unconnected, so the unchecked call
  // in the lambda below is only reached with a real action.
  b->setEnabled(static_cast<bool>(onWatch));
  // A title takes precedence in the tooltip; inApp matters only when there is no title, and
  // changes nothing but that text.
  if (!title.isEmpty())
    setPlainToolTip(b, texts.text(TextKey::watchTitleTip, title));
  else
    setPlainToolTip(b, texts.text(inApp ? TextKey::watchInAppTip : TextKey::watchNewWindowTip));
  if (onWatch)
    QObject::connect(b, &QPushButton::clicked, b, [onWatch] { onWatch(); });
  return b;
}

LiveStrip::LiveStrip(LiveController& live, std::function<WorldPtr()> world,
                     std::function<const AppLocalizations&()> texts, QWidget* parent)
    : QWidget(parent), live_(live), world_(std::move(world)), texts_(std::move(texts)) {
  setObjectName(QStringLiteral("live-strip"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // This is the only signal the strip follows. The world and the texts are fetched through
  // callbacks at each rebuild, so a change in them alone shows at the next controller change or
  // direct call of rebuild(). The controller is held by reference and must outlive the strip.
  connect(&live_, &LiveController::changed, this, &LiveStrip::rebuild);
  rebuild();
}

// Everything that decides which widgets the strip has and what they say, but the stream's numbers
// and the recording's running line: those change every second.
QString LiveStrip::shape(const AppLocalizations& t, const World* w) const {
  QStringList parts{t.localeCode()};
  const auto add = [&parts](const auto&... xs) { (parts.append(QVariant::fromValue(xs).toString()), ...); };
  const auto [me, mine] = myStream(w);
  // Only the presence of the stats counts, since it decides whether their label exists; their
  // values go through setNumbers(). An unknown own id is written as 0 and a missing controller as
  // -1.
  add(me.value_or(0), mine ? mine->title : QString(), live_.phase() == LivePhase::starting, live_.resuming(),
      live_.stats().has_value(), live_.controlOffered(), live_.controller().value_or(-1), live_.controlLost(),
      live_.notInFront());
  for (const qint64 id : live_.viewers())
    add(id, w ? w->nameOf(id) : QString(), live_.canGiveControl(id));
  if (const auto& n = live_.notice())
    add(n->render(t));
  add(live_.recordOffered(), static_cast<int>(live_.rec()), voicesOff(), live_.recordMicOff());
  if (const auto& n = live_.recordNotice())
    add(n->render(t));
  add(live_.recordSaved().value_or(QString()));
  // The unit separator keeps neighbouring parts apart: "ab" and "c" would otherwise join to the
  // same string as "a" and "bc", and a real change would be missed.
  return parts.join(QChar(0x1f));
}

// The recording was to take the voices, and a member who objects keeps them out.
bool LiveStrip::voicesOff() const {
  // All the conditions must hold together: the recording is fully on, its spec asks for voices,
  // and the gate is shut for this very reason. A gate shut for another reason does not bring up
  // the line.
  const auto& spec = live_.recordSpec();
  return live_.rec() == LiveController::Rec::on && spec && spec->voices && !live_.gateCheck().open &&
         live_.gateCheck().reason == GateShut::memberObjects;
}

// Runs on both paths of rebuild(). Either label may be null, because the body was built without
// stats or without a recording. A recording with no progress line yet shows zero time and zero
// size.
void LiveStrip::setNumbers(const AppLocalizations& t) {
  if (const auto& s = live_.stats(); s && stats_) {
    stats_->setText(liveQualityLine(t, *s));
    setPlainToolTip(stats_, liveStatsLine(*s));
  }
  if (recLine_) {
    const auto& line = live_.recordLine();
    recLine_->setText(
        t.text(TextKey::liveRecLine, recordElapsed(line ? line->ms : 0), recordSize(t, line ? line->bytes : 0)));
  }
}

void LiveStrip::rebuild() {
  const AppLocalizations& t = texts_();
  const WorldPtr w = world_();
  // The same widgets again keep their place: a button a screen reader has found, or a press
  // under way, survives the recording's tick.
  QString shape = this->shape(t, w.get());
  if (body_ && shape == shape_) {
    setNumbers(t);
    return;
  }
  shape_ = std::move(shape);
  // Deleting the body destroys its child widgets with it, so stats_ and recLine_ must be cleared
  // at once; setNumbers() would otherwise write to deleted labels when the new body has none. On
  // the first call body_ is null and the delete does nothing.
  delete body_;
  stats_ = nullptr;
  recLine_ = nullptr;
  body_ = new QWidget(this);
  layout()->addWidget(body_);
  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(8, 6, 8, 6);
  const auto [me, mine] = myStream(w.get());

  auto* top = new QHBoxLayout();
  top->addWidget(liveChipFor(t, me.value_or(0), mine ? mine->title : QString(), body_), 0, Qt::AlignVCenter);
  const bool starting = live_.phase() == LivePhase::starting;
  // The waiting text stands in while the stream starts, and also later for as long as the world
  // lists no stream of ours or one with an empty title.
  const QString title = !starting && mine && !mine->title.isEmpty() ? mine->title : t.text(TextKey::liveGoingLiveText);
  // One line beside the chip and Stop: a long window title ends in an ellipsis, in full as a tooltip.
  auto* titleLabel = new ElidedLabel(title, body_);
  titleLabel->setObjectName(QStringLiteral("live-title"));
  titleLabel->setStyleSheet(colored(palette::bright));
  setPlainToolTip(titleLabel, title);
  top->addWidget(titleLabel, 1);
  QPushButton* stop = smallButton(
      t.text(TextKey::liveStopLabel), QStringLiteral("live-stop"), palette::error, [this] { live_.stop(); }, body_);
  setPlainToolTip(stop, t.text(TextKey::liveStopTip));
  top->addWidget(stop);
  v->addLayout(top);

  if (live_.resuming())
    v->addWidget(
        label(t.text(TextKey::liveStripResumeLine), QStringLiteral("live-strip-resume"), body_, palette::amber));
  if (live_.stats()) {
    stats_ = label(QString(), QStringLiteral("live-stats"), body_, palette::dim);
    v->addWidget(stats_);
  }
  // Separate rows are needed only when control can be given to somebody or is already held.
  // Otherwise, or without a world to take names from, the viewers share one line, in which a
  // missing world leaves their bare ids.
  const bool rows = (live_.controlOffered() && !live_.viewers().isEmpty()) || live_.controller();
  if (rows && w) {
    addViewerRows(v, *w);
  } else {
    QStringList names;
    for (const qint64 id : live_.viewers())
      names << (w ? w->nameOf(id) : QString::number(id));
    QLabel* l = label(watchersLine(t, names), QStringLiteral("live-viewers"), body_, palette::dim);
    // Caps the list at two lines of text plus 2 pixels, so a line spacing of 16 allows 34. A long
    // list of names therefore can't stretch the strip.
    l->setMaximumHeight(l->fontMetrics().lineSpacing() * 2 + 2);
    v->addWidget(l);
  }
  if (const auto& n = live_.notice()) {
    auto* e = new ErrorLine(
        n->render(t), t.text(TextKey::liveDismissTip), [this] { live_.dismissError(); }, body_);
    e->setObjectName(QStringLiteral("live-strip-error"));
    v->addWidget(e);
  }
  // A recording that is under way keeps its rows even when recording is no longer offered, so its
  // stop button stays within reach.
  if (live_.recordOffered() || live_.rec() != LiveController::Rec::off)
    addRecRows(v);
  // Fills the labels created empty above; without this they would stay blank until the next change
  // signal.
  setNumbers(t);
}

void LiveStrip::addViewerRows(QVBoxLayout* layout, const World& world) {
  const AppLocalizations& t = texts_();
  auto* box = new QWidget(body_);
  box->setObjectName(QStringLiteral("live-viewers"));
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 0, 0, 0);
  const auto controller = live_.controller();
  // The controller gets the first row, whether or not the viewers list contains that id. With
  // viewers 4, 7 and 9 and controller 7, the rows are 7 with the take-back button, then 4 and 9.
  if (controller) {
    const QString name = world.nameOf(*controller);
    auto* row = new QHBoxLayout();
    // Lost control outranks the paused state: when both are true, the lost text is shown, matching
    // the key chosen below.
    QString text = live_.controlLost()  ? t.text(TextKey::liveControlLostText, name)
                   : live_.notInFront() ? t.text(TextKey::liveControlPausedText, name)
                                        : t.text(TextKey::liveControlledByText, name);
    row->addWidget(
        label(text, live_.controlLost() ? QStringLiteral("live-control-lost") : QStringLiteral("live-controlled-by"),
              box, palette::error),
        1);
    row->addWidget(smallButton(
        t.text(TextKey::liveTakeBackLabel), QStringLiteral("live-control-take-back"), palette::error,
        [this] { live_.takeBackControl(); }, box));
    v->addLayout(row);
  }
  for (const qint64 id : live_.viewers()) {
    // The controller already has the row above and must not appear twice.
    if (controller && id == *controller)
      continue;
    const QString name = world.nameOf(id);
    auto* row = new QHBoxLayout();
    row->addWidget(label(QStringLiteral("👤 ") + name, QStringLiteral("live-viewer-") + name, box), 1);
    if (live_.canGiveControl(id)) {
      // The click captures the id, not the name, so two viewers with the same name still lead to
      // the right one.
      row->addWidget(smallButton(
          t.text(TextKey::liveGiveControlLabel), QStringLiteral("live-control-give-") + name, palette::mint,
          [this, id] { live_.giveControl(id); }, box));
    }
    v->addLayout(row);
  }
  layout->addWidget(box);
}

void LiveStrip::addRecRows(QVBoxLayout* layout) {
  const AppLocalizations& t = texts_();
  // Any state but off counts as recording here, so the stop label also covers states between off
  // and on, while voicesOff() insists on the on state.
  const bool recording = live_.rec() != LiveController::Rec::off;
  auto* row = new QHBoxLayout();
  if (recording) {
    row->addWidget(new Dot(7, palette::error, body_));
    // Set only in this branch; with no recording recLine_ stays null from rebuild() and
    // setNumbers() skips it.
    recLine_ = label(QString(), QStringLiteral("live-rec"), body_, palette::error);
    row->addWidget(recLine_, 1);
  } else {
    // Takes the place of the running line, so the toggle keeps to the end of the row.
    row->addStretch(1);
  }
  row->addWidget(smallButton(
      t.text(recording ? TextKey::liveRecStopLabel : TextKey::liveRecStartLabel), QStringLiteral("live-rec-toggle"),
      recording ? palette::error : palette::mint, [this] { live_.toggleRecording(); }, body_));
  layout->addLayout(row);
  if (voicesOff())
    layout->addWidget(
        label(t.text(TextKey::liveRecVoicesOffText), QStringLiteral("live-rec-voices-off"), body_, palette::amber));
  if (live_.recordMicOff())
    layout->addWidget(
        label(t.text(TextKey::liveRecMicOffText), QStringLiteral("live-rec-mic-off"), body_, palette::amber));
  if (const auto& n = live_.recordNotice()) {
    auto* e = new ErrorLine(
        n->render(t), t.text(TextKey::liveDismissTip), [this] { live_.dismissRecordError(); }, body_);
    e->setObjectName(QStringLiteral("live-rec-error"));
    layout->addWidget(e);
  }
  // The saved folder stays hidden while another recording runs, even if the controller still
  // reports it.
  if (const auto& folder = live_.recordSaved(); folder && !recording) {
    QLabel* saved =
        label(t.text(TextKey::liveRecSavedLine, *folder), QStringLiteral("live-rec-saved"), body_, palette::dim);
    // Lets the user mark and copy the folder path with the mouse.
    saved->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(saved);
  }
}

}  // namespace tovrin::app
