// The application-wide keys through the one event filter with a focused text field, and the
// views that wait on time: the connecting screen, the reset strip's expiry, the update banner.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <limits>
#include <new>
#include <vector>

#include "app/state/ui_scale.h"
#include "app/tests/ui/shell_fixture.h"
#include "app/ui/settings/settings_section.h"
#include "app/ui/shell/connecting_view.h"
#include "app/ui/shell/global_keys.h"
#include "app/ui/shell/password_reset_strip.h"
#include "app/ui/shell/update_banner.h"
#include "app/ui/widgets/tovrin_mark.h"
#include "app/ui/widgets/ui_metrics.h"
#include "app/update/update_controller.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

using testing::byKey;
using testing::labelText;

// X11 keycodes on a US layout.
constexpr quint32 kScanEqual = 21;
constexpr quint32 kScanMinus = 20;

// An active window whose text field has the focus.
struct KeysWindow {
  // Members are built in declaration order, so window already exists when field takes it as
  // parent. The window then owns the field and the layout and deletes both.
  QWidget window;
  QLineEdit* field = new QLineEdit(&window);
  KeysWindow() {
    new QVBoxLayout(&window);
    window.layout()->addWidget(field);
    window.show();
    field->setFocus();
    // Calling setFocus in a window that is not active only notes which child should get the focus;
    // activating the window makes it take effect.
    QApplication::setActiveWindow(&window);
  }
};

