#pragma once

// A clickable row as a screen reader meets it: a button named by its accessible name, else by the
// texts it shows, that presses as a click does.

#include <QAccessibleActionInterface>
#include <QAccessibleWidget>

namespace tovrin::app {

class HoverRow;

class HoverRowAccessible : public QAccessibleWidget {
 public:
  explicit HoverRowAccessible(HoverRow* row);

  /// Makes Qt's accessibility use this interface for every clickable row.
  static void install();

  QString text(QAccessible::Text t) const override;
  QStringList actionNames() const override;
  void doAction(const QString& name) override;

 private:
  HoverRow* row() const;
};

}  // namespace tovrin::app
