// Renders every settings section, card and dialog in Ukrainian and English to PNG files under
// the build folder, and fails on a character the loaded fonts cannot draw or a keyed control
// laid out outside the picture.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QRawFont>
#include <QScrollArea>
#include <QScrollBar>

#include "app/controller/controller_preferences.h"
#include "app/tests/ui/gallery_checks.h"
#include "app/tests/ui/settings_fixture.h"
#include "app/tests/ui/shell_fixture.h"
#include "app/ui/settings/shortcuts_help.h"
#include "app/ui/shell/shell.h"
#include "app/ui/voice/setup_check_card.h"
#include "app/ui/voice/windows_changes_card.h"
#include "app/ui/widgets/app_fonts.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {
namespace {

using testing::SettingsRig;

// The two languages the gallery tests go through; their names end up in the picture names.
const AppLanguage kLanguages[] = {AppLanguage::uk, AppLanguage::en};

struct SettingsGallery : ::testing::Test {
  static inline QStringList families;
  // Loaded once for the suite, before any widget is drawn.
  static void SetUpTestSuite() { families = loadAppFonts(QStringLiteral(TOVRIN_ASSET_DIR)); }
  QString dir = QStringLiteral(TOVRIN_GALLERY_DIR);

  void SetUp() override {
    // Without the app's own font the pictures would be drawn and measured with a fallback, and the
    // checks for missing characters and cut text would mean little.
    ASSERT_TRUE(families.contains(QStringLiteral("IBM Plex Sans"))) << families.join(", ").toStdString();
    QDir().mkpath(dir);
  }

  // Lays the widget out at the given size, checks it and saves its picture. The name becomes the
  // file name, so two shots with one name would overwrite each other.
  void shoot(QWidget* root, QSize size, const QString& name) {
    root->resize(size);
    root->show();
    // The new size takes effect through posted events, so positions are measured after they are
    // handled.
    SettingsRig::pump();
    const QStringList problems = gallery::pictureProblems(root);
    // Not fatal, so the picture is still saved and can be looked at when a check fails.
    EXPECT_TRUE(problems.isEmpty()) << name.toStdString() << ": " << problems.join("; ").toStdString();
    const QString file = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    EXPECT_TRUE(root->grab().save(file)) << file.toStdString();
  }

