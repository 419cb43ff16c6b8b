// The setup-check card by step, and the Windows-changes card: rows, undo notes, the identity of a
// change and its date.

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <cstdlib>
#include <ctime>

#include "app/controller/controller_setup.h"
#include "app/setup/setup_check.h"
#include "app/tests/ui/settings_fixture.h"
#include "app/tests/voice/health_fake_io.h"
#include "app/ui/voice/setup_check_card.h"
#include "app/ui/voice/windows_changes_card.h"
#include "app/ui/widgets/health_line.h"

namespace tovrin::app {
namespace {

using testing::byKey;
using testing::labelText;
using testing::SettingsRig;

// A control of the card's i-th shown finding line ("health-fix", "health-dismiss"), or none.
template <typename T = QWidget>
T* findingControl(QWidget* card, int i, const QString& key) {
  // Hidden lines are left out, so i counts what a user would see. An index past the end gives
  // null, which the tests also use to show that a finding has gone.
  QList<HealthLine*> shown;
  for (auto* line : card->findChildren<HealthLine*>())
    if (line->isVisibleTo(card))
      shown << line;
  return i < shown.size() ? byKey<T>(shown[i], key) : nullptr;
}

// Builds the record of a microphone unmuted at time at: before is true for muted, after is false.
WindowsChange micUnmute(std::int64_t at, const QString& device, const QString& label) {
  WindowsChange c;
  c.kind = WindowsChangeKind::micUnmute;
  c.device = device;
  c.label = label;
  c.before = true;
  c.after = false;
  c.at = at;
  return c;
}

// Identity has to depend on the device as well as the time, and not on the label: a renamed device
// at the same time is still the same change.
TEST(WindowsChangeIdentity, TwoDevicesChangedInOneMillisecondAreTwoChanges) {
  const auto a = micUnmute(1'000, QStringLiteral("{mic-a}"), QStringLiteral("Headset"));
  const auto b = micUnmute(1'000, QStringLiteral("{mic-b}"), QStringLiteral("Webcam"));
  EXPECT_NE(a.identity(), b.identity());
  EXPECT_EQ(a.identity(), micUnmute(1'000, QStringLiteral("{mic-a}"), QStringLiteral("Renamed")).identity());
  // Removing a must leave b although both carry the time 1000; matching by time alone would drop
  // the two together.
  const auto left = withoutChange({a, b}, a);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().device, b.device) << "undoing one keeps the other's record";
}

// Pins the process to one time zone so that local dates can be compared with fixed text, and puts
// the old zone back afterwards for the tests that follow.
class FixedZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    old_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", "Europe/Kyiv", 1);
    // Makes the C library take up the new TZ value; TearDown does the same after restoring it.
    tzset();
  }
  void TearDown() override {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Empty when TZ was not set at all, in which case TearDown removes the variable instead of
  // setting it to an empty value.
  std::optional<std::string> old_;
};

// The two instants are 15 hours 25 minutes apart on one UTC day but fall on different local days,
// so a date taken from UTC would fail here.
TEST_F(FixedZone, ChangeDateIsLocalWithLeadingZerosAcrossMidnight) {
  // 2026-03-03 07:05 UTC is 09:05 in Kyiv (UTC+2 in March).
  EXPECT_EQ(changeDate(1772521500000), QStringLiteral("2026-03-03 09:05"));
  // 22:30 UTC on the 3rd is already the 4th in Kyiv.
  EXPECT_EQ(changeDate(1772577000000), QStringLiteral("2026-03-04 00:30"));
}

// Plays the part of the app around the card: it holds the list of changes, answers an undo with a
// chosen result and counts requests to rebuild. The test calls build() itself to see the card
// after each step.
struct UndoRig {
  UiMetrics metrics;
  // Shared by every card that build() makes, so notes of earlier undos carry over to the next
  // card.
  std::shared_ptr<WindowsChangesMemory> memory = std::make_shared<WindowsChangesMemory>();
  std::vector<WindowsChange> changes;
  QStringList undone;
  UndoResult answer = UndoResult::undone;
  int rebuilds = 0;
  std::unique_ptr<WindowsChangesCard> card;

  // The rig and the change are parameters, not lambda captures, so they are kept in the
  // coroutine's own frame.
  static QCoro::Task<UndoResult> answerWith(UndoRig* rig, WindowsChange c) {
    rig->undone << c.identity();
    // A failed undo keeps its entry in the list; any other answer removes it.
    if (rig->answer != UndoResult::failed)
      rig->changes = withoutChange(rig->changes, c);
    co_return rig->answer;
  }
  // Replaces the card with one made from the current list and the same memory.
  void build() {
    card = std::make_unique<WindowsChangesCard>(
        metrics, strings(AppLanguage::en), changes, [this](WindowsChange c) { return answerWith(this, std::move(c)); },
        memory, [this] { ++rebuilds; });
  }
};

// Walks through two undos: a failure on row 1, then a success on row 0 that shifts the remaining
// row up. It shows that notes follow a change and not a row number.
TEST(WindowsChangesCard, RowsNotesAndTheNotesOfChangesThatLeftTheList) {
  UndoRig rig;
  auto mic = micUnmute(1772521500000, QStringLiteral("{mic}"), QStringLiteral("Headset Microphone"));
  WindowsChange volume;
  volume.kind = WindowsChangeKind::speakerVolume;
  volume.device = QStringLiteral("{spk}");
  volume.label = QStringLiteral("Speakers");
  // A level change from 0 to 75 percent; before and after hold numbers here, where the microphone
  // change holds booleans.
  volume.before = 0.0;
  volume.after = 0.75;
  volume.at = 1772521500000;
  rig.changes = {mic, volume};
  rig.build();
  const auto en = strings(AppLanguage::en);
  EXPECT_TRUE(labelText(rig.card.get(), QStringLiteral("windows-change-text-0"))
                  .startsWith(QStringLiteral("Headset Microphone: ") +
                              WindowsChange::showValue(*en, mic.kind, mic.before) + QStringLiteral(" → ")));
  // No note before anything has been undone.
  EXPECT_EQ(byKey(rig.card.get(), QStringLiteral("windows-change-note-0")), nullptr);

  rig.answer = UndoResult::failed;
  byKey<QPushButton>(rig.card.get(), QStringLiteral("windows-change-undo-1"))->click();
  SettingsRig::pump();
  // The card asks for a rebuild after the undo finishes; it does not have to update its own rows.
  EXPECT_EQ(rig.rebuilds, 1);
  rig.build();
  EXPECT_EQ(labelText(rig.card.get(), QStringLiteral("windows-change-note-1")), undoResultText(*en, UndoResult::failed))
      << "a failed entry stays with its note";

  // Undoing the microphone leaves one entry. The volume change moves from row 1 to row 0 and must
  // bring its failure note along.
  rig.answer = UndoResult::undone;
  byKey<QPushButton>(rig.card.get(), QStringLiteral("windows-change-undo-0"))->click();
  SettingsRig::pump();
  rig.build();
  EXPECT_EQ(rig.changes.size(), 1u);
  EXPECT_EQ(labelText(rig.card.get(), QStringLiteral("windows-change-note-0")),
            undoResultText(*en, UndoResult::failed));
  // The microphone has left the list, so its result is shown under a separate key for changes that
  // are gone.
  EXPECT_EQ(labelText(rig.card.get(), QStringLiteral("windows-change-note-gone-0")), QStringLiteral("Undone."));
  // A card with notes left to show does not count as empty.
  EXPECT_FALSE(rig.card->empty());
}

// Holds an undo open at a suspension point, so the second press and the removal of the card both
// happen while it is running.
TEST(WindowsChangesCard, ASecondPressWhileTheUndoRunsIsIgnored) {
  UiMetrics metrics;
  int calls = 0;
  std::coroutine_handle<> parked;
  // An awaitable that always suspends and stores the coroutine's handle in slot; the test decides
  // when the undo goes on.
  struct Park {
    std::coroutine_handle<>* slot;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const noexcept { *slot = h; }
    void await_resume() const noexcept {}
  };
  struct Held {
    static QCoro::Task<UndoResult> run(int* calls, std::coroutine_handle<>* slot) {
      // Counted before the suspension, so a second undo would show up at once even though neither
      // has finished.
      ++*calls;
      co_await Park{slot};
      co_return UndoResult::changedSince;
    }
  };
  auto memory = std::make_shared<WindowsChangesMemory>();
  const auto change = micUnmute(5, QStringLiteral("{mic}"), QStringLiteral("Mic"));
  auto card = std::make_unique<WindowsChangesCard>(
      metrics, strings(AppLanguage::en), std::vector<WindowsChange>{change},
      [&](WindowsChange) { return Held::run(&calls, &parked); }, memory, [] {});
  auto* undo = byKey<QPushButton>(card.get(), QStringLiteral("windows-change-undo-0"));
  undo->click();
  undo->click();
  EXPECT_EQ(calls, 1);
  // The mark is kept in the shared memory under the change's identity, where it can outlive the
  // card.
  EXPECT_TRUE(memory->busy.contains(change.identity()));
  card.reset();  // the card leaves the page while the undo runs
  // Runs the rest of the undo with the card already destroyed. The code after the await may use
  // the shared memory but must not touch the card.
  parked.resume();
  EXPECT_FALSE(memory->busy.contains(change.identity())) << "the busy mark is cleared";
  EXPECT_EQ(memory->resultOf(change.identity()), nullptr) << "no result is kept for a card that is gone";
}

// Follows the card on a real page: absent with no changes, present once one is stored, and without
// its note after the section is left and opened again.
TEST(WindowsChangesCard, VoiceSectionDropsTheCardWhenTheListAndNotesAreEmpty) {
  SettingsRig rig;
  auto page = rig.page(900);
  EXPECT_EQ(byKey(page.get(), QStringLiteral("windows-changes")), nullptr);
  // set() stores the list and emits changed(), which is how the open page learns that it now needs
  // the card.
  rig.voice->set(
      {.windowsChanges = std::vector<WindowsChange>{micUnmute(7, QStringLiteral("{m}"), QStringLiteral("Mic"))}});
  SettingsRig::pump();
  EXPECT_NE(byKey(page.get(), QStringLiteral("windows-changes")), nullptr);
  // No audio-health probes here: the undo fails and the entry stays with its note.
  byKey<QPushButton>(page.get(), QStringLiteral("windows-change-undo-0"))->click();
  SettingsRig::pump();
  EXPECT_EQ(labelText(page.get(), QStringLiteral("windows-change-note-0")),
            undoResultText(*strings(AppLanguage::uk), UndoResult::failed));
  // Going to another section and back is what discards the note.
  page->select(SettingsSection::sounds);
  page->select(SettingsSection::voice);
  SettingsRig::pump();
  EXPECT_EQ(byKey(page.get(), QStringLiteral("windows-change-note-0")), nullptr) << "notes go with the card";
}

// A card model for a given step, with the two headset flags that decide whether the headset button
// is offered.
SetupCardModel model(SetupCardStep step, bool headset = false, bool tried = false) {
  SetupCardModel m;
  m.step = step;
  m.hasHeadset = headset;
  m.headsetTried = tried;
  return m;
}

// For each step the table names the keys that must exist and those that must not, since a button
// left over from another step would offer an action that does not fit.
TEST(SetupCheckCard, ButtonsAndLinesByStep) {
  UiMetrics metrics;
  auto listening = model(SetupCardStep::listening);
  // The first microphone has a level of -20 but no heard time, the second has 300; the checks
  // after the loop tell the two apart by this.
  listening.levels = {{QStringLiteral("USB"), -20, 0}, {QStringLiteral("Webcam"), -5, 300}};
  auto result = model(SetupCardStep::result);
  result.result = QStringLiteral("Using USB. Friends will hear you.");
  struct Case {
    const char* name;
    SetupCardModel model;
    QStringList present;
    QStringList absent;
  } cases[] = {
      {"windows", model(SetupCardStep::windows), {"setup-check-skip"}, {"setup-done", "setup-retry", "setup-result"}},
      {"listening", listening, {"setup-check-skip", "setup-mic-0", "setup-mic-1"}, {"setup-done"}},
      {"heard nothing, no headset",
       model(SetupCardStep::heardNothing),
       {"setup-check-skip", "setup-retry", "setup-heard-nothing"},
       {"setup-try-headset", "setup-done"}},
      {"heard nothing, untried headset",
       model(SetupCardStep::heardNothing, true),
       {"setup-check-skip", "setup-retry", "setup-try-headset"},
       {}},
      {"heard nothing, headset tried",
       model(SetupCardStep::heardNothing, true, true),
       {"setup-retry"},
       {"setup-try-headset"}},
      {"result", result, {"setup-done", "setup-result"}, {"setup-check-skip", "setup-retry"}},
  };
  for (const auto& c : cases) {
    // A new card for each case, so no widget from the previous step can satisfy a lookup.
    SetupCheckCard card(metrics);
    card.setInputs(strings(AppLanguage::en), c.model, {});
    for (const auto& key : c.present)
      EXPECT_NE(byKey(&card, key), nullptr) << c.name << " " << key.toStdString();
    for (const auto& key : c.absent)
      EXPECT_EQ(byKey(&card, key), nullptr) << c.name << " " << key.toStdString();
  }
  SetupCheckCard card(metrics);
  card.setInputs(strings(AppLanguage::en), listening, {});
  EXPECT_FALSE(byKey(&card, QStringLiteral("setup-mic-0"))->property("heard").toBool()) << "grey before any voice";
  EXPECT_TRUE(byKey(&card, QStringLiteral("setup-mic-1"))->property("heard").toBool());
  // The bar runs from -60 to 0 dB, so -20 fills (60 - 20) / 60 = 0.667 of it, which is 667 in
  // thousandths.
  EXPECT_EQ(byKey<QProgressBar>(&card, QStringLiteral("setup-mic-0"))->value(), 667);
}

// Checks that a press on a line reports that line's index, and that the layer can drop its card
// without losing the content beneath.
TEST(SetupCheckCard, FindingsOfferTheirFixAndTheLayerDropsTheCard) {
  UiMetrics metrics;
  QStringList calls;
  SetupCardActions actions;
  actions.skip = [&] { calls << "skip"; };
  actions.fixItem = [&](int i) { calls << QStringLiteral("fix %1").arg(i); };
  actions.dismissItem = [&](int i) { calls << QStringLiteral("dismiss %1").arg(i); };
  auto m = model(SetupCardStep::listening);
  // Text and fix label come from the same helpers the app uses, so a finding with no fix produces
  // a line with no fix button.
  const auto finding = [](HealthFinding f) {
    HealthLineModel line;
    line.finding = f;
    line.text = findingText(f, {});
    line.fixLabel = fixLabelFor(f);
    return line;
  };
  m.items = {finding(HealthFinding::micMuted), finding(HealthFinding::handsFree)};
  // The layer takes this widget as its child, which the last check confirms, and Qt deletes it
  // together with the layer.
  auto* child = new QWidget;
  SetupCheckLayer layer(metrics, child);
  layer.resize(1000, 700);
  layer.setCheck(strings(AppLanguage::en), m, actions);
  ASSERT_NE(layer.card(), nullptr);
  EXPECT_EQ(findingControl(layer.card(), 1, QStringLiteral("health-fix")), nullptr);
  auto* dismiss = findingControl<QAbstractButton>(layer.card(), 1, QStringLiteral("health-dismiss"));
  ASSERT_NE(dismiss, nullptr);
  EXPECT_EQ(dismiss->accessibleName(), QStringLiteral("Dismiss")) << "a screen reader can say it";
  findingControl<QPushButton>(layer.card(), 0, QStringLiteral("health-fix"))->click();
  dismiss->click();
  byKey<QPushButton>(layer.card(), QStringLiteral("setup-check-skip"))->click();
  // The indexes show that each button was tied to its own line, and the order shows that each
  // press made one call.
  EXPECT_EQ(calls, (QStringList{"fix 0", "dismiss 1", "skip"}));
  // In a layer 1000 wide the card stays narrow and begins in the right half.
  EXPECT_LE(layer.card()->width(), 440);
  EXPECT_GT(layer.card()->x(), 500) << "bottom right";
  // An empty model means no check is open, so the card goes while the child stays in place.
  layer.setCheck(strings(AppLanguage::en), std::nullopt, {});
  EXPECT_EQ(layer.card(), nullptr);
  EXPECT_EQ(child->parentWidget(), &layer);
}

// Joins the layer to a real controller over fake audio access. After the follower is created the
// test no longer calls setCheck; cards come and go with the controller's state.
TEST(SetupCheckCard, TheLayerFollowsTheControllersCheckAndItsButtonsReachIt) {
  testing::SettingsRig rig;
  auto io = std::make_shared<testing::FakeHealthIo>();
  // The default microphone starts out muted, which gives the check a finding to fix.
  io->endpoints[QStringLiteral("mic-1")] =
      testing::FakeHealthIo::device(QStringLiteral("mic-1"), QStringLiteral("Desk Mic"), true);
  ProbeLevel mic;
  mic.id = QStringLiteral("mic-1");
  mic.name = QStringLiteral("Desk Mic");
  mic.level = -30;
  io->probeMics = {mic};
  io->probeReadings = {mic};
  AudioHealthAccess access;
  access.io = io;
  access.defaultInput = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("mic-1"); };
  // Set before the check is opened, because the check finds its devices through this access.
  rig.controller->setAudioHealthAccess(access);
  SetupCheckLayer layer(rig.metrics, new QWidget);
  layer.resize(1000, 700);
  layer.show();
  new SetupCheckFollower(layer, *rig.controller);
  EXPECT_EQ(layer.card(), nullptr) << "no check open";

  rig.controller->openSetupCheck();
  SettingsRig::pump();
  ASSERT_NE(layer.card(), nullptr);
  EXPECT_EQ(rig.controller->setupCheck()->step(), SetupStep::listening);
  EXPECT_NE(byKey(layer.card(), QStringLiteral("setup-mic-0")), nullptr) << "the probe's microphone";
  auto* fix = findingControl<QPushButton>(layer.card(), 0, QStringLiteral("health-fix"));
  ASSERT_NE(fix, nullptr) << "the muted microphone's finding";
  fix->click();
  // Fake time has to move before the card is looked at again; pump() alone handles events but does
  // not advance the clock.
  rig.time.advance(1000);
  SettingsRig::pump();
  EXPECT_FALSE(io->endpoints[QStringLiteral("mic-1")].muted);
  // The fix changed a Windows setting, so it is also recorded in the list from which it can be
  // undone.
  EXPECT_EQ(rig.controller->settings()->windowsChanges.size(), 1u);
  EXPECT_EQ(findingControl(layer.card(), 0, QStringLiteral("health-fix")), nullptr) << "the fixed finding went";
  // Removing the finding changes how tall the content is, so the card must be at least as high as
  // its layout needs at the current width.
  const int w = layer.card()->width();
  EXPECT_GE(layer.card()->height(), layer.card()->heightForWidth(w))
      << "the card after a step is placed at full height";
  EXPECT_GT(layer.card()->height(), 100);

  // Skipping closes the check, removes the card and stores setupCheck as 1.
  byKey<QPushButton>(layer.card(), QStringLiteral("setup-check-skip"))->click();
  SettingsRig::pump();
  EXPECT_EQ(rig.controller->setupCheck(), nullptr);
  EXPECT_EQ(layer.card(), nullptr);
  EXPECT_EQ(rig.controller->settings()->setupCheck, 1);
}

// The fill is linear from -60 dB to 0 dB: -30 gives 30 / 60 = 0.5. At 6 dB the sum would be 1.1,
// so it is held at 1, and -120 is held at 0. A NaN level counts as empty.
TEST(SetupCheckCard, LevelFillClampsToTheBar) {
  EXPECT_DOUBLE_EQ(setupLevelFill(-60), 0.0);
  EXPECT_DOUBLE_EQ(setupLevelFill(-120), 0.0);
  EXPECT_DOUBLE_EQ(setupLevelFill(-30), 0.5);
  EXPECT_DOUBLE_EQ(setupLevelFill(6), 1.0);
  EXPECT_DOUBLE_EQ(setupLevelFill(std::nan("")), 0.0);
}

}  // namespace
}  // namespace tovrin::app
