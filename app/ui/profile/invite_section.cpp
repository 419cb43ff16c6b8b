/*
 * Draws a list of invite links from an InviteBook and keeps it in step with the book. The
 * constructor lays out the fixed widgets, starts a load and draws once; after that the book's
 * changed signal leads to refresh, which throws the link rows away and makes new ones. Copying a
 * link remembers its code and redraws, so the mark lands on the right row. Label widths are set
 * apart from that, after each redraw and when the card's width changes, without making widgets.
 */
#include "app/ui/profile/invite_section.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "app/controller/invite_book.h"
#include "app/diag/logger.h"
#include "app/net/invite_link.h"
#include "app/net/task_spawn.h"
#include "app/ui/widgets/page_bits.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {
namespace {

const Logger kLog("settings");

// Spare pixels on top of the measured text, so a fixed label is a little wider than its text.
constexpr int kSlack = 4;

}  // namespace

QString inviteAuthority(const QUrl& server) {
  const QString host = server.host(QUrl::FullyEncoded);
  // QUrl gives -1 when the address names no port, so only an explicit one is added: 8443 gives
  // "host:8443".
  return server.port() >= 0 ? host + QLatin1Char(':') + QString::number(server.port()) : host;
}

std::optional<int> inviteLinkWidth(const QString& link, const std::function<int(const QString&)>& measure,
                                   int available) {
  const int whole = measure(link) + kSlack;
  if (whole <= available) {
    return whole;
  }
  // The search starts at index 1, because a "#" in first place would leave nothing before the
  // split.
  const auto hash = link.indexOf(QLatin1Char('#'), 1);
  if (hash < 0) {
    return std::nullopt;
  }
  // Two lines need the width of the longer part. With 200 available and parts of 180 and 120, the
  // whole link needs 304 and fails, while the split needs 184 and fits.
  const int parts = std::max(measure(link.left(hash)), measure(link.mid(hash))) + kSlack;
  if (parts > available) {
    return std::nullopt;
  }
  return parts;
}

// The metrics and the book are kept by reference and must outlive the card. The texts must not be
// null, since the first refresh reads them.
InviteSection::InviteSection(UiMetrics& metrics, InviteBook& book, QUrl serverAddress,
                             std::shared_ptr<const AppLocalizations> texts, SetClipboard clipboard, QWidget* parent)
    : QWidget(parent),
      metrics_(metrics),
      book_(book),
      server_(std::move(serverAddress)),
      texts_(std::move(texts)),
      clipboard_(std::move(clipboard)) {
  setObjectName(QStringLiteral("invite-section"));
  if (!clipboard_) {
    clipboard_ = [](const QString& text) { QApplication::clipboard()->setText(text); };
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(metrics_.px(8));
  explain_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).dim(), {}, this);
  column->addWidget(explain_);
  rows_ = new QVBoxLayout();
  rows_->setSpacing(metrics_.px(4));
  column->addLayout(rows_);
  mint_ = keyedButton({}, "outlined", QStringLiteral("invite-new"), this);
  connect(mint_, &QPushButton::clicked, this,
          [this] { spawnNamed(book_.mint(), kLog, QStringLiteral("invite mint")); });
  column->addWidget(mint_, 0, Qt::AlignLeft);
  full_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).dim(), QStringLiteral("invite-full"), this);
  error_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).colored(palette::error),
                      QStringLiteral("invite-error"), this);
  column->addWidget(full_);
  column->addWidget(error_);
  connect(&book_, &InviteBook::changed, this, [this] { refresh(); });
  // A fresh list each time the card is made.
  spawnNamed(book_.load(), kLog, QStringLiteral("invite load"));
  refresh();
}

void InviteSection::setTexts(std::shared_ptr<const AppLocalizations> texts) {
  texts_ = std::move(texts);
  refresh();
}

void InviteSection::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Only the link widths follow the width. Rebuilding the rows here would show new widgets,
  // which lays the card out again and resizes it: a rebuild inside every resize, without end.
  if (width() != fittedWidth_) {
    fitLinks();
  }
}

