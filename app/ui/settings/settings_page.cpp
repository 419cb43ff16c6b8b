/*
 * Shows the settings by throwing away and rebuilding one widget tree. Signals from the controller,
 * the world model and the voice session, as well as new inputs, go through queueBuild() to
 * build(), which picks the section to show and replaces body_. What must outlive a rebuild sits in
 * page members: the selection, the scroll place, the meter and the back steps. The section
 * functions fill a column and reach the page through the hooks in ctx_, so those are set before
 * the first build runs. Work that could hit a widget still handling its event is posted to the
 * event loop.
 */
#include "app/ui/settings/settings_page.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/controller/app_controller.h"
#include "app/sound/mic_meter.h"
#include "app/state/world_model.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/hover_row.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_bits.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

namespace {

// The page's own look: cards, chips and the selected navigation entry.
const char* const kPageSheet =
    "QFrame[settingsCard=\"true\"] { background: #14171C; border-radius: 8px; }\n"
    "QPushButton[kind=\"chip\"] { border: 1px solid rgba(255,255,255,46); border-radius: 8px; color: #C3C9D3; "
    "background: transparent; }\n"
    "QPushButton[kind=\"chip\"]:checked { background: rgba(52,211,153,46); border: 1px solid #34D399; color: "
    "#FFFFFF; }\n"
    "QFrame[navSelected=\"true\"] { background: #232830; border-radius: 8px; }\n"
    "QCheckBox { color: #C3C9D3; spacing: 10px; }\n"
    "QCheckBox:disabled { color: #8B93A1; }\n";

// The button is returned without a parent; the layout it is added to hands it to that layout's
// widget. The key becomes the object name, while the tip doubles as the accessible name because
// the glyph itself says nothing to a screen reader.
QToolButton* iconButton(UiMetrics& metrics, char32_t glyph, const QString& tip, const QString& key) {
  auto* b = new QToolButton;
  b->setObjectName(key);
  setPlainToolTip(b, tip);
  b->setAccessibleName(tip);
  b->setFont(iconFont(metrics, 18));
  b->setText(iconText(glyph));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace

SettingsPage::SettingsPage(SettingsPageInputs inputs, UiMetrics& metrics, base::Timers& timers, QWidget* parent)
    : QWidget(parent), metrics_(metrics), timers_(timers), route_(inputs.route) {
  setObjectName(QStringLiteral("settings-page"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("QWidget#settings-page { background: #0E1013; }\n") + QLatin1String(kPageSheet));
  // The page itself can hold the focus, so that Esc reaches keyPressEvent() even when no control
  // inside has it.
  setFocusPolicy(Qt::StrongFocus);
  root_ = new QVBoxLayout(this);
  root_->setContentsMargins(0, 0, 0, 0);
  root_->setSpacing(0);

  // A page without a controller still works: it takes the non-touch row sizes and the default
  // language, and sections() then offers just the app section.
  const bool touch = inputs.controller ? inputs.controller->capabilities().touch : false;
  ctx_ = std::make_unique<SettingsContext>(
      inputs, SettingsRows(metrics_, touch),
      inputs.controller ? inputs.controller->localizations() : strings(defaultLanguage), timers_);
  // Sections ask for a rebuild through this hook. It goes through the queue, so a control may call
  // it from its own handler and finish that handler before the tree is replaced.
  ctx_->rebuild = [this] { queueBuild(); };
  ctx_->keepKeysOffButtons = [this] { setFocus(Qt::OtherFocusReason); };
  // Holds a weak pointer and not the page, so a copy kept by a late callback can still be asked
  // after the page is gone.
  ctx_->alive = [alive = std::weak_ptr<bool>(alive_)] { return !alive.expired(); };
  // Without a clock there is no meter, and the two microphone hooks stay unset; startMeter() and
  // stopMeter() then do nothing.
  if (inputs.clock) {
    meter_ = std::make_unique<MicMeter>(*inputs.clock);
    ctx_->meter = meter_.get();
    ctx_->startMeter = [this] { startMeter(); };
    ctx_->hasMicSource = [this] { return micSourceExists(); };
  }
  if (ctx_->in.controller) {
    controllerConnection_ = connect(ctx_->in.controller, &AppController::changed, this, [this] { queueBuild(); });
    connect(&ctx_->in.controller->worldModel(), &WorldModel::changed, this, [this] { queueBuild(); });
  }
  listen();
  // The first layout waits for the width the page is given, not the size of an unplaced widget.
  queueBuild();
  setFocus(Qt::OtherFocusReason);
}

// The timer goes first, since its callback writes to a member of this page. Resetting alive_ then
// turns the back-step callbacks into no-ops, because they test it before they touch anything else.
SettingsPage::~SettingsPage() {
  timers_.cancel(escGuard_);
  alive_.reset();
  if (meter_)
    meter_->dispose();
  // Forgotten now; taken off a route that is still in use right after, so none stays stale.
  const BackRoute::Step steps[] = {pageBack_, subBack_};
  pageBack_ = subBack_ = 0;
  if (route_ && (steps[0] != 0 || steps[1] != 0)) {
    // The route is the context object, so the call is dropped if the route dies first. The lambda
    // works on copies and touches no page member, as the page is gone by then. With steps {7, 0}
    // it removes 7 and skips the 0, which means no step.
    QMetaObject::invokeMethod(
        route_.data(),
        [route = route_, steps] {
          if (!route || !route->active())
            return;
          for (const auto step : steps) {
            if (step != 0)
              route->remove(step);
          }
        },
        Qt::QueuedConnection);
  }
}

// Null when there is no controller, when the platform has no system back, or when the route has
// been destroyed. Callers take null as "keep no back steps".
BackRoute* SettingsPage::backRoute() const {
  const bool systemBack = ctx_->in.controller && ctx_->in.controller->capabilities().systemBack;
  return systemBack ? route_.data() : nullptr;
}

void SettingsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The page's own step waits for its first frame.
  if (pageBack_ != 0 || pageBackQueued_ || !backRoute())
    return;
  // The flag stays set, so showing the page several times before the queued call runs, or later,
  // does not post a second one.
  pageBackQueued_ = true;
  QMetaObject::invokeMethod(
      this, [this] { addPageBack(); }, Qt::QueuedConnection);
}

void SettingsPage::addPageBack() {
  auto* route = backRoute();
  if (!route || pageBack_ != 0)
    return;
  // A step whose number is no longer the stored one is ignored. The number is cleared before
  // onClose runs: if closing destroys the page, the destructor then finds no page step left to
  // remove from the route.
  pageBack_ = route->add([this, alive = std::weak_ptr<bool>(alive_)](BackRoute::Step step) {
    if (alive.expired() || step != pageBack_)
      return;
    pageBack_ = 0;
    if (ctx_->in.onClose)
      ctx_->in.onClose();
  });
}

// Brings the route in line with wantSubBack_, which build() sets. The comparison is made when the
// queued call runs, so opening a section and going back within one event costs nothing: wanted is
// false, subBack_ is 0, and the route is left alone.
void SettingsPage::queueBackSync() {
  if (backSyncQueued_)
    return;
  backSyncQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        backSyncQueued_ = false;
        auto* route = backRoute();
        if (!route || wantSubBack_ == (subBack_ != 0))
          return;
        if (!wantSubBack_) {
          route->remove(subBack_);
          subBack_ = 0;
          return;
        }
        // A pop in the narrow layout returns from the open section to the list.
        subBack_ = route->add([this, alive = std::weak_ptr<bool>(alive_)](BackRoute::Step step) {
          if (alive.expired() || step != subBack_)
            return;
          // Cleared before back(), whose build() compares wantSubBack_ with subBack_. Both then
          // say "no step", so no removal is queued for a step the route has already used up.
          subBack_ = 0;
          back();
        });
      },
      Qt::QueuedConnection);
}

