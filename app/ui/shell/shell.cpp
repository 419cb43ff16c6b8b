/*
 * Derives the whole window from a few navigation fields and the latest inputs. Clicks, keys,
 * resizes and new data change that state and then reach rebuild(), which refills the side columns
 * and lets rebuildCentre() keep or replace the centre widget by comparing a string key. Settings
 * rank above feedback, feedback above a profile, and these above the video pane and the chat.
 * Channel edits are sent from a coroutine that compares a generation number before it touches the
 * state again. Until the inputs carry texts, rebuild() does nothing.
 */
#include "app/ui/shell/shell.h"

#include <algorithm>

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "app/copy/error_lines.h"
#include "app/diag/logger.h"
#include "app/net/api_exception.h"
#include "app/net/task_spawn.h"
#include "app/state/shell_rules.h"
#include "app/state/ui_scale.h"
#include "app/state/unread_model.h"
#include "app/ui/feedback/feedback_page.h"
#include "app/ui/feedback/report_problem.h"
#include "app/ui/profile/profile_page.h"
#include "app/ui/shell/global_keys.h"
#include "app/ui/shell/people_list.h"
#include "app/ui/shell/quick_switcher.h"
#include "app/ui/shell/sidebar.h"
#include "app/ui/widgets/page_bits.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {
namespace {

const Logger kLog("shell");

QWidget* divider(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedWidth(1);
  line->setStyleSheet(QStringLiteral("background: rgba(255,255,255,31);"));
  return line;
}

}  // namespace