void InviteSection::fitLinks() {
  fittedWidth_ = width();
  for (const auto& link : links_) {
    if (!link.label) {
      continue;
    }
    // What follows the link (the copy button, the "copied" mark) keeps its whole width, whatever
    // the language and the size make of it.
    int beside = 0;
    for (int i = 0; i < link.row->count(); ++i) {
      QWidget* w = link.row->itemAt(i)->widget();
      // refresh fits the links before it shows the rows. isVisible would be false for the copy
      // button then and it would get no room; isVisibleTo asks whether it will show once its row
      // does.
      if (w && w != link.label && w->isVisibleTo(link.row->parentWidget())) {
        beside += w->sizeHint().width() + link.row->spacing();
      }
    }
    const QFontMetrics fm(link.label->font());
    const auto box = inviteLinkWidth(
        link.text, [&fm](const QString& s) { return fm.horizontalAdvance(s); }, std::max(0, width() - beside));
    if (box) {
      link.label->setFixedWidth(*box);
    } else {
      // An earlier fit may have fixed the width, which sets both the minimum and the maximum, so
      // both are opened again.
      link.label->setMinimumWidth(0);
      link.label->setMaximumWidth(QWIDGETSIZE_MAX);
    }
    link.row->setStretchFactor(link.label, box ? 0 : 1);
    // Item 1 is the blank after the link. It takes the spare width when the label is fixed;
    // otherwise the label does.
    link.row->setStretch(1, box ? 1 : 0);
  }
}

void InviteSection::refresh() {
  const auto& t = *texts_;
  explain_->setText(t.text(TextKey::inviteExplain, inviteAuthority(server_)));
  while (auto* item = rows_->takeAt(0)) {
    if (item->widget()) {
      // The layout item does not own its widget, so both are released. The widget goes later
      // because a click on its own copy button can be what led here.
      item->widget()->hide();
      item->widget()->deleteLater();
    }
    delete item;
  }
  links_.clear();
  const auto& invites = book_.invites();
  for (int i = 0; i < invites.size(); ++i) {
    const QString code = invites[i].code;
    auto* row = new QWidget(this);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    const QString link = inviteLink(server_, code);
    auto* text = keyedLabel(metrics_, link, TovrinTextStyle::of(TextRole::bodyMedium).soft(),
                            QStringLiteral("invite-link-%1").arg(i), row);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    h->addWidget(text);
    h->addStretch(0);
    links_.push_back({text, h, link});
    auto* copyButton = keyedButton(t.text(TextKey::inviteCopy), "text", QStringLiteral("invite-copy-%1").arg(i), row);
    connect(copyButton, &QPushButton::clicked, this, [this, code] { copy(code); });
    h->addWidget(copyButton);
    if (lastCopied_ == code) {
      h->addWidget(keyedLabel(metrics_, t.text(TextKey::inviteCopied),
                              TovrinTextStyle::of(TextRole::bodySmall).colored(palette::mint),
                              QStringLiteral("invite-copied"), row, false));
    }
    rows_->addWidget(row);
  }
  fitLinks();
  for (const auto& link : links_) {
    link.label->parentWidget()->show();
  }
  mint_->setText(escapeMnemonic(t.text(TextKey::inviteNew)));
  mint_->setEnabled(!book_.busy() && invites.size() < InviteBook::kLimit);
  const auto& line = book_.error();
  full_->setText(t.settingsInviteFull(InviteBook::kLimit));
  // An error takes the place of the notice that the limit is reached.
  full_->setVisible(invites.size() >= InviteBook::kLimit && !line);
  error_->setVisible(line.has_value());
  if (line) {
    error_->setText((*line)(t));
  }
}

void InviteSection::copy(const QString& code) {
  clipboard_(inviteLink(server_, code));
  // Set before the redraw, which compares each row's code with it to place the mark.
  lastCopied_ = code;
  refresh();
}

}  // namespace tovrin::app
