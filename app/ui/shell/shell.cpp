#include "app/ui/shell/shell.h"

#include <algorithm>

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "app/boot/spawn_task.h"
#include "app/copy/error_lines.h"
#include "app/diag/logger.h"
#include "app/net/api_exception.h"
#include "app/state/shell_rules.h"
#include "app/state/ui_scale.h"
#include "app/state/unread_model.h"
#include "app/ui/shell/global_keys.h"
#include "app/ui/shell/people_list.h"
#include "app/ui/shell/quick_switcher.h"
#include "app/ui/shell/sidebar.h"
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

Shell::Shell(UiMetrics& metrics, GlobalKeys* keys, QWidget* parent) : QWidget(parent), metrics_(metrics), keys_(keys) {
  setObjectName(QStringLiteral("shell"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  sidebar_ = new Sidebar(metrics_, this);
  row->addWidget(sidebar_);
  row->addWidget(divider(this));
  centre_ = new QWidget(this);
  centre_->setObjectName(QStringLiteral("centre-pane"));
  centreLayout_ = new QVBoxLayout(centre_);
  centreLayout_->setContentsMargins(0, 0, 0, 0);
  row->addWidget(centre_, 1);
  peopleDivider_ = divider(this);
  row->addWidget(peopleDivider_);
  people_ = new PeopleList(metrics_, this);
  row->addWidget(people_);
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
      if (!switcherOpen_) {
        quickSwitch();
      }
      return true;
    });
  }
}

Shell::~Shell() {
  if (keys_) {
    keys_->remove(keyHandler_);
  }
}

void Shell::setInputs(ShellInputs inputs) {
  in_ = std::move(inputs);
  rebuild();
}

void Shell::setBanner(QWidget* banner) {
  banner_ = banner;
  if (banner_) {
    banner_->setParent(this);
    banner_->setAttribute(Qt::WA_TransparentForMouseEvents);
    banner_->raise();
  }
}

bool Shell::wide() const {
  return metrics_.logical(width()) >= kWideFrom;
}

std::optional<qint64> Shell::currentChannel() const {
  const auto c = currentTextChannel(in_.world->channels, channel_);
  return c ? std::optional<qint64>(c->id) : std::nullopt;
}

void Shell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (banner_) {
    banner_->setGeometry(0, 0, width(), banner_->sizeHint().height());
  }
  if (wide() != lastWide_) {
    rebuild();
  }
}

