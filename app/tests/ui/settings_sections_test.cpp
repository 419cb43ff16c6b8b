// The sections' controls: each acts at once and its change is in settings.json for the next
// start; sliders write once per drag; rows that depend on the platform and the session.

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/controller/controller_preferences.h"
#include "app/l10n/formatting.h"
#include "app/platform/record_folders.h"
#include "app/platform/voice_notes.h"
#include "app/sound/mic_levels.h"
#include "app/sound/mic_meter.h"
#include "app/state/ui_scale.h"
#include "app/tests/ui/settings_fixture.h"
#include "app/ui/settings/settings_base.h"
#include "app/ui/settings/shortcuts_help.h"
#include "app/ui/shell/global_keys.h"

namespace tovrin::app {
namespace {

using testing::byKey;
using testing::labelText;
using testing::SettingsRig;

// Selecting may rebuild the content, so events are pumped before the caller looks up a control of
// the section.
void open(SettingsPage& page, SettingsSection section) {
  page.select(section);
  SettingsRig::pump();
}

// Finds check boxes, chips and push buttons alike through their common base.
// QAbstractButton::click() does nothing on a disabled button, so a test that clicks one sees no
// change and no failure here. A failed ASSERT leaves only this helper, not the test that called
// it. After the pump the page may have been rebuilt, so callers look their widgets up again.
void click(QWidget* root, const QString& key) {
  auto* w = byKey<QAbstractButton>(root, key);
  ASSERT_NE(w, nullptr) << key.toStdString();
  w->click();
  SettingsRig::pump();
}

// Picks an item by its key and not by its text or place, so the tests hold in either language and
// when items are added. A missing item gives a negative index and stops the helper before anything
// is chosen.
void choose(QWidget* root, const QString& menuKey, const QString& itemKey) {
  auto* menu = byKey<QComboBox>(root, menuKey);
  ASSERT_NE(menu, nullptr) << menuKey.toStdString();
  const int i = itemIndexByKey(*menu, itemKey);
  ASSERT_GE(i, 0) << itemKey.toStdString();
  menu->setCurrentIndex(i);
  // setCurrentIndex() alone does not emit activated(), which Qt keeps for a choice made by the
  // user, so the signal is sent by hand to act as one.
  emit menu->activated(i);
  SettingsRig::pump();
}

// Acts out a whole drag: press, the positions in turn, release. The positions are slider steps and
// not the values behind them; 7 on the cue volume means 0.35, for example.
void drag(QWidget* root, const QString& key, std::initializer_list<int> positions) {
  auto* slider = byKey<QSlider>(root, key);
  ASSERT_NE(slider, nullptr) << key.toStdString();
  slider->setSliderDown(true);
  for (int p : positions)
    slider->setSliderPosition(p);
  // The release is what makes the page save, so without it the drag would leave the settings as
  // they were.
  slider->setSliderDown(false);
  SettingsRig::pump();
}

// Each row names a section, one action in it and a test on the settings read back afterwards. Rows
// for switches expect the opposite of the default, since a single click flips them; if a default
// changes, its row has to change too. The doubles use qFuzzyCompare, which is relative and of
// little use around zero, so a row that stores 0 needs another comparison.
TEST(SettingsControls, EachChangeIsInSettingsJsonAfterARestart) {
  struct Case {
    const char* name;
    SettingsSection section;
    std::function<void(QWidget*)> act;
    std::function<bool(const AppSettings&)> stored;
  } cases[] = {
      {"language", SettingsSection::app, [](QWidget* p) { click(p, QStringLiteral("language-en")); },
       [](const AppSettings& s) { return s.language == AppLanguage::en; }},
      {"flash", SettingsSection::app, [](QWidget* p) { click(p, QStringLiteral("flash-taskbar")); },
       [](const AppSettings& s) { return !s.flashTaskbar; }},
      {"share activity", SettingsSection::app, [](QWidget* p) { click(p, QStringLiteral("share-activity")); },
       [](const AppSettings& s) { return !s.shareActivity; }},
      {"show activity", SettingsSection::app, [](QWidget* p) { click(p, QStringLiteral("show-activity")); },
       [](const AppSettings& s) { return !s.showActivity; }},
      {"ui scale", SettingsSection::app,
       [](QWidget* p) {
         // Position 4 stands for 1.0 in the scale test below, so 9 is five steps of 0.05 above it,
         // 1.25. The stop at 6 must leave no trace, as only the place of release is kept.
         drag(p, QStringLiteral("ui-scale"), {6, 9});
       },
       [](const AppSettings& s) { return qFuzzyCompare(s.uiScale, 1.25); }},
      {"cue volume", SettingsSection::sounds,
       [](QWidget* p) {
         // Seven steps of 0.05 give 0.35; the stop at 3 would have been 0.15.
         drag(p, QStringLiteral("sounds-volume"), {3, 7});
       },
       [](const AppSettings& s) { return qFuzzyCompare(s.soundsVolume, 0.35); }},
      {"cue switch", SettingsSection::sounds, [](QWidget* p) { click(p, QStringLiteral("sound-messages")); },
       [](const AppSettings& s) { return s.soundsOff.contains(SoundGroup::messages); }},
      {"mention notices", SettingsSection::sounds, [](QWidget* p) { click(p, QStringLiteral("mention-notify")); },
       [](const AppSettings& s) { return !s.mentionNotify; }},
      {"voice notices", SettingsSection::sounds, [](QWidget* p) { click(p, QStringLiteral("voice-notify")); },
       [](const AppSettings& s) { return !s.voiceNotify; }},
      {"microphone", SettingsSection::voice,
       [](QWidget* p) { choose(p, QStringLiteral("input-device"), QStringLiteral("input-device-option-mic-1")); },
       [](const AppSettings& s) { return s.inputDevice == QStringLiteral("mic-1"); }},
      {"speaker", SettingsSection::voice,
       [](QWidget* p) { choose(p, QStringLiteral("output-device"), QStringLiteral("output-device-option-spk-1")); },
       [](const AppSettings& s) { return s.outputDevice == QStringLiteral("spk-1"); }},
      {"noise filter", SettingsSection::voice, [](QWidget* p) { click(p, QStringLiteral("noise-filter-standard")); },
       [](const AppSettings& s) { return s.voice.noiseFilter == NoiseFilter::standard; }},
      {"own volume", SettingsSection::voice, [](QWidget* p) { drag(p, QStringLiteral("mic-level"), {30}); },
       [](const AppSettings& s) { return qFuzzyCompare(s.voice.micLevel, 1.5); }},
      {"send mode", SettingsSection::voice, [](QWidget* p) { click(p, QStringLiteral("mode-voice-activity")); },
       [](const AppSettings& s) { return s.pttMode == PttMode::voiceActivity; }},
      {"resolution", SettingsSection::streaming,
       [](QWidget* p) { choose(p, QStringLiteral("stream-size"), QStringLiteral("stream-size-option-720")); },
       [](const AppSettings& s) { return s.streaming.maxHeight == 720; }},
      {"frame rate", SettingsSection::streaming,
       [](QWidget* p) { choose(p, QStringLiteral("stream-fps"), QStringLiteral("stream-fps-option-30")); },
       [](const AppSettings& s) { return s.streaming.fps == 30; }},
      {"game audio", SettingsSection::streaming, [](QWidget* p) { click(p, QStringLiteral("stream-game-audio")); },
       [](const AppSettings& s) { return !s.streaming.gameAudio; }},
      {"full screen", SettingsSection::streaming, [](QWidget* p) { click(p, QStringLiteral("watch-fullscreen")); },
       [](const AppSettings& s) { return s.streaming.watchFullscreen; }},
      {"viewer volume", SettingsSection::streaming, [](QWidget* p) { drag(p, QStringLiteral("watch-volume"), {40}); },
       [](const AppSettings& s) { return qFuzzyCompare(s.streaming.watchVolume, 2.0); }},
      {"record voices", SettingsSection::streaming,
       [](QWidget* p) { click(p, QStringLiteral("stream-record-voices")); },
       [](const AppSettings& s) { return !s.streaming.recordVoices; }},
      {"record mic", SettingsSection::streaming, [](QWidget* p) { click(p, QStringLiteral("stream-record-mic")); },
       [](const AppSettings& s) { return !s.streaming.recordMic; }},
      {"record cap", SettingsSection::streaming,
       [](QWidget* p) { choose(p, QStringLiteral("stream-record-cap"), QStringLiteral("stream-record-cap-option-0")); },
       [](const AppSettings& s) { return s.streaming.recordCapGb == 0; }},
  };
  // Each row gets a rig and a page of its own, so a setting changed by one row cannot make a later
  // one pass.
  for (const auto& c : cases) {
    SettingsRig rig;
    auto page = rig.page(900);
    open(*page, c.section);
    c.act(page.get());
    // Checked on settings loaded anew and not on the controller's copy, which would also hold a
    // change that was never saved.
    const auto stored = rig.reloaded();
    ASSERT_TRUE(stored) << c.name;
    EXPECT_TRUE(c.stored(*stored)) << c.name;
  }
}

// A screen reader's action on a choice chooses it as a click does: saved, and after the rebuild
// the one chip of its row that is checked is the chosen one.
TEST(SettingsControls, AScreenReadersActionOnAChoiceChoosesIt) {
  struct Case {
    const char* chip;
    SettingsSection section;
    std::function<bool(const AppSettings&)> stored;
  } cases[] = {
      {"language-en", SettingsSection::app, [](const AppSettings& s) { return s.language == AppLanguage::en; }},
      {"noise-filter-standard", SettingsSection::voice,
       [](const AppSettings& s) { return s.voice.noiseFilter == NoiseFilter::standard; }},
      {"mode-voice-activity", SettingsSection::voice,
       [](const AppSettings& s) { return s.pttMode == PttMode::voiceActivity; }},
  };
  for (const auto& c : cases) {
    SettingsRig rig;
    auto page = rig.page(900);
    open(*page, c.section);
    const QString key = QString::fromLatin1(c.chip);
    auto* chip = byKey<QAbstractButton>(page.get(), key);
    ASSERT_NE(chip, nullptr) << c.chip;
    // The chip must start unchecked, or the checks after the action would pass even if the action
    // did nothing.
    ASSERT_FALSE(chip->isChecked()) << c.chip;
    // Qt owns the interface it returns, so it is not deleted here. It belongs to this chip, so it
    // must not be used once the page has been rebuilt.
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(chip);
    ASSERT_TRUE(reader && reader->actionInterface()) << c.chip;
    const QStringList actions = reader->actionInterface()->actionNames();
    ASSERT_FALSE(actions.isEmpty()) << c.chip;
    // Takes the first action offered and not a fixed name, since Qt names it differently for a
    // checkable button and a plain one.
    reader->actionInterface()->doAction(actions.first());
    SettingsRig::pump();
    const auto stored = rig.reloaded();
    ASSERT_TRUE(stored) << c.chip;
    EXPECT_TRUE(c.stored(*stored)) << c.chip << " was not saved";
    // The choice rebuilds the row, so the old pointer may be dead and the chip is looked up by its
    // key again.
    chip = byKey<QAbstractButton>(page.get(), key);
    ASSERT_NE(chip, nullptr) << c.chip;
    EXPECT_TRUE(chip->isChecked()) << c.chip;
    int checked = 0;
    // Counts only the buttons that share the chip's parent. 0 would mean that the rebuild lost the
    // choice, 2 that the former one is still checked.
    for (auto* sibling : chip->parentWidget()->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
      checked += sibling->isChecked() ? 1 : 0;
    EXPECT_EQ(checked, 1) << c.chip << ": one choice of the row is checked";
  }
}

TEST(SettingsSliders, ADragWritesOnceAtItsEndAndAKeyStepAtOnce) {
  SettingsRig rig;
  auto page = rig.page(900);
  open(*page, SettingsSection::sounds);
  // Taken after the section is open, so writes made while the page was set up do not count.
  const int before = rig.writes;
  auto* slider = byKey<StepSlider>(page.get(), QStringLiteral("sounds-volume"));
  ASSERT_NE(slider, nullptr);
  slider->setSliderDown(true);
  // Four moves, the last one to the far end. If each were saved, the count would already be four
  // higher at the check below, which comes before the release.
  for (int p : {19, 15, 10, 0})
    slider->setSliderPosition(p);
  SettingsRig::pump();
  EXPECT_EQ(rig.writes, before) << "nothing written during the drag";
  // The label follows the slider while the stored volume does not, so during a drag the two differ
  // on purpose.
  EXPECT_EQ(labelText(page.get(), QStringLiteral("sounds-volume-value")), percent(*strings(AppLanguage::uk), 0.0));
  slider->setSliderDown(false);
  SettingsRig::pump();
  EXPECT_EQ(rig.writes, before + 1);
  EXPECT_EQ(rig.controller->settings()->soundsVolume, 0.0);

  // Looked up again, as the write may have rebuilt the page and the former slider with it.
  slider = byKey<StepSlider>(page.get(), QStringLiteral("sounds-volume"));
  ASSERT_NE(slider, nullptr);
  // A key press has no release of a drag to wait for, so this one step from 0 to 0.05 is a write
  // of its own, the second since the section was opened.
  QTest::keyClick(slider, Qt::Key_Right);
  SettingsRig::pump();
  EXPECT_EQ(rig.writes, before + 2);
  EXPECT_DOUBLE_EQ(rig.controller->settings()->soundsVolume, 0.05);
}

TEST(SettingsSliders, ScaleDragShowsTheLabelButResizesOnlyAtRelease) {
  SettingsRig rig;
  auto page = rig.page(900);
  open(*page, SettingsSection::app);
  auto* slider = byKey<StepSlider>(page.get(), QStringLiteral("ui-scale"));
  ASSERT_NE(slider, nullptr);
  slider->setSliderDown(true);
  slider->setSliderPosition(9);
  // No events are pumped between the move and this check, so the label has to change within the
  // move itself.
  EXPECT_EQ(labelText(page.get(), QStringLiteral("ui-scale-label")), scaleLabel(*strings(AppLanguage::uk), 1.25));
  EXPECT_DOUBLE_EQ(rig.controller->settings()->uiScale, 1.0);
  slider->setSliderDown(false);
  SettingsRig::pump();
  EXPECT_DOUBLE_EQ(rig.controller->settings()->uiScale, 1.25);
  // Goes past the slider, straight to the controller, as the size keys do. The scale returns to
  // 1.0 and the slider has to follow to position 4.
  rig.controller->prefs().stepUiScale(0);
  SettingsRig::pump();
  EXPECT_EQ(byKey<StepSlider>(page.get(), QStringLiteral("ui-scale"))->value(), 4) << "Ctrl 0 moves the slider";
}

// Each row switches one capability off and names the controls that must go and some that must
// stay. The first row changes nothing, so it needs a machine whose current capabilities include
// the window, the activity and autostart.
TEST(AppSection, CardsFollowTheCapabilities) {
  struct Case {
    const char* name;
    std::function<void(Capabilities&)> change;
    QStringList present;
    QStringList absent;
  } cases[] = {
      {"desktop",
       [](Capabilities&) {},
       {"flash-taskbar", "share-activity", "share-activity-now", "show-activity", "run-at-startup", "start-in-tray"},
       {}},
      {"no desktop", [](Capabilities& c) { c.desktopWindow = false; }, {"show-activity"}, {"flash-taskbar"}},
      {"no activity",
       [](Capabilities& c) { c.nativeActivity = false; },
       {"show-activity"},
       {"share-activity", "share-activity-now"}},
      {"no autostart", [](Capabilities& c) { c.autostart = false; }, {}, {"run-at-startup", "start-in-tray"}},
  };
  for (const auto& c : cases) {
    auto caps = Capabilities::current();
    c.change(caps);
    // The capabilities are handed over when the rig is made, so they have to be changed before
    // this line.
    SettingsRig rig(caps);
    auto page = rig.page(900, false);
    open(*page, SettingsSection::app);
    for (const auto& key : c.present)
      EXPECT_NE(byKey(page.get(), key), nullptr) << c.name << " " << key.toStdString();
    for (const auto& key : c.absent)
      EXPECT_EQ(byKey(page.get(), key), nullptr) << c.name << " " << key.toStdString();
  }
}

TEST(AppSection, TrayStartIsDisabledWithoutAutostartButShowsItsValue) {
  SettingsRig rig;
  auto page = rig.page(900, false);
  open(*page, SettingsSection::app);
  auto* tray = byKey<QCheckBox>(page.get(), QStringLiteral("start-in-tray"));
  ASSERT_NE(tray, nullptr);
  // Autostart is off here, so the switch cannot be used, yet it still shows its own value, on.
  // Compare the voice notice's sound, which is shown unchecked while it is disabled.
  EXPECT_FALSE(tray->isEnabled());
  EXPECT_TRUE(tray->isChecked());
  EXPECT_EQ(labelText(page.get(), QStringLiteral("settings-server")), QString::fromLatin1(kDefaultServer));
  EXPECT_EQ(labelText(page.get(), QStringLiteral("settings-version")), QStringLiteral("Tovrin 0.205.0"));
}

TEST(AppSection, LogOutAsksOnlyInACallAndOnlyYesGoesOn) {
  SettingsRig rig;
  auto page = rig.page(900);
  open(*page, SettingsSection::app);
  // With no call there is no question, so the count is 1 from here on and the loop below starts
  // from that.
  click(page.get(), QStringLiteral("log-out"));
  EXPECT_EQ(rig.logOuts, 1) << "outside a call at once";

  rig.voice->call = true;
  // Two answers that must change nothing, then the one that logs out. The count is compared with 1
  // while each dialog is open, which shows both that asking does not log out by itself and that
  // the answers before it did not.
  for (const char* answer : {"log-out-cancel", "escape", "log-out-confirm"}) {
    click(page.get(), QStringLiteral("log-out"));
    // Searched from the window and not from the page, so it is found whichever of the two is its
    // parent.
    auto* dialog = page->window()->findChild<QDialog*>(QStringLiteral("log-out-dialog"));
    ASSERT_NE(dialog, nullptr) << answer;
    EXPECT_EQ(rig.logOuts, 1) << answer;
    if (QLatin1String(answer) == QLatin1String("escape")) {
      // QDialog turns Esc into reject(), so this stands for the key without depending on the
      // focus.
      dialog->reject();
    } else {
      click(dialog, QString::fromLatin1(answer));
    }
    SettingsRig::pump();
  }
  EXPECT_EQ(rig.logOuts, 2);
}

TEST(SoundsSection, RowsFollowTheKeyHookAndPlayButtonsPlayWhateverTheSwitch) {
  auto caps = Capabilities::current();
  caps.pushToTalkHook = false;
  SettingsRig rig(caps);
  auto page = rig.page(900);
  open(*page, SettingsSection::sounds);
  // Counts the groups that have a row. Of the eight groups only push to talk needs the key hook,
  // so seven are left without it.
  int rows = 0;
  for (auto g : kSoundGroups)
    rows += byKey(page.get(), QStringLiteral("sound-") + soundGroupKey(g)) != nullptr;
  EXPECT_EQ(rows, 7);
  EXPECT_EQ(byKey(page.get(), QStringLiteral("sound-push_to_talk")), nullptr);
  // This click turns the cue off, so the play button next to it is tried on a cue that would not
  // sound by itself.
  click(page.get(), QStringLiteral("sound-messages"));
  click(page.get(), QStringLiteral("sound-play-messages"));
  EXPECT_EQ(rig.voice->calls.last(), QStringLiteral("preview messages"));
  EXPECT_NE(byKey(page.get(), QStringLiteral("push-none")), nullptr);
  auto* withSound = byKey<QCheckBox>(page.get(), QStringLiteral("voice-notify-sound"));
  EXPECT_TRUE(withSound->isEnabled());
  click(page.get(), QStringLiteral("voice-notify"));
  // The old pointer may be gone after the click, so the box is looked up again. With voice notices
  // off their sound cannot apply, so it is both disabled and shown as off.
  withSound = byKey<QCheckBox>(page.get(), QStringLiteral("voice-notify-sound"));
  EXPECT_FALSE(withSound->isEnabled());
  EXPECT_FALSE(withSound->isChecked());
}

TEST(ShortcutsSection, CaptureRowsClearButtonsAndNote) {
  SettingsRig rig;
  // Bound before the page is made, so the first build already has one row with a combination and
  // one without.
  rig.voice->bound[ShortcutAction::mute] = QStringLiteral("Ctrl+M");
  auto page = rig.page(900);
  open(*page, SettingsSection::shortcuts);
  const auto t = strings(AppLanguage::uk);
  // Looks the button up on each call, because the rows are rebuilt between the checks. The key has
  // to exist, as the result is used at once.
  auto text = [&](const QString& key) { return byKey<QPushButton>(page.get(), key)->text(); };
  EXPECT_EQ(text(QStringLiteral("shortcut-mute")), QStringLiteral("Ctrl+M"));
  EXPECT_EQ(text(QStringLiteral("shortcut-deafen")), t->text(TextKey::shortcutNotSet));
  EXPECT_EQ(byKey(page.get(), QStringLiteral("shortcut-deafen-clear")), nullptr);

  click(page.get(), QStringLiteral("shortcut-deafen"));
  // Compared with a whole list and not just its last entry, so a second call made by the same
  // click would be noticed.
  EXPECT_EQ(rig.voice->calls, QStringList{QStringLiteral("capture deafen")});
  EXPECT_EQ(page->focusWidget(), page.get()) << "keys reach the capture, not a button";
  EXPECT_EQ(text(QStringLiteral("shortcut-deafen")), t->text(TextKey::shortcutPressKeys));
  // Clearing is locked during a capture for the other rows too, here for mute while deafen is
  // being set.
  EXPECT_FALSE(byKey<QWidget>(page.get(), QStringLiteral("shortcut-mute-clear"))->isEnabled());
  click(page.get(), QStringLiteral("shortcut-leave"));
  EXPECT_EQ(rig.voice->calls.size(), 1) << "another row is inert while one captures";

  // A capture of mute's combination for deafen moves it and says so.
  rig.voice->bound.erase(ShortcutAction::mute);
  rig.voice->bound[ShortcutAction::deafen] = QStringLiteral("Ctrl+M");
  rig.voice->note = QStringLiteral("Ctrl+M перенесено з дії «Вимкнути чи ввімкнути мікрофон».");
  rig.voice->endCapture();
  SettingsRig::pump();
  EXPECT_EQ(text(QStringLiteral("shortcut-mute")), t->text(TextKey::shortcutNotSet));
  EXPECT_EQ(text(QStringLiteral("shortcut-deafen")), QStringLiteral("Ctrl+M"));
  EXPECT_EQ(labelText(page.get(), QStringLiteral("shortcut-note")), *rig.voice->note);
  // The note speaks of the last capture, so the next change to a shortcut takes it away.
  click(page.get(), QStringLiteral("shortcut-deafen-clear"));
  EXPECT_EQ(byKey(page.get(), QStringLiteral("shortcut-note")), nullptr);
}

TEST(ShortcutsHelp, EntriesFollowTheModeTheKeyAndTheBoundActions) {
  const auto en = strings(AppLanguage::en);
  // Reduces the entries to their descriptions, so the bound actions can be compared without their
  // keys.
  const auto whats = [](const std::vector<HelpEntry>& entries) {
    QStringList out;
    for (const auto& e : entries)
      out << e.what;
    return out;
  };
  // With nothing bound and no key there are ten fixed entries. They come first in the lists below,
  // which is why those expect 11 with one more and skip ten with mid(10).
  const auto fixed = shortcutEntries(*en, {}, std::nullopt, PttMode::open);
  ASSERT_EQ(fixed.size(), 10u);
  EXPECT_EQ(fixed[6].keys, QStringLiteral("Ctrl +, Ctrl \u2212, Ctrl 0"));
  EXPECT_EQ(fixed[2].keys, QStringLiteral("\u2191"));
  EXPECT_EQ(fixed[9].what, QStringLiteral("This list"));
  // The key gets an entry only if one is set and the mode uses it. F8 adds a line for push to talk
  // and for push to mute, but none for voice activity, and push to talk without a key adds none
  // either.
  struct Case {
    std::optional<QString> key;
    PttMode mode;
    std::optional<QString> extra;
  } cases[] = {
      {QStringLiteral("F8"), PttMode::pushToTalk, QStringLiteral("Talk while held")},
      {QStringLiteral("F8"), PttMode::pushToMute, QStringLiteral("Mute while held")},
      {QStringLiteral("F8"), PttMode::voiceActivity, std::nullopt},
      {std::nullopt, PttMode::pushToTalk, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto entries = shortcutEntries(*en, {}, c.key, c.mode);
    EXPECT_EQ(entries.size(), c.extra ? 11u : 10u);
    if (c.extra) {
      EXPECT_EQ(entries.back(), (HelpEntry{*c.key, *c.extra}));
    }
  }
  const auto bound = shortcutEntries(*en,
                                     {{ShortcutAction::takeBackControl, QStringLiteral("Alt+Mouse 4")},
                                      {ShortcutAction::mute, QStringLiteral("Ctrl+M")}},
                                     std::nullopt, PttMode::open);
  // Take back control is given first above, yet mute is listed first, so the list does not follow
  // the order in which the bindings were written.
  EXPECT_EQ(whats(bound).mid(10),
            (QStringList{QStringLiteral("Mute and unmute"), QStringLiteral("Take back control of my game")}));
  // A null pointer is allowed here and gives just the fixed entries.
  EXPECT_EQ(shortcutEntriesOf(*en, nullptr), fixed);
}

// The scan code names the physical key whatever the layout makes of it. Left at 0, the event can
// be recognised only by the key the layout reports.
QKeyEvent key(int k, Qt::KeyboardModifiers mods, quint32 scan = 0) {
  return QKeyEvent(QEvent::KeyPress, k, mods, scan, 0, 0);
}

TEST(ShortcutsHelp, CtrlSlashOpensTheListOnceAndNeverDuringACapture) {
  // The key counts if it is reported as a slash or sits where the slash is. Alt, AltGr and Meta
  // rule it out, Shift does not, as Ctrl+Shift+/ arrives as a question mark. The last row is the
  // exception to the position: a layout can have minus there, as the German one does, and Ctrl
  // with minus already changes the size.
  struct Case {
    const char* name;
    QKeyEvent event;
    bool help;
  } cases[] = {
      {"Ctrl+/", key(Qt::Key_Slash, Qt::ControlModifier), true},
      {"Ctrl+Shift+/", key(Qt::Key_Question, Qt::ControlModifier | Qt::ShiftModifier, kScanSlash), true},
      {"the slash key on another layout", key(Qt::Key_Period, Qt::ControlModifier, kScanSlash), true},
      {"Ctrl+Alt+/", key(Qt::Key_Slash, Qt::ControlModifier | Qt::AltModifier), false},
      {"AltGr", key(Qt::Key_Slash, Qt::ControlModifier | Qt::GroupSwitchModifier), false},
      {"Meta", key(Qt::Key_Slash, Qt::ControlModifier | Qt::MetaModifier), false},
      {"no Ctrl", key(Qt::Key_Slash, Qt::NoModifier), false},
      {"a size key on the slash position", key(Qt::Key_Minus, Qt::ControlModifier, kScanSlash), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isShortcutsHelpKey(c.event), c.help) << c.name;

  // The helper takes these by reference, so they are declared before it and outlive it.
  UiMetrics metrics;
  GlobalKeys keys;
  QWidget window;
  bool capturing = false;
  ShortcutsHelpKey help(
      keys, window, metrics,
      {.entries = [] { return shortcutEntries(*strings(AppLanguage::en), {}, std::nullopt, PttMode::open); },
       .suppressed = [&] { return capturing; },
       .texts = [] { return strings(AppLanguage::en); }});
  auto slash = key(Qt::Key_Slash, Qt::ControlModifier);
  capturing = true;
  // While a capture runs the press is not taken: onKey() returns false, so the event is left for
  // others to handle. The lambda reads capturing at each press, so changing the variable is
  // enough.
  EXPECT_FALSE(help.onKey(&slash));
  EXPECT_FALSE(help.open());
  capturing = false;
  EXPECT_TRUE(help.onKey(&slash));
  EXPECT_TRUE(help.open());
  EXPECT_EQ(window.findChildren<QDialog*>(QStringLiteral("shortcuts-dialog")).size(), 1);
  // The second press is taken as well, though it opens nothing new; there is still a single dialog
  // in the window.
  EXPECT_TRUE(help.onKey(&slash));
  EXPECT_EQ(window.findChildren<QDialog*>(QStringLiteral("shortcuts-dialog")).size(), 1);
  click(window.findChild<QDialog*>(QStringLiteral("shortcuts-dialog")), QStringLiteral("shortcuts-close"));
  // Closing by the dialog's own button has to be noticed by the helper, or it would take the list
  // for open.
  EXPECT_FALSE(help.open());
}

// Stands in for the system's folder dialogs: it shows nothing, keeps what it was asked and answers
// with what the test has set.
class FakeFolders final : public RecordFolders {
 public:
  // What the platform offers when the user has chosen no folder.
  std::optional<QString> fallback = QStringLiteral("/home/ann/Videos/Tovrin");
  int lookups = 0;
  QStringList opened;
  std::optional<QString> defaultFolder() override {
    ++lookups;
    return fallback;
  }
  void open(const QString& folder, bool create) override {
    // The suffix keeps the create flag in the same list as the folder, so one comparison covers
    // both.
    opened << folder + (create ? QStringLiteral(" +create") : QString());
  }
  void pick(const QString& initial, Chosen done) override {
    pickedFrom = initial;
    // Answers before pick() returns, so the tests need not wait for a dialog. An empty picked
    // stands for a dialog closed without a choice.
    done(picked);
  }
  std::optional<QString> picked;
  QString pickedFrom;
};

TEST(StreamingSection, RecordingFolderIsPickedAndOpenedWithoutAShell) {
  SettingsRig rig;
  FakeFolders folders;
  std::optional<QString>& picked = folders.picked;
  const QString& pickedFrom = folders.pickedFrom;
  // The page gets only a pointer to the fake, which is declared first and so outlives it.
  auto in = rig.inputs(false);
  in.recordFolders = &folders;
  auto page = rig.page(900, false, &in);
  open(*page, SettingsSection::streaming);
  EXPECT_EQ(labelText(page.get(), QStringLiteral("stream-record-folder")), *folders.fallback);
  click(page.get(), QStringLiteral("stream-record-folder-open"));
  // No folder is chosen yet, so the default one is opened and may be created on the way, since it
  // need not exist before the first recording.
  EXPECT_EQ(folders.opened.last(), *folders.fallback + QStringLiteral(" +create"));

  picked = QStringLiteral("/data/clips");
  click(page.get(), QStringLiteral("stream-record-folder-change"));
  // The picker starts from the folder in use, which is still the default at this point.
  EXPECT_EQ(pickedFrom, *folders.fallback);
  EXPECT_EQ(rig.controller->settings()->streaming.recordFolder, QStringLiteral("/data/clips"));
  click(page.get(), QStringLiteral("stream-record-folder-open"));
  EXPECT_EQ(folders.opened.last(), QStringLiteral("/data/clips")) << "a chosen folder is never made";

  // Picking the default by hand is the same as choosing nothing: no path is stored, so the setting
  // goes on following whatever the platform's default is.
  picked = folders.fallback;
  click(page.get(), QStringLiteral("stream-record-folder-change"));
  EXPECT_EQ(rig.controller->settings()->streaming.recordFolder, std::nullopt) << "the default is stored as none";
  EXPECT_EQ(labelText(page.get(), QStringLiteral("stream-record-folder")), *folders.fallback);
  // A picker closed without a choice must not store a folder.
  picked.reset();
  click(page.get(), QStringLiteral("stream-record-folder-change"));
  EXPECT_EQ(rig.controller->settings()->streaming.recordFolder, std::nullopt);
  EXPECT_EQ(folders.lookups, 1) << "the default folder is looked up once per page";
}

TEST(StreamingSection, WithoutServerRecordingTheSwitchIsOffAndTheRestStillWorks) {
  SettingsRig rig;
  // Recording is stored as on before the page is made, though the server side it needs is not
  // there.
  rig.controller->prefs().setStreamSettings(rig.controller->settings()->streaming.copyWith({.record = true}));
  auto page = rig.page(900, false);
  open(*page, SettingsSection::streaming);
  auto* record = byKey<QCheckBox>(page.get(), QStringLiteral("stream-record"));
  ASSERT_NE(record, nullptr);
  // The switch shows what will happen and not what is stored, so it is off although the setting is
  // on. The setting is left alone, so the user's wish is not lost.
  EXPECT_FALSE(record->isChecked());
  EXPECT_FALSE(record->isEnabled());
  EXPECT_NE(byKey(page.get(), QStringLiteral("stream-record-unsupported")), nullptr);
  EXPECT_TRUE(rig.controller->settings()->streaming.record) << "the stored value is kept";
  EXPECT_TRUE(byKey<QWidget>(page.get(), QStringLiteral("stream-record-voices"))->isEnabled());
  EXPECT_NE(byKey(page.get(), QStringLiteral("stream-record-cap")), nullptr);
}

TEST(StreamingSection, NativeSizeStoresNoneAndTheUploadCapCountsOnlyOffItsDefault) {
  SettingsRig rig;
  // The upload slider sits under the advanced expander, so it exists only while that is open.
  rig.controller->prefs().setAdvancedOpen(QStringLiteral("streaming"), true);
  auto page = rig.page(900, false);
  open(*page, SettingsSection::streaming);
  choose(page.get(), QStringLiteral("stream-size"), QStringLiteral("stream-size-option-720"));
  EXPECT_EQ(rig.controller->settings()->streaming.maxHeight, 720);
  choose(page.get(), QStringLiteral("stream-size"), QStringLiteral("stream-size-option-native"));
  // The native size has no height of its own, so it is stored as no limit at all, not as a number.
  EXPECT_EQ(rig.controller->settings()->streaming.maxHeight, std::nullopt);

  const int before = rig.writes;
  // The upload slider counts tenths of Mbit/s, so a stored 16500 sits at 16.5.
  auto* kbps = byKey<QSlider>(page.get(), QStringLiteral("stream-kbps"));
  ASSERT_NE(kbps, nullptr);
  kbps->setSliderDown(true);
  // 300 tenths are 30 Mbit/s, stored as 30000 kbit/s. As with the other sliders, the label shows
  // it at once and the write waits for the release.
  kbps->setSliderPosition(300);
  EXPECT_EQ(labelText(page.get(), QStringLiteral("stream-kbps-label")), QStringLiteral("30\u00A0Мбіт/с"));
  EXPECT_EQ(rig.writes, before);
  kbps->setSliderDown(false);
  SettingsRig::pump();
  EXPECT_EQ(rig.controller->settings()->streaming.maxKbps, 30000);
  // Only the upload cap is off its default, so the count is 1. The size chosen above is not an
  // advanced value and would not count.
  EXPECT_EQ(streamingAdvancedChanged(rig.controller->settings()->streaming), 1);
  // 158 would be 15.8 Mbit/s, but 16000 is stored, so the value is rounded on its way to the
  // settings. 16000 is also the default, which brings the count back to 0.
  drag(page.get(), QStringLiteral("stream-kbps"), {158});
  EXPECT_EQ(rig.controller->settings()->streaming.maxKbps, 16000);
  EXPECT_EQ(streamingAdvancedChanged(rig.controller->settings()->streaming), 0);
}

TEST(VoiceSection, TheMicrophoneCheckFollowsTheCallsChainAndRunsOnlyOnTheVoiceSection) {
  SettingsRig rig;
  rig.voice->call = true;
  // A chain with one frame and a held peak of -6 dB, as it is found when the check begins.
  CaptureChainState chain;
  chain.installed = true;
  chain.frames = 1;
  chain.inPeakHoldDb = -6;
  rig.voice->chainState = chain;
  auto page = rig.page(900);
  ASSERT_NE(page->meter(), nullptr);
  // The bar is there but hidden. isVisibleTo() asks whether it would show along with the page, so
  // the answer does not depend on the window being on screen.
  EXPECT_FALSE(byKey(page.get(), QStringLiteral("mic-check-level"))->isVisibleTo(page.get()))
      << "no bar before the check";
  click(page.get(), QStringLiteral("mic-check"));
  ASSERT_TRUE(page->meter()->running());
  EXPECT_EQ(byKey<QAbstractButton>(page.get(), QStringLiteral("mic-check"))->text(),
            QStringLiteral("Зупинити перевірку"));
  EXPECT_EQ(labelText(page.get(), QStringLiteral("mic-check-hint")),
            QStringLiteral("У розмові: що вловлює твій мікрофон."));
  // The chain's peak counts only while its frame counter moves.
  rig.time.advance(50);
  EXPECT_LT(page->meter()->fill(), 0.1);
  // The frame counter moves from 1 to 2 while the peak stays the same, and that alone makes the
  // peak count: -6 dB fills 0.9 of the bar.
  rig.voice->chainState->frames = 2;
  rig.time.advance(50);
  SettingsRig::pump();
  EXPECT_NEAR(page->meter()->fill(), 0.9, 1e-9);
  auto* bar = byKey(page.get(), QStringLiteral("mic-check-level"));
  auto* fill = byKey(page.get(), QStringLiteral("mic-check-fill"));
  ASSERT_TRUE(bar && fill);
  // Widths are whole pixels, so the fill may be off by one.
  EXPECT_NEAR(fill->width(), bar->width() * 0.9, 1.0);

  // Leaving the call switches the source: outside a call without a recorder there is none.
  rig.voice->call = false;
  // Changing the fake's call flag tells nobody. This passes the news on, and the page then stops
  // the meter and takes the button away.
  rig.voice->announce();
  SettingsRig::pump();
  EXPECT_FALSE(page->meter()->running());
  EXPECT_EQ(byKey(page.get(), QStringLiteral("mic-check")), nullptr);

  rig.voice->call = true;
  rig.voice->announce();
  SettingsRig::pump();
  // The call is back, so the button exists again and a new check can be started for the section
  // change below.
  click(page.get(), QStringLiteral("mic-check"));
  ASSERT_TRUE(page->meter()->running());
  open(*page, SettingsSection::sounds);
  EXPECT_FALSE(page->meter()->running()) << "another section stops the meter";
}

// Records nothing; keeps the microphone names it was asked to record from.
class NamingNotes final : public VoiceNotes {
 public:
  EventStreamPtr<NoteEvent> record(const std::optional<QString>& microphone) override {
    microphones.push_back(microphone);
    // A stream with no events: the check counts as running, but no level ever arrives.
    return EventStream<NoteEvent>::make();
  }
  void finish() override {}
  void cancel() override {}
  QCoro::Task<DecodedClip> decode(QByteArray) override { co_return DecodedClip{}; }
  std::vector<std::optional<QString>> microphones;
};

TEST(VoiceSection, OutsideACallTheCheckRecordsTheMicrophoneTheControllerNames) {
  // The chosen input's id ("mic-1") is not a name the recorder knows: only the controller's name counts.
  for (const bool toneMode : {true, false}) {
    SCOPED_TRACE(toneMode ? "test-tone mode" : "no session microphone");
    SettingsRig rig;
    // An input device is chosen on purpose, so the test fails if its id is passed on to the
    // recorder.
    rig.voice->set({.inputDevice = Nullable<QString>(QStringLiteral("mic-1"))});
    rig.controller->setTestToneMic(toneMode);
    // Shared with the page, while the test keeps its own share to read the names afterwards.
    auto notes = std::make_shared<NamingNotes>();
    auto in = rig.inputs();
    in.recorder = notes;
    auto page = rig.page(900, true, &in);
    click(page.get(), QStringLiteral("mic-check"));
    ASSERT_TRUE(page->meter()->running());
    const std::optional<QString> expected =
        toneMode ? std::optional<QString>(QStringLiteral("tone:440")) : std::nullopt;
    // One entry exactly, so the recorder was started once. Without a session microphone it is
    // handed an empty name and not the chosen id.
    EXPECT_EQ(notes->microphones, std::vector<std::optional<QString>>{expected});
  }
}

// Fails its first play with the library's words for a missing speaker, then plays.
class FlakyPlayer : public TestTonePlayer {
 public:
  QCoro::Task<void> play(std::optional<QString> deviceId, std::optional<QString>) override {
    // The list also counts the plays, so its size tells the first one from the rest.
    devices.push_back(deviceId);
    // The co_return below makes this a coroutine, so the exception is kept in the task and reaches
    // the caller when it awaits it, not at the call itself.
    if (devices.size() == 1)
      throw TestToneFailure(QStringLiteral("The chosen speaker is not connected. Plug it in or pick another."));
    co_return;
  }
  std::vector<std::optional<QString>> devices;
};

// The parameters are copied into the coroutine's frame, so the player lives as long as the task
// does. A capturing lambda that was itself a coroutine would keep its captures in the lambda
// object instead. asked is a plain pointer and has to outlive the task.
QCoro::Task<std::shared_ptr<TestTonePlayer>> handOut(std::shared_ptr<FlakyPlayer> player, int* asked) {
  ++*asked;
  std::shared_ptr<TestTonePlayer> out = player;
  co_return out;
}

TEST(VoiceSection, TheTestSoundShowsWhyItFailedUntilTheNextPlayAndAsksForItsPlayerOnce) {
  {
    SettingsRig rig;
    auto page = rig.page(900);
    // This rig offers no way to get a player, so the page has to say so and give the button its
    // usual text back, ready for another try.
    click(page.get(), QStringLiteral("test-sound"));
    EXPECT_EQ(labelText(page.get(), QStringLiteral("test-sound-error")),
              QStringLiteral("Tovrin не може тут відтворити тестовий звук."))
        << "no player here";
    EXPECT_EQ(byKey<QAbstractButton>(page.get(), QStringLiteral("test-sound"))->text(),
              QStringLiteral("Тестовий звук"));
  }
  SettingsRig rig;
  rig.voice->setOutputDevice(QStringLiteral("spk-1"));
  auto player = std::make_shared<FlakyPlayer>();
  int asked = 0;
  auto in = rig.inputs();
  in.testTone = [player, &asked] { return handOut(player, &asked); };
  auto page = rig.page(900, true, &in);
  click(page.get(), QStringLiteral("test-sound"));
  // The library's English words do not reach the user: the page shows its own text for this
  // failure in the current language.
  EXPECT_EQ(labelText(page.get(), QStringLiteral("test-sound-error")),
            QStringLiteral("Вибрані динаміки не під’єднано. Під’єднай їх або вибери інші."));
  click(page.get(), QStringLiteral("test-sound"));
  EXPECT_EQ(byKey(page.get(), QStringLiteral("test-sound-error")), nullptr) << "gone with the next play";
  // The failed first play does not throw the player away; the second one uses the same, and both
  // were sent to the chosen speaker.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(player->devices, (std::vector<std::optional<QString>>{QStringLiteral("spk-1"), QStringLiteral("spk-1")}));
}

TEST(VoiceSection, WithoutTheChainOnlyOpenAndPushToTalkAndNoProcessingCards) {
  SettingsRig rig;
  rig.voice->chain = false;
  // With the expander closed the click filter would be missing anyway; open, its absence can only
  // come from the chain that is not there.
  rig.controller->prefs().setAdvancedOpen(QStringLiteral("voice"), true);
  auto page = rig.page(900);
  for (const char* key : {"mode-open", "mode-ptt", "level-voices", "input-device"})
    EXPECT_NE(byKey(page.get(), QString::fromLatin1(key)), nullptr) << key;
  for (const char* key : {"mode-voice-activity", "mode-ptm", "noise-filter", "mic-level", "click-filter"})
    EXPECT_EQ(byKey(page.get(), QString::fromLatin1(key)), nullptr) << key;
}

TEST(VoiceSection, PushToTalkWithoutAKeyCapturesAndTheChipsIgnorePressesMeanwhile) {
  SettingsRig rig;
  auto page = rig.page(900);
  click(page.get(), QStringLiteral("mode-ptt"));
  EXPECT_EQ(rig.voice->calls.last(), QStringLiteral("mode push_to_talk"));
  // Starts the wait for a key as the page would, since the fake's mode change only records the
  // call.
  rig.voice->captureKey();
  SettingsRig::pump();
  const auto t = strings(AppLanguage::uk);
  EXPECT_EQ(byKey<QPushButton>(page.get(), QStringLiteral("ptt-key"))->text(), t->text(TextKey::voicePressAKey));
  // Counted during the capture, so the two clicks below have to leave the number as it is; a mode
  // changed now would pull the capture from under the user.
  const auto calls = rig.voice->calls.size();
  click(page.get(), QStringLiteral("mode-open"));
  click(page.get(), QStringLiteral("ptt-key"));
  EXPECT_EQ(rig.voice->calls.size(), calls);
  EXPECT_EQ(byKey(page.get(), QStringLiteral("ptt-release")), nullptr);
}

// The key row appears below the send modes, under the fold of a short window: choosing push to
// talk (or to mute) brings it into view, and no frame on the way shows the page higher up than
// where the reader was.
TEST(VoiceSection, ChoosingAKeyModeBringsTheKeyRowIntoViewWithoutAJump) {
  for (const char* mode : {"mode-ptt", "mode-ptm"}) {
    SettingsRig rig;
    auto page = rig.page(900);
    // Low enough that the send modes lie below the visible part, which gives the page something to
    // scroll.
    page->resize(900, 320);
    SettingsRig::pump();
    auto* area = byKey<QScrollArea>(page.get(), QStringLiteral("settings-content"));
    ASSERT_NE(area, nullptr);
    auto* chip = byKey<QAbstractButton>(page.get(), QString::fromLatin1(mode));
    ASSERT_NE(chip, nullptr);
    area->ensureWidgetVisible(chip);
    const int before = area->verticalScrollBar()->value();
    // From a scroll place of 0 no frame could show the page higher up, so the test would prove
    // nothing.
    ASSERT_GT(before, 0) << mode << ": the modes are below the top";
    // The scroll place of every content frame that is painted from the click on.
    QList<std::pair<QObject*, int>> painted;
    // An event filter that only looks on. Each paint is noted with the scroll area it belongs to
    // and that area's place at the moment, so a jump that lasts a single frame is caught as well.
    struct PaintWatch : QObject {
      QList<std::pair<QObject*, int>>* painted = nullptr;
      bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
          // The filter sits on both the viewport and the content widget, so it climbs from the
          // painted object to the nearest scroll area.
          for (QObject* up = o; up; up = up->parent()) {
            if (auto* a = qobject_cast<QScrollArea*>(up)) {
              *painted << std::pair<QObject*, int>(a, a->verticalScrollBar()->value());
              break;
            }
          }
        }
        // False lets the event go on to the widget; true would stop the painting that is being
        // watched.
        return false;
      }
    } watch;
    watch.painted = &painted;
    // The rebuild makes a new scroll area that has no filter yet, so this runs again at each poll.
    // Installing the same filter twice on an object does not make it fire twice.
    auto watchAll = [&] {
      for (auto* a : page->findChildren<QScrollArea*>(QStringLiteral("settings-content"))) {
        a->viewport()->installEventFilter(&watch);
        if (a->widget())
          a->widget()->installEventFilter(&watch);
      }
    };
    watchAll();
    // Clicked directly and not through the helper, whose pump could draw the rebuilt content
    // before the filter is on it.
    chip->click();
    QScrollArea* shown = nullptr;
    // Until the rebuilt content has been drawn.
    EXPECT_TRUE(QTest::qWaitFor([&] {
      watchAll();
      shown = byKey<QScrollArea>(page.get(), QStringLiteral("settings-content"));
      // area may have been deleted by now, so it is only compared and not used. Waiting for a
      // paint of the new area makes sure that there is a frame to judge.
      return shown && shown != area &&
             std::any_of(painted.begin(), painted.end(), [shown](const auto& p) { return p.first == shown; });
    })) << mode
        << ": " << painted.size() << " frames, rebuilt " << (shown != area);
    ASSERT_NE(shown, nullptr);
    auto* key = byKey<QWidget>(shown->widget(), QStringLiteral("ptt-key"));
    ASSERT_NE(key, nullptr) << mode;
    // The key row in the viewport's coordinates, so lying inside the viewport's rectangle means
    // that it is fully in view.
    const QRect r(key->mapTo(shown->viewport(), QPoint(0, 0)), key->size());
    EXPECT_TRUE(shown->viewport()->rect().contains(r))
        << mode << ": the key row at " << r.top() << ".." << r.bottom() << " of " << shown->viewport()->height();
    // Covers the frames of the old content as well as the new. A rebuilt area that was first drawn
    // at 0 and then scrolled down would fail here, even though it ends in the right place.
    for (const auto& [where, v] : painted)
      EXPECT_GE(v, before) << mode << ": a frame showed the page at " << v << " from " << before;
  }
}

TEST(VoiceSection, ClickFilterIsOffAndDisabledWhileTheNoiseFilterIsOff) {
  SettingsRig rig;
  rig.controller->prefs().setAdvancedOpen(QStringLiteral("voice"), true);
  // setField() replaces the whole voice group, so the new value is a copy of the current one with
  // just the filter changed; the click filter keeps its stored value.
  rig.controller->prefs().setField(&AppSettings::voice,
                                   rig.controller->settings()->voice.copyWith({.noiseFilter = NoiseFilter::off}));
  auto page = rig.page(900);
  auto* click = byKey<QCheckBox>(page.get(), QStringLiteral("click-filter"));
  ASSERT_NE(click, nullptr);
  // The click filter has nothing to work with while the noise filter is off, so it is shown as
  // off, but its stored value stays on and returns with the filter.
  EXPECT_FALSE(click->isChecked());
  EXPECT_FALSE(click->isEnabled());
  EXPECT_TRUE(rig.controller->settings()->voice.clickFilter);
  // strongLine() gives no line for the off filter, so there is no label either.
  EXPECT_EQ(byKey(page.get(), QStringLiteral("strong-state")), nullptr);
}

TEST(VoiceSection, ReleaseDelayMovesInFiftyMillisecondSteps) {
  SettingsRig rig;
  rig.controller->prefs().setAdvancedOpen(QStringLiteral("voice"), true);
  // Both a key and a mode that uses it are set before the page is made, and the expander is open,
  // so the delay's slider is there from the start.
  rig.voice->pttKey = QStringLiteral("F8");
  rig.voice->setMode(PttMode::pushToTalk);
  auto page = rig.page(900);
  EXPECT_EQ(labelText(page.get(), QStringLiteral("ptt-release-value")), QStringLiteral("150 мс"));
  // Ten steps of 50 ms make 500; the 150 shown before the drag is the third step.
  drag(page.get(), QStringLiteral("ptt-release"), {10});
  EXPECT_EQ(rig.controller->settings()->pttReleaseMs, 500);
  EXPECT_EQ(byKey(page.get(), QStringLiteral("settings-advanced-voice-changed")), nullptr) << "open: no count";
}

}  // namespace
}  // namespace tovrin::app