  // Fills the page with as much as it can show: open advanced parts, a bound shortcut, a key, a
  // note, a warning and a Windows change. Call it after setting the scale, since the theme is
  // built from rig.metrics.
  static void dress(SettingsRig& rig, AppLanguage language) {
    applyTovrinTheme(*qApp, rig.metrics);
    rig.controller->prefs().setLanguage(language);
    rig.controller->prefs().setAdvancedOpen(QStringLiteral("voice"), true);
    rig.controller->prefs().setAdvancedOpen(QStringLiteral("streaming"), true);
    // These fields are set directly and emit nothing; the set() call at the end announces them
    // together with the stored changes.
    rig.voice->bound[ShortcutAction::mute] = QStringLiteral("Ctrl+Shift+M");
    rig.voice->pttKey = QStringLiteral("Mouse 4");
    rig.voice->note = QStringLiteral("Mouse 4 moved from Mute and unmute.");
    rig.voice->unavailable = QStringLiteral("Push to talk is not available: hook refused");
    rig.voice->strong = StrongState::fellBehind;
    WindowsChange c;
    c.kind = WindowsChangeKind::micUnmute;
    c.device = QStringLiteral("{mic}");
    c.label = QStringLiteral("Headset Microphone");
    c.before = true;
    c.after = false;
    c.at = 1772521500000;
    rig.voice->set({.pttMode = PttMode::pushToTalk, .windowsChanges = std::vector<WindowsChange>{c}});
  }
};

// Takes the wide page section by section, then the same page at 480 wide, where the list and an
// opened section are shown one at a time.
TEST_F(SettingsGallery, EverySectionWideAndTheNarrowList) {
  for (auto language : kLanguages) {
    SettingsRig rig;
    dress(rig, language);
    auto in = rig.inputs();
    // The plain inputs leave this callback out; an empty one is enough for the page to offer the
    // setup check.
    in.openSetupCheck = [] {};
    auto page = rig.page(1000, true, &in);
    const QString lang = languageName(language);
    for (auto section : page->sections()) {
      page->select(section);
      // Tall enough that a section's cards show without scrolling.
      shoot(page.get(), {1000, 2200}, QStringLiteral("settings-%1-%2").arg(sectionKey(section), lang));
    }
    // Returns to the list before the narrow shot, because the loop above leaves the last section
    // open.
    page->back();
    shoot(page.get(), {480, 720}, QStringLiteral("settings-list-%1").arg(lang));
    page->select(SettingsSection::shortcuts);
    shoot(page.get(), {480, 1200}, QStringLiteral("settings-sub-shortcuts-%1").arg(lang));
  }
}

// Shows two states that need a press to appear: the running meter and the error line under the
// test sound.
TEST_F(SettingsGallery, TheMicrophoneCheckRunningAndAFailedTestSound) {
  for (auto language : kLanguages) {
    SettingsRig rig;
    dress(rig, language);
    // Both the call and the chain state are set before the page is built, so the check has a
    // running capture chain to read its level from instead of a recorder.
    rig.voice->call = true;
    CaptureChainState chain;
    chain.installed = true;
    chain.inPeakHoldDb = -9;
    rig.voice->chainState = chain;
    auto page = rig.page(1000);
    page->findChild<QAbstractButton*>(QStringLiteral("mic-check"))->click();
    SettingsRig::pump();
    // Fake time moves in two steps with the frame count changed between them, so the meter sees
    // the chain progress while it runs.
    rig.time.advance(50);
    rig.voice->chainState->frames = 1;
    rig.time.advance(50);
    // The rig's inputs carry no test-tone player, so the press ends in the error line that is
    // required below.
    page->findChild<QAbstractButton*>(QStringLiteral("test-sound"))->click();
    SettingsRig::pump();
    ASSERT_NE(page->findChild<QWidget*>(QStringLiteral("test-sound-error")), nullptr);
    shoot(page.get(), {1000, 900}, QStringLiteral("settings-voice-checks-%1").arg(languageName(language)));
  }
}

// Takes the shortcut help, which is opened directly, and the log-out question, which is reached by
// pressing the button on the page.
TEST_F(SettingsGallery, Dialogs) {
  for (auto language : kLanguages) {
    SettingsRig rig;
    dress(rig, language);
    const QString lang = languageName(language);
    auto* help = showShortcuts(nullptr, rig.metrics, *strings(language),
                               shortcutEntries(*strings(language), {{ShortcutAction::mute, QStringLiteral("Ctrl+M")}},
                                               QStringLiteral("F8"), PttMode::pushToTalk));
    shoot(help, {520, 640}, QStringLiteral("settings-shortcuts-dialog-%1").arg(lang));
    help->close();

    // Set before the page is built, so the log-out question is the one shown during a call.
    rig.voice->call = true;
    auto page = rig.page(1000);
    page->select(SettingsSection::app);
    SettingsRig::pump();
    page->findChild<QAbstractButton*>(QStringLiteral("log-out"))->click();
    SettingsRig::pump();
    // Searched from the window, because a dialog need not be a child of the button or the section
    // that opened it.
    auto* dialog = page->window()->findChild<QDialog*>(QStringLiteral("log-out-dialog"));
    ASSERT_NE(dialog, nullptr);
    shoot(dialog, {460, 200}, QStringLiteral("settings-log-out-dialog-%1").arg(lang));
    // Dismisses the question without confirming the log-out.
    dialog->reject();
  }
}

// Draws the card straight from models, one for each of four steps, with no controller or audio
// access behind it.
TEST_F(SettingsGallery, SetupCheckCardInEveryStep) {
  UiMetrics metrics;
  applyTovrinTheme(*qApp, metrics);
  HealthLineModel muted;
  muted.text = findingText(HealthFinding::micMuted, {});
  muted.fixLabel = fixLabelFor(HealthFinding::micMuted);
  // Sized in advance and filled by index, so a step added here needs the count raised as well.
  std::vector<std::pair<const char*, SetupCardModel>> steps(4);
  steps[0].first = "windows";
  // The first entry keeps the model's default step and adds only the finding.
  steps[0].second.items = {muted};
  steps[1].first = "listening";
  steps[1].second.step = SetupCardStep::listening;
  // One microphone has been heard and one has not, so both looks of a level row are in the
  // picture.
  steps[1].second.levels = {{QStringLiteral("USB Microphone"), -24, 600}, {QStringLiteral("Webcam"), -50, 0}};
  steps[1].second.items = {muted};
  steps[2].first = "heard-nothing";
  steps[2].second.step = SetupCardStep::heardNothing;
  // A headset that has not been tried, so the button offering it is in the picture.
  steps[2].second.hasHeadset = true;
  steps[3].first = "result";
  steps[3].second.step = SetupCardStep::result;
  steps[3].second.result = QStringLiteral("Using USB Microphone. Friends will hear you.");
  for (auto language : kLanguages) {
    for (const auto& [name, model] : steps) {
      SetupCheckCard card(metrics);
      card.setInputs(strings(language), model, {});
      // The card's height depends on its step and language, so the shot is sized from its hint
      // with 40 pixels to spare.
      shoot(&card, {440, card.sizeHint().height() + 40},
            QStringLiteral("setup-check-%1-%2").arg(QString::fromLatin1(name), languageName(language)));
    }
  }
}

// Shows the two kinds of note on one card: one beside an entry still in the list, and one for a
// change that has left it.
TEST_F(SettingsGallery, WindowsChangesCardWithNotes) {
  UiMetrics metrics;
  applyTovrinTheme(*qApp, metrics);
  for (auto language : kLanguages) {
    WindowsChange mic;
    mic.kind = WindowsChangeKind::micVolume;
    mic.device = QStringLiteral("{mic}");
    mic.label = QStringLiteral("Headset Microphone");
    mic.before = 0.0;
    mic.after = 0.75;
    mic.at = 1772521500000;
    auto memory = std::make_shared<WindowsChangesMemory>();
    // Stored under the identity of the listed change, so it appears on that row.
    memory->store(mic.identity(), UndoResult::failed);
    // No change in the list has this identity, so the note is shown on its own.
    memory->store(QStringLiteral("1|speakerUnmute|{gone}"), UndoResult::changedSince);
    WindowsChangesCard card(
        metrics, strings(language), {mic},
        [](WindowsChange) -> QCoro::Task<UndoResult> { co_return UndoResult::undone; }, memory, [] {});
    shoot(&card, {520, 180}, QStringLiteral("windows-changes-%1").arg(languageName(language)));
  }
}

// In the window the page gets the centre pane between the sidebar and the people column, which
// is narrower than the gallery's pages, and narrower still at a larger interface scale: every
// card must fit the pane's scrolling viewport, and no button may be squeezed below its text.
TEST_F(SettingsGallery, EverySectionFitsTheCentrePaneBesideThePeopleColumn) {
  // Window widths paired with interface scales. The larger scale is tried at 1280 and the smaller
  // width at normal scale.
  struct Window {
    int width;
    double scale;
  } windows[] = {{1280, 1.0}, {1280, 1.25}, {1120, 1.0}};
  for (const auto [width, scale] : windows) {
    for (auto language : kLanguages) {
      SettingsRig rig;
      // Comes before dress(), which builds the theme from these metrics, and before the shell and
      // page are laid out with them.
      rig.metrics.setScale(scale);
      dress(rig, language);
      rig.voice->isCapturing = true;  // the key row with "Esc cancels." beside it is the widest
      // In a call the microphone check shows, run below with its bar and line.
      rig.voice->call = true;
      rig.voice->chainState = CaptureChainState{};
      // Declared after rig, so it and the page inside it are destroyed while the controller and
      // voice still exist.
      Shell shell(rig.metrics, nullptr);
      ShellInputs in;
      in.world = testing::sampleWorld();
      in.texts = strings(language);
      // The shell calls this to make its page, supplying its own close action and saying whether a
      // header is wanted. Those two replace the rig's values; the rest stays as in the other
      // tests.
      in.settingsPage = [&rig](std::function<void()> onClose, bool showHeader, QWidget* parent) -> QWidget* {
        auto inputs = rig.inputs();
        inputs.onClose = std::move(onClose);
        inputs.showHeader = showHeader;
        inputs.openSetupCheck = [] {};
        // Given to its Qt parent, which deletes it.
        return new SettingsPage(inputs, rig.metrics, rig.time, parent);
      };
      shell.setInputs(in);
      shell.resize(width, 900);
      shell.show();
      shell.openSettings();
      SettingsRig::pump();
      // Without the people column the centre pane would be wider and the checks below would pass
      // too easily.
      ASSERT_TRUE(shell.wide()) << "the people column shows at " << width << ", scale " << scale;
      auto* page = shell.findChild<SettingsPage*>();
      ASSERT_NE(page, nullptr);
      const QString lang = languageName(language);
      for (auto section : page->sections()) {
        page->select(section);
        SettingsRig::pump();
        // Only a section that has the button gets the press. Starting the check adds its bar, so
        // the section is measured at its fullest.
        if (auto* check = page->findChild<QAbstractButton*>(QStringLiteral("mic-check"))) {
          check->click();
          SettingsRig::pump();
        }
        // Names the section, language, width and scale in each failure message, since one test
        // covers all the combinations.
        const std::string where = (sectionKey(section) + QLatin1Char(' ') + lang + QLatin1Char(' ') +
                                   QString::number(width) + QLatin1Char(' ') + QString::number(scale))
                                      .toStdString();
        auto* area = testing::byKey<QScrollArea>(page, QStringLiteral("settings-content"));
        ASSERT_NE(area, nullptr) << where;
        QWidget* viewport = area->viewport();
        // Two views of the same rule: no sideways scroll bar, and content no wider than the
        // viewport.
        EXPECT_FALSE(area->horizontalScrollBar()->isVisible()) << where;
        EXPECT_LE(area->widget()->width(), viewport->width()) << where;
        int cards = 0;
        for (auto* w : area->widget()->findChildren<QWidget*>()) {
          // Hidden widgets may hold sizes from before the layout, so they are not measured.
          if (!w->isVisibleTo(viewport))
            continue;
          // Positions are moved into viewport coordinates, because a nested widget's own position
          // is relative to its parent.
          const QRect r(w->mapTo(viewport, QPoint(0, 0)), w->size());
          const QString name =
              w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
          // QRect::right() is left + width - 1, so in a viewport 600 wide the last allowed value
          // is 599.
          EXPECT_LE(r.right(), viewport->width() - 1)
              << where << ": " << name.toStdString() << " ends at " << r.right() << " of " << viewport->width();
          // A button whose height depends on its width can wrap its text, so being narrower than
          // its hint does not cut it; the height check below covers it.
          if (auto* b = qobject_cast<QAbstractButton*>(w); b && !b->hasHeightForWidth()) {
            EXPECT_GE(b->width(), b->sizeHint().width())
                << where << ": " << name.toStdString() << " squeezed, its text cut";
          }
          // A row lower than it asks for at its width has its content cut off.
          const int wanted = w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->sizeHint().height();
          EXPECT_GE(w->height(), wanted) << where << ": " << name.toStdString() << " (" << w->metaObject()->className()
                                         << ") squashed to " << w->height() << " of " << wanted;
          // Cards are recognised by this property; a widget without it reads as false.
          if (w->property("settingsCard").toBool()) {
            ++cards;
            const auto inside = w->findChildren<QWidget*>();
            // A card with nothing visible inside would still be drawn as an empty frame.
            EXPECT_TRUE(std::any_of(inside.begin(), inside.end(), [w](QWidget* c) { return c->isVisibleTo(w); }))
                << where << ": an empty card";
          }
        }
        // Guards the loop above: with no visible card the per-widget checks would prove little.
        EXPECT_GT(cards, 0) << where;
        const QStringList cut = gallery::cutTexts(area->widget());
        EXPECT_TRUE(cut.isEmpty()) << where << ": " << cut.join("; ").toStdString();
        // The measurements run for every combination, but pictures are kept for a few. The shot
        // uses the size the shell already has, so the sections that follow are measured at the
        // same width.
        if (width == 1280 && section == SettingsSection::voice && scale == 1.0)
          shoot(&shell, {1280, 900}, QStringLiteral("settings-in-window-voice-%1").arg(lang));
        // At the narrower width three other sections are kept as pictures, in both languages.
        if (width == 1120 && (section == SettingsSection::app || section == SettingsSection::streaming ||
                              section == SettingsSection::shortcuts))
          shoot(&shell, {1120, 900}, QStringLiteral("settings-in-window-%1-1120-%2").arg(sectionKey(section), lang));
      }
    }
  }
}

}  // namespace
}  // namespace tovrin::app
