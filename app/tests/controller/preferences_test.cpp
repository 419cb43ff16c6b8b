/*
 * Checks which hooks fire when the settings value is replaced, and that a failed write is reported
 * without undoing the change. The rig hands the store a runner that calls the job and its
 * completion inline, so the tests can look at counters and signals right after updateSettings,
 * with no event loop. The hooks only count or record, which lets a test tell one kind of change
 * from another.
 */
#include "app/controller/preferences.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/copy/lines.h"
#include "app/tests/controller/log_lines.h"

namespace tovrin::app {
namespace {

struct Rig {
  QTemporaryDir dir;
  bool failWrites = false;
  // The flag is read at each write, so a test can let one save succeed and fail the next. In the
  // failing case the job is not run at all; only the error reaches the completion.
  SettingsStore store{dir.path(), dir.filePath("old.json"),
                      [this](std::function<base::Result<void>()> job, std::function<void(base::Result<void>)> done) {
                        if (failWrites)
                          done(base::Error{"FileFailure", "disk full"});
                        else
                          done(job());
                      }};
  int languageChanges = 0, syncs = 0, nicknameChanges = 0;
  // What each replacement replaced, as the voice session hears it.
  std::vector<SettingsPtr> replaced;
  // Declared last: the hooks write to the counters and the list above, which must exist before
  // prefs is built and outlive it.
  Preferences prefs{store, AppSettings::defaults(),
                    Preferences::Hooks{[this] { ++languageChanges; }, [this] { ++syncs; },
                                       [this](const SettingsPtr&) { ++nicknameChanges; },
                                       [this](const SettingsPtr& before) { replaced.push_back(before); }}};
};

TEST(Preferences, LanguageFollowsTheSettingsAndOnlyItsChangeReachesTheViewers) {
  Rig rig;
  EXPECT_EQ(rig.prefs.language(), AppLanguage::uk) << "no language set";
  rig.prefs.updateSettings(rig.prefs.settings()->withNickname("https://a", 2, QString("Bo")));
  EXPECT_EQ(rig.languageChanges, 0);
  EXPECT_EQ(rig.syncs, 1);
  EXPECT_EQ(rig.nicknameChanges, 1);
  rig.prefs.updateSettings(rig.prefs.settings()->copyWith({.language = AppLanguage::en}));
  EXPECT_EQ(rig.prefs.language(), AppLanguage::en);
  EXPECT_EQ(rig.languageChanges, 1);
  EXPECT_EQ(rig.syncs, 2);
  ASSERT_EQ(rig.replaced.size(), 2u);
  EXPECT_EQ(rig.replaced[0], AppSettings::defaults());
  // The second entry is the value from after the nickname change and before the language change,
  // so it has no language yet.
  EXPECT_FALSE(rig.replaced[1]->language) << "the value before the language was set";
}

TEST(Preferences, AFailedSaveIsShownAndTheValueStaysInForce) {
  testing::LogLines log;
  Rig rig;
  QList<UserLine> failed;
  QObject::connect(&rig.prefs, &Preferences::saveFailed, [&](const UserLine& line) { failed << line; });
  rig.prefs.updateSettings(rig.prefs.settings()->copyWith({.flashTaskbar = false}));
  EXPECT_EQ(failed.count(), 0) << "a good save says nothing";

  rig.failWrites = true;
  rig.prefs.updateSettings(rig.prefs.settings()->copyWith({.language = AppLanguage::en}));
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed.at(0), settingsNotSavedLine());
  EXPECT_EQ(log.count("app: settings not saved: FileFailure"), 1);
  EXPECT_EQ(rig.prefs.settings()->language, AppLanguage::en);
}

}  // namespace
}  // namespace tovrin::app
