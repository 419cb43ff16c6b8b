// The screens as a user meets them, in the root view start-up shows, logged in to a real
// tovrin-devserver: keys typed into the window, clicks on the sidebar, the settings page.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QSlider>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include "app/controller/invite_book.h"
#include "app/settings/app_settings.h"
#include "app/tests/ui/chat_net_fixture.h"
#include "app/tests/ui/shell_fixture.h"

namespace tovrin::app {
namespace {

using testing::ChatClient;
using testing::kDemoPassword;
using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

// Each test gets its own devserver and a client logged in to it. Keys go to whichever window has
// the focus and widgets are found by object name, so the tests act from outside the widgets.
// Replies and layout arrive through the event loop, which is why a step waits with spinUntil for
// its result before the next one builds on it.
struct ScreensNet : ::testing::Test {
  DevServer server{{"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kDemoPassword}};
  // Built in SetUp because it needs the url of a started server. TearDown resets it, so the client
  // is gone before the server member is destroyed.
  std::unique_ptr<ChatClient> ann;

  void SetUp() override {
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    ann = std::make_unique<ChatClient>(server.url());
    ASSERT_TRUE(ann->login(QStringLiteral("ann"), {1100, 760}, true));
    QWidget* top = ann->top();
    top->activateWindow();
    // key() sends to the focus window, which is null until some window is active, so both waits
    // below must pass before a test types.
    QApplication::setActiveWindow(top);
    ASSERT_TRUE(QTest::qWaitForWindowActive(top));
    ASSERT_TRUE(keyboardIn(top));
  }
  void TearDown() override { ann.reset(); }

  QWindow* window() const { return ann->top()->windowHandle(); }
  // The window the keyboard goes to: the main window or a dialog over it.
  static QWindow* keyboard() { return QGuiApplication::focusWindow(); }
  bool keyboardIn(QWidget* w) const {
    // Both sides can be null: the handle before the native window exists, the focus window when
    // nothing is active. Without the first check, null would equal null and count as focus.
    return spinUntil([w] { return w->windowHandle() && keyboard() == w->windowHandle(); });
  }
  // Through the platform's own key path, as the window system hands keys over.
  void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) const { QTest::keyClick(keyboard(), k, mods); }
  void type(const QString& text) const {
    for (const QChar ch : text) {
      // toLatin1() gives 0 for a character outside Latin-1, so only Latin-1 text can be typed this
      // way.
      QTest::keyClick(keyboard(), ch.toLatin1());
    }
  }
  template <typename T = QWidget>
  T* shown(const QString& name) const {
    // Searches every widget of the application, so dialogs over the main window are found too. A
    // hidden widget or one of another type with the same name is passed over and the search goes
    // on.
    for (QWidget* w : QApplication::allWidgets()) {
      if (w->objectName() == name && w->isVisible()) {
        if (auto* t = qobject_cast<T*>(w)) {
          return t;
        }
      }
    }
    return nullptr;
  }
  template <typename T>
  std::vector<T*> findShown() const {
    std::vector<T*> out;
    for (T* w : ann->top()->findChildren<T*>()) {
      if (w->isVisible() && w->isEnabled()) {
        out.push_back(w);
      }
    }
    return out;
  }
  qint64 channelNamed(const QString& name) const {
    for (const auto& c : ann->c->world()->channels) {
      if (c.name == name) {
        return c.id;
      }
    }
    // 0 means no channel has that name.
    return 0;
  }
  double scale() const { return ann->c->settings()->uiScale; }
};

TEST_F(ScreensNet, AfterTypingTheShellKeysStillWork) {
  type(QStringLiteral("hi"));
  EXPECT_EQ(ann->input()->toPlainText(), QStringLiteral("hi")) << "the opened channel's composer has the caret";

  // Ctrl+K, part of a name and Enter go to that channel.
  key(Qt::Key_K, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return shown("switcher") != nullptr; }));
  // Without this wait the letters could land in the composer, which had the keyboard until now.
  ASSERT_TRUE(keyboardIn(shown("switcher")));
  type(QStringLiteral("gam"));
  key(Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return ann->pane() && ann->channel() == channelNamed(QStringLiteral("games")); }));
  EXPECT_FALSE(shown("switcher"));
  ASSERT_TRUE(keyboardIn(ann->top()));

  // Ctrl+/ lists the shortcuts; pressed again while open it changes nothing.
  key(Qt::Key_Slash, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return shown<QDialog>("shortcuts-dialog") != nullptr; }));
  QDialog* help = shown<QDialog>("shortcuts-dialog");
  ASSERT_TRUE(keyboardIn(help));
  key(Qt::Key_Slash, Qt::ControlModifier);
  // Lets a second dialog appear if the key opens one. The count below goes through all top-level
  // widgets because shown() stops at the first match and would miss a duplicate.
  QApplication::processEvents();
  int dialogs = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    dialogs += w->objectName() == QLatin1String("shortcuts-dialog") && w->isVisible();
  }
  EXPECT_EQ(dialogs, 1);
  help->reject();
  ASSERT_TRUE(spinUntil([&] { return shown<QDialog>("shortcuts-dialog") == nullptr; }));
  ASSERT_TRUE(keyboardIn(ann->top()));

  // The size keys, one after another.
  const double normal = scale();
  // Each key waits for its effect, so the next comparison starts from a settled scale. Two steps
  // up and one down must give exactly the value after the first step, as the doubles are compared
  // with ==.
  key(Qt::Key_Equal, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return scale() > normal; }));
  const double bigger = scale();
  key(Qt::Key_Equal, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return scale() > bigger; }));
  key(Qt::Key_Minus, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return scale() == bigger; }));
  key(Qt::Key_0, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return scale() == 1.0; }));
}