// The columns are made once, in their left to right order, and stay for the shell's life; rebuilds
// fill, show or hide them.
Shell::Shell(UiMetrics& metrics, GlobalKeys* keys, QWidget* parent) : QWidget(parent), metrics_(metrics), keys_(keys) {
  setObjectName(QStringLiteral("shell"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  sidebar_ = new Sidebar(metrics_, this);
  row->addWidget(sidebar_);
  sidebarDivider_ = divider(this);
  row->addWidget(sidebarDivider_);
  centre_ = new QWidget(this);
  centre_->setObjectName(QStringLiteral("centre-pane"));
  centreLayout_ = new QVBoxLayout(centre_);
  centreLayout_->setContentsMargins(0, 0, 0, 0);
  centreLayout_->setSpacing(0);
  row->addWidget(centre_, 1);
  peopleDivider_ = divider(this);
  row->addWidget(peopleDivider_);
  people_ = new PeopleList(metrics_, this);
  row->addWidget(people_);
  // The call gets the pane through a function, not as a pointer, because rebuildCentre() replaces
  // that widget.
  call_ = std::make_unique<ShellCall>(
      metrics_, this, centre_, centreLayout_, [this] { rebuild(); }, [this] { return pane_; });
  // A change of metrics can carry the same pixel width across kWideFrom with no resize event, so
  // the check in resizeEvent() is not enough.
  connect(&metrics_, &UiMetrics::changed, this, [this] {
    if (wide() != lastWide_) {
      rebuild();
    }
  });
  if (keys_) {
    keyHandler_ = keys_->add([this](QKeyEvent* e) {
      if (!isSwitcherKey(e) || !isVisible()) {
        return false;
      }
      // A dialog over the shell (the switcher's own included) gets the key itself.
      if (QApplication::activeModalWidget() || (in_.capturing && in_.capturing())) {
        return false;
      }
      // With the switcher already open the key is still claimed, but no second dialog is made.
      if (!switcherOpen_) {
        quickSwitch();
      }
      return true;
    });
  }
}

Shell::~Shell() {
  // The handler captures this, so it must not stay registered after the shell is gone. keys_ is a
  // QPointer and reads as null if the registry went first.
  if (keys_) {
    keys_->remove(keyHandler_);
  }
  // The call goes first: announcing the pane as gone makes the call notify.
  call_.reset();
}

void Shell::setInputs(ShellInputs inputs) {
  in_ = std::move(inputs);
  // The call must have the new inputs before rebuild(), which asks it for the voice panel and
  // whether the video pane is shown.
  call_->setInputs(in_.voice, in_.texts, in_.capabilities);
  rebuild();
}

void Shell::setDrawerLayout(std::unique_ptr<DrawerLayout> layout) {
  drawer_ = std::move(layout);
  // Attached before rebuild(), which may at once ask the layout to place itself. The cast relies
  // on the constructor having installed a QHBoxLayout.
  drawer_->attach({this, static_cast<QHBoxLayout*>(this->layout()), sidebar_, sidebarDivider_, centreLayout_});
  rebuild();
}

// Null is accepted: fitBanner() then takes the top margin back to 0.
void Shell::setBanner(QWidget* banner) {
  banner_ = banner;
  if (banner_) {
    banner_->setParent(this);
    banner_->setAttribute(Qt::WA_TransparentForMouseEvents);
    banner_->installEventFilter(this);
    banner_->raise();
  }
  fitBanner();
}

// The banner lies over the top edge; while it shows, the content starts below it, so the channel
// header under it stays readable.
void Shell::fitBanner() {
  // isVisibleTo() tells whether the banner would show once the shell does, so the margin is right
  // before the window first appears. A banner 28 high gives a top margin of 28, a hidden one 0.
  const int high = banner_ && banner_->isVisibleTo(this) ? banner_->sizeHint().height() : 0;
  if (layout() && layout()->contentsMargins().top() != high) {
    layout()->setContentsMargins(0, high, 0, 0);
  }
  if (banner_) {
    banner_->setGeometry(0, 0, width(), banner_->sizeHint().height());
  }
}

bool Shell::eventFilter(QObject* watched, QEvent* event) {
  // These two events tell of the banner's own show and hide even while the shell is hidden, which
  // matches the isVisibleTo() test in fitBanner().
  if (watched == banner_ && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent)) {
    fitBanner();
  }
  return QWidget::eventFilter(watched, event);
}

bool Shell::wide() const {
  // Until it is given a size, the shell takes the wide layout: the narrow one makes a widget for
  // every person of the server in the sidebar, which a large server would pay for before the first
  // resize throws them away.
  if (!testAttribute(Qt::WA_Resized) && !isVisible()) {
    return true;
  }
  // The limit is inclusive and in logical pixels: 821 is narrow, 822 is wide.
  return metrics_.logical(width()) >= kWideFrom;
}

// channel_ is only the wish; it is settled against the channels of the present world, and the
// answer is none when no channel is found.
std::optional<qint64> Shell::currentChannel() const {
  const auto c = currentTextChannel(in_.world->channels, channel_);
  return c ? std::optional<qint64>(c->id) : std::nullopt;
}

bool Shell::wantsDrawer() const {
  if (!drawer_) {
    return false;
  }
  const QSizeF view = window() ? QSizeF(window()->size()) : QSizeF(size());
  return drawer_->wanted(in_.capabilities.drawer, metrics_.logical(width()), view);
}

// The banner is outside the layout, so each resize must fit it by hand. A rebuild follows only
// when the size crosses into another layout; otherwise the Qt layouts do the work.
void Shell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitBanner();
  if (wide() != lastWide_ || wantsDrawer() != drawerMode_) {
    rebuild();
  }
}

void Shell::openDrawer() {
  if (drawer_) {
    drawer_->open();
  }
}

void Shell::closeDrawer() {
  if (drawer_) {
    drawer_->close();
  }
}

// drawerMode_ changes only when place() reports true. Clearing the key makes rebuildCentre() build
// the pane anew in the same pass, so it is made with the header setting of the new mode.
void Shell::placeLayout(bool drawer) {
  if (drawer_ && drawer_->place(drawer)) {
    drawerMode_ = drawer;
    // The page headers move into the top bar and back.
    paneKey_.clear();
  }
}

