// Start options, the guard's names and environment rules, the blocker and hook states, the badge
// conversion and the channel layer.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "host/src/audio_role_hook.h"
#include "host/src/channel_end.h"
#include "host/src/single_instance.h"
#include "host/src/start_options.h"
#include "host/src/taskbar_overlay.h"
#include "host/tests/test_support.h"

namespace tovrin::host {
namespace {

using engine::CallAnswer;
using engine::CallOutcome;
using testing::PumpUntil;

// Registered during static initialisation, so that gtest sets the environment up before the first
// test runs; gtest takes ownership of the object.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

// Sets or clears environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  // Notes the old value before changing it, with nullopt for an unset variable so that it is not
  // put back as an empty one. Only the name's pointer is kept, so the name must outlive this
  // object; the callers pass literals.
  void Set(const char* name, std::optional<QByteArray> value) {
    saved_.push_back({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
    if (value) {
      qputenv(name, *value);
    } else {
      qunsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Newest first: when one name was set several times, its oldest entry, which holds the value
    // from before the test, is written last and wins.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        qputenv(it->first, *it->second);
      } else {
        qunsetenv(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

TEST(StartOptionsTest, HiddenAndGuardFollowTheArguments) {
  struct Case {
    QStringList arguments;
    bool hidden;
    bool guard_off;
  };
  // The match is exact and case-sensitive, so "--TRAY" and "--tray=1" are other arguments and turn
  // the guard off instead of hiding the window. Repeating "--tray" changes nothing.
  const Case cases[] = {
      {{}, false, false},        {{"--tray"}, true, false},   {{"--tray", "--tray"}, true, false},
      {{"--TRAY"}, false, true}, {{"--tray=1"}, false, true}, {{"--tray", "--x"}, true, true},
      {{""}, false, true},
  };
  for (const Case& c : cases) {
    const StartOptions options = ParseStartOptions(c.arguments);
    EXPECT_EQ(options.start_hidden, c.hidden) << c.arguments.join(' ').toStdString();
    EXPECT_EQ(options.guard_off, c.guard_off) << c.arguments.join(' ').toStdString();
  }
}

TEST(StartOptionsTest, ArgumentListSkipsTheProgramAndEmptiesInvalidUtf8) {
  // The bytes ff and fe cannot occur in UTF-8, while c3 a9 is one accented letter. The "t" is no
  // hex digit and so ends the escape before it. The count passed below is 4, which leaves the
  // closing nullptr out.
  const char* argv[] = {"/opt/tovrin", "--tray", "\xff\xfe", "\xc3\xa9t\xc3\xa9", nullptr};
  const QStringList list = ArgumentList(4, argv);
  ASSERT_EQ(list.size(), 3);
  EXPECT_EQ(list[0], "--tray");
  EXPECT_EQ(list[1], "");
  EXPECT_EQ(list[2], QString::fromUtf8("été"));
  // The emptied element still turns the guard off.
  EXPECT_TRUE(ParseStartOptions(list).guard_off);
}

TEST(GuardNamesTest, MutexNameHashesThePathWithoutTrailingSlashes) {
  // FNV-1a 64 test vectors: "" is the offset basis, "a" is af63dc4c8601ec8c.
  EXPECT_EQ(MutexName(""), "Local\\TovrinApp-cbf29ce484222325");
  // Stripping the slash leaves nothing to hash, so the root gives the same name as an empty path.
  EXPECT_EQ(MutexName("/"), "Local\\TovrinApp-cbf29ce484222325");
  EXPECT_EQ(MutexName("a"), "Local\\TovrinApp-af63dc4c8601ec8c");
  EXPECT_EQ(MutexName("a//"), MutexName("a"));
  EXPECT_EQ(MutexName("/home/u/.config/tovrin-app/"), MutexName("/home/u/.config/tovrin-app"));
  // Linux paths are case-sensitive and a backslash is an ordinary character.
  EXPECT_NE(MutexName("/home/u/Data"), MutexName("/home/u/data"));
  EXPECT_NE(MutexName("/home/u/data\\"), MutexName("/home/u/data"));
  // The hash takes 16 hex digits whatever the length of the path, so the name's length is fixed.
  EXPECT_EQ(MutexName("/home/u/data").size(), QString("Local\\TovrinApp-").size() + 16);
}

TEST(GuardNamesTest, AppDataDirectoryFallsBackInOrder) {
  struct Case {
    std::optional<QByteArray> app_data, appdata, home;
    QString expected;
  };
  // The second case shows that a variable set to nothing counts as unset, and the third that a
  // trailing slash in the base is not doubled.
  const Case cases[] = {
      {"/d/own", "/ad", "/h", "/d/own"},
      {"", "/ad", "/h", "/ad/tovrin-app"},
      {std::nullopt, "/ad/", "/h", "/ad/tovrin-app"},
      {std::nullopt, std::nullopt, "/h", "/h/.config/tovrin-app"},
      {std::nullopt, "", "", "./.config/tovrin-app"},
      {std::nullopt, std::nullopt, std::nullopt, "./.config/tovrin-app"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so the real values are back before the next case saves them.
    ScopedEnv env;
    env.Set("TOVRIN_APP_DATA", c.app_data);
    env.Set("APPDATA", c.appdata);
    env.Set("HOME", c.home);
    EXPECT_EQ(AppDataDirectory(), c.expected);
  }
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath("a/", "x"), "a/x");
  EXPECT_EQ(JoinPath("a", "x"), "a/x");
}

TEST(GuardNamesTest, IsTruthyAcceptsOneTrueYes) {
  for (const char* yes : {"1", "true", "yes", " Yes ", "TRUE", "\tyEs\n"}) {
    EXPECT_TRUE(IsTruthy(yes)) << yes;
  }
  // The whole text has to match: "true1" and "yes please" only begin with an accepted word, and
  // "on" and "y" are not accepted words at all.
  for (const char* no : {"", "0", "no", "on", "2", "y", "true1", "yes please"}) {
    EXPECT_FALSE(IsTruthy(no)) << no;
  }
}

TEST(UpdatedFromTest, ParsesOnlyAWholeProcessIdOtherThanOurs) {
  // A fixed id stands in for our own, so the "4242" case does not depend on the id this test
  // happens to run under.
  const pid_t self = 4242;
  struct Case {
    const char* text;
    std::optional<pid_t> expected;
  };
  // White space around the number is accepted, but not a letter after it. The last value does not
  // fit a 32-bit pid_t and has to be refused, not cut down to some other process's id.
  const Case cases[] = {
      {"1234", 1234},         {"  1234", 1234},
      {"1234 ", 1234},        {"1234x", std::nullopt},
      {"abc", std::nullopt},  {"0", std::nullopt},
      {"4242", std::nullopt}, {"", std::nullopt},
      {"-5", std::nullopt},   {"99999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseUpdatedFrom(c.text, self), c.expected) << c.text;
  }
}

TEST(UpdatedFromTest, WaitEndsWithTheProcessAndIsBounded) {
  QProcess quick;
  quick.start("sleep", {"0.3"});
  ASSERT_TRUE(quick.waitForStarted());
  const pid_t quick_pid = static_cast<pid_t>(quick.processId());
  WaitForProcessEnd(quick_pid, 20000);
  // Ended (an unreaped child is a zombie until QProcess collects it).
  EXPECT_TRUE(quick.waitForFinished(1000));

  QProcess slow;
  slow.start("sleep", {"30"});
  ASSERT_TRUE(slow.waitForStarted());
  // The call has to give up after 100 ms of a 30 s sleep; the kill afterwards spares the test the
  // rest.
  WaitForProcessEnd(static_cast<pid_t>(slow.processId()), 100);
  EXPECT_EQ(slow.state(), QProcess::Running);
  slow.kill();
  slow.waitForFinished();

  ScopedEnv env;
  // The variable has to go whatever it holds. "1234x" and "0" name no process, while "1 " parses
  // as process 1, for which the call may wait, but no longer than the 100 ms given.
  for (const char* value : {"1234x", "0", "1 "}) {
    env.Set("TOVRIN_UPDATED_FROM", QByteArray(value));
    WaitForReplacedInstance(100);
    EXPECT_FALSE(qEnvironmentVariableIsSet("TOVRIN_UPDATED_FROM")) << value;
  }
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The data folder gives the guard its name and the runtime folder holds its lock and socket.
    // With both in the temporary directory, a host already running for this user cannot disturb
    // the tests. The two variables cleared below could otherwise turn the guard off or make it
    // wait for another process.
    env_.Set("TOVRIN_APP_DATA", dir_.filePath("data").toUtf8());
    env_.Set("XDG_RUNTIME_DIR", dir_.path().toUtf8());
    env_.Set("TOVRIN_ALLOW_MULTIPLE", std::nullopt);
    env_.Set("TOVRIN_UPDATED_FROM", std::nullopt);
  }
  // By position, as GuardTimings declares them: 100 ms for a replaced instance, 3 attempts, 10 ms
  // between polls and 100 ms for a takeover. A start that is meant to lose then fails quickly
  // instead of after the default 8 s.
  static GuardTimings Quick() { return {100, 3, 10, 100}; }

  QTemporaryDir dir_;
  // Declared after dir_ and so destroyed before it: the variables are restored before the folder
  // they point to is removed.
  ScopedEnv env_;
};

TEST_F(GuardTest, SecondStartHandsOverAndTheOwnerComesToTheFront) {
  SingleInstanceGuard owner;
  ASSERT_TRUE(owner.Acquire(false));
  EXPECT_TRUE(owner.ownsLock());
  EXPECT_TRUE(owner.listening());
  QWidget window;
  owner.SetMainWindow(&window);
  ASSERT_FALSE(window.isVisible());

  // This start takes the lock ahead and the third one below goes straight to Acquire, so both ways
  // of meeting a held lock end in a show request.
  SingleInstanceGuard second(Quick());
  second.TakeLockAhead(false);
  EXPECT_FALSE(second.Acquire(false));
  EXPECT_FALSE(second.ownsLock());
  // The owner lives on this same thread and can answer the request only while events are being
  // processed.
  EXPECT_TRUE(PumpUntil([&] { return window.isVisible(); }));

  window.showMinimized();
  SingleInstanceGuard third(Quick());
  EXPECT_FALSE(third.Acquire(false));
  // A minimised window still counts as visible in Qt, so this time the minimised state is what has
  // to change.
  EXPECT_TRUE(PumpUntil([&] { return !window.isMinimized(); }));
}

// A raw connection to the owner's socket, as any program of this user could make.
int ConnectTo(const QString& socketPath) {
  const QByteArray path = QFile::encodeName(socketPath);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // A failed connect closes the descriptor here; otherwise it belongs to the caller, who has to
  // close it. A failed socket() passes its -1 on through the last return.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(GuardTest, OnlyAWholeShowRequestBringsTheOwnerUpAndASilentPeerHoldsNothingBack) {
  SingleInstanceGuard owner;
  ASSERT_TRUE(owner.Acquire(false));
  QWidget window;
  owner.SetMainWindow(&window);

  // Connected first and kept open to the end: an owner that blocked on one client at a time would
  // never get to the later ones.
  const int silent = ConnectTo(owner.socketPath());
  ASSERT_GE(silent, 0);
  // recv() returns 0 once the other side has closed, but -1 while the connection is open with
  // nothing to read, so only 0 counts as a hang-up. MSG_DONTWAIT matters because the owner runs on
  // this thread and could not hang up while recv() blocked it.
  const auto ownerHungUp = [](int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  };
  // A request is the five bytes "show" and a newline. "sh" is cut short, "hello" has the right
  // length but other bytes, and "show" lacks the newline.
  for (const QByteArray& text : {QByteArray("sh"), QByteArray("hello"), QByteArray("show")}) {
    const int fd = ConnectTo(owner.socketPath());
    ASSERT_GE(fd, 0) << text.constData();
    // MSG_NOSIGNAL turns a connection the owner has already closed into a failed assertion;
    // without it SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd, text.constData(), static_cast<std::size_t>(text.size()), MSG_NOSIGNAL), text.size());
    ::shutdown(fd, SHUT_WR);
    // Shutting down only the sending side tells the owner that no more will come, while its own
    // close can still be seen here. Waiting for that close makes the visibility check below
    // meaningful, since the owner has dealt with the text by then.
    EXPECT_TRUE(PumpUntil([&] { return ownerHungUp(fd); })) << "the owner read it and hung up: " << text.constData();
    ::close(fd);
    EXPECT_FALSE(window.isVisible()) << "no request: " << text.constData();
  }
  // A request in two parts, while a silent peer stays connected.
  const int halves = ConnectTo(owner.socketPath());
  ASSERT_GE(halves, 0);
  // The socket is a byte stream, so the two parts may reach the owner in one read or in two; it
  // has to gather them up to the newline.
  ASSERT_EQ(::send(halves, "sh", 2, MSG_NOSIGNAL), 2);
  ASSERT_EQ(::send(halves, "ow\n", 3, MSG_NOSIGNAL), 3);
  EXPECT_TRUE(PumpUntil([&] { return window.isVisible(); }));
  ::close(halves);
  ::close(silent);
}

TEST_F(GuardTest, ALockTakenAheadWaitsForTheReplacedInstanceAndLeavesNoVariableBehind) {
  QProcess replaced;
  replaced.start("sleep", {"0.3"});
  ASSERT_TRUE(replaced.waitForStarted());
  env_.Set("TOVRIN_UPDATED_FROM", QByteArray::number(replaced.processId()));
  // The default timings are needed here: Quick() would wait only 100 ms for the replaced instance,
  // which sleeps for 300 ms.
  SingleInstanceGuard guard;
  guard.TakeLockAhead(false);
  // Gone from the environment at once, on this thread: nothing started later inherits it.
  EXPECT_FALSE(qEnvironmentVariableIsSet("TOVRIN_UPDATED_FROM"));
  ASSERT_TRUE(guard.Acquire(false));
  // A time-out of 0 leaves no time to wait, so this holds only if the process has already ended
  // when Acquire returns.
  EXPECT_TRUE(replaced.waitForFinished(0)) << "the lock waited for the replaced instance's end";
  EXPECT_TRUE(guard.ownsLock());
  EXPECT_TRUE(guard.listening());
}

TEST_F(GuardTest, GuardOffAndAllowMultipleRunUnguarded) {
  SingleInstanceGuard owner;
  ASSERT_TRUE(owner.Acquire(false));

  SingleInstanceGuard unguarded(Quick());
  // A true result only means "go on", so ownsLock() is checked as well to tell an unguarded run
  // from an owner.
  EXPECT_TRUE(unguarded.Acquire(true));
  EXPECT_FALSE(unguarded.ownsLock());

  for (const char* value : {" Yes ", "TRUE", "1"}) {
    env_.Set("TOVRIN_ALLOW_MULTIPLE", QByteArray(value));
    SingleInstanceGuard multiple(Quick());
    EXPECT_TRUE(multiple.Acquire(false)) << value;
    EXPECT_FALSE(multiple.ownsLock()) << value;
  }
  // "on" is not a truthy value, so the guard stays in force and this start loses to the owner.
  env_.Set("TOVRIN_ALLOW_MULTIPLE", QByteArray("on"));
  SingleInstanceGuard guarded(Quick());
  EXPECT_FALSE(guarded.Acquire(false));
}

TEST_F(GuardTest, QuittingOwnerIsWaitedForAndReleaseLetsTheNextOneIn) {
  SingleInstanceGuard owner;
  ASSERT_TRUE(owner.Acquire(false));
  // This closes the socket but keeps the lock, the state of an owner that is shutting down.
  owner.DropWindow();
  EXPECT_TRUE(owner.ownsLock());

  // No socket to hand over to, and the lock is not given up in time.
  SingleInstanceGuard waiting(Quick());
  EXPECT_FALSE(waiting.Acquire(false));

  // Called twice to show that a second release does no harm and still leaves the lock free for the
  // next start.
  owner.Release();
  owner.Release();
  SingleInstanceGuard next(Quick());
  EXPECT_TRUE(next.Acquire(false));
  EXPECT_TRUE(next.ownsLock());
  EXPECT_TRUE(next.listening());
}

TEST_F(GuardTest, AnotherDataFolderHasItsOwnGuard) {
  SingleInstanceGuard owner;
  ASSERT_TRUE(owner.Acquire(false));
  // The owner named its lock during Acquire and keeps that name. The runtime folder is the same
  // for both, so only the hash of the data folder keeps the two guards apart.
  env_.Set("TOVRIN_APP_DATA", dir_.filePath("other").toUtf8());
  SingleInstanceGuard other(Quick());
  EXPECT_TRUE(other.Acquire(false));
  EXPECT_TRUE(other.ownsLock());
}

// Nothing is patched here: the report says why, and says skipped only for exactly "1".
TEST(AudioRoleHookTest, ReportsWhatInstallingDidHereAndTriesOnce) {
  struct Case {
    std::optional<QByteArray> value;
    bool skipped;
  };
  // The comparison is stricter than IsTruthy: "1 " is not trimmed and "true" is not accepted, so
  // neither of them skips the installation.
  const Case cases[] = {{std::nullopt, false}, {"1", true},     {"1 ", false},
                        {"01", false},         {"true", false}, {"0", false}};
  for (const Case& c : cases) {
    ScopedEnv env;
    env.Set("TOVRIN_COMM_ROLE", c.value);
    AudioRoleHook hook;
    hook.Install();
    // A later switch change does not matter: installation is tried once.
    env.Set("TOVRIN_COMM_ROLE", c.skipped ? QByteArray("0") : QByteArray("1"));
    hook.Install();
    const AudioRoleReport report = hook.Report();
    EXPECT_FALSE(report.installed) << c.value.value_or("unset").constData();
    EXPECT_EQ(report.skipped, c.skipped);
    EXPECT_EQ(report.why, c.skipped ? QString() : QString::fromLatin1(AudioRoleHook::kNoRoleHere));
    EXPECT_EQ(report.render, 0);
    EXPECT_EQ(report.capture, 0);
    EXPECT_TRUE(report.caller.isEmpty());
  }
}

// An invalid QVariant leaves its key out of the map, while a valid value of the wrong type goes in
// as it is, so the cases can test both a missing key and a mistyped one.
QVariantMap Badge(QVariant rgba, QVariant size, QVariant label = {}) {
  QVariantMap map;
  if (rgba.isValid())
    map.insert("rgba", rgba);
  if (size.isValid())
    map.insert("size", size);
  if (label.isValid())
    map.insert("label", label);
  return map;
}

TEST(OverlayTest, ImageOnlyForAnExactSquareOfPixels) {
  const QByteArray px32(32 * 32 * 4, '\x7f');
  struct Case {
    const char* name;
    QVariant argument;
    int edge;  // 0: no image
    QString label;
  };
  // In several cases the byte count fits and only the range check refuses the size: 0 needs 0
  // bytes, 257 comes with its full 257 * 257 * 4, and -32 squared times 4 is again 4096. The short
  // buffer with label "x" shows that a refused image does not take the label with it.
  const Case cases[] = {
      {"valid with label", Badge(px32, 32, QString("3 mentions")), 32, "3 mentions"},
      {"valid without label", Badge(px32, 32), 32, ""},
      {"one byte short", Badge(px32.left(4095), 32, QString("x")), 0, "x"},
      {"one byte over", Badge(px32 + 'a', 32), 0, ""},
      {"size 0", Badge(QByteArray(), 0), 0, ""},
      {"size 257", Badge(QByteArray(257 * 257 * 4, 0), 257), 0, ""},
      {"size 256", Badge(QByteArray(256 * 256 * 4, 0), 256), 256, ""},
      {"size 1", Badge(QByteArray(4, 0), 1), 1, ""},
      {"negative size", Badge(px32, -32), 0, ""},
      {"size as 64-bit", Badge(px32, qlonglong(32)), 0, ""},
      {"size as double", Badge(px32, 32.0), 0, ""},
      {"rgba as string", Badge(QString::fromLatin1(px32), 32), 0, ""},
      {"label of another type", Badge(px32, 32, 5), 32, ""},
      {"no argument", QVariant(), 0, ""},
      {"string argument", QString("badge"), 0, ""},
      {"non-ASCII label", Badge(px32, 32, QString::fromUtf8("Непрочитані")), 32, QString::fromUtf8("Непрочитані")},
  };
  for (const Case& c : cases) {
    const OverlayBadge badge = ParseOverlay(c.argument);
    EXPECT_EQ(badge.image.isNull() ? 0 : badge.image.width(), c.edge) << c.name;
    EXPECT_EQ(badge.label, c.label) << c.name;
  }
}

TEST(OverlayTest, PixelsKeepStraightAlphaInRowOrder) {
  QByteArray rgba(2 * 2 * 4, 0);
  // Four different colours with four different alphas, so swapped rows, columns or channels would
  // each fail one of the checks below. The third pixel has to land at (0, 1), the start of the
  // second row.
  const unsigned char pixels[] = {255, 0, 0, 0, 0, 255, 0, 128, 0, 0, 255, 255, 10, 20, 30, 40};
  std::memcpy(rgba.data(), pixels, sizeof(pixels));
  const QImage image = ParseOverlay(Badge(rgba, 2)).image;
  ASSERT_EQ(image.size(), QSize(2, 2));
  EXPECT_EQ(image.pixel(0, 0), qRgba(255, 0, 0, 0));  // transparent red is not premultiplied away
  EXPECT_EQ(image.pixel(1, 0), qRgba(0, 255, 0, 128));
  EXPECT_EQ(image.pixel(0, 1), qRgba(0, 0, 255, 255));
  EXPECT_EQ(image.pixel(1, 1), qRgba(10, 20, 30, 40));
  // B, G, R, A in memory.
  const uchar* first = image.constScanLine(0);
  // The length is given because the expected bytes begin with a NUL, which would otherwise end the
  // string at once. The order is that of a 32-bit ARGB value on a little-endian machine.
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(first), 4), QByteArray("\x00\x00\xff\x00", 4));
}

// The dock's number is the badge's own count, never digits found in the label's words.
TEST(OverlayTest, TheCountIsTheCallsOwnNumber) {
  const QByteArray px32(32 * 32 * 4, '\x7f');
  const struct {
    const char* name;
    QVariant count;
    QString label;
    qint64 expected;
  } cases[] = {
      {"a count", 12, QString::fromUtf8("12 непрочитаних згадок"), 12},
      {"a dot", 0, QString("Unread messages"), 0},
      {"digits in the label only", QVariant(), QString("3 unread mentions"), 0},
      {"count of another type", QString("7"), QString("7 unread mentions"), 0},
      {"negative", -4, QString(), 0},
  };
  // Only the first case gives a number. The third leaves the key out and the fourth passes "7" as
  // text; both have to yield 0 although their labels contain digits.
  for (const auto& c : cases) {
    QVariantMap map = Badge(px32, 32, c.label);
    if (c.count.isValid())
      map.insert("count", c.count);
    EXPECT_EQ(ParseOverlay(map).count, c.expected) << c.name;
  }
}

// The taskbar button shows the window's icon: the badge sits over its lower-right quarter, and no
// badge gives the plain icon back.
TEST(OverlayTest, TheBadgeGoesOverTheWindowIcon) {
  QImage base(64, 64, QImage::Format_ARGB32);
  base.fill(QColor(0, 0, 255));
  const QIcon plain(QPixmap::fromImage(base));
  QImage red(32, 32, QImage::Format_ARGB32);
  red.fill(QColor(255, 0, 0));
  const QImage badged = IconWithBadge(plain, red).pixmap(64, 64).toImage();
  ASSERT_EQ(badged.size(), QSize(64, 64));
  // The badge covers 32 to 63 on both axes, so (10, 10) has to show the base and (50, 50) the
  // badge. Both points lie well away from the edges, where scaling could mix the colours.
  EXPECT_EQ(QColor(badged.pixel(10, 10)), QColor(0, 0, 255));
  EXPECT_EQ(QColor(badged.pixel(50, 50)), QColor(255, 0, 0));
  // Equal cache keys mean that the very same icon came back and not a repainted copy that merely
  // looks alike.
  EXPECT_EQ(IconWithBadge(plain, QImage()).cacheKey(), plain.cacheKey());
  // Without an icon of its own the window's button shows the badge alone.
  const QImage alone = IconWithBadge(QIcon(), red).pixmap(64, 64).toImage();
  EXPECT_EQ(qAlpha(alone.pixel(10, 10)), 0);
  EXPECT_EQ(QColor(alone.pixel(50, 50)), QColor(255, 0, 0));
}

TEST(ChannelEndTest, CallsAreDeliveredLaterAndAnsweredOnce) {
  ChannelEnd module("tovrin/session");
  ChannelEnd host("tovrin/session");
  // The two ends have to be paired before the first call, as this is what connects them.
  ChannelEnd::Pair(module, host);

  // Without a handler: not implemented.
  std::optional<CallAnswer> answer;
  module.call("flash", {}, [&](CallAnswer a) { answer = a; });
  ASSERT_TRUE(PumpUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->outcome, CallOutcome::NotImplemented);

  int handled = 0;
  engine::CallReply dropped;
  host.setHandler([&](const QString& method, const QVariant& argument, engine::CallReply reply) {
    ++handled;
    // The handler answers in three ways: "twice" replies two times, "drop" lets the reply be
    // destroyed unused, and any other method, such as "hold" below, moves it out to be answered
    // later.
    if (method == "twice") {
      reply(CallAnswer::success(argument));
      reply(CallAnswer::error("late"));
    } else if (method == "drop") {
      // The reply goes away unanswered.
    } else {
      dropped = std::move(reply);
    }
  });

  int answers = 0;
  // Without the reset the next PumpUntil would see the previous answer and return at once.
  answer.reset();
  module.call("twice", qlonglong(7), [&](CallAnswer a) {
    ++answers;
    answer = a;
  });
  EXPECT_EQ(handled, 0);  // not inside the call
  ASSERT_TRUE(PumpUntil([&] { return answer.has_value(); }));
  // Events are processed a little longer so that a second answer, if one were delivered, would
  // show in the count.
  testing::Pump(20);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(answer->outcome, CallOutcome::Success);
  // The 64-bit type has to survive the way there and back and not shrink to an int.
  EXPECT_EQ(answer->value.typeId(), QMetaType::LongLong);

  answer.reset();
  module.call("drop", {}, [&](CallAnswer a) { answer = a; });
  ASSERT_TRUE(PumpUntil([&] { return answer.has_value(); }));
  // Destroying an unused reply answers the call with an error, so a caller is not left waiting for
  // a handler that forgot it.
  EXPECT_EQ(answer->outcome, CallOutcome::Error);
  EXPECT_EQ(answer->errorCode, "no_answer");

  // invoke() resumes when a held reply is answered later.
  std::optional<CallAnswer> awaited;
  module.invoke("hold", 5).then([&](CallAnswer a) { awaited = a; });
  // dropped becomes non-empty once the handler has run, so from here on the call is known to be
  // delivered but not answered.
  ASSERT_TRUE(PumpUntil([&] { return static_cast<bool>(dropped); }));
  EXPECT_FALSE(awaited.has_value());
  dropped(CallAnswer::success(true));
  // No events are processed in between: a held reply reaches the waiting caller inside the call
  // that answers it.
  ASSERT_TRUE(awaited.has_value());
  EXPECT_EQ(awaited->value, QVariant(true));
}

}  // namespace
}  // namespace tovrin::host
