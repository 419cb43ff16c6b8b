/*
 * Lets the user pick what to stream and at what quality, then saves the choice and starts the
 * stream. showGoLiveDialog() opens the dialog in a looking state and asks the controller for
 * sources in the background; the answer goes to setSources(), which preselects one and rebuilds
 * the body. Controls write straight into the dialog's fields, so a rebuild loses no quality
 * choice, and confirm() reads those fields. The source list paints its rows itself, so it also
 * brings accessibility objects that speak for them, and it takes thumbnails from a decoding cache.
 */
#include "app/ui/stream/go_live_dialog.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include "app/copy/lines.h"
#include "app/stream/live.h"
#include "app/ui/stream/quality_controls.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/info_tip.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {

namespace {

QString kindWord(const AppLocalizations& t, SourceKind kind) {
  switch (kind) {
    case SourceKind::window:
      return t.text(TextKey::sourceWindowWord);
    case SourceKind::monitor:
      return t.text(TextKey::sourceMonitorWord);
    case SourceKind::testPattern:
      return t.text(TextKey::sourceTestPatternWord);
    default:
      break;
  }
  return t.text(TextKey::sourceOtherWord);
}

// What a screen reader sees of one painted row: its text, its box and a press that picks it.
class SourceRowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  SourceRowAccessible(SourceListView* view, int row) : view_(view), row_(row) {}
  // The object stands for a position and not for a source: after setSources() the same row speaks
  // for whatever is now at that index, and a row past the end of a shorter list is invalid.
  bool isValid() const override { return view_ && row_ < view_->count(); }
  // A painted row has no QObject behind it, so Qt cannot clean the interface up along with one;
  // SourceListAccessible deletes it by id.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text t) const override {
    return isValid() && t == QAccessible::Name ? view_->rowText(row_) : QString();
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) {
      return {};
    }
    const QRect box = view_->rowRect(row_);
    return QRect(view_->viewport()->mapToGlobal(box.topLeft()), box.size());
  }
  QAccessible::Role role() const override { return QAccessible::ListItem; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.selectable = true;
    s.focusable = true;
    s.selected = isValid() && view_->selected() == row_;
    s.invisible = !isValid() || !view_->viewport()->rect().intersects(view_->rowRect(row_));
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    // The cast matters: with two bases the action part lies at another address than the start of
    // the object, and a void pointer carries no correction.
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (isValid() && name == pressAction()) {
      view_->setSelected(row_);
    }
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QPointer<SourceListView> view_;
  int row_;
};

// The list as a screen reader sees it: one child per source, made when first asked for.
class SourceListAccessible : public QAccessibleWidget {
 public:
  explicit SourceListAccessible(SourceListView* view) : QAccessibleWidget(view, QAccessible::List) {}
  ~SourceListAccessible() override {
    for (QAccessible::Id id : std::as_const(rows_)) {
      QAccessible::deleteAccessibleInterface(id);
    }
  }
  int childCount() const override { return view() ? view()->count() : 0; }
  // Hands out one interface per index and remembers its id, so a reader that asks twice gets the
  // same object. Ids of rows beyond a shortened list stay in rows_, hidden by the bounds check,
  // and serve again if the list grows.
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= childCount()) {
      return nullptr;
    }
    if (const auto it = rows_.constFind(index); it != rows_.cend()) {
      return QAccessible::accessibleInterface(*it);
    }
    auto* row = new SourceRowAccessible(view(), index);
    rows_.insert(index, QAccessible::registerAccessibleInterface(row));
    return row;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (auto it = rows_.cbegin(); it != rows_.cend(); ++it) {
      if (QAccessible::accessibleInterface(*it) == child) {
        return it.key();
      }
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    if (!view()) {
      return nullptr;
    }
    const QPoint at = view()->viewport()->mapFromGlobal(QPoint(x, y));
    for (int i = 0; i < childCount(); ++i) {
      if (view()->rowRect(i).contains(at)) {
        return child(i);
      }
    }
    return nullptr;
  }

 private:
  SourceListView* view() const { return static_cast<SourceListView*>(widget()); }
  mutable QHash<int, QAccessible::Id> rows_;
};