void Shell::rebuild() {
  if (!in_.texts) {
    return;
  }
  // Comes first: the lines below and the showHeader values of the pages read drawerMode_, which
  // this call may change.
  placeLayout(wantsDrawer());
  const bool isWide = wide() && !drawerMode_;
  // Keeps wide() itself, not isWide: resizeEvent() compares it with wide(), so storing isWide
  // would cause a rebuild at each resize of a wide window in drawer mode.
  lastWide_ = wide();
  const World& w = *in_.world;
  SidebarInputs s;
  s.world = in_.world;
  s.avatarFiles = in_.avatarFiles;
  s.texts = in_.texts;
  s.selectedChannel = currentChannel();
  // A pointer into edit_, not a copy, so a change of edit_ has to be followed by a rebuild that
  // hands over the new state.
  s.edit = edit_ ? &*edit_ : nullptr;
  s.editActions.startCreate = [this](ChannelKind kind) {
    edit_ = ChannelEdit::creating(kind);
    // A new number for each new edit: the reply to an earlier request then no longer matches and
    // sendEdit() drops it.
    ++editGeneration_;
    rebuild();
  };
  s.editActions.startRename = [this](const Channel& c) {
    edit_ = ChannelEdit::renaming(c.id, c.name);
    ++editGeneration_;
    rebuild();
  };
  s.editActions.changed = [this](const QString& text) {
    if (edit_) {
      edit_->edit(text);
      rebuild();
    }
  };
  s.editActions.submit = [this] { submitEdit(); };
  // The edit is dropped at once, so a second cancel does nothing. The rebuild is queued, so the
  // sidebar is not refilled while the handler that asked for the cancel is still running.
  s.editActions.cancel = [this] {
    if (edit_) {
      edit_.reset();
      ++editGeneration_;
      QMetaObject::invokeMethod(
          this, [this] { rebuild(); }, Qt::QueuedConnection);
    }
  };
  s.touch = in_.capabilities.touch;
  // The people are listed in the sidebar just when their own column is hidden.
  s.showPeople = !isWide;
  s.showActivity = in_.showActivity;
  s.feedbackUnseen = !in_.feedbackSeen;
  const UnreadModel* unread = in_.unread;
  // The counts are looked up when the function is called, not now; without an unread model they
  // are 0.
  s.unreadCount = [unread](qint64 id) { return unread ? unread->count(id) : 0; };
  s.mentionCount = [unread](qint64 id) { return unread ? unread->mentions(id) : 0; };
  s.channelMuted = in_.channelMuted;
  s.setChannelMuted = in_.setChannelMuted;
  s.onSelect = [this](qint64 id) { select(id); };
  s.onJoinVoice = [this](qint64 id) {
    if (in_.joinVoice) {
      in_.joinVoice(id);
    } else {
      kLog.info(QStringLiteral("join voice %1 (no voice)").arg(id));
    }
  };
  s.onOpenSettings = [this] { openSettings(); };
  s.onOpenFeedback = [this] { openFeedback(); };
  s.onOpenProfile = [this](qint64 id) { openProfile(id); };
  s.volumeOf = in_.friendActions.volumeOf;
  s.setVolume = in_.friendActions.setVolume;
  s.maxVolume = in_.friendActions.maxVolume;
  s.linkOf = in_.linkOf;
  s.onAdminMute = in_.adminMute;
  s.onAdminKick = in_.adminKick;
  s.myStatus = in_.myStatus;
  s.dndElsewhere = in_.dndElsewhere;
  s.onSetDnd = w.statusesSupported ? in_.setDnd : std::function<void(bool)>();
  s.myActivity = in_.myActivity;
  if (in_.voice) {
    s.voicePanel = call_->panel();
    s.speaking = in_.voice->speaking();
    s.callChannel = in_.voice->callChannel();
    s.linkTrouble = in_.voice->linkTrouble;
    s.canWatch = in_.voice->canWatch;
    s.onWatch = in_.voice->watch;
    s.watchInApp = in_.capabilities.inAppWatch;
  }
  sidebar_->setInputs(std::move(s));

  peopleDivider_->setVisible(isWide);
  people_->setVisible(isWide);
  // A hidden column is not filled. The pass that shows it again also gives it fresh inputs.
  if (isWide) {
    PeopleInputs p;
    p.world = in_.world;
    p.avatarFiles = in_.avatarFiles;
    p.texts = in_.texts;
    p.showActivity = in_.showActivity;
    p.touch = in_.capabilities.touch;
    p.onOpenProfile = [this](qint64 id) { openProfile(id); };
    if (in_.voice) {
      p.canWatch = in_.voice->canWatch;
      p.onWatch = in_.voice->watch;
      p.watchInApp = in_.capabilities.inAppWatch;
    }
    people_->setInputs(std::move(p));
  }
  rebuildCentre();
  if (banner_) {
    banner_->raise();
  }
  if (drawer_) {
    DrawerPage page;
    page.texts = in_.texts;
    page.settings = settings_;
    page.feedback = feedback_;
    page.profile = profile_.has_value();
    page.channel = currentTextChannel(in_.world->channels, channel_);
    page.unread = in_.unread;
    page.close = closeAction();
    drawer_->update(std::move(page));
  }
}

