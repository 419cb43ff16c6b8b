/*
 * Answers accessibility queries from the live HoverRow: labels are read at each query, and the
 * press action is offered as long as onTap is set.
 */
#include "app/ui/widgets/hover_row_accessible.h"

#include <QLabel>

#include "app/ui/widgets/accessible_factory.h"
#include "app/ui/widgets/hover_row.h"

namespace tovrin::app {

HoverRowAccessible::HoverRowAccessible(HoverRow* row) : QAccessibleWidget(row, QAccessible::Button) {}

void HoverRowAccessible::install() {
  installAccessibleFactory<HoverRow, HoverRowAccessible>();
}

HoverRow* HoverRowAccessible::row() const {
  return static_cast<HoverRow*>(widget());
}

QString HoverRowAccessible::text(QAccessible::Text t) const {
  QString own = QAccessibleWidget::text(t);
  // Other kinds of text pass through unchanged, and a name the base class supplies wins over the
  // labels.
  if (t != QAccessible::Name || !own.isEmpty()) {
    return own;
  }
  // What a sighted user reads on the row, top to bottom.
  QStringList shown;
  for (const QLabel* label : row()->findChildren<QLabel*>()) {
    if (label->isVisibleTo(row()) && !label->text().isEmpty() && label->textFormat() != Qt::RichText) {
      shown.append(label->text());
    }
  }
  // Labels "General" and "Muted" give "General, Muted"; without a usable label the name stays
  // empty.
  return shown.join(QStringLiteral(", "));
}

QStringList HoverRowAccessible::actionNames() const {
  QStringList names = QAccessibleWidget::actionNames();
  if (row()->onTap) {
    // Action names go in order of preference, so press comes before the base class's actions.
    names.prepend(pressAction());
  }
  return names;
}

void HoverRowAccessible::doAction(const QString& name) {
  if (name == pressAction() && row()->onTap) {
    row()->onTap();
    return;
  }
  QAccessibleWidget::doAction(name);
}

}  // namespace tovrin::app