namespace {

// Collects what pickMicSource() may choose from. The chain and speaking callbacks stay empty when
// the session has no capture chain or the user's own id is unknown. They hold guarded pointers, so
// a source that outlives the session or the controller answers with nothing or false instead of
// reading a dead object.
std::optional<MicSource> levelSource(SettingsVoice* voice, AppController* controller,
                                     std::shared_ptr<VoiceNotes> recorder, base::Timers& timers) {
  if (!voice)
    return std::nullopt;
  QPointer<SettingsVoice> held(voice);
  std::function<std::optional<CaptureChainState>()> chain;
  if (voice->hasCaptureChain())
    chain = [held] { return held ? held->captureChainState() : std::nullopt; };
  std::function<bool()> speaking;
  const auto me = controller ? controller->world()->me : std::nullopt;
  if (me)
    speaking = [held, id = me->id] { return held && held->speaking(id); };
  // The recorder picks its microphone by name, the one the controller gives the level check.
  QPointer<AppController> named(controller);
  const auto device = [named]() -> std::optional<QString> { return named ? named->checkMicName() : std::nullopt; };
  return pickMicSource(voice->inCall(), std::move(chain), std::move(speaking), std::move(recorder), device, timers);
}

}  // namespace

// Goes through the same choice as startMeter() and drops the result, so the answer matches what a
// start at this moment would find.
bool SettingsPage::micSourceExists() const {
  return levelSource(ctx_->voice(), ctx_->in.controller, ctx_->in.recorder, timers_).has_value();
}