void Shell::rebuild() {
  if (!in_.texts) {
    return;
  }
  const bool isWide = wide();
  lastWide_ = isWide;
  const World& w = *in_.world;
  SidebarInputs s;
  s.world = in_.world;
  s.texts = in_.texts;
  s.selectedChannel = currentChannel();
  s.edit = edit_ ? &*edit_ : nullptr;
  s.editActions.startCreate = [this](ChannelKind kind) {
    edit_ = ChannelEdit::creating(kind);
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
  s.editActions.cancel = [this] {
    if (edit_) {
      edit_.reset();
      ++editGeneration_;
      QMetaObject::invokeMethod(
          this, [this] { rebuild(); }, Qt::QueuedConnection);
    }
  };
  s.touch = in_.capabilities.touch;
  s.showPeople = !isWide;
  s.showActivity = in_.showActivity;
  s.feedbackUnseen = !in_.feedbackSeen;
  const UnreadModel* unread = in_.unread;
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
  s.onAdminMute = in_.adminMute;
  s.onAdminKick = in_.adminKick;
  s.myStatus = in_.myStatus;
  s.dndElsewhere = in_.dndElsewhere;
  s.onSetDnd = w.statusesSupported ? in_.setDnd : std::function<void(bool)>();
  s.myActivity = in_.myActivity;
  sidebar_->setInputs(std::move(s));

  peopleDivider_->setVisible(isWide);
  people_->setVisible(isWide);
  if (isWide) {
    PeopleInputs p;
    p.world = in_.world;
    p.texts = in_.texts;
    p.showActivity = in_.showActivity;
    p.touch = in_.capabilities.touch;
    p.onOpenProfile = [this](qint64 id) { openProfile(id); };
    people_->setInputs(std::move(p));
  }
  rebuildCentre();
  if (banner_) {
    banner_->raise();
  }
}

void Shell::rebuildCentre() {
  const auto current = currentTextChannel(in_.world->channels, channel_);
  QString key;
  if (settings_) {
    key = QStringLiteral("settings-page");
  } else if (feedback_) {
    key = QStringLiteral("feedback-page");
  } else if (profile_) {
    key = QStringLiteral("profile-page-%1").arg(*profile_);
  } else if (!current) {
    key = QStringLiteral("no-text-channels");
  } else {
    key = QStringLiteral("chat-%1").arg(current->id);
  }
  if (key == paneKey_ && pane_) {
    if (key.startsWith(QLatin1String("chat-")) && in_.updateChatPane) {
      in_.updateChatPane(pane_);
    }
    if (key == QLatin1String("no-text-channels")) {
      if (auto* label = pane_->findChild<QLabel*>()) {
        label->setText(in_.texts->text(TextKey::shellNoTextChannels));
      }
    }
    return;
  }
  paneKey_ = key;
  if (pane_) {
    pane_->hide();
    pane_->deleteLater();
    pane_ = nullptr;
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
  } else if (current && key.startsWith(QLatin1String("chat-")) && in_.chatPane) {
    pane_ = in_.chatPane(
        *current, [this](qint64 user) { openProfile(user); }, centre_);
  } else {
    // The pages of the other screens come with them; until then an empty page.
    pane_ = new QWidget(centre_);
  }
  pane_->setProperty("paneKey", key);
  centreLayout_->addWidget(pane_);
}

void Shell::select(qint64 channelId) {
  channel_ = channelId;
  settings_ = false;
  feedback_ = false;
  profile_.reset();
  rebuild();
}

void Shell::openSettings() {
  settings_ = true;
  feedback_ = false;
  profile_.reset();
  rebuild();
}

void Shell::openFeedback() {
  if (!in_.feedbackSeen && in_.markFeedbackSeen) {
    in_.markFeedbackSeen();
  }
  feedback_ = true;
  settings_ = false;
  profile_.reset();
  rebuild();
}

void Shell::openProfile(qint64 userId) {
  profile_ = userId;
  settings_ = false;
  feedback_ = false;
  rebuild();
}

void Shell::closePage() {
  settings_ = false;
  feedback_ = false;
  profile_.reset();
  rebuild();
}

void Shell::openRequested(qint64 channelId) {
  for (const auto& c : in_.world->channels) {
    if (c.id == channelId) {
      select(channelId);
      return;
    }
  }
}

void Shell::quickSwitch() {
  switcherOpen_ = true;
  const UnreadModel* unread = in_.unread;
  QPointer<Shell> guard(this);
  QuickSwitcher::Texts texts = in_.currentTexts;
  if (!texts) {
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
  const int y = static_cast<int>(free * 0.2);
  dialog->move(top->mapToGlobal(QPoint(std::max(0, x), std::max(0, y))));
  dialog->open();
}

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
    spawnTask(sendEdit(*send, editGeneration_), kLog, QStringLiteral("channel edit"));
  }
}

QCoro::Task<void> Shell::sendEdit(ChannelSend send, int generation) {
  QPointer<Shell> self(this);
  const bool creating = !send.channelId.has_value();
  std::optional<Channel> done;
  std::optional<UserLine> failed;
  try {
    if (creating) {
      if (!in_.ops.create) {
        throw ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
      }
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
  if (!self || generation != self->editGeneration_ || !self->edit_) {
    co_return;
  }
  if (failed) {
    self->edit_->failed(*failed);
    self->rebuild();
    co_return;
  }
  self->edit_.reset();
  ++self->editGeneration_;
  if (creating && done && done->kind == ChannelKind::text) {
    self->channel_ = done->id;
    self->settings_ = false;
    self->feedback_ = false;
    self->profile_.reset();
  }
  self->rebuild();
}

}  // namespace tovrin::app
