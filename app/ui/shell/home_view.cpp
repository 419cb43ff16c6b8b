/*
 * Turns the controller's state into the main window's content: a waiting screen while the world
 * has no own user, then the shell with its strips. Changes of the controller, the world, the
 * unread counts and the link go through refreshSoon, which folds a burst into one queued refresh.
 * refresh builds or tears down the widgets and then hands them fresh inputs, many of them small
 * functions that reach back to the controller through a weak pointer. The picture store, the emoji
 * store and the chat's image source are made on first use and shared by later panes.
 */
#include "app/ui/shell/home_view.h"

#include "app/ui/shell/global_keys.h"

#include <QFileInfo>
#include <QLabel>
#include <QVBoxLayout>

#include "app/controller/app_controller.h"
#include "app/controller/controller_preferences.h"
#include "app/diag/logger.h"
#include "app/net/task_spawn.h"
#include "app/settings/app_paths.h"
#include "app/settings/app_settings.h"
#include "app/start/start_switches.h"
#include "app/state/accent.h"
#include "app/state/emoji_catalog.h"
#include "app/state/quiet_tidy.h"
#include "app/state/unread_model.h"
#include "app/state/world_model.h"
#include "app/ui/chat/chat_deps.h"
#include "app/ui/chat/chat_pane.h"
#include "app/ui/chat/emoji_picker.h"
#include "app/ui/chat/http_images.h"
#include "app/ui/chat/session_drafts.h"
#include "app/ui/chat/system_image_source.h"
#include "app/ui/feedback/detailed_logs_strip.h"
#include "app/ui/profile/invite_section.h"
#include "app/ui/profile/profile_picture.h"
#include "app/ui/settings/settings_page.h"
#include "app/ui/settings/shortcuts_help.h"
#include "app/ui/settings/voice_session_settings.h"
#include "app/ui/shell/connecting_view.h"
#include "app/ui/shell/password_reset_strip.h"
#include "app/ui/shell/shell.h"
#include "app/ui/shell/shell_voice.h"
#include "app/ui/shell/update_banner.h"
#include "app/ui/voice/setup_check_card.h"
#include "app/ui/widgets/folder_dialog.h"
#include "app/ui/widgets/ui_bits.h"
#include "app/update/update_controller.h"
#include "app/voice/voice_controls.h"

#include <QDesktopServices>

