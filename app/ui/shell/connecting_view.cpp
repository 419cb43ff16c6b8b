/*
 * Lays out the waiting screen and the amber strip that reports a lost link. The screen starts with
 * a spinner, the wordmark and a status line; a timer started in the constructor later reveals a
 * line naming the server and, given an action for it, a log-out button. The timer and setInputs
 * both store what they bring in fields and end in refresh, which derives visibility and wording
 * from them, so the two may come in either order. The strip is set anew by each setInputs call.
 */
#include "app/ui/shell/connecting_view.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/tovrin_mark.h"
#include "app/ui/widgets/ui_bits.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

ConnectingView::ConnectingView(UiMetrics& metrics, base::Timers& timers, QWidget* parent)
    : QWidget(parent), metrics_(metrics), timers_(timers) {
  setObjectName(QStringLiteral("connecting"));
  auto* v = new QVBoxLayout(this);
  v->addStretch(1);
  auto* spinner = iconLabel(metrics_, icon::spinner, 28, palette::mint, this);
  spinner->setObjectName(QStringLiteral("connecting-spinner"));
  v->addWidget(spinner, 0, Qt::AlignHCenter);
  v->addSpacing(metrics_.px(12));
  v->addWidget(new Wordmark(metrics_, 22, false, palette::mint, this), 0, Qt::AlignHCenter);
  v->addSpacing(metrics_.px(8));
  status_ = plainLabel(QString(), this);
  applyStyle(status_, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).soft());
  v->addWidget(status_, 0, Qt::AlignHCenter);
  still_ = plainLabel(QString(), this);
  still_->setObjectName(QStringLiteral("connecting-server"));
  applyStyle(still_, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).dim());
  v->addWidget(still_, 0, Qt::AlignHCenter);
  logOutButton_ = new QPushButton(this);
  logOutButton_->setObjectName(QStringLiteral("connecting-logout"));
  logOutButton_->setProperty("kind", QStringLiteral("outlined"));
  v->addWidget(logOutButton_, 0, Qt::AlignHCenter);
  v->addStretch(1);
  connect(logOutButton_, &QPushButton::clicked, this, [this] {
    if (logOut_) {
      logOut_();
    }
  });
  // Runs once from the moment the screen first appeared; a rebuild does not restart it.
  timer_ = timers_.start(kSlowAfterMs, [this] {
    // The timer is spent, so its id is cleared and the destructor has nothing left to cancel.
    timer_ = 0;
    slow_ = true;
    refresh();
  });
  refresh();
}

ConnectingView::~ConnectingView() {
  // The pending callback holds a bare this, so it must not outlive the view.
  if (timer_) {
    timers_.cancel(timer_);
  }
}

void ConnectingView::setInputs(std::shared_ptr<const AppLocalizations> texts, QString server,
                               std::function<void()> logOut) {
  texts_ = std::move(texts);
  server_ = std::move(server);
  logOut_ = std::move(logOut);
  refresh();
}

void ConnectingView::refresh() {
  // Needs both the delay and the texts: with texts at 3 s the line appears at 10 s, through the
  // refresh the timer makes.
  still_->setVisible(slow_ && texts_);
  // Without a log-out action there is nothing to offer.
  logOutButton_->setVisible(slow_ && texts_ && logOut_);
  if (!texts_) {
    return;
  }
  status_->setText(texts_->text(TextKey::connectingStatus));
  still_->setText(texts_->text(TextKey::connectingStillTrying, server_));
  // A button would take an ampersand in the text for a keyboard mnemonic.
  logOutButton_->setText(escapeMnemonic(texts_->text(TextKey::connectingLogOut)));
}

LinkBanner::LinkBanner(UiMetrics& metrics, QWidget* parent) : QWidget(parent), metrics_(metrics) {
  setObjectName(QStringLiteral("link-banner"));
  // Without this attribute a QWidget subclass does not paint its style sheet background.
  setAttribute(Qt::WA_StyledBackground);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setStyleSheet(QStringLiteral("QWidget#link-banner { background: #3A2E12; }"));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(metrics_.px(12), metrics_.px(6), metrics_.px(12), metrics_.px(6));
  line_ = plainLabel(QString(), this);
  line_->setAlignment(Qt::AlignCenter);
  v->addWidget(line_);
  setVisible(false);
}

void LinkBanner::setInputs(std::shared_ptr<const AppLocalizations> texts, std::optional<LinkState> state,
                           bool restarting) {
  // An empty state equals neither value, so having no link at all hides the strip too.
  const bool trouble = state == LinkState::waiting || state == LinkState::connecting;
  setVisible(trouble && texts);
  if (!trouble || !texts) {
    return;
  }
  line_->setText(texts->text(restarting ? TextKey::restartingStatus : TextKey::reconnectingStatus));
  applyStyle(line_, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).colored(palette::amber));
}

QSize LinkBanner::sizeHint() const {
  return QSize(QWidget::sizeHint().width(), metrics_.px(32));
}

}  // namespace tovrin::app
