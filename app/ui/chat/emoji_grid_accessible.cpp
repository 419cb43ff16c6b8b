/*
 * Presents the painted emoji grid to assistive technology as a list of buttons, although no widget
 * exists per emoji. Cells are created when first asked for, registered with QAccessible and
 * remembered by index in made_, so a place in the grid keeps its interface. A cell stores no
 * emoji: it reads the grid's current entries and turns invalid while its index lies past them. The
 * list interface deletes its registered cells when it is destroyed.
 */
#include "app/ui/chat/emoji_grid_accessible.h"

#include <QAccessibleActionInterface>
#include <QPointer>

#include "app/ui/chat/emoji_picker.h"
#include "app/ui/widgets/accessible_factory.h"

namespace tovrin::app {

// One cell, by its place in the grid: it reads whatever emoji the grid shows there now.
class EmojiGridAccessible::Cell : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  Cell(EmojiGrid* grid, const EmojiGridAccessible* parent, int index) : grid_(grid), parent_(parent), index_(index) {}

  bool isValid() const override { return grid_ && index_ < grid_->entries().size(); }
  // No QObject stands behind a cell, so it is registered and deleted by id.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return grid_ ? grid_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return const_cast<EmojiGridAccessible*>(parent_); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    return isValid() && t == QAccessible::Name ? grid_->entries().at(index_).emoji : QString();
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) {
      return {};
    }
    const QRect cell = grid_->cellRect(index_);
    return QRect(grid_->mapToGlobal(cell.topLeft()), cell.size());
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.invalid = !isValid();
    s.invisible = !grid_ || !grid_->isVisible();
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    // With two bases, the pointer must be moved to the action part first; a plain pointer to the
    // cell would be read as the wrong base.
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    // Takes the same onPick path as a left click. An action that arrives after the entries shrank
    // past this index does nothing.
    if (name == pressAction() && isValid() && grid_->onPick) {
      grid_->onPick(grid_->entries().at(index_).emoji);
    }
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QPointer<EmojiGrid> grid_;
  const EmojiGridAccessible* parent_;
  int index_;
};

EmojiGridAccessible::EmojiGridAccessible(EmojiGrid* grid) : QAccessibleWidget(grid, QAccessible::List) {}

EmojiGridAccessible::~EmojiGridAccessible() {
  for (QAccessible::Id id : std::as_const(made_)) {
    QAccessible::deleteAccessibleInterface(id);
  }
}

void EmojiGridAccessible::install() {
  installAccessibleFactory<EmojiGrid, EmojiGridAccessible>();
}

EmojiGrid* EmojiGridAccessible::grid() const {
  return static_cast<EmojiGrid*>(widget());
}

int EmojiGridAccessible::childCount() const {
  return int(grid()->entries().size());
}

QAccessibleInterface* EmojiGridAccessible::child(int index) const {
  if (index < 0 || index >= childCount()) {
    return nullptr;
  }
  if (auto found = made_.constFind(index); found != made_.cend()) {
    // The interface behind a remembered id may have been deleted, so it is looked up again; if it
    // is gone, a new cell replaces the id.
    if (QAccessibleInterface* known = QAccessible::accessibleInterface(*found)) {
      return known;
    }
  }
  auto* made = new Cell(grid(), this, index);
  made_.insert(index, QAccessible::registerAccessibleInterface(made));
  return made;
}

int EmojiGridAccessible::indexOfChild(const QAccessibleInterface* child) const {
  for (auto it = made_.cbegin(); it != made_.cend(); ++it) {
    if (QAccessible::accessibleInterface(it.value()) == child) {
      // A cell left from a longer list stays in made_ but is no child now: with 5 entries, index 7
      // gives -1.
      return it.key() < childCount() ? it.key() : -1;
    }
  }
  return -1;
}

QAccessibleInterface* EmojiGridAccessible::childAt(int x, int y) const {
  // Qt asks in screen coordinates, while cellRect works in the grid's own.
  const QPoint local = grid()->mapFromGlobal(QPoint(x, y));
  for (int i = 0; i < childCount(); ++i) {
    if (grid()->cellRect(i).contains(local)) {
      return child(i);
    }
  }
  return nullptr;
}

}  // namespace tovrin::app