// Empty both without a voice session and when the setting holds no device, so the two cases look
// alike to the comparison in onVoice().
std::optional<QString> SettingsPage::inputDevice() const {
  auto* voice = ctx_->voice();
  return voice ? voice->settings()->inputDevice : std::nullopt;
}

void SettingsPage::startMeter() {
  if (!meter_)
    return;
  // A source without a value stops a meter that may still run on the earlier one. Past that check
  // the voice session is known to exist, because levelSource() gives nothing without it; that is
  // why inCall() can be called on it directly.
  auto source = levelSource(ctx_->voice(), ctx_->in.controller, ctx_->in.recorder, timers_);
  if (!source) {
    meter_->stop();
    return;
  }
  // The call state and device the source was picked for. onVoice() compares against them to see
  // when the running meter needs another source.
  meterInCall_ = ctx_->voice()->inCall();
  meterDevice_ = inputDevice();
  meter_->start(std::move(*source));
}

void SettingsPage::stopMeter() {
  if (meter_)
    meter_->stop();
}

void SettingsPage::setInputs(SettingsPageInputs inputs) {
  // Compared before the move, which overwrites the old session. For another session wasCapturing_
  // is cleared, so a capture left behind in the old one does not count as just ended and start the
  // Esc guard.
  const bool otherVoice = inputs.voice != ctx_->in.voice;
  ctx_->in = std::move(inputs);
  if (otherVoice) {
    wasCapturing_ = false;
    stopMeter();
    listen();
  }
  queueBuild();
}

void SettingsPage::listen() {
  // The old connection is cut first, so the page hears one session at a time. On the first call
  // the connection is empty and disconnecting it does nothing.
  disconnect(voiceConnection_);
  listened_ = ctx_->in.voice;
  if (!listened_)
    return;
  voiceConnection_ = connect(listened_.data(), &SettingsVoice::changed, this, [this] { onVoice(); });
  if (ctx_->in.controller && ctx_->in.controller->capabilities().deviceChoice)
    listened_->refreshDevices();
}

void SettingsPage::onVoice() {
  auto* voice = ctx_->voice();
  const bool capturing = voice && voice->capturing();
  // Reacts to the change from capturing to not capturing. The earlier timer is cancelled so that
  // it cannot end the new guard early: captures ending at 0 ms and 300 ms keep Esc inert until 800
  // ms, not 500 ms.
  if (wasCapturing_ && !capturing) {
    timers_.cancel(escGuard_);
    escGuard_ = timers_.start(kEscGuardMs, [this] { escGuard_ = 0; });
  }
  wasCapturing_ = capturing;
  // Joining or leaving a call switches the level source; outside a call so does another microphone.
  if (voice && meter_ && meter_->running() && meterInCall_) {
    if (voice->inCall() != *meterInCall_)
      startMeter();
    else if (!*meterInCall_ && inputDevice() != meterDevice_)
      startMeter();
  }
  queueBuild();
}