// The key names what the centre should hold, with an id where two panes of one kind differ. Going
// from chat-7 to chat-9 makes a new pane; chat-7 again keeps the widget and its state and only
// hands it the new data.
void Shell::rebuildCentre() {
  const auto current = currentTextChannel(in_.world->channels, channel_);
  QString key;
  if (settings_) {
    key = QStringLiteral("settings-page");
  } else if (feedback_) {
    key = QStringLiteral("feedback-page");
  } else if (profile_) {
    key = QStringLiteral("profile-page-%1").arg(*profile_);
  } else if (videoShown()) {
    key = QStringLiteral("video-pane");
  } else if (!current) {
    key = QStringLiteral("no-text-channels");
  } else {
    key = QStringLiteral("chat-%1").arg(current->id);
  }
  // These two calls stand before the early returns, so the call hears of each pass, also when the
  // pane stays.
  call_->placeReturn(key.startsWith(QLatin1String("chat-")), pane_);
  call_->syncPaneShown();
  // The video pane takes its texts when made: a language change makes it again.
  if (key == paneKey_ && pane_ && !(key == QLatin1String("video-pane") && call_->videoPaneStale())) {
    if (key == QLatin1String("video-pane")) {
      call_->updateVideoPane();
      return;
    }
    // A change of the call alone leaves the chat and the pages as they are.
    if (call_->callOnly()) {
      return;
    }
    if (key.startsWith(QLatin1String("chat-")) && in_.updateChatPane) {
      in_.updateChatPane(pane_);
    }
    updatePage(key);
    if (key == QLatin1String("no-text-channels")) {
      // This pane has no inputs of its own, so a language change is written straight into its
      // label.
      if (auto* label = pane_->findChild<QLabel*>()) {
        label->setText(in_.texts->text(TextKey::shellNoTextChannels));
      }
    }
    return;
  }
  paneKey_ = key;
  if (pane_) {
    // Hidden at once, so old and new panes do not show together; deleted later, as the pass may
    // have started in one of the pane's own handlers. The two typed pointers name the same widget
    // and must be cleared with it, since updatePage() tests them.
    pane_->hide();
    pane_->deleteLater();
    pane_ = nullptr;
    feedbackPage_ = nullptr;
    profilePage_ = nullptr;
  }
  if (key == QLatin1String("no-text-channels")) {
    pane_ = new QWidget(centre_);
    auto* v = new QVBoxLayout(pane_);
    v->setContentsMargins(metrics_.px(24), metrics_.px(24), metrics_.px(24), metrics_.px(24));
    auto* label = plainLabel(in_.texts->text(TextKey::shellNoTextChannels), pane_);
    label->setObjectName(QStringLiteral("no-text-channels"));
    label->setAlignment(Qt::AlignCenter);
    applyStyle(label, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).dim());
    v->addWidget(label, 1, Qt::AlignCenter);
  } else if (key == QLatin1String("video-pane")) {
    pane_ = call_->makeVideoPane(!drawerMode_);
  } else if (current && key.startsWith(QLatin1String("chat-")) && in_.chatPane) {
    pane_ = in_.chatPane(
        *current, [this](qint64 user) { openProfile(user); }, centre_);
  } else if (auto* page = makePage(key)) {
    pane_ = page;
  } else {
    // A page whose screens are not there yet.
    pane_ = new QWidget(centre_);
  }
  pane_->setProperty("paneKey", key);
  centreLayout_->addWidget(pane_);
}