// Qt asks by class name; null for anything else lets it go on to other factories. The name check
// is what makes the static_cast valid.
QAccessibleInterface* sourceListAccessible(const QString& className, QObject* object) {
  if (className == QLatin1String("tovrin::app::SourceListView") && object && object->isWidgetType()) {
    return new SourceListAccessible(static_cast<SourceListView*>(object));
  }
  return nullptr;
}

}  // namespace

// Tries a detected source, then the last executable, then the last title, then simply the first
// row. With A, B and C, where B has the last executable and C is detected, the result is 2;
// without the detection it is 1. Each pass takes its first match. An empty list also gives 0, so
// users of the index must check or clamp it.
int preselectSource(const QList<SourceInfo>& sources, const StreamSettings& settings) {
  for (int i = 0; i < sources.size(); ++i) {
    if (sources[i].detected)
      return i;
  }
  if (settings.lastSourceExe) {
    for (int i = 0; i < sources.size(); ++i) {
      if (sources[i].exe == settings.lastSourceExe)
        return i;
    }
  }
  if (settings.lastSourceTitle) {
    for (int i = 0; i < sources.size(); ++i) {
      if (sources[i].title == *settings.lastSourceTitle)
        return i;
    }
  }
  return 0;
}

// The cache is keyed by the base64 text itself, so equal thumbnails share one decode. Text that
// fails to decode is kept as an empty array: it gives nullopt each time without being decoded
// again.
std::optional<QByteArray> ThumbnailCache::bytes(const SourceInfo& source) {
  if (!source.thumbnail || source.thumbnail->isEmpty())
    return std::nullopt;
  auto it = cache_.find(*source.thumbnail);
  if (it == cache_.end()) {
    ++decodes_;
    const auto decoded =
        QByteArray::fromBase64Encoding(source.thumbnail->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    it = cache_.emplace(*source.thumbnail, decoded ? *decoded : QByteArray()).first;
  }
  if (it->second.isEmpty())
    return std::nullopt;
  return it->second;
}

SourceListView::SourceListView(const AppLocalizations& texts, ThumbnailCache& thumbs, std::function<void(int)> onSelect,
                               QWidget* parent)
    : QAbstractScrollArea(parent), texts_(texts), thumbs_(thumbs), onSelect_(std::move(onSelect)) {
  // A function-local static is set up once per process, however many lists are made, so the
  // factory is installed a single time.
  static const bool installed = [] {
    QAccessible::installFactory(sourceListAccessible);
    return true;
  }();
  Q_UNUSED(installed);
  setObjectName(QStringLiteral("go-live-sources"));
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  verticalScrollBar()->setSingleStep(kRowHeight / 3);
}

// pictures_ is keyed by row index, so it must go when the sources change, or rows would show the
// former source's picture. The selection is forced into range: 5 with three sources becomes 2, and
// an empty list gives 0. onSelect_ is not called, since the caller chose the index.
void SourceListView::setSources(const QList<SourceInfo>& sources, int selected) {
  sources_ = sources;
  pictures_.clear();
  selected_ = std::clamp(selected, 0, std::max(0, int(sources_.size()) - 1));
  syncScrollBar();
  viewport()->update();
}

// Mouse, keys and screen reader presses all end here. An index out of range is ignored, not
// clamped, and the callers count on that. Picking the selected row again still calls onSelect_.
void SourceListView::setSelected(int index) {
  if (index < 0 || index >= count()) {
    return;
  }
  selected_ = index;
  reveal(index);
  viewport()->update();
  if (onSelect_) {
    onSelect_(index);
  }
}

// In viewport coordinates, so it moves with the scroll bar and has a negative top for rows
// scrolled off above.
QRect SourceListView::rowRect(int index) const {
  return QRect(0, index * kRowHeight - verticalScrollBar()->value(), viewport()->width(), kRowHeight);
}

QString SourceListView::titleOf(const SourceInfo& s) const {
  return s.id == QLatin1String("screen") && s.title == QLatin1String("Headset screen")
             ? texts_.text(TextKey::goLiveHeadsetScreen)
             : s.title;
}

// Absent parts are left out, so no stray separator appears: an undetected window of 1280 by 720
// with no executable starts with 1280×720, followed by its kind word.
QString SourceListView::detailsOf(const SourceInfo& s) const {
  QStringList parts;
  if (s.detected)
    parts << texts_.text(TextKey::sourceRunningNowText);
  if (s.exe && !s.exe->isEmpty())
    parts << *s.exe;
  parts << QStringLiteral("%1×%2").arg(s.width).arg(s.height);
  parts << kindWord(texts_, s.kind);
  return parts.join(QStringLiteral(" · "));
}

QString SourceListView::rowText(int index) const {
  if (index < 0 || index >= count()) {
    return {};
  }
  const SourceInfo& s = sources_[index];
  QString text = titleOf(s) + QStringLiteral(", ") + detailsOf(s);
  if (s.detected) {
    text += QStringLiteral(", ") + texts_.text(TextKey::sourceDetectedBadge);
  }
  return text;
}

// Answers from what has been painted so far and loads nothing, so a row not yet painted gives
// false.
bool SourceListView::showsPicture(int index) const {
  const auto it = pictures_.constFind(index);
  return it != pictures_.cend() && !it->isNull();
}

// Loaded at the first paint of a row and kept already scaled; a missing or unreadable image is
// kept as a null pixmap, so it is not tried again at each paint. The picture keeps its shape
// inside 96 by 54: 1920×1080 fills it, 800×600 becomes 72×54.
const QPixmap& SourceListView::pictureOf(int index) {
  auto it = pictures_.find(index);
  if (it == pictures_.end()) {
    QPixmap pix;
    const auto bytes = thumbs_.bytes(sources_[index]);
    if (bytes && pix.loadFromData(*bytes)) {
      pix = pix.scaled(96, 54, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    } else {
      pix = QPixmap();
    }
    it = pictures_.insert(index, pix);
  }
  return *it;
}

// Scrolls by the least that shows the whole row. Were rows 70 high in a viewport of 260, row 4
// would span 280 to 350 and, from the top, the bar would go to 350 - 260 = 90; a row already in
// full view moves nothing.
void SourceListView::reveal(int index) {
  const int top = index * kRowHeight;
  QScrollBar* bar = verticalScrollBar();
  if (top < bar->value()) {
    bar->setValue(top);
  } else if (top + kRowHeight > bar->value() + viewport()->height()) {
    bar->setValue(top + kRowHeight - viewport()->height());
  }
}

QSize SourceListView::sizeHint() const {
  return QSize(480, count() * kRowHeight + 2 * frameWidth());
}

void SourceListView::syncScrollBar() {
  QScrollBar* bar = verticalScrollBar();
  bar->setPageStep(viewport()->height());
  // Zero when the rows fit, which leaves nothing to scroll. Must be redone whenever the row count
  // or the viewport height changes.
  bar->setRange(0, std::max(0, count() * kRowHeight - viewport()->height()));
}

void SourceListView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  syncScrollBar();
}

void SourceListView::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  painter.setRenderHint(QPainter::Antialiasing);
  // Only rows that can touch the viewport are painted, so pictures load as they come into view.
  // Were rows 70 high, a bar at 100 and a viewport of 260 would give rows 1 to 5. An empty list
  // gives last = -1 and no pass.
  const int first = std::max(0, verticalScrollBar()->value() / kRowHeight);
  const int last = std::min(count() - 1, (verticalScrollBar()->value() + viewport()->height()) / kRowHeight);
  const QFontMetrics fm(font());
  for (int i = first; i <= last; ++i) {
    const SourceInfo& s = sources_[i];
    const QRect row = rowRect(i).adjusted(2, 2, -2, -2);
    if (i == selected_) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(palette::focusHighlight);
      painter.drawRoundedRect(row, 8, 8);
    }
    const QRect thumb(row.left() + 9, row.top() + (row.height() - 54) / 2, 96, 54);
    const QPixmap& pix = pictureOf(i);
    if (!pix.isNull()) {
      painter.drawPixmap(thumb.center() - QPoint(pix.width() / 2, pix.height() / 2), pix);
    } else {
      const QPixmap glyph =
          glyphIconPx(s.kind == SourceKind::monitor ? icon::monitor : icon::appWindow, 28, palette::dim).pixmap(28, 28);
      painter.drawPixmap(thumb.center() - QPoint(13, 13), glyph);
    }
    // Space is handed out from the right: the badge takes its width first, and title and details
    // are cut to what remains.
    int right = row.right() - 9;
    if (s.detected) {
      const QString badge = texts_.text(TextKey::sourceDetectedBadge);
      const int w = fm.horizontalAdvance(badge);
      painter.setPen(palette::mint);
      painter.drawText(QRect(right - w, row.top(), w, row.height()), Qt::AlignVCenter, badge);
      right -= w + 6;
    }
    const int left = thumb.right() + 10;
    const int textWidth = std::max(0, right - left);
    const int lineHeight = fm.height();
    // Centres two lines with a gap of 4: a box 66 high with lines of 15 leaves (66 - 30 - 4) / 2 =
    // 16 above the title.
    const int top = row.top() + (row.height() - 2 * lineHeight - 4) / 2;
    painter.setPen(palette::bright);
    painter.drawText(QRect(left, top, textWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     fm.elidedText(titleOf(s), Qt::ElideRight, textWidth));
    painter.setPen(palette::dim);
    painter.drawText(QRect(left, top + lineHeight + 4, textWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     fm.elidedText(detailsOf(s), Qt::ElideRight, textWidth));
  }
}

void SourceListView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    return;
  }
  // The scroll offset is added back to get a position in the whole list. Below the last row this
  // gives an index past the end, which setSelected() drops.
  const int index = (event->position().toPoint().y() + verticalScrollBar()->value()) / kRowHeight;
  setSelected(index);
}