TEST_F(ScreensNet, AfterClickingAChannelTypingGoesIntoItsComposer) {
  const qint64 games = channelNamed(QStringLiteral("games"));
  const QString row = QStringLiteral("channel-%1").arg(games);
  ASSERT_TRUE(testing::clickChannelPiece(ann->top(), row, row));
  ASSERT_TRUE(spinUntil([&] {
    // Objects given to deleteLater() are not removed by processing events outside a running event
    // loop, so they are flushed by hand on each try.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the pane it replaced goes
    return ann->pane() && ann->channel() == games;
  }));
  ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() == ann->input(); }));
  type(QStringLiteral("typed"));
  key(Qt::Key_Return);
  EXPECT_TRUE(ann->waitFor([](const Message& m) { return m.content == QStringLiteral("typed"); }));
}

// The reconnect line lies over the top edge; the channel header stays readable under it.
TEST_F(ScreensNet, TheReconnectLineLeavesTheChannelHeaderInSight) {
  QWidget* header = shown(QStringLiteral("chat-header"));
  ASSERT_TRUE(header);
  server.kill();
  ASSERT_TRUE(spinUntil([&] { return shown(QStringLiteral("link-banner")) != nullptr; }));
  QWidget* banner = shown(QStringLiteral("link-banner"));
  // Looked up again, since the widget found before the connection dropped may have been replaced.
  header = shown(QStringLiteral("chat-header"));
  ASSERT_TRUE(header);
  ASSERT_TRUE(spinUntil([&] {
    QApplication::processEvents();
    // Both rectangles are brought into the main window's coordinates, as each widget's own
    // position is relative to its parent. A banner at y 0 with height 28 and a header starting at
    // y 28 do not intersect; a header starting at 20 would.
    const QRect b(banner->mapTo(ann->top(), QPoint(0, 0)), banner->size());
    const QRect h(header->mapTo(ann->top(), QPoint(0, 0)), header->size());
    return !b.intersects(h);
  })) << "the banner covers the header";
}