TEST(GlobalKeysTest, ConsumedKeysNeverReachTheFieldAndEveryKeyCountsAsInput) {
  KeysWindow w;
  QWidget& window = w.window;
  QLineEdit* field = w.field;
  GlobalKeys keys;
  int inputs = 0;
  // std::vector: QList<int>'s comparison of two empty lists trips UBSan in Qt 6.4.
  std::vector<int> steps;
  int switches = 0;
  bool capturing = false;
  keys.setInputReport([&] { ++inputs; });
  keys.add([&](QKeyEvent* e) {
    // The result is tested for presence, not for value: the reset keys give 0, which must still be
    // recorded and consumed.
    if (const auto d = scaleKeyDirection(e)) {
      steps.push_back(*d);
      return true;
    }
    return false;
  });
  keys.add([&](QKeyEvent* e) {
    // capturing is held by reference, so setting it at the end of the test changes this handler
    // without registering it again.
    if (!isSwitcherKey(e) || capturing) {
      return false;
    }
    ++switches;
    return true;
  });
  // Installed on the application, the filter sees an event before the object it is sent to, so a
  // claimed key can be stopped before the field inserts its text.
  qApp->installEventFilter(&keys);

  // text is what the key carries and typed is what the field ends up with. An empty typed does not
  // by itself mean the key was consumed: Ctrl+Shift+K expects no step and no switch, yet the field
  // inserts nothing for it, while Ctrl+Alt+= does insert its character.
  struct Case {
    const char* what;
    int key;
    Qt::KeyboardModifiers mods;
    quint32 scan;
    QString text;
    // std::vector: QList<int>'s comparison of two empty lists trips UBSan in Qt 6.4.
    std::vector<int> steps;
    int switches;
    QString typed;  // what the field got
  } cases[] = {
      {"Ctrl+Shift+= types + on US",
       Qt::Key_Plus,
       Qt::ControlModifier | Qt::ShiftModifier,
       kScanEqual,
       "+",
       {1},
       0,
       ""},
      {"Ctrl+Alt+= is left to the field",
       Qt::Key_Equal,
       Qt::ControlModifier | Qt::AltModifier,
       kScanEqual,
       "=",
       {},
       0,
       "="},
      {"Ctrl+minus", Qt::Key_Minus, Qt::ControlModifier, kScanMinus, "-", {-1}, 0, ""},
      {"Ctrl+numpad 0", Qt::Key_0, Qt::ControlModifier | Qt::KeypadModifier, 90, "0", {0}, 0, ""},
      {"digit-0 key on another layout",
       Qt::Key_Agrave,
       Qt::ControlModifier,
       kScanDigit0,
       QString::fromUtf8("à"),
       {0},
       0,
       ""},
      {"Ctrl+K", Qt::Key_K, Qt::ControlModifier, 45, "k", {}, 1, ""},
      {"Ctrl+Shift+K", Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier, 45, "K", {}, 0, ""},
      {"plain K reaches the field", Qt::Key_K, Qt::NoModifier, 45, "k", {}, 0, "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    field->clear();
    steps.clear();
    switches = 0;
    // inputs runs on through all the cases, unlike steps and switches, so each case checks the
    // difference.
    const int before = inputs;
    QKeyEvent press(QEvent::KeyPress, c.key, c.mods, c.scan, 0, 0, c.text);
    // The event goes to the QWindow, as it would from the platform, and Qt passes it on to the
    // focus widget. The application filter can thus meet one key at more than one receiver, and
    // the count of 2 below also checks that it is reported once.
    QApplication::sendEvent(window.windowHandle(), &press);
    QKeyEvent release(QEvent::KeyRelease, c.key, c.mods, c.scan, 0, 0, c.text);
    QApplication::sendEvent(window.windowHandle(), &release);
    QApplication::processEvents();
    // A press and a release were both sent, yet a scale key expects a single entry: the release
    // must not make a second step.
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(switches, c.switches);
    EXPECT_EQ(field->text(), c.typed);
    EXPECT_EQ(inputs - before, 2);  // press and release, consumed or not
  }
  capturing = true;  // while a shortcut is captured Ctrl+K is left alone
  QKeyEvent press(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier, 45, 0, 0, "k");
  QApplication::sendEvent(window.windowHandle(), &press);
  // The plain K case left switches at 0, so anything above that would come from this press.
  EXPECT_EQ(switches, 0);
  // The handlers refer to this test's locals, so the filter has to be off before they go out of
  // scope.
  qApp->removeEventFilter(&keys);
}

// X11 builds every key event in one place: a press, its release and the next press share an
// address. Each must be handled as the key it is.
TEST(GlobalKeysTest, KeyEventsBuiltAtOneAddressAreEachHandled) {
  KeysWindow w;
  QWidget& window = w.window;
  QLineEdit* field = w.field;
  GlobalKeys keys;
  int inputs = 0;
  int switches = 0;
  std::vector<int> steps;
  keys.setInputReport([&] { ++inputs; });
  keys.add([&](QKeyEvent* e) {
    if (isSwitcherKey(e)) {
      ++switches;
      return true;
    }
    if (const auto d = scaleKeyDirection(e)) {
      steps.push_back(*d);
      return true;
    }
    return false;
  });
  qApp->installEventFilter(&keys);
  // Raw storage with the size and alignment of one QKeyEvent; building each event in it guarantees
  // the shared address, which separate locals would not.
  alignas(QKeyEvent) unsigned char slot[sizeof(QKeyEvent)];
  const auto deliver = [&](QEvent::Type type, int key, Qt::KeyboardModifiers mods, quint32 scan, const QString& text) {
    auto* e = new (slot) QKeyEvent(type, key, mods, scan, 0, 0, text);
    QApplication::sendEvent(window.windowHandle(), e);
    // sendEvent is synchronous, so the event is finished with here. Placement new owns no memory,
    // so the destructor is called by hand before the slot is used again.
    e->~QKeyEvent();
  };
  const auto click = [&](int key, Qt::KeyboardModifiers mods, quint32 scan, const QString& text) {
    deliver(QEvent::KeyPress, key, mods, scan, text);
    deliver(QEvent::KeyRelease, key, mods, scan, text);
  };
  click(Qt::Key_K, Qt::ControlModifier, 45, "k");  // consumed first, so later keys meet a consumed address
  click(Qt::Key_A, Qt::NoModifier, 38, "a");
  click(Qt::Key_K, Qt::ControlModifier, 45, "k");
  click(Qt::Key_Equal, Qt::ControlModifier, kScanEqual, "=");
  click(Qt::Key_Minus, Qt::ControlModifier, kScanMinus, "-");
  click(Qt::Key_B, Qt::NoModifier, 56, "b");
  QApplication::processEvents();
  EXPECT_EQ(switches, 2);
  // Ctrl+= gives 1 and Ctrl+minus gives -1, one step for each press and release pair, in the order
  // typed.
  EXPECT_EQ(steps, (std::vector<int>{1, -1}));
  EXPECT_EQ(field->text(), "ab") << "typing after a consumed key reaches the field";
  // Six clicks of two events each make 12. A filter that told events apart by address alone would
  // take later ones for repeats and count fewer.
  EXPECT_EQ(inputs, 12);
  qApp->removeEventFilter(&keys);
}

TEST(ConnectingViewTest, SlowPartAfterTenSecondsOnlyOnce) {
  base::FakeTime time;
  UiMetrics metrics;
  bool loggedOut = false;
  auto view = std::make_unique<ConnectingView>(metrics, time);
  view->setInputs(strings(AppLanguage::en), QStringLiteral("https://chat.example"), [&] { loggedOut = true; });
  view->show();
  // One millisecond short of the ten seconds. The button already exists and is merely hidden, so
  // the test looks at isHidden, not for a missing widget.
  time.advance(9'999);
  EXPECT_TRUE(byKey(view.get(), QStringLiteral("connecting-logout"))->isHidden());
  // A rebuild does not restart the wait.
  view->setInputs(strings(AppLanguage::en), QStringLiteral("https://chat.example"), [&] { loggedOut = true; });
  // 9,999 + 1 = 10,000 ms since the view was first set up. Had the second setInputs restarted the
  // wait, only 1 ms of it would have passed here.
  time.advance(1);
  EXPECT_TRUE(view->slowShown());
  EXPECT_EQ(labelText(view.get(), QStringLiteral("connecting-server")),
            QStringLiteral("Still trying https://chat.example"));
  byKey<QPushButton>(view.get(), QStringLiteral("connecting-logout"))->click();
  EXPECT_TRUE(loggedOut);
  view.reset();
  EXPECT_EQ(time.pending(), 0u);  // gone before it fired: nothing left armed
}

// expiresAt is an absolute time in milliseconds on the clock that now_ms reads, not a duration.
// The rows are looked up below by user name, so names within one list must differ.
PasswordResetInfo resetOf(const char* user, qint64 expiresAt) {
  PasswordResetInfo r;
  r.id = QStringLiteral("r-%1").arg(QString::fromLatin1(user));
  r.username = QString::fromLatin1(user);
  r.code = QStringLiteral("AB12");
  r.expiresAt = expiresAt;
  return r;
}

TEST(PasswordResetStripTest, RowsGoAsTheyExpireAndFarExpiriesReArmCapped) {
  base::FakeTime time;
  UiMetrics metrics;
  // One fake serves as both time arguments, so a single advance moves the clock that expiries are
  // compared with and the timers that wait for them.
  PasswordResetStrip strip(metrics, time, time);
  const qint64 now = time.now_ms();
  QList<std::pair<QString, bool>> decisions;
  // old expired 1 ms before now and gets no row at all; eve and max run out 5 and 9 seconds from
  // now, so the strip has to wait twice.
  strip.setInputs(strings(AppLanguage::en),
                  {resetOf("old", now - 1), resetOf("eve", now + 5'000), resetOf("max", now + 9'000)},
                  [&](const PasswordResetInfo& r, bool approve) {
                    decisions.append({r.username, approve});
                  });
  EXPECT_EQ(byKey(&strip, QStringLiteral("reset-row-old")), nullptr);
  ASSERT_NE(byKey(&strip, QStringLiteral("reset-row-eve")), nullptr);
  EXPECT_TRUE(labelText(&strip, QStringLiteral("reset-line-eve")).contains(QStringLiteral("AB12")));
  byKey<QPushButton>(&strip, QStringLiteral("reset-approve-eve"))->click();
  byKey<QPushButton>(&strip, QStringLiteral("reset-deny-max"))->click();
  EXPECT_EQ(decisions, (QList<std::pair<QString, bool>>{{"eve", true}, {"max", false}}));
  // Now equals eve's expiry exactly, and the row is already gone: a reset counts as expired at its
  // expiry time, not one millisecond later.
  time.advance(5'000);
  EXPECT_EQ(byKey(&strip, QStringLiteral("reset-row-eve")), nullptr);
  // max was denied above but keeps its row until it expires, since the callback here only records
  // the decision and no new list is set.
  EXPECT_NE(byKey(&strip, QStringLiteral("reset-row-max")), nullptr);
  // 5,000 + 4,000 reaches max's expiry at 9,000 ms. With no rows left the strip stops its timer
  // and hides.
  time.advance(4'000);
  EXPECT_FALSE(strip.armed());
  EXPECT_TRUE(strip.isHidden());

  // An expiry beyond any timer's range waits in capped steps, never firing at once.
  const qint64 far = std::numeric_limits<qint64>::max();
  strip.setInputs(strings(AppLanguage::en), {resetOf("far", far)}, {});
  ASSERT_TRUE(strip.armed());
  // The next due time less the monotonic time is the delay actually armed: the cap, not the far
  // longer time to the expiry.
  EXPECT_EQ(time.next_due_ms() - time.monotonic_ms(), PasswordResetStrip::kMaxArmMs);
  // The capped timer runs out here, finds the reset still valid, keeps its row and arms again.
  time.advance(PasswordResetStrip::kMaxArmMs);
  EXPECT_TRUE(strip.armed());
  EXPECT_NE(byKey(&strip, QStringLiteral("reset-row-far")), nullptr);
}

// The version and the two note lists are what the tests vary; the remaining fields are fixed or
// built from the version.
AppManifest manifestOf(const QString& version, QStringList notes, QStringList notesUk) {
  AppManifest m;
  m.version = version;
  m.url = QUrl(QStringLiteral("https://chat.example/dl/%1.zip").arg(version));
  m.sha256 = QStringLiteral("00");
  m.size = 1;
  m.notes = std::move(notes);
  m.notesUk = std::move(notesUk);
  return m;
}

// Members are destroyed in reverse order, so the banner goes before the controller it points to,
// and the controller before the time it uses.
struct UpdateBannerTest : ::testing::Test {
  base::FakeTime time;
  UiMetrics metrics;
  std::optional<AppManifest> served;
  std::unique_ptr<UpdateController> controller;
  UpdateBanner banner{metrics};
  QStringList later;

  void make(UpdateController::Options options = {}) {
    // The second coroutine reads served when it runs, so a test can change the manifest between
    // checks; an empty served means there is none. Neither coroutine suspends, which lets tests
    // look at the outcome right after a check without running the event loop.
    controller = std::make_unique<UpdateController>(
        [](AppManifest, std::function<void(double)>) -> QCoro::Task<void> { co_return; },
        [this]() -> QCoro::Task<std::optional<AppManifest>> { co_return std::optional<AppManifest>(served); }, time,
        time, std::move(options));
  }
  void show(AppLanguage language) {
    banner.setInputs(controller.get(), strings(language), std::nullopt, std::nullopt,
                     [this](const QString& v) { later.append(v); });
  }
};

TEST_F(UpdateBannerTest, OfferPreviewFallsBackToEnglishAndLaterHides) {
  make();
  served = manifestOf(QStringLiteral("0.206.0"), {QStringLiteral("Faster start"), QStringLiteral("Fixes")}, {});
  controller->checkNow();
  show(AppLanguage::uk);
  ASSERT_FALSE(banner.isHidden());
  // The Ukrainian list is empty, so the English notes are shown, joined by a middle dot. The
  // fallback covers the notes alone: the button below keeps its Ukrainian label.
  EXPECT_EQ(labelText(&banner, QStringLiteral("update-notes-preview")), QString::fromUtf8("Faster start · Fixes"));
  EXPECT_NE(byKey(&banner, QStringLiteral("update-whats-new")), nullptr);
  EXPECT_EQ(byKey<QPushButton>(&banner, QStringLiteral("update-button"))->text(), QString::fromUtf8("Оновити"));
  byKey<QPushButton>(&banner, QStringLiteral("update-later"))->click();
  EXPECT_EQ(later, QStringList{QStringLiteral("0.206.0")});
  EXPECT_TRUE(banner.isHidden());

  served = manifestOf(QStringLiteral("0.207.0"), {}, {QStringLiteral("Лише українською")});
  // Later was pressed for 0.206.0, so it does not hold back 0.207.0. The banner comes back without
  // another show(), as it follows the controller by itself.
  controller->check();
  EXPECT_FALSE(banner.isHidden());
  // No English notes: no preview and no "What's new", whatever the Ukrainian list holds.
  EXPECT_EQ(byKey(&banner, QStringLiteral("update-notes-preview")), nullptr);
  EXPECT_EQ(byKey(&banner, QStringLiteral("update-whats-new")), nullptr);
}

// The App section's line sends the user to the banner's Update only while the banner offers it:
// after "Later" it says nothing, and "Check now" brings both back.
TEST_F(UpdateBannerTest, TheAppSectionPointsToUpdateOnlyWhileTheBannerOffersIt) {
  make();
  served = manifestOf(QStringLiteral("0.206.0"), {}, {});
  controller->checkNow();
  show(AppLanguage::uk);
  ASSERT_FALSE(banner.isHidden());
  EXPECT_EQ(updateLine(*strings(AppLanguage::uk), *controller),
            QString::fromUtf8("Версія 0.206.0 готова: натисни «Оновити» вгорі."));
  byKey<QPushButton>(&banner, QStringLiteral("update-later"))->click();
  ASSERT_TRUE(banner.isHidden());
  // The line is read in English while the banner is in Ukrainian: updateLine depends on the
  // strings passed in and the controller's state, not on the banner's language.
  EXPECT_EQ(updateLine(*strings(AppLanguage::en), *controller), QString());
  controller->checkNow();
  EXPECT_FALSE(banner.isHidden());
  EXPECT_EQ(updateLine(*strings(AppLanguage::en), *controller),
            QStringLiteral("Version 0.206.0 is ready: press Update at the top."));
}

TEST_F(UpdateBannerTest, RollbackWinsOverAnOfferUntilDismissed) {
  UpdateController::Options options;
  options.rolledBack = RolledBack{QStringLiteral("0.206.0"), QStringLiteral("0.205.0"), QStringLiteral("crash")};
  make(std::move(options));
  served = manifestOf(QStringLiteral("0.207.0"), {QStringLiteral("New")}, {});
  controller->checkNow();
  show(AppLanguage::en);
  // A rollback and a newer offer are both present now, and just the rollback part is built.
  ASSERT_NE(byKey(&banner, QStringLiteral("update-rolled-back")), nullptr);
  EXPECT_EQ(byKey(&banner, QStringLiteral("update-banner")), nullptr);
  byKey<QPushButton>(&banner, QStringLiteral("update-rolled-back-dismiss"))->click();
  EXPECT_EQ(byKey(&banner, QStringLiteral("update-rolled-back")), nullptr);
  // No new check was made: the offer found earlier was waiting behind the rollback notice.
  EXPECT_NE(byKey(&banner, QStringLiteral("update-banner")), nullptr);
}

TEST_F(UpdateBannerTest, NoControllerNoBanner) {
  // A version string is passed as well, but without a controller the banner still stays hidden.
  banner.setInputs(nullptr, strings(AppLanguage::en), QStringLiteral("1.0"), std::nullopt, {});
  EXPECT_TRUE(banner.isHidden());
}

TEST(WordmarkTest, MarkEdgeAndGapFollowTheSize) {
  UiMetrics metrics;
  Wordmark mark(metrics, 28, true);
  auto* m = byKey(&mark, QStringLiteral("tovrin-mark"));
  ASSERT_NE(m, nullptr);
  EXPECT_NEAR(Wordmark::markEdge(28), 51.8, 1e-9);
  EXPECT_NEAR(Wordmark::markGap(28), 9.8, 1e-9);
  // The edge of 51.8 is rounded to whole pixels, giving 52.
  EXPECT_EQ(m->width(), 52);
  // Changing the metrics is enough to resize the existing mark; the pointer fetched above stays
  // valid because the widget is not rebuilt.
  metrics.setScale(1.5);
  EXPECT_EQ(m->width(), 78);  // 51.8 x 1.5 = 77.7
}

}  // namespace
}  // namespace tovrin::app