namespace tovrin::app {
namespace {

// Null when there is no voice session; callers then leave the voice functions unset.
VoiceControls* shownVoice(const AppController& c) {
  return c.voiceSession() ? c.voiceSession()->controls() : nullptr;
}

// The recorder and the microphone it records from.
void giveVoiceNotes(ChatDeps& d, AppController& c) {
  d.voiceNotes = c.voiceNotes();
  QPointer<AppController> guard(&c);
  d.voiceInput = [guard]() -> std::optional<QString> { return guard ? guard->voiceInputLabel() : std::nullopt; };
}

// What the chat pane needs of the controller, made anew on each rebuild.
ChatDeps chatDepsOf(AppController& c) {
  ChatDeps d;
  // The functions below are stored in the pane's dependencies and may be called after the
  // controller is gone, so each tests this weak pointer first.
  QPointer<AppController> guard(&c);
  d.history = [guard](qint64 channel, std::optional<qint64> before,
                      std::optional<int> limit) -> QCoro::Task<HistoryResponse> {
    // A history request must end in a page or an exception, so a vanished controller is reported
    // as a network failure with status 0.
    if (!guard) {
      throw ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
    }
    const std::optional<std::int64_t> max = limit ? std::optional<std::int64_t>(*limit) : std::nullopt;
    // The guard is read before the first suspension. After it the coroutine uses nothing from the
    // lambda, whose captures are not copied into the coroutine's frame.
    auto task = guard->history(channel, before, max);
    co_return co_await std::move(task);
  };
  d.onHistory = [guard](qint64 channel, const HistoryResponse& page, bool older, bool joined) {
    if (guard) {
      guard->onHistory(channel, page, older, joined);
    }
  };
  // False covers both a refused send and a controller that is gone.
  d.send = [guard](const ClientMsg& m, const QVariant& extra) { return guard && guard->send(m, extra); };
  d.sendWith = d.send;
  d.sendVoiceNote = [guard](qint64 channel, const QByteArray& ogg, std::int64_t ms) {
    return guard && guard->sendVoiceNote(channel, ogg, ms);
  };
  d.outbox = c.outbox();
  d.serverErrors = [guard](QObject* context, std::function<void(const ServerError&)> handler) {
    // The context object bounds the connection: when it is destroyed, Qt drops the handler.
    // Without a controller the caller gets an empty connection.
    return guard ? QObject::connect(guard.data(), &AppController::serverErrors, context, std::move(handler))
                 : QMetaObject::Connection();
  };
  d.sessionRejected = [guard](const std::optional<QString>& reason) {
    if (guard) {
      guard->sessionRejected(reason);
    }
  };
  // One table for every pane, so two panes never fetch the same page twice.
  d.loads = &c.historyLoads();
  d.upload = [guard](const QByteArray& bytes, const QString& type,
                     const std::optional<QString>& name) -> QCoro::Task<Attachment> {
    if (!guard) {
      throw ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
    }
    auto task = guard->upload(bytes, type, name);
    co_return co_await std::move(task);
  };
  d.fileUri = [guard](const QString& name) { return guard ? guard->fileUri(name).value_or(QUrl()) : QUrl(); };
  // These three functions hold the model by bare pointer, unlike the guarded ones around them, so
  // the model must live as long as the dependencies are in use.
  UnreadModel* unread = &c.unreadModel();
  d.showing = [unread](qint64 channel, bool atEnd) { unread->showing(channel, atEnd); };
  d.hidden = [unread](qint64 channel) { unread->hidden(channel); };
  d.markOf = [unread](qint64 channel) { return unread->markOf(channel); };
  d.touch = c.capabilities().touch;
  // A plain value, fixed at this build; the pane learns of a change through the next
  // updateChatPane.
  d.connecting = c.connecting();
  // A touch device gets no drop zone, even where the platform reports one.
  d.dropZone = c.capabilities().dropZone && !c.capabilities().touch;
  d.typing = &c.typingModel();
  d.typersIn = [guard](qint64 channel) { return guard ? guard->typersIn(channel) : QStringList(); };
  d.typingIn = [guard](qint64 channel) {
    if (guard) {
      guard->typingIn(channel);
    }
  };
  d.pins = [guard](qint64 channel) -> QCoro::Task<HistoryResponse> {
    if (!guard) {
      throw ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
    }
    auto task = guard->pins(channel);
    co_return co_await std::move(task);
  };
  d.search = [guard](qint64 channel, const QString& query) -> QCoro::Task<HistoryResponse> {
    if (!guard) {
      throw ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
    }
    auto task = guard->search(channel, query);
    co_return co_await std::move(task);
  };
  d.sessionGeneration = [guard] { return guard ? static_cast<std::int64_t>(guard->generation().value()) : 0; };
  d.drafts = draftsOf(c.session());
  giveVoiceNotes(d, c);
  return d;
}

}  // namespace

HomeView::HomeView(AppController& controller, UiMetrics& metrics, GlobalKeys* keys, base::Clock& clock,
                   base::Timers& timers, UpdateController* updates, QString assetsDir, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      metrics_(metrics),
      keys_(keys),
      clock_(clock),
      timers_(timers),
      updates_(updates),
      recordFolders_({}, {}, folderDialogPicker(this)),
      assetsDir_(std::move(assetsDir)) {
  setObjectName(QStringLiteral("home-view"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  // One merged listener: the controller, the world and the unread counts; the link follows below.
  // A burst of frames in one turn of the event loop rebuilds once, after the burst.
  connect(&controller_, &AppController::changed, this, [this] { refreshSoon(); });
  connect(&controller_.worldModel(), &WorldModel::changed, this, [this] { refreshSoon(); });
  connect(&controller_.unreadModel(), &UnreadModel::changed, this, [this] { refreshSoon(); });
  connect(&controller_, &AppController::adminProblems, this, [this](const UserLine& line) { showAdminProblem(line); });
  connect(&controller_, &AppController::openRequests, this, [this](qint64 id) {
    // A request that arrives before the shell is up is dropped, not kept for later.
    if (shell_) {
      shell_->openRequested(id);
    }
  });
  // The first build is direct, not queued, so the view has its content as soon as it is
  // constructed.
  refresh();
}

HomeView::~HomeView() = default;

// A refused admin action: a line at the bottom of the window that goes away by itself.
void HomeView::showAdminProblem(const UserLine& line) {
  // While the waiting screen is up, the line is dropped.
  if (!shell_) {
    return;
  }
  // The line is worded in the language of this moment and stays for 4 seconds.
  problem_.show(this, line(*strings(controller_.language())), QStringLiteral("admin-problem"), 4'000);
}

// Moves the change listener to the connection the controller uses now. It runs on each refresh and
// does nothing while the connection is the same.
void HomeView::followLink() {
  TovrinConnection* link = controller_.link();
  if (link == link_.data()) {
    return;
  }
  // The old listener goes first; otherwise a replaced connection could still cause rebuilds.
  disconnect(linkChanged_);
  link_ = link;
  if (link_) {
    linkChanged_ = connect(link_, &TovrinConnection::changed, this, [this] { refreshSoon(); });
  }
}

// Collects everything the shell needs for one build. Plain values are a snapshot of this moment,
// while the functions ask the controller when they are called.
ShellInputs HomeView::shellInputs() {
  ShellInputs in;
  AppController& c = controller_;
  const auto settings = c.settings();
  in.world = c.world();
  in.texts = strings(c.language());
  // Unlike texts above, this looks the language up at each call, so it stays right after a
  // language change. The default language stands in once the controller is gone.
  in.currentTexts = [guard0 = QPointer<AppController>(&c)] {
    return strings(guard0 ? guard0->language() : defaultLanguage);
  };
  in.capabilities = c.capabilities();
  in.unread = &c.unreadModel();
  in.feedbackSeen = settings->feedbackSeen;
  in.showActivity = settings->showActivity;
  in.myStatus = c.myStatus();
  in.dndElsewhere = c.dndElsewhere();
  in.myActivity = c.myActivityShown();
  QPointer<AppController> guard(&c);
  // A vanished controller counts as not muted.
  in.channelMuted = [guard](qint64 id) { return guard && guard->channelMuted(id); };
  in.setChannelMuted = [guard](qint64 id, bool muted) {
    if (guard) {
      guard->setChannelMuted(id, muted);
    }
  };
  in.markFeedbackSeen = [guard] {
    if (guard) {
      // The copy starts from the settings at the time of the call, not from those of this build,
      // so changes made in between are kept.
      guard->updateSettings(guard->settings()->copyWith({.feedbackSeen = true}));
    }
  };
  in.adminMute = [guard](qint64 id) {
    if (guard) {
      guard->adminMute(id);
    }
  };
  in.adminKick = [guard](qint64 id) {
    if (guard) {
      guard->adminKick(id);
    }
  };
  in.setDnd = [guard](bool on) {
    if (guard) {
      guard->prefs().set(&AppSettings::statusDnd, on);
    }
  };
  in.ops.create = [guard](QString name, ChannelKind kind) -> QCoro::Task<Channel> {
    // The API can be missing while the controller still exists, so both cases end in the same
    // network error.
    const TovrinApi* api = guard ? guard->api() : nullptr;
    if (!api) {
      throw ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
    }
    co_return co_await api->createChannel(name, kind);
  };
  in.ops.rename = [guard](qint64 id, QString name) -> QCoro::Task<Channel> {
    const TovrinApi* api = guard ? guard->api() : nullptr;
    if (!api) {
      throw ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
    }
    co_return co_await api->renameChannel(id, name);
  };
  in.chatPane = [this, guard](const Channel& channel, std::function<void(qint64)> openProfile,
                              QWidget* parent) -> QWidget* {
    // The caller gets an empty widget here, not null, so it can lay the result out without a test.
    if (!guard) {
      return new QWidget(parent);
    }
    ChatPaneEnv env;
    // The controller owns the active texts; a table made here would be gone after the call.
    AppController* owner = guard.data();
    env.texts = [owner]() -> const AppLocalizations& { return owner->texts(); };
    env.clock = &clock_;
    env.timers = &timers_;
    env.emoji = emojiData();
    env.metrics = &metrics_;
    givePaneMedia(env);
    auto* pane = new ChatPane(channel, guard->world(), chatDepsOf(*guard), std::move(openProfile), true, env, parent);
    // Remembered so that updateChatPane can recognise the pane it is given.
    chatPane_ = pane;
    return pane;
  };
  in.clock = &clock_;
  in.timers = &timers_;
  in.feedbackBook = &c.feedback();
  in.profileEditor = &c.profileEditor();
  in.detailedLogs = c.detailedLogs();
  in.settingsPage = [this, guard](std::function<void()> onClose, bool showHeader, QWidget* parent) -> QWidget* {
    if (!guard) {
      return new QWidget(parent);
    }
    return new SettingsPage(settingsInputs(std::move(onClose), showHeader), metrics_, timers_, parent);
  };
  // Friends can be turned up to twice the 1.0 that volumeOf falls back to.
  in.friendActions.maxVolume = 2.0;
  // Without voice controls this whole block is skipped, and the join and volume functions stay
  // empty.
  if (auto* voice = shownVoice(c)) {
    QPointer<VoiceControls> held(voice);
    in.joinVoice = [held](qint64 channelId) {
      if (held) {
        held->join(channelId);
      }
    };
    in.friendActions.join = in.joinVoice;
    in.friendActions.myChannel = [held]() -> std::optional<qint64> {
      // Being in a call and having a channel are tested apart: a call without a channel yet also
      // gives no value.
      if (!held || !held->inCall()) {
        return std::nullopt;
      }
      const auto channel = held->call().channel();
      return channel ? std::optional<qint64>(*channel) : std::nullopt;
    };
    in.friendActions.volumeOf = [held](qint64 userId) { return held ? held->volumeOf(userId) : 1.0; };
    in.friendActions.setVolume = [held](qint64 userId, double volume) {
      if (held) {
        held->setVolume(userId, volume);
      }
    };
    in.friendActions.changes = [held](QObject* context, std::function<void()> changed) {
      return held ? QObject::connect(held.data(), &VoiceControls::changed, context, std::move(changed))
                  : QMetaObject::Connection();
    };
  }
  in.friendActions.setNickname = [guard](qint64 userId, const std::optional<QString>& nickname) {
    if (guard) {
      guard->prefs().setNickname(userId, nickname);
    }
  };
  in.setAdmin = [guard](qint64 userId, bool on) {
    if (guard) {
      guard->setAdmin(userId, on);
    }
  };
  in.pictures = systemPictureSource();
  in.avatarFiles = avatarFiles();
  in.updateChatPane = [this, guard](QWidget* pane) {
    // The pane comes in as a plain QWidget, and it may be the empty placeholder made above. Just
    // the ChatPane built last, if it is still alive, is updated.
    if (chatPane_ && pane == chatPane_.data() && guard) {
      chatPane_->update(guard->world(), chatDepsOf(*guard));
    }
  };
  // Adds to the friend actions filled in above, so it works on the same structure and comes last.
  callInputs(in);
  return in;
}

// The voice panel, the video pane and the sidebar's call marks, over this session's voice and
// stream sessions.
void HomeView::callInputs(ShellInputs& in) {
  auto* voice = shownVoice(controller_);
  if (!voice) {
    return;
  }
  QPointer<AppController> guard(&controller_);
  // The world, the language and the settings are passed as functions, so the voice parts read the
  // state at the time of use and not that of this build.
  in.voice = shellVoiceOf(
      *voice, controller_.streamSession(), metrics_, [guard] { return guard ? guard->world() : World::empty(); },
      [guard] { return strings(guard ? guard->language() : defaultLanguage); },
      [guard](const StreamSettings& settings) {
        if (guard) {
          guard->prefs().setStreamSettings(settings);
        }
      },
      QPointer<QWidget>(this));
  QPointer<VoiceControls> held(voice);
  in.capturing = [held] { return held && held->capturing(); };
  in.friendActions.touch = controller_.capabilities().touch;
  // Copied out of in.voice, so these lines must follow its assignment.
  in.friendActions.canWatch = in.voice->canWatch;
  in.friendActions.watch = in.voice->watch;
  in.friendActions.isWatching = in.voice->isWatching;
}

std::optional<EmojiData> HomeView::emojiData() {
  if (!emojiStore_) {
    // The catalogue ships with the assets; it is read when a picker opens.
    const QString file = assetsDir_ + QStringLiteral("/emoji/data.json");
    // A missing file is not remembered: each new pane checks again, logs again and goes without
    // emoji data until the file is there.
    if (!QFileInfo::exists(file)) {
      Logger("ui").warning(QStringLiteral("emoji catalogue not found: ") + file);
      return std::nullopt;
    }
    emojiStore_ = std::make_unique<EmojiStore>(file, appDataPath(systemEnv), [](const QString& path) {
      Logger("ui").warning(QStringLiteral("emoji catalogue not read: ") + path);
    });
  }
  // The store stays owned by this view; the pane borrows a bare pointer to it.
  return EmojiData{nullptr, nullptr, emojiStore_.get()};
}

void HomeView::givePaneMedia(ChatPaneEnv& env) {
  AppController& c = controller_;
  env.voicePlayer = c.voicePlayer();
  env.voicePlaysHere = c.capabilities().voiceNotes;
  env.avatarFiles = avatarFiles();
  if (!imageSource_) {
    // The window is looked up at each call, so the source follows the view if it moves to another
    // top-level window, and gets null once the view is gone.
    QPointer<HomeView> self(this);
    imageSource_ =
        std::make_unique<SystemImageSource>([self]() -> QWidget* { return self ? self->window() : nullptr; });
  }
  env.imageSource = imageSource_.get();
}

// One source of pictures for every avatar of the signed-in window: the chat rows, the people and
// voice members, the footer and the profile page.
AvatarFiles HomeView::avatarFiles() {
  if (!images_) {
    images_ = std::make_unique<HttpImages>(controller_.http());
    // The image store is its own context object, so the connection ends with it.
    connect(&controller_.quietTidy(), &QuietTidy::quiet, images_.get(), &HttpImages::shrink);
  }
  AvatarFiles files;
  QPointer<AppController> guard(&controller_);
  files.fileUri = [guard](const QString& name) { return guard ? guard->fileUri(name).value_or(QUrl()) : QUrl(); };
  files.images = images_.get();
  files.accentColor = [](const QString& stored) -> std::optional<QColor> {
    // A stored colour that cannot be read gives no value, not some default colour.
    const auto rgb = accentColor(stored);
    return rgb ? std::optional<QColor>(QColor::fromRgba(*rgb)) : std::nullopt;
  };
  return files;
}

SettingsVoice* HomeView::settingsVoice() {
  auto* voice = shownVoice(controller_);
  if (!voice) {
    return nullptr;
  }
  // One view per voice session, gone with it.
  if (!voiceSettings_ || voiceSettings_->parent() != voice) {
    QPointer<AppController> guard(&controller_);
    // The voice controls are the parent, so this object is deleted with them. Comparing the parent
    // shows when a new session has brought new controls, and a fresh object is then made for
    // those.
    voiceSettings_ = new VoiceSessionSettings(
        *voice,
        [guard](SettingsPtr s) {
          if (guard) {
            guard->updateSettings(std::move(s));
          }
        },
        voice);
  }
  return voiceSettings_.data();
}

// Ctrl+/ anywhere in the shell lists the shortcuts; it lives as long as the shell.
void HomeView::addShortcutsHelpKey() {
  // The key registry is optional; without one there is no shortcut to add.
  if (!keys_) {
    return;
  }
  QPointer<AppController> guard(&controller_);
  QPointer<HomeView> self(this);
  ShortcutsHelpKey::Inputs help;
  help.texts = [guard] { return strings(guard ? guard->language() : defaultLanguage); };
  // The list is put together when asked for, so it follows the current language and the voice
  // session of that moment. Without a view or voice controls it is made with a null voice.
  help.entries = [guard, self] {
    const auto texts = strings(guard ? guard->language() : defaultLanguage);
    return shortcutEntriesOf(*texts, self ? self->settingsVoice() : nullptr);
  };
  help.suppressed = [guard] {
    // The controls are looked up at each call, because the voice session can change while the
    // shell stays. No controls means that nothing is suppressed.
    auto* voice = guard ? shownVoice(*guard) : nullptr;
    return voice && voice->capturing();
  };
  new ShortcutsHelpKey(*keys_, *shell_, metrics_, std::move(help), shell_);
}

// Collects what a settings page needs when it is built. Optional parts, such as the voice
// settings, may be null.
SettingsPageInputs HomeView::settingsInputs(std::function<void()> onClose, bool showHeader) {
  AppController& c = controller_;
  QPointer<AppController> guard(&c);
  SettingsPageInputs in;
  in.controller = &c;
  in.onClose = std::move(onClose);
  in.showHeader = showHeader;
  in.logOut = [guard] {
    if (guard) {
      // Logging out is a task that nobody here waits for, so it is spawned under a name and a
      // failure ends up in the log.
      spawnNamed(guard->logOut(), Logger("app"), QStringLiteral("log-out failed"));
    }
  };
  in.recordFolders = &recordFolders_;
  in.clock = &clock_;
  in.recorder = c.voiceNotesShared();
  in.testTone = c.testTone();
  in.voice = settingsVoice();
  const auto session = c.session();
  // Taken now and captured by value below, so the invite section keeps the server of the session
  // the page was built for.
  const QUrl server = session ? session->server : QUrl();
  in.inviteSection = [this, guard, server](QWidget* parent) -> QWidget* {
    if (!guard) {
      return nullptr;
    }
    return new InviteSection(metrics_, guard->invites(), server, strings(guard->language()), {}, parent);
  };
  in.diagnostics = [this, guard](QWidget* parent) -> QWidget* {
    // Null stands for no card, either because the controller is gone or because it has no detailed
    // logs.
    if (!guard || !guard->detailedLogs()) {
      return nullptr;
    }
    DetailedLogsViewInputs logs{guard->detailedLogs(), strings(guard->language()), [this] {
                                  if (shell_) {
                                    shell_->reportProblem();
                                  }
                                }};
    return new DetailedLogsCard(metrics_, clock_, std::move(logs), parent);
  };
  // Left unset where the platform has no such check, so the page can tell that there is nothing to
  // open.
  if (c.capabilities().nativeHealth) {
    in.openSetupCheck = [guard] {
      if (guard) {
        guard->openSetupCheck();
      }
    };
  }
  return in;
}

// Returns the layer that now wraps the shell; the caller must put this layer, not the shell
// itself, into the column.
QWidget* HomeView::withSetupCheck(QWidget* shell) {
  // The setup check's card floats over the shell's bottom right corner while a check is open.
  setupLayer_ = new SetupCheckLayer(metrics_, shell, this);
  new SetupCheckFollower(*setupLayer_, controller_);
  return setupLayer_;
}

void HomeView::refreshSoon() {
  // Three changes in one turn of the loop queue one refresh: the first sets the flag and the other
  // two return here.
  if (refreshPending_) {
    return;
  }
  refreshPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Should refresh run directly in the meantime, it clears the flag, and this queued call
        // finds nothing left to do.
        if (refreshPending_) {
          refresh();
        }
      },
      Qt::QueuedConnection);
}

void HomeView::refresh() {
  // Cleared before the work starts, so a change raised during the rebuild queues another one and
  // is not lost.
  refreshPending_ = false;
  ++refreshes_;
  // Comes first because the link banner below reads link_, which must already be the current
  // connection.
  followLink();
  const auto world = controller_.world();
  const auto texts = strings(controller_.language());
  // Without an own user there is no ready session: the shell and its strips go, and the waiting
  // screen takes their place.
  if (!world->me) {
    if (shell_) {
      // A new session starts over with a fresh shell.
      delete shell_;
      shell_ = nullptr;
      delete setupLayer_;
      delete banner_;
      banner_ = nullptr;
      delete detailedStrip_;
      detailedStrip_ = nullptr;
      delete resets_;
      resets_ = nullptr;
      // This one was handed to the shell through setBanner, so it is just forgotten here and not
      // deleted a second time.
      linkBanner_ = nullptr;
    }
    if (!connecting_) {
      connecting_ = new ConnectingView(metrics_, timers_, this);
      column_->addWidget(connecting_);
    }
    const auto session = controller_.session();
    // Before there is a session, the controller's own server text is shown. The empty log-out
    // function keeps that button hidden.
    connecting_->setInputs(texts, session ? session->server.toString() : controller_.serverText(), {});
    return;
  }
  if (connecting_) {
    // Deleting the screen also cancels its timer, so a later return to it starts a new ten second
    // wait.
    delete connecting_;
    connecting_ = nullptr;
  }
  if (!shell_) {
    // The order of these calls is the order on screen: the three strips from the top, then the
    // shell, which takes all spare height through its stretch of 1.
    detailedStrip_ = new DetailedLogsStrip(metrics_, clock_, this);
    column_->addWidget(detailedStrip_);
    banner_ = new UpdateBanner(metrics_, this);
    column_->addWidget(banner_);
    resets_ = new PasswordResetStrip(metrics_, clock_, timers_, this);
    column_->addWidget(resets_);
    shell_ = new Shell(metrics_, keys_, this);
    // Uses shell_ by reference, so it can run no earlier than this.
    addShortcutsHelpKey();
    column_->addWidget(withSetupCheck(shell_), 1);
    linkBanner_ = new LinkBanner(metrics_);
    shell_->setBanner(linkBanner_);
  }
  const auto settings = controller_.settings();
  QPointer<AppController> guard(&controller_);
  // These inputs are set on each refresh, also for widgets that already exist, so a change of
  // language or settings reaches them without a rebuild.
  banner_->setInputs(updates_, texts, settings->skippedUpdate, settings->failedUpdate, [guard](const QString& v) {
    if (guard) {
      guard->updateSettings(guard->settings()->copyWith({.skippedUpdate = v}));
    }
  });
  resets_->setInputs(texts, resetStripRequests(*world), [guard](const PasswordResetInfo& r, bool approve) {
    if (guard) {
      guard->decidePasswordReset(r.id, r.username, approve);
    }
  });
  // The link can be null here, which counts as not restarting.
  linkBanner_->setInputs(texts, controller_.linkState(), link_ && link_->serverRestarting());
  detailedStrip_->setInputs(DetailedLogsViewInputs{controller_.detailedLogs(), texts, [this] {
                                                     if (shell_) {
                                                       shell_->reportProblem();
                                                     }
                                                   }});
  shell_->setInputs(shellInputs());
}

}  // namespace tovrin::app