// Scrolling the settings page over a slider or a menu must not change it; once focused it may.
TEST_F(ScreensNet, ControlsOnTheSettingsPageTakeTheWheelOnlyWhenFocused) {
  auto* open = shown<QAbstractButton>(QStringLiteral("open-settings"));
  ASSERT_TRUE(open);
  open->click();
  ASSERT_TRUE(spinUntil([&] { return !findShown<QComboBox>().empty(); }));
  std::vector<QWidget*> controls;
  for (auto* c : findShown<QComboBox>()) {
    controls.push_back(c);
  }
  for (auto* s : findShown<QSlider>()) {
    controls.push_back(s);
  }
  ASSERT_FALSE(controls.empty());
  // A notch in the direction that would change the control's value.
  const auto wheelOver = [](QWidget* w) {
    int delta = 120;
    if (auto* c = qobject_cast<QComboBox*>(w)) {
      // Wheel down moves a menu to the next entry, wheel up to the previous. With 3 entries, index
      // 0 gets -120 and would go to 1, while index 2 is the last, gets 120 and would go back to 1.
      // A slider is the other way round: up raises it, except at its maximum.
      delta = c->currentIndex() < c->count() - 1 ? -120 : 120;
    } else if (auto* s = qobject_cast<QSlider*>(w)) {
      delta = s->value() < s->maximum() ? 120 : -120;
    }
    const QPointF at = QRectF(w->rect()).center();
    QWheelEvent down(at, w->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &down);
  };
  const auto valueOf = [](QWidget* w) {
    if (auto* c = qobject_cast<QComboBox*>(w)) {
      return c->currentIndex();
    }
    // The cast holds because only menus and sliders are passed in.
    return static_cast<QSlider*>(w)->value();
  };
  for (QWidget* w : controls) {
    SCOPED_TRACE(w->objectName().toStdString());
    ann->input()->setFocus();
    const int before = valueOf(w);
    wheelOver(w);
    QApplication::processEvents();
    EXPECT_EQ(valueOf(w), before) << "unfocused: the wheel scrolls the page";
    EXPECT_FALSE(w->hasFocus()) << "and the wheel does not focus it";
  }
  // Focused, a control takes the wheel as usual.
  QComboBox* menu = nullptr;
  for (auto* c : findShown<QComboBox>()) {
    // A menu with one entry has no other index to move to, so the final check could not pass on
    // it.
    if (c->count() > 1 && !menu) {
      menu = c;
    }
  }
  ASSERT_TRUE(menu);
  menu->setFocus();
  ASSERT_TRUE(spinUntil([&] { return menu->hasFocus(); }));
  const int first = menu->currentIndex();
  wheelOver(menu);
  EXPECT_NE(menu->currentIndex(), first);
}

// The card rebuilt its rows inside its own resize; showing them resized it again, without end.
TEST_F(ScreensNet, TheInvitePageSettlesAfterANewLinkAtEveryScale) {
  for (const double at : {1.0, 1.25}) {
    SCOPED_TRACE(at);
    ann->c->updateSettings(ann->c->settings()->copyWith({.uiScale = at}));
    auto* open = shown<QAbstractButton>(QStringLiteral("open-settings"));
    ASSERT_TRUE(open);
    open->click();
    ASSERT_TRUE(spinUntil([&] { return shown(QStringLiteral("settings-nav-invite")) != nullptr; }));
    QTest::mouseClick(shown(QStringLiteral("settings-nav-invite")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return shown(QStringLiteral("invite-section")) != nullptr; }));
    QWidget* section = shown(QStringLiteral("invite-section"));
    InviteBook& book = ann->c->invites();
    // The list must have finished loading, or the count taken next could be too low and the wait
    // for one more invite would go wrong.
    ASSERT_TRUE(spinUntil([&] { return !book.busy(); }));
    // Taken anew in each round, as the book may already hold links. It is also the new row's
    // number: with 1 invite before, the new one is invite-link-1.
    const auto before = book.invites().size();
    auto* mint = shown<QAbstractButton>(QStringLiteral("invite-new"));
    ASSERT_TRUE(mint);
    ASSERT_TRUE(mint->isEnabled());

    // Counts resizes of the section itself, not of its children, from just before the click.
    // Returning false lets the section still handle each event.
    struct Resizes : QObject {
      int count = 0;
      bool eventFilter(QObject*, QEvent* e) override {
        count += e->type() == QEvent::Resize;
        return false;
      }
    } resizes;
    section->installEventFilter(&resizes);
    mint->click();
    ASSERT_TRUE(spinUntil([&] {
      return !book.busy() && book.invites().size() == before + 1 &&
             shown(QStringLiteral("invite-link-%1").arg(before)) != nullptr;
    }));
    // The first 20 passes give the layout time to settle; the next 20 must add nothing. A count of
    // 3 after both passes, 3 after one and 4 after the other fails.
    for (int i = 0; i < 20; ++i) {
      QApplication::processEvents();
    }
    const int settled = resizes.count;
    for (int i = 0; i < 20; ++i) {
      QApplication::processEvents();
    }
    EXPECT_EQ(resizes.count, settled) << "nothing resizes the card once the new row is laid out";
    // Catches a card resized on every pass, which would reach 20 in the first loop alone.
    EXPECT_LT(settled, 20);
    // The counter lives on the stack for this round only, while the section may still be there in
    // the next.
    section->removeEventFilter(&resizes);
    auto* link = shown<QLabel>(QStringLiteral("invite-link-%1").arg(before));
    // The new invite is expected at the end of the list, so last() and the row numbered by the old
    // count are the same one.
    EXPECT_TRUE(link->text().contains(book.invites().last().code));
  }
}

}  // namespace
}  // namespace tovrin::app