// build() takes the front of this list without a check, so the list must not be empty.
std::vector<SettingsSection> SettingsPage::sections() const {
  if (!ctx_->in.controller)
    return {SettingsSection::app};
  const auto& c = *ctx_->in.controller;
  return settingsSections(c.capabilities(), ctx_->voice() != nullptr, c.session() != nullptr);
}

bool SettingsPage::wide() const {
  // The limit is in logical pixels, not widget pixels, and belongs to the wide side: 599 is
  // narrow, 600 is wide.
  return metrics_.logical(width()) >= kWideFrom;
}

void SettingsPage::select(SettingsSection section) {
  // Choosing the section already shown leaves a running meter alone. The build is direct, not
  // queued, so shown() is up to date on return unless a slider drag holds the build back.
  if (current_ != section)
    stopMeter();
  selected_ = section;
  build();
}

// Clearing the selection leads to the list in the narrow layout. In the wide one build() falls
// back to the first section.
void SettingsPage::back() {
  stopMeter();
  selected_.reset();
  build();
}

void SettingsPage::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Escape) {
    QWidget::keyPressEvent(event);
    return;
  }
  // Accepted before the checks, so an Esc that is ignored here does not travel on to a parent
  // widget and act there.
  event->accept();
  auto* voice = ctx_->voice();
  if ((voice && voice->capturing()) || escGuard_ != 0)
    return;
  if (ctx_->in.onClose)
    ctx_->in.onClose();
}

void SettingsPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Resizing within one layout rebuilds nothing. Before the first build lastWide_ is empty, which
  // differs from both true and false, so the first resize builds at the width just given.
  if (lastWide_ != wide())
    build();
}

void SettingsPage::queueBuild() {
  if (buildQueued_)
    return;
  buildQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Lowered before build(), so that a change signalled during the build queues another one
        // instead of being lost.
        buildQueued_ = false;
        build();
      },
      Qt::QueuedConnection);
}

void SettingsPage::buildNow() {
  buildQueued_ = false;
  build();
}

