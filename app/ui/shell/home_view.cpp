#include "app/ui/shell/home_view.h"

#include "app/ui/shell/global_keys.h"

#include <QVBoxLayout>

#include "app/boot/app_controller.h"
#include "app/settings/app_settings.h"
#include "app/state/unread_model.h"
#include "app/state/world_model.h"
#include "app/ui/shell/connecting_view.h"
#include "app/ui/shell/password_reset_strip.h"
#include "app/ui/shell/shell.h"
#include "app/ui/shell/update_banner.h"
#include "app/update/update_controller.h"

namespace tovrin::app {

HomeView::HomeView(AppController& controller, UiMetrics& metrics, GlobalKeys* keys, const base::Clock& clock,
                   base::Timers& timers, UpdateController* updates, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      metrics_(metrics),
      keys_(keys),
      clock_(clock),
      timers_(timers),
      updates_(updates) {
  setObjectName(QStringLiteral("home-view"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  // One merged listener: the controller, the world and the unread counts; the link follows below.
  connect(&controller_, &AppController::changed, this, [this] { refresh(); });
  connect(&controller_.worldModel(), &WorldModel::changed, this, [this] { refresh(); });
  connect(&controller_.unreadModel(), &UnreadModel::changed, this, [this] { refresh(); });
  connect(&controller_, &AppController::openRequests, this, [this](qint64 id) {
    if (shell_) {
      shell_->openRequested(id);
    }
  });
  refresh();
}

void HomeView::followLink() {
  TovrinConnection* link = controller_.link();
  if (link == link_.data()) {
    return;
  }
  disconnect(linkChanged_);
  link_ = link;
  if (link_) {
    linkChanged_ = connect(link_, &TovrinConnection::changed, this, [this] { refresh(); });
  }
}

ShellInputs HomeView::shellInputs() {
  ShellInputs in;
  AppController& c = controller_;
  const auto settings = c.settings();
  in.world = c.world();
  in.texts = strings(c.language());
  in.capabilities = c.capabilities();
  in.unread = &c.unreadModel();
  in.feedbackSeen = settings->feedbackSeen;
  in.showActivity = settings->showActivity;
  in.myStatus = c.myStatus();
  in.dndElsewhere = c.dndElsewhere();
  in.myActivity = c.myActivityShown();
  QPointer<AppController> guard(&c);
  in.channelMuted = [guard](qint64 id) { return guard && guard->channelMuted(id); };
  in.setChannelMuted = [guard](qint64 id, bool muted) {
    if (guard) {
      guard->setChannelMuted(id, muted);
    }
  };
  in.markFeedbackSeen = [guard] {
    if (guard) {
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
      guard->setDnd(on);
    }
  };
  in.ops.create = [guard](QString name, ChannelKind kind) -> QCoro::Task<Channel> {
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
  return in;
}

void HomeView::refresh() {
  followLink();
  const auto world = controller_.world();
  const auto texts = strings(controller_.language());
  if (!world->me) {
    if (shell_) {
      // A new session starts over with a fresh shell.
      delete shell_;
      shell_ = nullptr;
      delete banner_;
      banner_ = nullptr;
      delete resets_;
      resets_ = nullptr;
      linkBanner_ = nullptr;
    }
    if (!connecting_) {
      connecting_ = new ConnectingView(metrics_, timers_, this);
      column_->addWidget(connecting_);
    }
    const auto session = controller_.session();
    connecting_->setInputs(texts, session ? session->server.toString() : controller_.serverText(), {});
    return;
  }
  if (connecting_) {
    delete connecting_;
    connecting_ = nullptr;
  }
  if (!shell_) {
    banner_ = new UpdateBanner(metrics_, this);
    column_->addWidget(banner_);
    resets_ = new PasswordResetStrip(metrics_, clock_, timers_, this);
    column_->addWidget(resets_);
    shell_ = new Shell(metrics_, keys_, this);
    column_->addWidget(shell_, 1);
    linkBanner_ = new LinkBanner(metrics_);
    shell_->setBanner(linkBanner_);
  }
  const auto settings = controller_.settings();
  QPointer<AppController> guard(&controller_);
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
  linkBanner_->setInputs(texts, controller_.linkState(), link_ && link_->serverRestarting());
  shell_->setInputs(shellInputs());
}

}  // namespace tovrin::app
