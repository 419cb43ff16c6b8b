/*
 * Checks how Autostart writes, reads and repairs the command that starts the program at login. Its
 * state lies in two registry values: a command line under kRun, and a byte mark under kApproval
 * that can switch the start off although the command is present. Most of the behaviour is tested
 * on an in-memory registry whose maps can be filled beforehand and inspected afterwards. The last
 * test uses the OS registry over temporary folders and looks at the desktop entry that results.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <map>
#include <set>

#include "app/platform/autostart.h"
#include "os/registry/registry.h"

namespace tovrin::app {
namespace {

// Taken from default AutostartKeys, because the tests build Autostart without naming any keys.
const QString kRun = AutostartKeys().run;
const QString kApproval = AutostartKeys().approval;
const QString kExe = QStringLiteral("/opt/tovrin/tovrin");

/// The two values in memory, with a log of the writes.
class FakeRegistry : public NativeRegistry {
 public:
  std::map<QString, QString> texts;
  std::map<QString, QByteArray> bytes;
  std::vector<QString> writes;
  // When set, both reads and the text write return an error and leave the maps alone.
  bool fail = false;

  base::Result<std::optional<QString>> readText(const QString& key) override {
    if (fail) {
      return base::make_error("registry", "read value: denied");
    }
    auto it = texts.find(key);
    // A missing key is a success that holds no value. That is different from an error, and
    // Autostart has to keep the two apart.
    return it == texts.end() ? std::optional<QString>() : std::optional<QString>(it->second);
  }
  base::Result<std::optional<QByteArray>> readBytes(const QString& key) override {
    if (fail) {
      return base::make_error("registry", "read value: denied");
    }
    auto it = bytes.find(key);
    return it == bytes.end() ? std::optional<QByteArray>() : std::optional<QByteArray>(it->second);
  }
  base::Result<void> writeText(const QString& key, const std::optional<QString>& value) override {
    if (fail) {
      return base::make_error("registry", "set value: denied");
    }
    writes.push_back(QStringLiteral("text ") + key);
    // No value means the key is erased. The casts to void give both branches one type, which the
    // conditional operator needs here.
    value ? void(texts[key] = *value) : void(texts.erase(key));
    return {};
  }
  base::Result<void> writeBytes(const QString& key, const std::optional<QByteArray>& value) override {
    writes.push_back(QStringLiteral("bytes ") + key);
    value ? void(bytes[key] = *value) : void(bytes.erase(key));
    return {};
  }
};

// What a.set(true, ...) is expected to store in place of a mark that is disabled or empty.
const QByteArray kEnabledMark = QByteArray::fromHex("020000000000000000000000");

TEST(Autostart, CommandLineHelpers) {
  EXPECT_EQ(autostartCommand(kExe, true), QStringLiteral("\"/opt/tovrin/tovrin\" --tray"));
  EXPECT_EQ(autostartCommand(kExe, false), QStringLiteral("\"/opt/tovrin/tovrin\""));
  // Only a path between two quotes is recognised. An empty pair of quotes gives an empty path,
  // which is not the same as none; unquoted text and a quote that is never closed give none.
  struct Case {
    const char* line;
    std::optional<QString> exe;
  } cases[] = {
      {"\"/opt/tovrin/tovrin\" --tray", kExe},
      {"\"\"", QString()},
      {"", std::nullopt},
      {"/opt/tovrin/tovrin --tray", std::nullopt},
      {"\"/opt/tovrin/tovrin --tray", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autostartExe(QString::fromUtf8(c.line)), c.exe) << c.line;
  }
}

TEST(Autostart, EnabledAndSetFollowTheApprovalMark) {
  // A missing mark means enabled, and switching on does not create one. The disabled mark is
  // replaced. An empty mark reads as enabled but is replaced too, while one that already says
  // enabled keeps its bytes, so 06 stays 06.
  struct Case {
    const char* name;
    std::optional<QByteArray> mark;
    bool enabledBefore;
    std::optional<QByteArray> markAfterSet;
  } cases[] = {
      {"no mark", std::nullopt, true, std::nullopt},
      {"disabled", QByteArray::fromHex("0300000000"), false, kEnabledMark},
      {"empty", QByteArray(), true, kEnabledMark},
      {"enabled by Windows", QByteArray::fromHex("06"), true, QByteArray::fromHex("06")},
  };
  for (const auto& c : cases) {
    FakeRegistry reg;
    // Points at an old path, so the check after set() shows that the command is rewritten for
    // every kind of mark.
    reg.texts[kRun] = QStringLiteral("\"/old/tovrin\"");
    if (c.mark) {
      reg.bytes[kApproval] = *c.mark;
    }
    Autostart a(reg, kExe);
    EXPECT_EQ(a.enabled().value(), c.enabledBefore) << c.name;
    ASSERT_TRUE(a.set(true, true).ok());
    EXPECT_EQ(reg.texts[kRun], QStringLiteral("\"/opt/tovrin/tovrin\" --tray")) << c.name;
    auto it = reg.bytes.find(kApproval);
    EXPECT_EQ(it == reg.bytes.end() ? std::optional<QByteArray>() : std::optional<QByteArray>(it->second),
              c.markAfterSet)
        << c.name;
    EXPECT_TRUE(a.enabled().value()) << c.name;
  }
  FakeRegistry reg;
  reg.texts[kRun] = QStringLiteral("\"/opt/tovrin/tovrin\"");
  reg.bytes[kApproval] = QByteArray::fromHex("03");
  Autostart a(reg, kExe);
  ASSERT_TRUE(a.set(false, false).ok());
  // Switching off makes a single write, to the command. The mark is neither written nor erased, so
  // it still reads 03 at the end.
  EXPECT_EQ(reg.writes, std::vector<QString>{QStringLiteral("text ") + kRun});
  EXPECT_FALSE(a.enabled().value());
  EXPECT_EQ(reg.bytes[kApproval], QByteArray::fromHex("03"));
}

TEST(Autostart, HealLeavesAnotherLiveInstallationAlone) {
  std::set<QString> present{QStringLiteral("/other/tovrin")};
  // Holds `present` by reference, so changing the set later changes what heal() finds on disk.
  auto exists = [&](const QString& p) { return present.count(p) > 0; };
  // heal() keeps a command that is already right, and one that names another program still
  // present, even when its tray flag differs from the one asked for. /gone/tovrin is not in the
  // set and is replaced. The unquoted and lone-quote lines name /other/tovrin, which does exist,
  // but no path can be read from them, so they are replaced as well.
  struct Case {
    const char* name;
    std::optional<QString> run;
    bool tray;
    bool writes;
  } cases[] = {
      {"already right", QStringLiteral("\"/opt/tovrin/tovrin\" --tray"), true, false},
      {"another live installation", QStringLiteral("\"/other/tovrin\" --tray"), false, false},
      {"another installation gone", QStringLiteral("\"/gone/tovrin\" --tray"), false, true},
      {"this one, other flag", QStringLiteral("\"/opt/tovrin/tovrin/\""), true, true},
      {"unquoted", QStringLiteral("/other/tovrin --tray"), false, true},
      {"lone quote", QStringLiteral("\"/other/tovrin"), false, true},
      {"empty", QString(), false, true},
      {"none", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    FakeRegistry reg;
    if (c.run) {
      reg.texts[kRun] = *c.run;
    }
    reg.bytes[kApproval] = QByteArray::fromHex("03");
    Autostart a(reg, kExe, exists);
    auto healed = a.heal(c.tray);
    ASSERT_TRUE(healed.ok()) << c.name;
    EXPECT_EQ(healed.value(), c.writes) << c.name;
    // Where a write is expected the command must be this program's with the requested flag;
    // otherwise the value must be what it was, including its absence.
    EXPECT_EQ(reg.texts.count(kRun) ? std::optional<QString>(reg.texts[kRun]) : std::nullopt,
              c.writes ? std::optional<QString>(autostartCommand(kExe, c.tray)) : c.run)
        << c.name;
    EXPECT_EQ(reg.bytes[kApproval], QByteArray::fromHex("03")) << c.name;  // never touched
  }
  // With the set empty, the command that was left alone in the table above now names a missing
  // program and is taken over.
  present.clear();
  FakeRegistry reg;
  reg.texts[kRun] = QStringLiteral("\"/other/tovrin\" --tray");
  EXPECT_TRUE(Autostart(reg, kExe, exists).heal(false).value());
}

TEST(Autostart, RegistryFailuresReachTheCaller) {
  FakeRegistry reg;
  reg.fail = true;
  Autostart a(reg, kExe);
  // A failed read must come back as an error and not as "off", which would be a wrong answer that
  // looks valid.
  EXPECT_FALSE(a.enabled().ok());
  EXPECT_FALSE(a.heal(true).ok());
  EXPECT_FALSE(a.set(true, false).ok());
}

TEST(Autostart, OnTheOsRegistryTheDesktopEntryFollowsTheSwitch) {
  QTemporaryDir tmp;
  const std::filesystem::path root = tmp.path().toStdString();
  os::registry::Registry store(root / "data", root / "autostart");
  OsNativeRegistry reg(store);
  // The space in the path matters: without the quotes, the Exec line would be split into a
  // different program and an extra argument.
  Autostart a(reg, QStringLiteral("/home/ann/Tovrin App/tovrin"));
  const QString entry = tmp.path() + QStringLiteral("/autostart/tovrin.desktop");

  ASSERT_TRUE(a.set(true, true).ok());
  EXPECT_EQ(a.command().value(), QStringLiteral("\"/home/ann/Tovrin App/tovrin\" --tray"));
  QFile f(entry);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // The line breaks on both sides make this match a whole line and not a part of a longer one.
  EXPECT_TRUE(f.readAll().contains("\nExec=\"/home/ann/Tovrin App/tovrin\" --tray\n"));
  f.close();
  // What a desktop session reads must be a valid entry, spaces in the path included.
  const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
  // A missing validator fails the test instead of skipping it, so the check cannot drop out
  // unnoticed.
  ASSERT_FALSE(validator.isEmpty()) << "desktop-file-validate is not installed (scripts/setup installs it)";
  QProcess validate;
  validate.start(validator, {entry});
  ASSERT_TRUE(validate.waitForFinished(10000));
  EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString()
                                    << validate.readAllStandardError().toStdString();

  ASSERT_TRUE(a.set(false, true).ok());
  EXPECT_FALSE(a.enabled().value());
  // Switching off removes the entry file itself and does not leave a disabled one.
  EXPECT_FALSE(QFile::exists(entry));

  // A line break in the path would end the Exec line early and start another one. set() has to
  // refuse it before anything is stored, which `a` can confirm because both objects share the
  // registry.
  Autostart broken(reg, QStringLiteral("/home/ann/new\nline/tovrin"));
  EXPECT_FALSE(broken.set(true, false).ok());
  EXPECT_EQ(a.command().value(), std::nullopt);
  EXPECT_FALSE(QFile::exists(entry));
}

}  // namespace
}  // namespace tovrin::app