bool Shell::videoShown() const {
  return call_->videoShown();
}

void Shell::showVideo() {
  call_->showVideo();
}

void Shell::hideVideo() {
  call_->hideVideo();
}

void Shell::select(qint64 channelId) {
  closeDrawer();
  channel_ = channelId;
  settings_ = false;
  feedback_ = false;
  profile_.reset();
  // The video pane ranks above the chat in rebuildCentre(), so it has to be dropped before the
  // rebuild for the chosen channel to show.
  call_->dropVideo();
  rebuild();
  // Choosing the channel already open (a click on its row takes the focus) puts the caret back in
  // its composer, as opening one does.
  if (pane_ && paneKey_.startsWith(QLatin1String("chat-"))) {
    pane_->setFocus(Qt::OtherFocusReason);
  }
}

// At most one of the three page fields is set: each opener clears the other two. channel_ is left
// alone, so closing the page can return to it.
void Shell::openSettings() {
  closeDrawer();
  settings_ = true;
  feedback_ = false;
  profile_.reset();
  rebuild();
}

void Shell::openFeedback() {
  closeDrawer();
  // Reported only while unseen. in_.feedbackSeen is not changed here; the sidebar's mark follows
  // the next setInputs().
  if (!in_.feedbackSeen && in_.markFeedbackSeen) {
    in_.markFeedbackSeen();
  }
  feedback_ = true;
  settings_ = false;
  profile_.reset();
  rebuild();
}

void Shell::openProfile(qint64 userId) {
  closeDrawer();
  profile_ = userId;
  settings_ = false;
  feedback_ = false;
  rebuild();
}

// Clears the page fields only. channel_ and the call's video state stay, so the centre falls back
// to the video pane or the chat.
void Shell::closePage() {
  settings_ = false;
  feedback_ = false;
  profile_.reset();
  rebuild();
}

// A notice can be older than the channel list: an id no longer in the world is ignored, where
// select() would store it unchecked.
void Shell::openRequested(qint64 channelId) {
  for (const auto& c : in_.world->channels) {
    if (c.id == channelId) {
      select(channelId);
      return;
    }
  }
}

// Does not block: open() returns at once and the choice is handled when the dialog finishes.
// switcherOpen_ spans that time and is cleared in the finished handler, whether or not a channel
// was picked.
void Shell::quickSwitch() {
  switcherOpen_ = true;
  const UnreadModel* unread = in_.unread;
  QPointer<Shell> guard(this);
  QuickSwitcher::Texts texts = in_.currentTexts;
  if (!texts) {
    // Reads the shell's texts at each call, so a language change reaches the open dialog. The
    // captured texts serve if the shell is gone, which can happen as the dialog belongs to the
    // window.
    texts = [guard, fixed = in_.texts] { return guard ? guard->in_.texts : fixed; };
  }
  auto* dialog = new QuickSwitcher(
      metrics_, texts, in_.world->channels, [unread](qint64 id) { return unread ? unread->loud(id) : 0; }, window());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<Shell> self(this);
  connect(dialog, &QDialog::finished, this, [self, dialog] {
    if (!self) {
      return;
    }
    self->switcherOpen_ = false;
    const auto chosen = dialog->chosen();
    if (!chosen) {
      return;
    }
    // The channel must still exist in the world of this moment.
    for (const auto& c : self->in_.world->channels) {
      if (c.id != chosen->id) {
        continue;
      }
      // A voice channel is joined and the centre stays as it is; a text channel is opened there.
      if (c.kind == ChannelKind::voice) {
        if (self->in_.joinVoice) {
          self->in_.joinVoice(c.id);
        }
      } else {
        self->select(c.id);
      }
      return;
    }
  });
  // Upper part of the window: vertical alignment -0.6.
  const QWidget* top = window();
  dialog->adjustSize();
  const int x = (top->width() - dialog->width()) / 2;
  const int free = top->height() - dialog->height();
  // On a scale from -1 at the top to 1 at the bottom, -0.6 is (1 - 0.6) / 2 = 0.2 of the free
  // height. A window 800 high and a dialog of 300 leave 500, so y is 100. With a window smaller
  // than the dialog the offset is negative, and the move below raises it to 0.
  const int y = static_cast<int>(free * 0.2);
  dialog->move(top->mapToGlobal(QPoint(std::max(0, x), std::max(0, y))));
  dialog->open();
}

