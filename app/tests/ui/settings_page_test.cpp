// The settings page frame: which sections show, the wide and narrow layouts, Esc after a
// capture, the advanced expander, the strong filter's line and the labels beside the settings.

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QTest>

#include "app/controller/controller_preferences.h"
#include "app/platform/phone_adapters.h"
#include "app/settings/settings_labels.h"
#include "app/settings/strong_state.h"
#include "app/tests/ui/settings_fixture.h"
#include "app/ui/widgets/hover_row.h"
#include "app/ui/widgets/ui_bits.h"

namespace tovrin::app {
namespace {

using testing::byKey;
using testing::labelText;
using testing::SettingsRig;

// Only the platform is filled in; the other flags keep the defaults of Capabilities. With no voice
// and no session the table below expects nothing but App from it.
Capabilities bare() {
  Capabilities c;
  c.platform = QStringLiteral("linux");
  return c;
}

TEST(SettingsSections, FollowCapabilitiesAndSession) {
  using S = SettingsSection;
  // The variants build on one another: noPtt is copied from noDesktop, so it lacks both the window
  // and the key hook. The first row needs Capabilities::current() to report a desktop window on
  // the machine that runs the test.
  auto desktop = Capabilities::current();
  auto noDesktop = desktop;
  noDesktop.desktopWindow = false;
  auto noPtt = noDesktop;
  noPtt.pushToTalkHook = false;
  auto web = bare();
  web.platform = QStringLiteral("web");
  struct Case {
    const char* name;
    Capabilities caps;
    bool voice;
    bool session;
    std::vector<S> expected;
  } cases[] = {
      {"desktop, signed in", desktop, true, true, {S::voice, S::sounds, S::streaming, S::shortcuts, S::invite, S::app}},
      {"desktop, no voice", desktop, false, true, {S::streaming, S::shortcuts, S::invite, S::app}},
      {"no desktop window: shortcuts need the voice session",
       noDesktop,
       false,
       true,
       {S::streaming, S::invite, S::app}},
      {"no desktop window with voice",
       noDesktop,
       true,
       false,
       {S::voice, S::sounds, S::streaming, S::shortcuts, S::app}},
      {"no key hook, no desktop", noPtt, true, false, {S::voice, S::sounds, S::streaming, S::app}},
      {"web has the keyboard list", web, false, false, {S::shortcuts, S::app}},
      {"nothing: only App", bare(), false, false, {S::app}},
  };
  // Vectors compare element by element, so the order of the sections is checked along with their
  // presence.
  for (const auto& c : cases) {
    EXPECT_EQ(settingsSections(c.caps, c.voice, c.session), c.expected) << c.name;
  }
}

TEST(SettingsPageLayout, NarrowShowsTheListAndWideTheNavigationWithTheFirstSection) {
  SettingsRig rig;
  auto narrow = rig.page(599);
  // Were the page's minimum width above 599, the narrow checks below would run on some other
  // width, so this stops the test first and prints both minimums.
  ASSERT_EQ(narrow->width(), 599) << narrow->minimumSizeHint().width() << " " << narrow->minimumWidth();
  EXPECT_NE(byKey(narrow.get(), QStringLiteral("settings-sections")), nullptr);
  EXPECT_FALSE(narrow->shown());
  EXPECT_EQ(byKey(narrow.get(), QStringLiteral("settings-content")), nullptr);

  // One pixel more switches the layout. Nothing has been chosen, so the first section stands in
  // for a choice, while the narrow page in the same state has none open.
  auto wide = rig.page(600);
  EXPECT_EQ(byKey(wide.get(), QStringLiteral("settings-sections")), nullptr);
  EXPECT_EQ(wide->shown(), SettingsSection::voice);
  EXPECT_NE(byKey(wide.get(), QStringLiteral("settings-nav-voice")), nullptr);
  EXPECT_TRUE(byKey(wide.get(), QStringLiteral("settings-nav-voice"))->property("navSelected").toBool());
  EXPECT_FALSE(byKey(wide.get(), QStringLiteral("settings-nav-sounds"))->property("navSelected").toBool());
}

TEST(SettingsPageLayout, WidthIsCountedInScaledPixels) {
  SettingsRig rig;
  // The width is divided by the scale before it is compared: 880 / 1.5 is about 586.7 and stays
  // narrow, 900 / 1.5 is 600 and is already wide.
  rig.metrics.setScale(1.5);
  auto page = rig.page(880);  // 586 logical
  EXPECT_FALSE(page->wide());
  page->resize(900, 700);  // exactly 600 logical
  SettingsRig::pump();
  EXPECT_TRUE(page->wide());
  EXPECT_EQ(page->shown(), SettingsSection::voice);
}

TEST(SettingsPageLayout, NarrowChoiceSurvivesWideningAndBackReturnsToTheList) {
  SettingsRig rig;
  auto page = rig.page(400);
  auto* row = byKey<HoverRow>(page.get(), QStringLiteral("settings-nav-sounds"));
  ASSERT_NE(row, nullptr);
  QTest::mouseClick(row, Qt::LeftButton);
  SettingsRig::pump();
  EXPECT_EQ(page->shown(), SettingsSection::sounds);
  EXPECT_NE(byKey(page.get(), QStringLiteral("settings-back")), nullptr);
  EXPECT_NE(byKey(page.get(), QStringLiteral("sounds-volume")), nullptr);

  // The click was a real choice, unlike the first section that a wide page falls back to, so it
  // has to hold through 800 and back to 400, where the content shows and not the list.
  page->resize(800, 700);
  SettingsRig::pump();
  EXPECT_EQ(page->shown(), SettingsSection::sounds);
  page->resize(400, 700);
  SettingsRig::pump();
  EXPECT_EQ(page->shown(), SettingsSection::sounds);
  EXPECT_EQ(page->selected(), SettingsSection::sounds);

  QTest::mouseClick(byKey<QWidget>(page.get(), QStringLiteral("settings-back")), Qt::LeftButton);
  SettingsRig::pump();
  EXPECT_FALSE(page->shown());
  EXPECT_NE(byKey(page.get(), QStringLiteral("settings-sections")), nullptr);
}

TEST(SettingsPageLayout, OneSectionShowsItsContentWithTitleInEitherWidth) {
  SettingsRig rig(bare());
  // One width from each layout. With a single section there is nothing to choose from, so the
  // narrow page opens it by itself instead of starting at a list.
  for (int width : {400, 900}) {
    auto page = rig.page(width, false);
    EXPECT_EQ(page->shown(), SettingsSection::app) << width;
    EXPECT_NE(byKey(page.get(), QStringLiteral("settings-app")), nullptr);
    EXPECT_EQ(byKey(page.get(), QStringLiteral("settings-sections")), nullptr);
    EXPECT_EQ(byKey(page.get(), QStringLiteral("settings-nav-app")), nullptr);
    EXPECT_EQ(byKey(page.get(), QStringLiteral("settings-back")), nullptr);
  }
}

TEST(SettingsPageLayout, VoiceSessionEndingDropsItsSectionsForTheFirstRemaining) {
  SettingsRig rig;
  auto page = rig.page(900);
  ASSERT_EQ(page->shown(), SettingsSection::voice);
  // The inputs are replaced on a living page. Its shown section no longer exists, so it falls to
  // streaming, the first one in the table's "desktop, no voice" row.
  page->setInputs(rig.inputs(false));
  SettingsRig::pump();
  EXPECT_EQ(page->shown(), SettingsSection::streaming);
  EXPECT_EQ(byKey(page.get(), QStringLiteral("settings-nav-voice")), nullptr);
  EXPECT_EQ(byKey(page.get(), QStringLiteral("settings-nav-sounds")), nullptr);
}

// Sets the flag on top of the current machine's capabilities, so the back tests run the same on a
// platform without such an action.
Capabilities withSystemBack() {
  auto c = Capabilities::current();
  c.systemBack = true;
  return c;
}

TEST(SettingsPageBack, ThePageStepClosesOnlyWhereThePlatformHasASystemBack) {
  for (const bool systemBack : {false, true}) {
    SCOPED_TRACE(systemBack ? "system back" : "no system back");
    SettingsRig rig(systemBack ? withSystemBack() : Capabilities::current());
    // The page gets a raw pointer to this route. Declared before the page, the route is destroyed
    // after it.
    BackRoute route;
    auto in = rig.inputs();
    in.route = &route;
    auto page = rig.page(900, true, &in);
    ASSERT_EQ(route.size(), systemBack ? 1u : 0u);
    // pop() runs the top step, takes it off and returns true, so the page closes once and the size
    // falls to 0. On an empty route it returns false and nothing closes.
    EXPECT_EQ(route.pop(), systemBack);
    EXPECT_EQ(rig.closes, systemBack ? 1 : 0);
    EXPECT_EQ(route.size(), 0u);
    // The one step was used up by pop(), so if showing the page again registered another, the size
    // would be 1 here.
    page->hide();
    page->show();
    SettingsRig::pump();
    EXPECT_EQ(route.size(), 0u) << "the page registers its step once";
  }
}

TEST(SettingsPageBack, NarrowTheBackActionFirstLeavesTheSectionThenClosesThenMovesToTheBack) {
  SettingsRig rig(withSystemBack());
  BackRoute route;
  auto in = rig.inputs();
  in.route = &route;
  auto page = rig.page(400, true, &in);
  int movedToBack = 0;
  // Asks the route first and goes to the background only when no step is left. The three back
  // actions below walk that path: the steps go from 2 to 1, then to 0, and then movedToBack
  // becomes 1.
  BackToBackground system(
      true,
      [&movedToBack]() -> QCoro::Task<bool> {
        ++movedToBack;
        co_return true;
      },
      [&route] { return route.pop(); });
  ASSERT_EQ(route.size(), 1u) << "the list: only the page's step";

  page->select(SettingsSection::sounds);
  SettingsRig::pump();
  // The section's step lies on top of the page's. In the other order the first back action would
  // close the page instead of leaving the section.
  ASSERT_EQ(route.size(), 2u);
  // Widening shows the section beside the navigation: no step of its own; narrowing brings it back.
  page->resize(800, 700);
  SettingsRig::pump();
  EXPECT_EQ(route.size(), 1u);
  page->resize(400, 700);
  SettingsRig::pump();
  ASSERT_EQ(route.size(), 2u);

  EXPECT_TRUE(system.onBack());
  SettingsRig::pump();
  EXPECT_EQ(page->shown(), std::nullopt);
  EXPECT_NE(byKey(page.get(), QStringLiteral("settings-sections")), nullptr);
  EXPECT_EQ(rig.closes, 0);
  EXPECT_EQ(route.size(), 1u);

  EXPECT_TRUE(system.onBack());
  EXPECT_EQ(rig.closes, 1);
  EXPECT_EQ(movedToBack, 0);
  // The route is empty now, so this one reaches the callback. That is a coroutine, so events are
  // pumped before its count is read.
  EXPECT_TRUE(system.onBack());
  SettingsRig::pump();
  EXPECT_EQ(movedToBack, 1);
}

TEST(SettingsPageBack, DisposingLeavesNoStaleStep) {
  SettingsRig rig(withSystemBack());
  BackRoute route;
  auto in = rig.inputs();
  in.route = &route;
  auto page = rig.page(400, true, &in);
  page->select(SettingsSection::voice);
  SettingsRig::pump();
  ASSERT_EQ(route.size(), 2u);
  // Both steps stay on the route until events are pumped, so for a moment they outlive the page
  // they belong to.
  page.reset();
  // A back action before the removal runs finds the page gone and does nothing.
  EXPECT_TRUE(route.pop());
  EXPECT_EQ(rig.closes, 0);
  SettingsRig::pump();
  EXPECT_EQ(route.size(), 0u);
}

// Sends the key straight to the widget, so the result does not hang on which widget has the focus.
// sendEvent delivers before it returns and does not take the event over, so it can live on the
// stack.
void pressEsc(QWidget* w) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
}

TEST(SettingsPageKeys, EscClosesExceptDuringACaptureAndHalfASecondAfterIt) {
  SettingsRig rig;
  auto page = rig.page(900);
  pressEsc(page.get());
  EXPECT_EQ(rig.closes, 1);

  rig.voice->captureShortcut(ShortcutAction::mute);
  pressEsc(page.get());
  EXPECT_EQ(rig.closes, 1) << "Esc while capturing";
  rig.voice->endCapture();
  // The rig's clock is moved by hand, so no real time passes. 400 ms still holds Esc back; 100
  // more make exactly 500, where it closes again.
  rig.time.advance(400);
  pressEsc(page.get());
  EXPECT_EQ(rig.closes, 1) << "400 ms after the capture";
  rig.time.advance(100);
  pressEsc(page.get());
  EXPECT_EQ(rig.closes, 2) << "500 ms after the capture";
}

TEST(SettingsPageKeys, OtherKeysPassOnAndEscIsConsumed) {
  SettingsRig rig;
  auto page = rig.page(900);
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // Qt creates key events accepted. With the flag cleared first, it can be set afterwards only by
  // a handler that took Esc. The A key starts accepted instead, so a cleared flag shows that it
  // was passed on.
  esc.ignore();
  QCoreApplication::sendEvent(page.get(), &esc);
  EXPECT_TRUE(esc.isAccepted());
  QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
  QCoreApplication::sendEvent(page.get(), &other);
  EXPECT_FALSE(other.isAccepted());
  EXPECT_EQ(rig.closes, 1);
}

TEST(SettingsAdvancedRow, CountShowsOnlyWhileClosedAndAboveZero) {
  SettingsRig rig;
  const QString count = QStringLiteral("settings-advanced-streaming-changed");
  SettingsPageInputs in = rig.inputs(false);
  auto page = rig.page(900, false, &in);
  ASSERT_EQ(page->shown(), SettingsSection::streaming);
  EXPECT_EQ(byKey(page.get(), count), nullptr) << "nothing changed";

  // Two advanced values leave their defaults, the upload cap and the statistics switch, hence the
  // count of 2. The change comes through the controller and not the page's own controls, and the
  // page still has to show it.
  rig.controller->prefs().setStreamSettings(
      rig.controller->settings()->streaming.copyWith({.maxKbps = 30000, .showStats = true}));
  SettingsRig::pump();
  EXPECT_EQ(labelText(page.get(), count), strings(AppLanguage::uk)->settingsAdvancedChanged(2));

  QTest::mouseClick(byKey<QWidget>(page.get(), QStringLiteral("settings-advanced-streaming")), Qt::LeftButton);
  SettingsRig::pump();
  // The open state is held by the controller and saved as well, so the next start finds the
  // expander open.
  EXPECT_TRUE(rig.controller->advancedSections().contains(QStringLiteral("streaming")));
  EXPECT_EQ(byKey(page.get(), count), nullptr) << "open";
  EXPECT_NE(byKey(page.get(), QStringLiteral("stream-kbps")), nullptr);
  EXPECT_TRUE(rig.reloaded()->advancedSections.contains(QStringLiteral("streaming")));
}

TEST(StrongLine, TextAndWarningByFilterAndState) {
  const auto en = strings(AppLanguage::en);
  const QString description = en->text(TextKey::strongDescriptionLine);
  struct Case {
    NoiseFilter filter;
    std::optional<StrongState> state;
    std::optional<StrongLine> expected;
  } cases[] = {
      {NoiseFilter::off, StrongState::fellBehind, std::nullopt},
      {NoiseFilter::standard, StrongState::unavailable, StrongLine{QStringLiteral("Light on the processor."), false}},
      {NoiseFilter::standard, std::nullopt, StrongLine{QStringLiteral("Light on the processor."), false}},
      {NoiseFilter::strong, StrongState::loading, StrongLine{QStringLiteral("Strong is loading…"), false}},
      {NoiseFilter::strong, StrongState::fellBehind,
       StrongLine{
           QStringLiteral("Strong fell behind in this call (the processor is busy): Standard until the next call."),
           true}},
      {NoiseFilter::strong, StrongState::unavailable,
       StrongLine{QStringLiteral("Strong could not start on this PC: Standard is used."), true}},
      {NoiseFilter::strong, StrongState::running, StrongLine{description, false}},
      {NoiseFilter::strong, std::nullopt, StrongLine{description, false}},
  };
  // An empty expected value means no line at all, and the flag beside a text marks a warning. The
  // state matters only for the strong filter: standard keeps its line when strong is unavailable,
  // and off shows nothing even after strong fell behind.
  for (const auto& c : cases) {
    EXPECT_EQ(strongLine(*en, c.filter, c.state), c.expected)
        << noiseFilterName(c.filter) << " " << (c.state ? static_cast<int>(*c.state) : -1);
  }
  EXPECT_TRUE(strongLine(*strings(AppLanguage::uk), NoiseFilter::strong, std::nullopt)->text.contains(u'\u00A0'));
}

TEST(StrongLine, LineFollowsTheChainOncePerSecond) {
  SettingsRig rig;
  rig.voice->strong = StrongState::loading;
  auto page = rig.page(900);
  // These are the Ukrainian strings, the language the rig's page shows here.
  auto en = strings(AppLanguage::uk);
  EXPECT_EQ(labelText(page.get(), QStringLiteral("strong-state")), en->text(TextKey::strongLoadingLine));
  // Nothing tells the page about this change, so the line can only be read again by time: at 999
  // ms the old text still stands, at 1000 the new one is there.
  rig.voice->strong = StrongState::unavailable;
  rig.time.advance(999);
  EXPECT_EQ(labelText(page.get(), QStringLiteral("strong-state")), en->text(TextKey::strongLoadingLine));
  rig.time.advance(1);
  EXPECT_EQ(labelText(page.get(), QStringLiteral("strong-state")), en->text(TextKey::strongUnavailableLine));
}

TEST(SettingsLabels, EveryGroupAndActionHasItsOwnTextInBothLanguages) {
  for (auto language : {AppLanguage::uk, AppLanguage::en}) {
    const auto t = strings(language);
    QSet<QString> labels;
    QSet<QString> hints;
    // A set drops equal texts, so its size reaches 8 only if no two groups share one; a single
    // copied label would give 7. The actions and modes below are counted the same way.
    for (auto g : kSoundGroups) {
      labels.insert(label(*t, g));
      hints.insert(hint(*t, g));
    }
    EXPECT_EQ(labels.size(), 8);
    EXPECT_EQ(hints.size(), 8);
    QSet<QString> actions;
    for (auto a : kShortcutActions)
      actions.insert(label(*t, a));
    EXPECT_EQ(actions.size(), 4);
    QSet<QString> modes;
    for (auto m : {PttMode::open, PttMode::pushToTalk, PttMode::voiceActivity, PttMode::pushToMute})
      modes.insert(sendModeLine(*t, m));
    EXPECT_EQ(modes.size(), 4);
  }
  // The sets cannot notice two texts that changed places, so a few labels are compared word for
  // word.
  const auto en = strings(AppLanguage::en);
  EXPECT_EQ(label(*en, SoundGroup::connection), QStringLiteral("Connection lost and back"));
  EXPECT_EQ(label(*strings(AppLanguage::uk), SoundGroup::connection), QStringLiteral("Втрата й відновлення зв’язку"));
  EXPECT_EQ(label(*en, ShortcutAction::takeBackControl), QStringLiteral("Take back control of my game"));
}

}  // namespace
}  // namespace tovrin::app
