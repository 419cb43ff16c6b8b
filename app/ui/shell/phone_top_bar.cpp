/*
 * Rebuilds the phone's top bar from scratch for each set of inputs: the old buttons are removed,
 * then the drawer button, badge, title, call chip, close button and call controls are added from
 * left to right as the inputs ask. The inputs are kept in the bar, and click handlers look up
 * their callbacks there when pressed. The bar does not listen for metrics changes, so new sizes
 * take effect with the next inputs.
 */
#include "app/ui/shell/phone_top_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/page_bits.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_bits.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

PhoneTopBar::PhoneTopBar(UiMetrics& metrics, QWidget* parent) : QWidget(parent), metrics_(metrics) {
  setObjectName(QStringLiteral("phone-top-bar"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("QWidget#phone-top-bar { background: #14171C; }"));
  // setInputs() casts layout() to this type without a check, so the bar must keep a QHBoxLayout.
  new QHBoxLayout(this);
}

void PhoneTopBar::setInputs(PhoneTopBarInputs inputs) {
  in_ = std::move(inputs);
  setFixedHeight(metrics_.px(kHeight));
  auto* row = static_cast<QHBoxLayout*>(layout());
  while (auto* item = row->takeAt(0)) {
    // Deletion waits for the event loop because a click on one of these buttons can lead back here
    // while its signal is still being delivered. Hiding it keeps the old button from showing next
    // to its successor until then.
    if (item->widget()) {
      item->widget()->hide();
      item->widget()->deleteLater();
    }
    // Deletes only the layout's item; the widget is a child of the bar and goes separately.
    delete item;
  }
  row->setContentsMargins(metrics_.px(4), 0, metrics_.px(8), 0);
  row->setSpacing(metrics_.px(4));
  const auto& t = *in_.texts;
  auto* drawer =
      keyedIconButton(metrics_, icon::drawer, 20, palette::soft, t.text(TextKey::barDrawerTip), "open-drawer", this);
  connect(drawer, &QToolButton::clicked, this, [this] {
    if (in_.openDrawer) {
      in_.openDrawer();
    }
  });
  row->addWidget(drawer);
  if (!in_.badge.isEmpty()) {
    auto* badge = pillLabel(metrics_, in_.badge, palette::mint, palette::page, this);
    badge->setObjectName(QStringLiteral("drawer-unread-count"));
    auto* wrap = new QWidget(this);
    wrap->setObjectName(QStringLiteral("drawer-unread"));
    auto* h = new QHBoxLayout(wrap);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(badge);
    row->addWidget(wrap);
  }
  auto* title = keyedLabel(metrics_, {}, TovrinTextStyle::regular().sized(16).soft(), "bar-title", this, false);
  // The title takes whatever width is left and may be cut, so a long one cannot push the buttons
  // off the bar; the tip holds it in full.
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  title->setText(in_.title);
  setPlainToolTip(title, in_.title);
  row->addWidget(title, 1);
  const auto& call = in_.call;
  // The chip needs a channel, while mute and deafen below need only a call.
  if (call && call->channelId) {
    auto* chip = keyedButton({}, "quiet", "bar-room", this);
    chip->setMaximumWidth(metrics_.px(136));
    chip->setMinimumHeight(metrics_.px(30));
    setPlainToolTip(chip, (call->connected ? t.text(TextKey::barRoomIn, call->roomName)
                                           : t.text(TextKey::barRoomJoining, call->roomName)));
    // The radius is half the chip's minimum height of 30, which gives round ends at that height.
    chip->setStyleSheet(QStringLiteral("QPushButton { background: rgba(52,211,153,31); border: 1px solid "
                                       "rgba(52,211,153,115); border-radius: %1px; padding: 0 %2px; }")
                            .arg(metrics_.px(15))
                            .arg(metrics_.px(12)));
    auto* h = new QHBoxLayout(chip);
    h->setContentsMargins(metrics_.px(12), 0, metrics_.px(12), 0);
    h->setSpacing(metrics_.px(6));
    auto* dot = new Dot(metrics_.px(8), call->connected ? palette::mint : palette::amber, chip);
    dot->setObjectName(QStringLiteral("bar-room-dot"));
    h->addWidget(dot);
    auto* name = keyedLabel(metrics_, {}, TovrinTextStyle::regular().sized(13).soft(), "bar-room-name", chip, false);
    // What the 136 limit leaves for text: 24 for the two side margins of 12, and 14 for the dot of
    // 8 and the gap of 6, so 98 logical pixels.
    name->setText(name->fontMetrics().elidedText(call->roomName, Qt::ElideRight, metrics_.px(136 - 24 - 14)));
    h->addWidget(name);
    connect(chip, &QPushButton::clicked, this, [this] {
      if (in_.openDrawer) {
        in_.openDrawer();
      }
    });
    row->addWidget(chip);
  }
  // The key decides whether the button exists; the callback is checked only on a click.
  if (!in_.closeKey.isEmpty()) {
    auto* close =
        keyedIconButton(metrics_, icon::close, 18, palette::dim, t.text(TextKey::pageCloseTip), in_.closeKey, this);
    connect(close, &QToolButton::clicked, this, [this] {
      if (in_.close) {
        in_.close();
      }
    });
    row->addWidget(close);
  }
  if (call) {
    // Being deafened also shows the microphone as off, with the unmute tip, even when `muted`
    // itself is false.
    const bool silent = call->muted || call->deafened;
    auto* mute =
        keyedIconButton(metrics_, silent ? icon::micOff : icon::mic, 20, silent ? palette::error : palette::soft,
                        t.text(silent ? TextKey::barUnmuteTip : TextKey::barMuteTip), "bar-mute", this);
    connect(mute, &QToolButton::clicked, this, [this] {
      // `call` is a local reference from this build, so the handler goes through `in_` and checks
      // again that a call and its callback are there.
      if (in_.call && in_.call->toggleMute) {
        in_.call->toggleMute();
      }
    });
    auto* deafen =
        keyedIconButton(metrics_, call->deafened ? icon::deafened : icon::headphones, 20,
                        call->deafened ? palette::error : palette::soft,
                        t.text(call->deafened ? TextKey::barUndeafenTip : TextKey::barDeafenTip), "bar-deafen", this);
    connect(deafen, &QToolButton::clicked, this, [this] {
      if (in_.call && in_.call->toggleDeafen) {
        in_.call->toggleDeafen();
      }
    });
    row->addWidget(mute);
    row->addWidget(deafen);
  }
  // Made after the bar was shown: the layout alone would show them a turn later.
  for (int i = 0; i < row->count(); ++i) {
    if (auto* w = row->itemAt(i)->widget()) {
      // While the bar itself is hidden this only marks the child as wanted; it appears together
      // with the bar.
      w->show();
    }
  }
}

}  // namespace tovrin::app
