/*
 * Presents a ClickRow to assistive technology as a button: its name falls back to the labels the
 * row shows, and its press action runs the row's own onClick.
 */
#include "app/ui/widgets/click_row_accessible.h"

#include <QLabel>

#include "app/ui/widgets/accessible_factory.h"
#include "app/ui/widgets/ui_bits.h"

namespace tovrin::app {

ClickRowAccessible::ClickRowAccessible(ClickRow* row) : QAccessibleWidget(row, QAccessible::Button) {}

void ClickRowAccessible::install() {
  installAccessibleFactory<ClickRow, ClickRowAccessible>();
}

// The unchecked cast holds because the constructor accepts nothing but a ClickRow.
ClickRow* ClickRowAccessible::row() const {
  return static_cast<ClickRow*>(widget());
}

QString ClickRowAccessible::text(QAccessible::Text t) const {
  QString own = QAccessibleWidget::text(t);
  if (t != QAccessible::Name || !own.isEmpty()) {
    return own;
  }
  // What a sighted user reads on the row, top to bottom.
  QStringList shown;
  for (const QLabel* label : row()->findChildren<QLabel*>()) {
    // isVisibleTo() asks about the label relative to the row, so a row on a hidden page still gets
    // its name. Rich text is skipped because its markup would end up in the name.
    if (label->isVisibleTo(row()) && !label->text().isEmpty() && label->textFormat() != Qt::RichText) {
      shown.append(label->text());
    }
  }
  return shown.join(QStringLiteral(", "));
}

QStringList ClickRowAccessible::actionNames() const {
  QStringList names = QAccessibleWidget::actionNames();
  if (row()->onClick) {
    names.prepend(pressAction());
  }
  return names;
}

void ClickRowAccessible::doAction(const QString& name) {
  // onClick is tested again since calling an empty std::function throws.
  if (name == pressAction() && row()->onClick) {
    row()->onClick();
    return;
  }
  QAccessibleWidget::doAction(name);
}

}  // namespace tovrin::app
