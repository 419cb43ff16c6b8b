#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <map>
#include <stdexcept>

#include "app/platform/paths.h"
#include "app/platform/record_folders.h"
#include "app/settings/session_store.h"
#include "app/tests/platform/log_lines.h"

namespace tovrin::app {
namespace {

EnvLookup envOf(std::map<std::string, QString> values) {
  return [values](const char* name) {
    auto it = values.find(name);
    return it == values.end() ? QString() : it->second;
  };
}

TEST(Paths, DataFolderFromTheEnvironment) {
  QTemporaryDir tmp;
  const QString own = tmp.path() + QStringLiteral("/own");
  EXPECT_EQ(appDataDir(envOf({{"TOVRIN_APP_DATA", own}, {"HOME", tmp.path()}})), own);
  EXPECT_TRUE(QFileInfo(own).isDir());
  // Empty counts as unset.
  EXPECT_EQ(appDataDir(envOf({{"TOVRIN_APP_DATA", QString()}, {"HOME", tmp.path()}})),
            tmp.path() + QStringLiteral("/.config/tovrin-app"));
  EXPECT_EQ(defaultAppDataPath(envOf({})), QStringLiteral("./.config/tovrin-app"));
  EXPECT_EQ(openAppDataDir(false, envOf({{"TOVRIN_APP_DATA", own}})), own);
}

TEST(Paths, SameDataDirAndItsHashFollowOneForm) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/home/ann/.config/tovrin-app", "/home/ann/.config/tovrin-app//", true},
      {"/home/ann/.config/tovrin-app/", "/home/ann/.config/tovrin-app", true},
      // Linux names are case-sensitive: another spelling is another folder.
      {"/home/Ann/tovrin", "/home/ann/tovrin", false},
      {"/srv/a", "/srv/b", false},
  };
  for (const auto& c : cases) {
    const QString a = QString::fromUtf8(c.a), b = QString::fromUtf8(c.b);
    EXPECT_EQ(sameDataDir(a, b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(dataDirHash(a) == dataDirHash(b), c.same) << c.a << " " << c.b;
  }
}

TEST(RecordFolders, DefaultFolderIsLookedUpOnceAndKept) {
  int lookups = 0;
  QString videos;
  IoRecordFolders folders([&] {
    ++lookups;
    return videos;
  });
  EXPECT_EQ(folders.defaultFolder(), std::nullopt);
  videos = QStringLiteral("/home/ann/Videos");  // made later: still none for this run
  EXPECT_EQ(folders.defaultFolder(), std::nullopt);
  EXPECT_EQ(lookups, 1);

  IoRecordFolders found([] { return QStringLiteral("/home/ann/Videos"); });
  EXPECT_EQ(found.defaultFolder(), QStringLiteral("/home/ann/Videos/Tovrin"));
}

TEST(RecordFolders, OpenMakesTheFolderAndHandsAFileUrlToTheDesktop) {
  QTemporaryDir tmp;
  const QString folder = tmp.path() + QStringLiteral("/Videos/Tovrin; rm -rf ~");
  std::vector<QUrl> opened;
  bool answer = true;
  IoRecordFolders folders({}, [&](const QUrl& url) {
    opened.push_back(url);
    return answer;
  });
  test::LogLines log(QStringLiteral("record.folder"));
  folders.open(folder, true);
  EXPECT_TRUE(QFileInfo(folder).isDir());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(folder));
  EXPECT_EQ(opened[0].toLocalFile(), folder);
  EXPECT_TRUE(log.lines.empty());

  answer = false;
  folders.open(folder, false);
  EXPECT_EQ(log.count(QStringLiteral("WARNING recordings folder not opened: ")), 1);
}

TEST(RecordFolders, PickAnswersOnceNoneWithoutAPickerAndWhenItFails) {
  std::vector<std::optional<QString>> answers;
  const auto note = [&](std::optional<QString> chosen) { answers.push_back(chosen); };
  IoRecordFolders none;
  none.pick(QStringLiteral("/tmp"), note);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::nullopt);

  answers.clear();
  QString asked;
  IoRecordFolders chooser({}, {}, [&](const QString& initial, RecordFolders::Chosen done) {
    asked = initial;
    done(QStringLiteral("/home/ann/Clips"));
  });
  chooser.pick(QStringLiteral("/home/ann/Videos/Tovrin"), note);
  EXPECT_EQ(asked, QStringLiteral("/home/ann/Videos/Tovrin"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], QStringLiteral("/home/ann/Clips"));

  answers.clear();
  test::LogLines log(QStringLiteral("record.folder"));
  IoRecordFolders broken({}, {}, [](const QString&, RecordFolders::Chosen done) {
    done(QStringLiteral("/half"));
    throw std::runtime_error("portal gone");
  });
  broken.pick(QString(), note);
  EXPECT_EQ(log.count(QStringLiteral("WARNING folder picker failed: PlatformException")), 1);
  ASSERT_EQ(answers.size(), 1u) << "one answer, the one given before the failure";
  EXPECT_EQ(answers[0], QStringLiteral("/half"));
}

}  // namespace
}  // namespace tovrin::app