// No bounds are checked here: Up on the first row asks for -1, End on an empty list does too, and
// setSelected() ignores both. Other keys go to the base class.
void SourceListView::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Up:
      setSelected(selected_ - 1);
      break;
    case Qt::Key_Down:
      setSelected(selected_ + 1);
      break;
    case Qt::Key_Home:
      setSelected(0);
      break;
    case Qt::Key_End:
      setSelected(count() - 1);
      break;
    default:
      QAbstractScrollArea::keyPressEvent(event);
  }
}

// Choices start from the settings but live in fields of their own until confirm(). The stored
// encoder is taken only where x264 is available and inAppLive is off; otherwise the field starts
// as auto_. sources_ is still unset, so the first rebuild() shows the looking text.
GoLiveDialog::GoLiveDialog(LiveController& live, const StreamSettings& settings,
                           std::function<void(const StreamSettings&)> save, QStringList others, QString channel,
                           const AppLocalizations& texts, bool inAppLive, QWidget* parent)
    : QDialog(parent),
      live_(live),
      settings_(settings),
      save_(std::move(save)),
      others_(std::move(others)),
      channel_(std::move(channel)),
      texts_(texts),
      inAppLive_(inAppLive),
      height_(settings.maxHeight),
      fps_(settings.fps),
      kbps_(settings.maxKbps),
      gameAudio_(settings.gameAudio),
      encoder_(live.x264Available() && !inAppLive ? settings.encoder : StreamEncoder::auto_) {
  setObjectName(QStringLiteral("go-live-dialog"));
  setMaximumWidth(560);
  setWindowTitle(texts.text(TextKey::goLiveTitle));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 16, 16, 16);
  rebuild();
}