void SettingsPage::build() {
  // A rebuild in the middle of a drag would drop the slider under the pointer; the drag's end
  // changes the settings and brings the next one.
  if (body_) {
    for (auto* s : body_->findChildren<QSlider*>()) {
      if (s->isSliderDown())
        return;
    }
  }
  // Read again at each build, so a change of language shows up with the next one.
  if (ctx_->in.controller)
    ctx_->texts = ctx_->in.controller->localizations();
  const auto list = sections();
  const bool isWide = wide();
  lastWide_ = isWide;
  // A selected section can disappear, for instance when the voice session ends. With several
  // sections left, the wide layout moves to the first one and stores it. The narrow layout shows
  // the list but keeps selected_, so the section opens again if it comes back.
  std::optional<SettingsSection> shownNow;
  if (selected_ && std::find(list.begin(), list.end(), *selected_) != list.end()) {
    shownNow = selected_;
  } else if (isWide || list.size() == 1) {
    shownNow = list.front();
  }
  // Stores the fallback too, so that narrowing the window keeps the section on screen open instead
  // of dropping to the list.
  if (isWide)
    selected_ = shownNow;
  current_ = shownNow;
  // True just where subPage() is on screen. With three sections, a narrow page and one section
  // open it is true while subBack_ is 0, so a step gets added; going back makes it false and the
  // step is taken off.
  wantSubBack_ = !isWide && list.size() >= 2 && shownNow.has_value();
  if (backRoute() && wantSubBack_ != (subBack_ != 0))
    queueBackSync();
  // The Windows-changes notes live only while their card stays on the page.
  if (shownNow != SettingsSection::voice)
    ctx_->windowsChanges.reset();

  // Read before content() points scroll_ at the new area. The same section keeps its place,
  // another one starts at the top.
  if (scroll_ && scrollSection_ == shownNow)
    scrollValue_ = scroll_->verticalScrollBar()->value();
  else
    scrollValue_ = 0;

  QWidget* focused = focusWidget();
  const bool pageFocused = focused == this;
  if (body_) {
    // Deleted later, not now: the build may come from a click on a row or button inside this very
    // body, which has to survive until its handler returns. It also keeps the focused pointer
    // valid for the test at the end.
    body_->hide();
    body_->deleteLater();
  }
  body_ = new QWidget(this);
  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  if (ctx_->in.showHeader)
    v->addWidget(header());
  // A lone section needs no way to choose, so both layouts show it directly, without navigation
  // column, list or back button.
  if (list.size() == 1) {
    v->addWidget(content(list.front(), true), 1);
  } else if (!isWide && !shownNow) {
    v->addWidget(this->list(list), 1);
  } else if (!isWide) {
    v->addWidget(subPage(*shownNow), 1);
  } else {
    auto* h = new QHBoxLayout;
    h->setSpacing(0);
    h->addWidget(nav(list));
    h->addWidget(content(*shownNow, true), 1);
    v->addLayout(h, 1);
  }
  root_->addWidget(body_);
  scrollSection_ = shownNow;
  if (isVisible() && scroll_ && body_->isAncestorOf(scroll_)) {
    // Laid out and shown at once, so that the first frame of the new content is already at the
    // old place: a rebuild never flashes the top of the section.
    root_->activate();
    body_->show();
    settleScroll(scroll_, scrollValue_, false);
  }
  // The meter runs only while the Voice section is on screen.
  if (meter_ && meter_->running() && shownNow != SettingsSection::voice && !meterSyncQueued_) {
    // Catches a Voice section that vanished without select() or back(), which stop the meter
    // themselves. The section is tested again when the call runs, so a quick return to Voice keeps
    // the meter going.
    meterSyncQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          meterSyncQueued_ = false;
          if (current_ != SettingsSection::voice)
            stopMeter();
        },
        Qt::QueuedConnection);
  }
  // A focused control of the old body is hidden by now. The page takes the focus over, or Esc
  // would no longer reach it after a rebuild.
  if (pageFocused || !focused || !focused->isVisible())
    setFocus(Qt::OtherFocusReason);
}

QWidget* SettingsPage::header() {
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(metrics_.px(24), metrics_.px(16), metrics_.px(16), metrics_.px(8));
  auto* title = plainLabel(ctx_->t().text(TextKey::settingsTitle));
  applyStyle(title, metrics_, TovrinTextStyle::of(TextRole::titleLarge).sized(20).bright());
  h->addWidget(title, 1);
  auto* close =
      iconButton(metrics_, icon::close, ctx_->t().text(TextKey::settingsCloseTip), QStringLiteral("settings-close"));
  // Looks up onClose at the click, so a handler replaced by setInputs() is the one that runs.
  connect(close, &QToolButton::clicked, this, [this] {
    if (ctx_->in.onClose)
      ctx_->in.onClose();
  });
  h->addWidget(close);
  return row;
}

