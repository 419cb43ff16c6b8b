/*
 * Shows a modal list of channels that narrows as the user types, and holds the pick for the caller
 * to read once the dialog has finished. Typing, the arrow keys and a language change lead to
 * rebuild(), which filters the channels handed in at construction and makes the rows anew. shown_
 * and selected_ tie those rows to the keys. Focus is meant to stay in the text field, whose event
 * filter turns arrows and Enter into moves and a pick. A tapped row and Enter both end in
 * choose().
 */
#include "app/ui/shell/quick_switcher.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "app/state/shell_rules.h"
#include "app/ui/widgets/hover_row.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_bits.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

QuickSwitcher::QuickSwitcher(UiMetrics& metrics, Texts texts, QList<Channel> channels,
                             std::function<qint64(qint64)> loud, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      metrics_(metrics),
      texts_(std::move(texts)),
      channels_(std::move(channels)),
      loud_(std::move(loud)) {
  setObjectName(QStringLiteral("switcher"));
  setModal(true);
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("QDialog#switcher { background: #14171C; border: 1px solid rgba(255,255,255,31); "
                               "border-radius: %1px; }")
                    .arg(metrics_.px(12)));
  setFixedWidth(metrics_.px(420));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(metrics_.px(12), metrics_.px(12), metrics_.px(12), metrics_.px(12));
  v->setSpacing(metrics_.px(8));
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("switcher-field"));
  field_->setPlaceholderText(texts_()->text(TextKey::switcherHint));
  field_->setAccessibleName(texts_()->text(TextKey::switcherHint));
  field_->installEventFilter(this);
  v->addWidget(field_);
  rows_ = new QWidget(this);
  rowsLayout_ = new QVBoxLayout(rows_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(0);
  v->addWidget(rows_);
  // New text gives new matches, so the old index would point at an unrelated row; the first match
  // is selected again.
  connect(field_, &QLineEdit::textChanged, this, [this] {
    selected_ = 0;
    rebuild();
  });
  rebuild();
  field_->setFocus();
}

void QuickSwitcher::rebuild() {
  while (auto* item = rowsLayout_->takeAt(0)) {
    // After this event: the pressed button may be the one that caused the rebuild.
    if (QWidget* old = item->widget()) {
      old->hide();
      old->deleteLater();
    }
    delete item;
  }
  // Cut before the keys use it, so selection wraps over visible rows only: with 20 matches 8 are
  // kept, and Down from index 7 goes to 0.
  shown_ = switcherMatches(channels_, field_->text(), loud_).mid(0, kMaxRows);
  if (shown_.isEmpty()) {
    auto* none = plainLabel(texts_()->text(TextKey::noChannelByNameLine), rows_);
    none->setObjectName(QStringLiteral("switcher-none"));
    applyStyle(none, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).dim());
    rowsLayout_->addWidget(none);
    adjustSize();
    return;
  }
  // The empty list has returned above; with no rows the upper bound would be -1, below the lower
  // one, which std::clamp does not allow.
  const int sel = std::clamp(selected_, 0, static_cast<int>(shown_.size()) - 1);
  for (int i = 0; i < shown_.size(); ++i) {
    const Channel c = shown_[i];
    auto* row = new HoverRow(rows_);
    // A click must not take the focus from the field, or its event filter would stop getting the
    // keys.
    row->setFocusPolicy(Qt::NoFocus);
    row->setObjectName(QStringLiteral("switcher-row-%1").arg(c.id));
    row->setMinimumHeight(metrics_.px(36));
    if (i == sel) {
      // The selector names this one row. A label is a QFrame too, so a plain background rule would
      // also reach the labels inside.
      row->setStyleSheet(QStringLiteral("QFrame#%1 { background: rgba(52,211,153,46); border-radius: %2px; }")
                             .arg(row->objectName())
                             .arg(metrics_.px(6)));
    }
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(metrics_.px(8), 0, metrics_.px(8), 0);
    h->setSpacing(metrics_.px(8));
    h->addWidget(iconLabel(metrics_, c.kind == ChannelKind::voice ? icon::speaker : icon::hash, 16, palette::dim, row));
    auto* name = plainLabel(c.name, row);
    // The name's own width is ignored, so a long name cannot push the count out of the row.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    applyStyle(name, metrics_, TovrinTextStyle::of(TextRole::bodyMedium));
    name->setText(name->fontMetrics().elidedText(c.name, Qt::ElideRight, metrics_.px(320)));
    h->addWidget(name, 1);
    const qint64 n = loud_ ? loud_(c.id) : 0;
    if (n > 0) {
      auto* count = plainLabel(QString::number(n), row);
      applyStyle(count, metrics_, TovrinTextStyle::of(TextRole::bodySmall).colored(palette::mint));
      h->addWidget(count);
    }
    // The channel is captured by value, as the next rebuild replaces shown_.
    row->onTap = [this, c] { choose(c); };
    rowsLayout_->addWidget(row);
  }
  adjustSize();
}

void QuickSwitcher::choose(const Channel& c) {
  // Set before accept(), which emits finished: a listener reads chosen() there. A dismissed dialog
  // leaves it empty.
  chosen_ = c;
  accept();
}

bool QuickSwitcher::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    const int n = static_cast<int>(shown_.size());
    switch (key->key()) {
      case Qt::Key_Down:
        if (n > 0) {
          selected_ = (std::clamp(selected_, 0, n - 1) + 1) % n;
          rebuild();
        }
        return true;
      case Qt::Key_Up:
        if (n > 0) {
          // Adding n first keeps the sum from going negative: with n = 3, index 0 gives (0 + 3 -
          // 1) % 3 = 2, the last row.
          selected_ = (std::clamp(selected_, 0, n - 1) + n - 1) % n;
          rebuild();
        }
        return true;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        if (n > 0) {
          choose(shown_[std::clamp(selected_, 0, n - 1)]);
        }
        // Taken even with no match, so Enter does not go on to the dialog's own key handling.
        return true;
      default:
        break;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void QuickSwitcher::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    // The field outlives a rebuild, so its texts are renewed here; the rows get theirs in
    // rebuild().
    field_->setPlaceholderText(texts_()->text(TextKey::switcherHint));
    field_->setAccessibleName(texts_()->text(TextKey::switcherHint));
    rebuild();
  }
  QDialog::changeEvent(event);
}

}  // namespace tovrin::app