// The list is trimmed before the preselection, so the index refers to the kept rows, and the
// preselection comes before the move empties the local list. The unread mark counts only with an
// empty list: sources that did arrive are shown without it.
void GoLiveDialog::setSources(QList<SourceInfo> sources, bool unread) {
  if (sources.size() > kMostSources) {
    sources.resize(kMostSources);
  }
  sourcesUnread_ = unread && sources.isEmpty();
  selected_ = preselectSource(sources, settings_);
  sources_ = std::move(sources);
  rebuild();
}

void GoLiveDialog::rebuild() {
  // Deleted at once and not later, so rebuild() must not be called from a handler of a control
  // inside body_; the constructor and setSources() call it from outside. Deleting the widget also
  // takes it out of the layout.
  delete body_;
  body_ = new QWidget(this);
  layout()->addWidget(body_);
  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  const AppLocalizations& t = texts_;

  auto* headingRow = new QHBoxLayout;
  headingRow->setSpacing(8);
  auto* screen = new QLabel(body_);
  screen->setPixmap(glyphIconPx(icon::monitor, 18, palette::bright).pixmap(18, 18));
  headingRow->addWidget(screen);
  auto* heading = new QLabel(t.text(TextKey::goLiveTitle), body_);
  heading->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(palette::bright.name()));
  headingRow->addWidget(heading, 1);
  v->addLayout(headingRow);
  const QString watchers = others_.isEmpty() ? t.text(TextKey::goLiveNobodyText)
                                             : t.text(TextKey::goLiveWatchersText, others_.join(QStringLiteral(", ")));
  auto* subtitle = new QLabel(body_);
  // The 520 stays inside the 528 that the widest dialog, 560, leaves between its margins of 16.
  subtitle->setText(
      subtitle->fontMetrics().elidedText(t.text(TextKey::goLiveSubtitle, channel_, watchers), Qt::ElideRight, 520));
  subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(palette::dim.name()));
  v->addWidget(subtitle);

  v->addWidget(new QLabel(t.text(TextKey::goLiveWhatHeading).toUpper(), body_));
  list_ = nullptr;
  // Three cases: no answer yet, an answer with no sources, and a list to pick from. The first two
  // share the else branch and differ in its text.
  if (sources_ && !sources_->isEmpty()) {
    list_ = new SourceListView(
        t, thumbs_, [this](int index) { selected_ = index; }, body_);
    list_->setSources(*sources_, selected_);
    list_->setAccessibleName(t.text(TextKey::goLiveWhatHeading));
    // Room for about three sources before the list scrolls, so the dialog never squeezes it shut.
    list_->setMinimumHeight(std::min(list_->sizeHint().height(), 260));
    v->addWidget(list_, 1);
    list_->reveal(selected_);
  } else {
    auto* scroll = new QScrollArea(body_);
    scroll->setWidgetResizable(true);
    auto* list = new QWidget(scroll);
    auto* lv = new QVBoxLayout(list);
    lv->addWidget(new QLabel(sources_ ? nothingToShareLabel().render(t) : t.text(TextKey::goLiveLookingText), list));
    if (sourcesUnread_) {
      // Not the same as a machine with nothing to share: the helper's answer never came or made no sense.
      auto* why = new QLabel(t.text(TextKey::goLiveSourcesUnreadText), list);
      why->setObjectName(QStringLiteral("go-live-sources-unread"));
      why->setWordWrap(true);
      why->setStyleSheet(QStringLiteral("color: %1;").arg(palette::amber.name()));
      lv->addWidget(why);
    }
    lv->addStretch(1);
    scroll->setWidget(list);
    scroll->setMinimumHeight(std::min(list->sizeHint().height() + 2 * scroll->frameWidth(), 260));
    v->addWidget(scroll, 1);
  }

  auto* grid = new QVBoxLayout();
  auto addRow = [&](const QString& caption, QWidget* control) {
    auto* r = new QHBoxLayout();
    r->addWidget(new QLabel(caption, body_));
    r->addWidget(control, 1);
    grid->addLayout(r);
  };
  addRow(t.text(TextKey::qualityResolutionLabel), sizeMenu(
                                                      t, QStringLiteral("quality-size"), height_,
                                                      [this](std::optional<std::int64_t> h) { height_ = h; }, body_));
  // With inAppLive_ the frame rate is a fixed text and no encoder is offered; fps_ and encoder_
  // then keep the values the constructor gave them.
  if (inAppLive_) {
    auto* fixed = new QLabel(t.text(TextKey::qualityHeadsetFps), body_);
    fixed->setObjectName(QStringLiteral("quality-fps-headset"));
    addRow(t.text(TextKey::qualityFrameRateLabel), fixed);
  } else {
    addRow(t.text(TextKey::qualityFrameRateLabel),
           fpsMenu(
               t, QStringLiteral("quality-fps"), fps_, [this](std::int64_t f) { fps_ = f; }, body_));
    auto* enc = new QWidget(body_);
    auto* eh = new QHBoxLayout(enc);
    eh->setContentsMargins(0, 0, 0, 0);
    eh->addWidget(encoderMenu(
                      t, QStringLiteral("quality-encoder"), encoder_, [this](StreamEncoder e) { encoder_ = e; },
                      live_.x264Available(), enc, live_.hardwareEncoder()),
                  1);
    auto* info = new InfoTip(t.text(TextKey::qualityEncoderInfoTip), enc);
    info->setObjectName(QStringLiteral("quality-encoder-info"));
    eh->addWidget(info);
    addRow(t.text(TextKey::qualityEncodeWithLabel), enc);
    if (!live_.x264Available()) {
      auto* hint = new QLabel(t.text(TextKey::qualityEncoderHint), body_);
      hint->setObjectName(QStringLiteral("quality-encoder-hint"));
      hint->setStyleSheet(QStringLiteral("color: %1;").arg(palette::dim.name()));
      grid->addWidget(hint);
    }
  }
  auto* audio = new QCheckBox(t.text(TextKey::qualityGameAudioLabel), body_);
  audio->setObjectName(QStringLiteral("game-audio"));
  // Set before the signal is connected, so filling the box does not count as a toggle.
  audio->setChecked(gameAudio_);
  connect(audio, &QCheckBox::toggled, this, [this](bool on) { gameAudio_ = on; });
  grid->addWidget(audio);
  grid->addWidget(kbpsSlider(
      t, QStringLiteral("quality-kbps"), kbps_, [this](std::int64_t k) { kbps_ = k; },
      t.text(TextKey::qualityUploadLabel), nullptr, body_));
  v->addLayout(grid);

  auto* footer = new QHBoxLayout();
  auto* note = new QLabel(t.text(TextKey::goLiveNoteText, channel_), body_);
  note->setWordWrap(true);
  // Room for two lines of text; without the cap a long channel name could make the footer grow.
  note->setMaximumHeight(note->fontMetrics().lineSpacing() * 2 + 2);
  note->setStyleSheet(QStringLiteral("color: %1;").arg(palette::dim.name()));
  footer->addWidget(note, 1);
  auto* cancel = new QPushButton(t.text(TextKey::goLiveCancelLabel), body_);
  cancel->setObjectName(QStringLiteral("go-live-cancel"));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  footer->addWidget(cancel);
  auto* go = new QPushButton(t.text(TextKey::goLiveTitle), body_);
  go->setObjectName(QStringLiteral("go-live-confirm"));
  go->setEnabled(sources_ && !sources_->isEmpty());
  connect(go, &QPushButton::clicked, this, &GoLiveDialog::confirm);
  footer->addWidget(go);
  v->addLayout(footer);
}