// Besides returning the area it points scroll_ at it, which build() needs to restore the place.
// The title is left out for subPage(), whose bar shows it already.
QWidget* SettingsPage::content(SettingsSection section, bool withTitle) {
  auto* area = new QScrollArea;
  area->setObjectName(QStringLiteral("settings-content"));
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget;
  auto* outer = new QHBoxLayout(inner);
  outer->setContentsMargins(metrics_.px(24), metrics_.px(16), metrics_.px(24), metrics_.px(24));
  auto* holder = new QWidget;
  holder->setMaximumWidth(metrics_.px(kContentWidth));
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(metrics_.px(12));
  if (withTitle) {
    auto* title = plainLabel(sectionTitle(ctx_->t(), section));
    applyStyle(title, metrics_, TovrinTextStyle::of(TextRole::titleLarge).sized(20).bright());
    column->addWidget(title);
  }
  switch (section) {
    case SettingsSection::voice:
      voiceSection(*ctx_, column);
      break;
    case SettingsSection::sounds:
      soundsSection(*ctx_, column);
      break;
    case SettingsSection::streaming:
      streamingSection(*ctx_, column);
      break;
    case SettingsSection::shortcuts:
      shortcutsSection(*ctx_, column);
      break;
    case SettingsSection::invite:
      if (ctx_->in.inviteSection) {
        SettingsCard card(ctx_->rows, holder);
        card.add(ctx_->in.inviteSection(card.frame()));
        column->addWidget(card.frame());
      }
      break;
    case SettingsSection::app:
      appSection(*ctx_, column);
      break;
  }
  column->addStretch(1);
  // No alignment: an aligned column gets its own preferred width, narrower than the width its
  // height-for-width was counted at, so its wrapping rows come out taller than the room they
  // get and are cut. Its maximum width and the stretch beside it keep it on the left.
  outer->addWidget(holder, 1);
  outer->addStretch(0);
  area->setWidget(inner);
  scroll_ = area;
  // A copy, because a later build changes scrollValue_ while this area's handlers may still be
  // called.
  const int keep = scrollValue_;
  // A page built while hidden, and the content's own layout, come later: the place is set again,
  // and a row just made to appear brought into view again, once they have.
  connect(area->verticalScrollBar(), &QScrollBar::rangeChanged, area,
          [this, area, keep] { settleScroll(area, keep, true); });
  QMetaObject::invokeMethod(
      area, [this, area, keep] { settleScroll(area, keep, false); }, Qt::QueuedConnection);
  return area;
}

// Runs several times per area, as its height becomes known in steps. With keep 800 and a maximum
// of 300 the bar stops at 300 and the area stays unsettled; once the maximum is 900 it gets 800
// and settled_ is set. Later range changes then leave the user's own scrolling alone.
void SettingsPage::settleScroll(QScrollArea* area, int keep, bool last) {
  QScrollBar* bar = area->verticalScrollBar();
  if (settled_ != area) {
    bar->setValue(keep);
    if (bar->maximum() >= keep)
      settled_ = area;
  }
  if (ctx_->reveal.isEmpty())
    return;
  // The row is found by its object name. In a viewport 400 high, a row of 40 at y 380 is cut off
  // and the name is kept for another try; at y 360 it just fits, and a call with last set clears
  // the name.
  QWidget* row = area->widget()->findChild<QWidget*>(ctx_->reveal);
  if (row)
    area->ensureWidgetVisible(row, 0, metrics_.px(24));
  // Kept until the content has its height (a change of the scroll range comes after the content
  // was laid out at it) and the row is wholly in view, or is not there at all.
  if (last && (!row || area->viewport()->rect().contains(QRect(row->mapTo(area->viewport(), QPoint()), row->size()))))
    ctx_->reveal.clear();
}

// Marks the entry that equals current_, so build() has to set current_ before calling this.
QWidget* SettingsPage::nav(const std::vector<SettingsSection>& list) {
  auto* area = new QScrollArea;
  area->setFixedWidth(metrics_.px(kNavWidth));
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* column = new QWidget;
  auto* v = new QVBoxLayout(column);
  // The header ends with a margin of 8, so 8 more gives the same 16 above the first entry as a
  // page without a header.
  const int top = ctx_->in.showHeader ? 8 : 16;
  v->setContentsMargins(metrics_.px(12), metrics_.px(top), metrics_.px(8), metrics_.px(16));
  v->setSpacing(metrics_.px(2));
  const bool touch = ctx_->rows.touch();
  for (auto s : list) {
    const bool isShown = current_ == s;
    auto* item = new HoverRow;
    item->setObjectName(QStringLiteral("settings-nav-") + sectionKey(s));
    item->setAttribute(Qt::WA_StyledBackground);
    item->setProperty("navSelected", isShown);
    item->setAccessibleName(sectionTitle(ctx_->t(), s));
    // The highlight is purely visual, so the state is also put into words for screen readers.
    item->setAccessibleDescription(isShown ? QStringLiteral("selected") : QString());
    item->setFixedHeight(metrics_.px(touch ? 48 : 36));
    item->setCursor(Qt::PointingHandCursor);
    auto* h = new QHBoxLayout(item);
    h->setContentsMargins(metrics_.px(10), 0, metrics_.px(8), 0);
    h->setSpacing(metrics_.px(10));
    h->addWidget(iconLabel(metrics_, sectionIcon(s), 16, isShown ? palette::mint : palette::dim));
    auto* title = plainLabel(sectionTitle(ctx_->t(), s));
    auto style = TovrinTextStyle::of(TextRole::bodyMedium).sized(14);
    applyStyle(title, metrics_, isShown ? style.strong().bright() : style.colored(palette::dim));
    h->addWidget(title, 1);
    // A tap on the entry already shown is ignored, which saves a rebuild.
    item->onTap = [this, s] {
      if (current_ != s)
        select(s);
    };
    v->addWidget(item);
  }
  v->addStretch(1);
  area->setWidget(column);
  return area;
}