// submit() has three kinds of outcome here: a close ends the edit with no request, a send starts
// one, and anything else only redraws the edit in the state submit() left it.
void Shell::submitEdit() {
  if (!edit_) {
    return;
  }
  const auto outcome = edit_->submit(*in_.world);
  if (std::holds_alternative<ChannelClose>(outcome)) {
    edit_.reset();
    ++editGeneration_;
    rebuild();
    return;
  }
  rebuild();
  if (const auto* send = std::get_if<ChannelSend>(&outcome)) {
    // The generation is passed unchanged, which ties the reply to this edit.
    spawnNamed(sendEdit(*send, editGeneration_), kLog, QStringLiteral("channel edit"));
  }
}

// The arguments are taken by value because they must live across the suspension. After the await
// the shell may be gone, so the members are then reached through self, once it has been checked.
QCoro::Task<void> Shell::sendEdit(ChannelSend send, int generation) {
  QPointer<Shell> self(this);
  const bool creating = !send.channelId.has_value();
  std::optional<Channel> done;
  std::optional<UserLine> failed;
  try {
    if (creating) {
      if (!in_.ops.create) {
        // Thrown inside the try block, so a missing operation ends in the same error line as a
        // refused request.
        throw ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
      }
      // Copied into the coroutine's frame: setInputs() can replace in_.ops while the request is
      // pending, and a coroutine lambda still reads its captures from the function object.
      auto create = in_.ops.create;
      auto task = create(send.name, send.kind.value_or(ChannelKind::text));
      done = co_await std::move(task);
    } else {
      if (!in_.ops.rename) {
        throw ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
      }
      auto rename = in_.ops.rename;
      auto task = rename(*send.channelId, send.name);
      done = co_await std::move(task);
    }
  } catch (const ApiException& e) {
    kLog.warning(QStringLiteral("channel %1 refused: %2")
                     .arg(creating ? QStringLiteral("create") : QStringLiteral("rename"), e.code()));
    failed = channelErrorText(Failure::api(static_cast<int>(e.status()), e.code(), e.message()));
  } catch (const std::exception& e) {
    // Any other failure would leave the field busy for good: log it and fail the edit.
    kLog.warning(QStringLiteral("channel %1 failed: %2")
                     .arg(creating ? QStringLiteral("create") : QStringLiteral("rename"), QString::fromUtf8(e.what())));
    failed = errorLine(Failure::other(QString::fromUtf8(e.what())), ErrorContext::channelEdit);
  }
  // An edit sent with generation 4 and then cancelled leaves the counter at 5, so its reply is
  // dropped, a failure included, and cannot disturb an edit begun since.
  if (!self || generation != self->editGeneration_ || !self->edit_) {
    co_return;
  }
  if (failed) {
    // The edit stays open with the error and keeps its generation, so a further submit goes out
    // under the same number.
    self->edit_->failed(*failed);
    self->rebuild();
    co_return;
  }
  self->edit_.reset();
  ++self->editGeneration_;
  // A new text channel is opened at once in place of any page. A new voice channel or a rename
  // leaves the navigation as it was.
  if (creating && done && done->kind == ChannelKind::text) {
    self->channel_ = done->id;
    self->settings_ = false;
    self->feedback_ = false;
    self->profile_.reset();
  }
  self->rebuild();
}

