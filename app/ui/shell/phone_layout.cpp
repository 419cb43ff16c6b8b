/*
 * Moves a single sidebar widget between the shell's row and a drawer that lies over the shell, and
 * fills the top bar shown in drawer mode. attach() must come first, since the other steps use the
 * drawer it makes; place() then switches the mode, and opening works only while that mode is on. A
 * filter on the shell keeps the drawer's size in step with it.
 */
#include "app/ui/shell/phone_layout.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/state/drawer_rules.h"
#include "app/state/unread_model.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

PhoneLayout::PhoneLayout(UiMetrics& metrics, std::function<std::optional<BarCall>()> call)
    : metrics_(metrics), call_(std::move(call)) {}

void PhoneLayout::attach(const DrawerPieces& pieces) {
  pieces_ = pieces;
  // The drawer is a child of the shell but is added to no layout, so fit() has to size it by hand.
  drawer_ = new QWidget(pieces_.shell);
  drawer_->setObjectName(QStringLiteral("sidebar-drawer"));
  drawer_->setAttribute(Qt::WA_StyledBackground);
  drawer_->setStyleSheet(QStringLiteral("QWidget#sidebar-drawer { background: #14171C; }"));
  auto* column = new QVBoxLayout(drawer_);
  column->setContentsMargins(0, 0, 0, 0);
  drawer_->hide();
  pieces_.shell->installEventFilter(this);
  fit();
}

bool PhoneLayout::wanted(bool allowed, double logicalWidth, QSizeF view) const {
  return usesDrawer(allowed, logicalWidth, view);
}

bool PhoneLayout::eventFilter(QObject* watched, QEvent* event) {
  if (watched == pieces_.shell && event->type() == QEvent::Resize) {
    fit();
  }
  return QObject::eventFilter(watched, event);
}

void PhoneLayout::fit() {
  const QWidget* shell = pieces_.shell;
  // The drawer never exceeds the shell: with a shell 200 wide and px(240) giving 240, it is 200
  // wide.
  drawer_->setGeometry(0, 0, std::min(shell->width(), metrics_.px(240)), shell->height());
}

void PhoneLayout::open() {
  if (!on_) {
    return;
  }
  open_ = true;
  // The metrics may have changed since the last resize, so the size is worked out again before
  // showing.
  fit();
  drawer_->show();
  drawer_->raise();
}

void PhoneLayout::close() {
  if (on_ && open_) {
    open_ = false;
    drawer_->hide();
  }
}

bool PhoneLayout::place(bool on) {
  QWidget* sidebar = pieces_.sidebar;
  // The parent is checked as well as the mode: `on_` starts false, yet a first place(false) must
  // still move a sidebar that is not in the shell. False tells the caller nothing moved.
  if (on == on_ && sidebar->parentWidget() == (on ? drawer_ : pieces_.shell)) {
    return false;
  }
  on_ = on;
  if (on) {
    pieces_.row->removeWidget(sidebar);
    drawer_->layout()->addWidget(sidebar);
  } else {
    drawer_->layout()->removeWidget(sidebar);
    sidebar->setParent(pieces_.shell);
    pieces_.row->insertWidget(0, sidebar);
    open_ = false;
    drawer_->hide();
  }
  // Changing a widget's parent hides it, so it must be shown again after either move.
  sidebar->show();
  pieces_.sidebarDivider->setVisible(!on);
  if (on && !topBar_) {
    topBar_ = new PhoneTopBar(metrics_, pieces_.centre->parentWidget());
    pieces_.centre->insertWidget(0, topBar_);
  }
  if (topBar_) {
    topBar_->setVisible(on);
  }
  return true;
}

// The bar exists whenever `on_` is set, because place(true) makes it. `page.texts` must be set
// then.
void PhoneLayout::update(DrawerPage page) {
  if (on_) {
    const auto& t = *page.texts;
    PhoneTopBarInputs b;
    b.texts = page.texts;
    // The order is the precedence: an open settings page names the bar even if a channel is
    // selected. A channel title has no close key, so the bar shows no close button.
    if (page.settings) {
      b.title = t.text(TextKey::barSettingsTitle);
      b.closeKey = QStringLiteral("settings-close");
    } else if (page.feedback) {
      b.title = t.text(TextKey::feedbackTitle);
      b.closeKey = QStringLiteral("feedback-close");
    } else if (page.profile) {
      b.title = t.text(TextKey::profileTitle);
      b.closeKey = QStringLiteral("profile-close");
    } else if (page.channel) {
      b.title = QStringLiteral("# ") + page.channel->name;
    }
    b.close = std::move(page.close);
    const bool chatShown = !page.settings && !page.feedback && !page.profile && page.channel;
    if (page.unread) {
      b.badge = drawerBadge(page.unread->total(), page.channel ? page.unread->loud(page.channel->id) : 0, chatShown);
    }
    if (call_) {
      b.call = call_();
    }
    // The bar belongs to another widget tree and could outlive this object, so its callback checks
    // a guarded pointer.
    QPointer<PhoneLayout> self(this);
    b.openDrawer = [self] {
      if (self) {
        self->open();
      }
    };
    topBar_->setInputs(std::move(b));
  }
  // Siblings created in the shell since open() would otherwise lie above the drawer.
  if (open_) {
    drawer_->raise();
  }
}

}  // namespace tovrin::app