QWidget* SettingsPage::list(const std::vector<SettingsSection>& list) {
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget;
  auto* outer = new QVBoxLayout(inner);
  outer->setContentsMargins(metrics_.px(16), metrics_.px(8), metrics_.px(16), metrics_.px(16));
  SettingsCard card(ctx_->rows, inner);
  card.frame()->setObjectName(QStringLiteral("settings-sections"));
  card.frame()->setMaximumWidth(metrics_.px(kContentWidth));
  // The card's own margins are removed so that rows and dividing lines reach its edges; the rows
  // bring their own side margins.
  card.column()->setContentsMargins(0, 0, 0, 0);
  const bool touch = ctx_->rows.touch();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto s = list[i];
    // A line goes above every row but the first, so four sections get three lines and none at the
    // card's edge.
    if (i > 0) {
      auto* rule = new QFrame;
      rule->setFixedHeight(1);
      rule->setStyleSheet(QStringLiteral("background: rgba(255,255,255,31);"));
      card.add(rule);
    }
    auto* row = new HoverRow;
    row->setObjectName(QStringLiteral("settings-nav-") + sectionKey(s));
    row->setAccessibleName(sectionTitle(ctx_->t(), s));
    row->setFixedHeight(metrics_.px(touch ? 56 : 44));
    row->setCursor(Qt::PointingHandCursor);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(metrics_.px(16), 0, metrics_.px(12), 0);
    h->setSpacing(metrics_.px(12));
    h->addWidget(iconLabel(metrics_, sectionIcon(s), 18, palette::soft));
    auto* title = plainLabel(sectionTitle(ctx_->t(), s));
    applyStyle(title, metrics_, TovrinTextStyle::regular().bright());
    h->addWidget(title, 1);
    h->addWidget(iconLabel(metrics_, icon::chevronRight, 16, palette::dim));
    row->onTap = [this, s] { select(s); };
    card.add(row);
  }
  outer->addWidget(card.frame(), 0, Qt::AlignTop | Qt::AlignLeft);
  outer->addStretch(1);
  area->setWidget(inner);
  return area;
}

// The bar sits outside the scroll area, so the back button stays in view while the content
// scrolls.
QWidget* SettingsPage::subPage(SettingsSection section) {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* bar = new QWidget;
  auto* h = new QHBoxLayout(bar);
  h->setContentsMargins(metrics_.px(12), metrics_.px(8), metrics_.px(16), 0);
  auto* backButton =
      iconButton(metrics_, icon::back, ctx_->t().text(TextKey::settingsBackTip), QStringLiteral("settings-back"));
  // This way back does not pass through the route, so subBack_ is still set when build() runs, and
  // the sync it queues removes the step.
  connect(backButton, &QToolButton::clicked, this, [this] { back(); });
  h->addWidget(backButton);
  auto* title = plainLabel(sectionTitle(ctx_->t(), section));
  applyStyle(title, metrics_, TovrinTextStyle::of(TextRole::titleLarge).sized(20).bright());
  title->setMinimumWidth(0);
  // The title's text no longer counts towards the width, so a long translation cannot push the
  // page wider than the window.
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  h->addWidget(title, 1);
  v->addWidget(bar);
  v->addWidget(content(section, false), 1);
  return page;
}

}  // namespace tovrin::app