// The returned function may be kept longer than the shell lives, hence the guard. The queued call
// has the shell as its context, so Qt drops it if the shell is destroyed in between.
std::function<void()> Shell::closeAction() {
  QPointer<Shell> self(this);
  return [self] {
    if (self) {
      // Later: the page that asks is still inside its own handler.
      QMetaObject::invokeMethod(
          self, [self] { self->closePage(); }, Qt::QueuedConnection);
    }
  };
}

// Serves both the making and the updating of the page, so an input set here reaches a page already
// shown. The report action stays empty without detailed logs.
FeedbackPageInputs Shell::feedbackInputs() {
  FeedbackPageInputs f;
  f.book = in_.feedbackBook;
  f.texts = in_.texts;
  f.onClose = closeAction();
  f.showHeader = !drawerMode_;
  if (in_.detailedLogs) {
    QPointer<Shell> self(this);
    f.report = [self] {
      if (self) {
        self->reportProblem();
      }
    };
  }
  return f;
}

ProfilePageInputs Shell::profileInputs() {
  ProfilePageInputs p;
  // Both callers check profile_ first, so the 0 is only a fallback.
  p.userId = profile_.value_or(0);
  p.world = in_.world;
  p.texts = in_.texts;
  p.onClose = closeAction();
  p.showActivity = in_.showActivity;
  p.showHeader = !drawerMode_;
  p.editor = in_.profileEditor;
  p.actions = in_.friendActions;
  if (in_.setAdmin) {
    QPointer<Shell> self(this);
    const qint64 user = p.userId;
    // The user id is fixed in the callback, so it acts on the person this page was made for even
    // if profile_ has changed. setAdmin is tested again at the call because newer inputs may have
    // emptied it.
    p.onAdmin = [self, user](bool on) {
      if (self && self->in_.setAdmin) {
        self->in_.setAdmin(user, on);
      }
    };
  }
  p.pictures = in_.pictures;
  p.avatarFiles = in_.avatarFiles;
  return p;
}

QWidget* Shell::makePage(const QString& key) {
  if (key == QLatin1String("settings-page")) {
    return in_.settingsPage ? in_.settingsPage(closeAction(), !drawerMode_, centre_) : nullptr;
  }
  if (key == QLatin1String("feedback-page")) {
    // The page takes both by reference, so neither may be null.
    if (!in_.clock || !in_.timers) {
      return nullptr;
    }
    feedbackPage_ = new FeedbackPage(metrics_, *in_.clock, *in_.timers, feedbackInputs(), centre_);
    return feedbackPage_;
  }
  if (key.startsWith(QLatin1String("profile-page-")) && profile_) {
    profilePage_ = new ProfilePage(metrics_, profileInputs(), centre_);
    return profilePage_;
  }
  return nullptr;
}

void Shell::updatePage(const QString& key) {
  if (key == QLatin1String("settings-page")) {
    return;  // it follows the settings itself
  }
  // At most one of the typed pointers is set. For a chat pane both are null and nothing happens
  // here.
  if (feedbackPage_) {
    feedbackPage_->setInputs(feedbackInputs());
  } else if (profilePage_ && profile_) {
    profilePage_->setInputs(profileInputs());
  }
}

void Shell::reportProblem() {
  if (!in_.detailedLogs || !in_.timers) {
    return;
  }
  QPointer<Shell> self(this);
  auto texts = in_.currentTexts;
  if (!texts) {
    texts = [self, fixed = in_.texts] { return self ? self->in_.texts : fixed; };
  }
  base::Timers* timers = in_.timers;
  QPointer<QWidget> top(window());
  // The report may be sent after the shell or its window has closed. Both are checked first, as
  // the notice is laid on the window and metrics_ is reached through the shell.
  showReportProblem(metrics_, *in_.detailedLogs, texts, window(), [this, self, top, timers, texts] {
    if (self && top) {
      showBriefNotice(top, metrics_, *timers, texts()->text(TextKey::feedbackSent), QStringLiteral("report-sent"));
    }
  });
}

}  // namespace tovrin::app
