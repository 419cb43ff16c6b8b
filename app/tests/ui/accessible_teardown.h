#pragma once

#include <functional>

#include <QAccessible>
#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

namespace tovrin::app::testing {

namespace teardown_detail {
inline std::function<void(QAccessibleEvent*)>& handler() {
  static std::function<void(QAccessibleEvent*)> h;
  return h;
}
inline void forward(QAccessibleEvent* event) {
  if (handler())
    handler()(event);
}
}  // namespace teardown_detail

/// Deletes `view` (shown in `window`, holding the focus) while asking the view's interface and each
/// of its rows about themselves, as a screen reader's bridge does, at every accessibility event and
/// whenever one of the view's children goes (Qt's own accessibility cache acts on those). The view is
/// half destroyed by then; under the sanitizers a row that reads it fails the test.
inline void askedDuringTeardown(QWidget& window, QWidget* view) {
  window.show();
  QApplication::setActiveWindow(&window);
  view->setFocus(Qt::OtherFocusReason);
  QApplication::processEvents();
  ASSERT_TRUE(view->hasFocus());
  QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(view);
  ASSERT_TRUE(reader);
  ASSERT_GT(reader->childCount(), 0);
  QList<QAccessible::Id> rows;
  for (int i = 0; i < reader->childCount(); ++i)
    rows << QAccessible::uniqueId(reader->child(i));
  const QAccessible::Id list = QAccessible::uniqueId(reader);
  int events = 0;
  auto ask = [](QAccessibleInterface* i) {
    if (!i || !i->isValid())
      return;
    (void)i->text(QAccessible::Name);
    (void)i->state();
    (void)i->rect();
  };
  auto askAll = [&](QAccessibleInterface* i) {
    ++events;
    if (i) {
      ask(i);
      for (int c = 0; c < i->childCount(); ++c)
        ask(i->child(c));
    }
    for (const QAccessible::Id id : rows)
      ask(QAccessible::accessibleInterface(id));
  };
  teardown_detail::handler() = [&](QAccessibleEvent* e) { askAll(e->accessibleInterface()); };
  for (QObject* child : view->children())
    QObject::connect(child, &QObject::destroyed, [&] { askAll(QAccessible::accessibleInterface(list)); });
  // As when a screen reader runs: Qt raises its events only then.
  const bool wasActive = QAccessible::isActive();
  QAccessible::setActive(true);
  const auto before = QAccessible::installUpdateHandler(teardown_detail::forward);
  delete view;
  QAccessible::installUpdateHandler(before);
  QAccessible::setActive(wasActive);
  teardown_detail::handler() = nullptr;
  EXPECT_GT(events, 0) << "the teardown told the reader nothing";
}

}  // namespace tovrin::app::testing