void GoLiveDialog::confirm() {
  if (!sources_ || sources_->isEmpty())
    return;
  // Starts from the old settings, so those the dialog does not edit are passed to save_ unchanged.
  StreamSettings saved = settings_;
  saved.maxHeight = height_;
  saved.fps = fps_;
  saved.maxKbps = kbps_;
  saved.gameAudio = gameAudio_;
  saved.encoder = encoder_;
  save_(saved);
  const SourceInfo source = (*sources_)[std::clamp<int>(selected_, 0, sources_->size() - 1)];
  // The quality comes from the same copy that was just saved, so what is stored and what is
  // streamed agree.
  live_.goLive(source, saved.quality(), encoder_, gameAudio_);
  accept();
}

void showGoLiveDialog(QWidget* context, LiveController& live, std::function<void(const StreamSettings&)> save,
                      QStringList others, QString channel, const StreamSettings& settings,
                      const AppLocalizations& texts, bool inAppLive) {
  auto* dialog = new GoLiveDialog(live, settings, std::move(save), std::move(others), std::move(channel), texts,
                                  inAppLive, context);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<GoLiveDialog> guard(dialog);
  // The session that owns the controller may end while the dialog is open: the dialog goes too.
  QObject::connect(&live, &QObject::destroyed, dialog, [guard] {
    if (guard) {
      guard->hide();
      guard->deleteLater();
    }
  });
  // The lambda captures nothing: its closure is gone once the call returns, whereas parameters are
  // copied into the coroutine's frame and last across the wait. Either object may be destroyed
  // meanwhile, so both pointers are checked before the sources are delivered.
  [](QPointer<LiveController> l, QPointer<GoLiveDialog> g) -> QCoro::Task<void> {
    auto loading = l->sources();
    QList<SourceInfo> list = co_await std::move(loading);
    if (g && l)
      g->setSources(std::move(list), l->sourcesUnread());
  }(&live, guard);
  // Does not block: the caller goes on while the dialog is open, and the sources may come in
  // later.
  dialog->open();
}

}  // namespace tovrin::app
