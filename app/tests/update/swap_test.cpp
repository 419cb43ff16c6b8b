// The file side of an update: journal, unpacking, swap, rollback, start check and cleanup, on a
// real install folder in a temporary directory, with time and the child process scripted.
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <cerrno>

#include "app/net/error_detail.h"
#include "app/tests/update/package_zip.h"
#include "app/update/start_check.h"
#include "app/update/swap_journal.h"
#include "app/update/updater.h"
#include "app/update/watch.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

using testing::readTree;
using testing::writeTree;
using testing::writeZip;
using testing::ZipItem;
}  // namespace
namespace testing {
// Lets a failed comparison print items readably, with the mode in octal. GoogleTest finds it by
// argument-dependent lookup, so it has to stay in the namespace of ZipItem.
void PrintTo(const ZipItem& item, std::ostream* out) {
  *out << item.name.toStdString() << "=" << item.bytes.toStdString() << " " << std::oct << item.mode;
}
}  // namespace testing
namespace {

// Sorted by path, as readTree returns it, so the trees can be compared directly. same.txt is equal
// in both versions and should take no part in a swap.
const std::vector<ZipItem> kTreeA = {{"data/libapp.so", "A-app"}, {"same.txt", "same"}, {"tovrin", "A-exe", 0100755}};
const std::vector<ZipItem> kTreeB = {{"data/libapp.so", "B-app"},
                                     {"data/new/deeper/extra.txt", "B-extra"},
                                     {"same.txt", "same"},
                                     {"tovrin", "B-exe", 0100755}};

// An install folder with version A and real file operations, except that clock, sleep and rename
// go through the test. Sleeping moves the fake clock forward, so retries and timeouts take no real
// time.
struct Install : ::testing::Test {
  QTemporaryDir tmp;
  QString dir;
  base::FakeTime time;
  UpdateOps ops;
  // Every rename asked for, failed ones included. Its size is the count that `failRenameAt` refers
  // to, so clearing it starts the numbering again at 1.
  std::vector<QString> renames;
  int failRenameAt = 0;  // the n-th rename fails with `failErrno`
  int failTimes = 0;     // how many renames in a row fail from there on
  int failErrno = EIO;
  QNetworkAccessManager nam;

  void SetUp() override {
    dir = QDir(tmp.path()).filePath("app");
    writeTree(dir, kTreeA);
    ops = realUpdateOps();
    ops.nowMs = [this] { return time.now_ms(); };
    ops.sleepMs = [this](std::int64_t ms) { time.advance(ms); };
    ops.rename = [this](const QString& from, const QString& to) {
      // Recorded before the failure is decided, so each retry takes a number of its own.
      renames.push_back(QDir(dir).relativeFilePath(from) + " -> " + QDir(dir).relativeFilePath(to));
      const int n = static_cast<int>(renames.size());
      // With failRenameAt 2 and failTimes 3, renames 2, 3 and 4 fail and the fifth goes through.
      if (failRenameAt > 0 && n >= failRenameAt && n < failRenameAt + failTimes)
        throw FileFailure("rename", failErrno);
      renameEntity(from, to);
    };
  }
  QString staged() const { return dir + "/.update/0.206.0"; }
  void stageB() { writeTree(staged(), kTreeB); }
  // A new Updater for each use: what one step leaves for the next is on disk, as between two runs
  // of the program.
  Updater updater() { return Updater(nam, time, dir, "tovrin", {}, ops); }
  SwapJournal journal() const { return SwapJournal::read(journalFile(dir), dir); }
  // A missing file gives a marker text, so it cannot be mistaken for an empty one.
  QByteArray read(const QString& rel) const {
    QFile f(dir + "/" + rel);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  // 4242 is the process id that a restart has to pass on in TOVRIN_UPDATED_FROM, and 60000 the
  // time in ms the new version has to confirm itself.
  StartContext context(const QString& version) const {
    return StartContext{dir, "tovrin", 4242, version, {"PATH=/bin"}, ops, 60000};
  }
};

TEST(SwapJournalFormat, RoundTripsAndRefusesTornOrEscapingJournals) {
  QTemporaryDir tmp;
  SwapJournal j;
  j.staged = ".update/0.206.0";
  j.files = {{"tovrin", true, true}, {"data/libapp.so", false, false}};
  j.version = "0.206.0";
  j.from = "0.205.0";
  j.phase = kPhaseWatching;
  j.deadlineMs = 1'700'000'060'123;
  j.save(journalFile(tmp.path()));
  EXPECT_EQ(SwapJournal::read(journalFile(tmp.path()), tmp.path()), j);
  // The journal is written to a .tmp file and renamed into place; after a good save the .tmp name
  // must be gone.
  EXPECT_FALSE(QFile::exists(journalFile(tmp.path()) + ".tmp"));
  // The first 57 bytes end with the comma after `staged`, which fixes the order of the leading
  // keys as well as their values.
  EXPECT_EQ(j.toJson().left(57), QByteArray(R"({"done":false,"restart":false,"staged":".update/0.206.0",)"));
  // The deadline is stored as UTC text with milliseconds: 1'700'000'000'000 is 22:13:20 on that
  // day, and 60'123 ms more give 22:14:20.123.
  EXPECT_TRUE(j.toJson().contains(R"("deadline":"2023-11-14T22:14:20.123Z")"));

  // Texts that have to parse or be refused. A wrong type in `restart` or `phase` counts as if the
  // field were missing, while a missing `done` or a wrong type in a file entry refuses the
  // journal. "a/../../x" is outside because the first ".." only takes back "a" and the second one
  // leaves the install folder.
  struct Case {
    const char* text;
    const char* failure;  // none: parses
  } cases[] = {
      {R"({"done":true,"staged":".update/1.0.0","files":[]})", nullptr},
      {R"({"done":true,"restart":1,"staged":".update/1.0.0","files":[],"phase":7})", nullptr},
      {R"({"done":true,"staged":".update/1.0.0","files":[{"rel":"a","old":true,"moved":f)", "swap journal"},
      {R"([1,2])", "swap journal"},
      {R"({"staged":".update/1.0.0","files":[]})", "swap journal"},
      {R"({"done":true,"staged":"../elsewhere","files":[]})", "path outside the install"},
      {R"({"done":true,"staged":"/tmp","files":[]})", "path outside the install"},
      {R"({"done":true,"staged":".","files":[]})", "path outside the install"},
      {R"({"done":true,"staged":".update/1","files":[{"rel":"a/../../x","old":true,"moved":false}]})",
       "path outside the install"},
      {R"({"done":true,"staged":".update/1","files":[{"rel":"a","old":"yes","moved":false}]})", "swap journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      const SwapJournal parsed = SwapJournal::parse(c.text, tmp.path());
      // Getting here means that the text parsed, so a row that names a failure has to fail the
      // test.
      EXPECT_EQ(c.failure, nullptr);
      EXPECT_FALSE(parsed.restart);
      EXPECT_FALSE(parsed.phase.has_value());
    } catch (const JournalFormatError& e) {
      ASSERT_NE(c.failure, nullptr);
      EXPECT_TRUE(QString(e.what()).startsWith(c.failure)) << e.what();
    }
  }
}

TEST_F(Install, UnpackRefusesEscapingAndLinkEntriesBeforeTouchingTheTarget) {
  const QString zip = tmp.path() + "/p.zip";
  const QString target = tmp.path() + "/out";
  // A file from before the unpacking: while it is there, the target has been neither cleared nor
  // replaced.
  writeTree(target, {{"keep.txt", "untouched"}});
  // The good entries come before the bad one, so an unpacker that checked each entry only as it
  // wrote it would leave "tovrin" behind and be caught by the tree comparison.
  const std::vector<ZipItem> good = {{"data/", {}, 040755}, {"tovrin", "exe", 0100755}};
  // Backslash and drive-letter paths are refused on every system, also where they would be plain
  // file names. The last item is a link by its mode 0120777, with the link's target as its
  // content.
  for (const ZipItem& bad : std::vector<ZipItem>{{"../evil", "x"},
                                                 {"..\\evil", "x"},
                                                 {"C:\\evil", "x"},
                                                 {"/etc/evil", "x"},
                                                 {"a/../../evil", "x"},
                                                 {"link", "/etc/passwd", 0120777}}) {
    SCOPED_TRACE(bad.name.toStdString());
    std::vector<ZipItem> items = good;
    items.push_back(bad);
    ASSERT_TRUE(writeZip(zip, items));
    EXPECT_EQ(unpackInto(zip, target).outcome, UnpackOutcome::unsafe);
    EXPECT_EQ(readTree(target), (std::vector<ZipItem>{{"keep.txt", "untouched"}}));
  }
  // A backslash inside a harmless path is taken as a folder separator, so this becomes a/b.dll.
  // keep.txt is missing from the result: a successful unpacking replaces what the target held.
  ASSERT_TRUE(writeZip(zip, {{"a\\b.dll", "b"}, {"tovrin", "exe", 0100755}, {"empty", ""}}));
  EXPECT_EQ(unpackInto(zip, target).outcome, UnpackOutcome::ok);
  EXPECT_EQ(readTree(target), (std::vector<ZipItem>{{"a/b.dll", "b"}, {"empty", ""}, {"tovrin", "exe", 0100755}}));

  QFile notZip(zip);
  ASSERT_TRUE(notZip.open(QIODevice::WriteOnly | QIODevice::Truncate));
  // The text begins like a zip but has no archive structure, so it has to count as damaged and not
  // as unsafe.
  notZip.write("PK but not really a zip");
  notZip.close();
  EXPECT_EQ(unpackInto(zip, target).outcome, UnpackOutcome::damaged);
}

TEST_F(Install, UnpackBoundsTheTotalSizeAndTheEntryCount) {
  const QString zip = tmp.path() + "/p.zip";
  const QString target = tmp.path() + "/out";
  writeTree(target, {{"keep.txt", "untouched"}});
  // Two files of 600 bytes make 1200, and the folder counts as a third entry. Both limits are
  // inclusive: {1200, 3} passes, while one byte or one entry less is refused.
  const std::vector<ZipItem> items = {{"data/", {}, 040755}, {"a", QByteArray(600, 'a')}, {"b", QByteArray(600, 'b')}};
  ASSERT_TRUE(writeZip(zip, items));
  struct Case {
    UnpackLimits limits;
    UnpackOutcome outcome;
  };
  const Case cases[] = {
      {{1199, 3}, UnpackOutcome::unsafe},
      {{599, 3}, UnpackOutcome::unsafe},  // one entry alone is over
      {{1200, 2}, UnpackOutcome::unsafe},
      {{1200, 3}, UnpackOutcome::ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limits.maxBytes) + " bytes, " + std::to_string(c.limits.maxEntries) + " entries");
    EXPECT_EQ(unpackInto(zip, target, c.limits).outcome, c.outcome);
    if (c.outcome == UnpackOutcome::unsafe) {
      // Refused from what the package declares, before the target is touched.
      EXPECT_EQ(readTree(target), (std::vector<ZipItem>{{"keep.txt", "untouched"}}));
    }
  }
  // The accepted case is the last in the table, so the target now holds the package alone, without
  // keep.txt.
  EXPECT_EQ(readTree(target), (std::vector<ZipItem>{{"a", QByteArray(600, 'a')}, {"b", QByteArray(600, 'b')}}));

  // An entry larger than one write buffer arrives whole.
  QByteArray big(3 * 1024 * 1024 + 7, '\0');
  // Letters at every 4099th byte make a lost or shifted block visible, which zeros alone would
  // hide. The odd step does not line up with buffers sized in powers of two.
  for (qsizetype i = 0; i < big.size(); i += 4099) {
    big[i] = char('a' + i % 26);
  }
  ASSERT_TRUE(writeZip(zip, {{"big.bin", big}}));
  EXPECT_EQ(unpackInto(zip, target).outcome, UnpackOutcome::ok);
  EXPECT_EQ(readTree(target), (std::vector<ZipItem>{{"big.bin", big}}));
}

TEST_F(Install, SwapMovesChangedFilesKeepsOldSiblingsAndJournalsEachStep) {
  stageB();
  // A backup left by an earlier update lies in the way. The swap has to replace it, or a rollback
  // would bring back "leftover" in place of A's file.
  writeTree(dir, {{"data/libapp.so.old", "leftover"}});
  updater().swap(staged(), "0.205.0", "0.206.0");
  EXPECT_EQ(read("tovrin"), "B-exe");
  EXPECT_EQ(read("tovrin.old"), "A-exe");
  EXPECT_EQ(read("data/libapp.so.old"), "A-app");
  EXPECT_EQ(read("data/new/deeper/extra.txt"), "B-extra");
  const SwapJournal j = journal();
  EXPECT_TRUE(j.done);
  EXPECT_EQ(j.phase, kPhaseWatching);
  EXPECT_EQ(j.staged, ".update/0.206.0");
  // In each entry the first flag tells whether the install had the file before, the second whether
  // the new one is in place. extra.txt has false first, so a rollback removes it and has no backup
  // to look for.
  EXPECT_EQ(j.files,
            (std::vector<SwapEntry>{
                {"data/libapp.so", true, true}, {"data/new/deeper/extra.txt", false, true}, {"tovrin", true, true}}));
  // Unchanged files stay out; every step ends in a rename of the journal or a file.
  EXPECT_EQ(std::count_if(renames.begin(), renames.end(), [](const QString& r) { return r.contains("swap.json.tmp"); }),
            5);
}

TEST_F(Install, SwapOfAnIdenticalPackagePlansNothingAndOneWithoutTheProgramTouchesNothing) {
  // The package is the installed tree itself, so no file differs: the swap still ends as done,
  // with an empty list.
  writeTree(staged(), kTreeA);
  updater().swap(staged(), "0.205.0", "0.206.0");
  EXPECT_TRUE(journal().done);
  EXPECT_TRUE(journal().files.empty());

  // Clears what the first part left, so that the second swap starts without a journal and a
  // journal found at the end could only be its own.
  QDir(staged()).removeRecursively();
  QFile::remove(journalFile(dir));
  writeTree(staged(), {{"data/libapp.so", "B-app"}});
  try {
    updater().swap(staged(), "0.205.0", "0.206.0");
    FAIL() << "swapped a tree without the program";
  } catch (const UpdateException& e) {
    EXPECT_EQ(e.line(), UserLine::fixed(TextKey::updateNotTovrinLine));
  }
  // The check for the program comes before any move, so A is whole and the changed libapp.so was
  // not taken over.
  EXPECT_EQ(readTree(dir), kTreeA);
  EXPECT_FALSE(QFile::exists(journalFile(dir)));
}

TEST_F(Install, BusyRenamesAreRetriedThreeTimesThenTheSwapIsUndoneInReverse) {
  stageB();
  failRenameAt = 2;  // the first file rename after the first journal write
  failTimes = 3;
  // This error code means the file is in use, which may pass, so it is tried again. Renames 2 to 4
  // fail, the fifth works, and the swap goes through.
  failErrno = ETXTBSY;
  updater().swap(staged(), "0.205.0", "0.206.0");
  EXPECT_EQ(read("data/libapp.so"), "B-app");

  // Start again from A: four busy answers in a row fail the swap and undo every move.
  QDir(dir).removeRecursively();
  writeTree(dir, kTreeA);
  // The staging folder lies inside the install folder and went with it, so it has to be laid out
  // again too.
  stageB();
  renames.clear();
  failRenameAt = 6;  // inside the second entry, after the first is in place
  failTimes = 4;
  const std::int64_t before = time.monotonic_ms();
  try {
    updater().swap(staged(), "0.205.0", "0.206.0");
    FAIL() << "the swap went through";
  } catch (const UpdateException& e) {
    EXPECT_EQ(e.line(), UserLine::fixed(TextKey::updateReplaceFailedLine));
  }
  // Four tries have three pauses of 200 ms between them, 600 ms on the fake clock; no pause
  // follows the last failure.
  EXPECT_EQ(time.monotonic_ms() - before, 3 * 200);
  EXPECT_EQ(readTree(dir), kTreeA);
  // The undo also removes the folders that were made for extra.txt, not just the file.
  EXPECT_FALSE(QDir(dir + "/data/new").exists());
  // With everything back in place the journal has to go, or the next start would find a swap to
  // finish.
  EXPECT_FALSE(QFile::exists(journalFile(dir)));
  // The new files went back to the staging folder, so the package is whole there again.
  EXPECT_EQ(readTree(staged()), kTreeB);
}

TEST_F(Install, SwapOnAFullDiskNamesTheDisk) {
  stageB();
  failRenameAt = 1;
  // A single failure is enough here: a full disk is not retried like a busy file, or the second
  // try would have let the swap succeed.
  failTimes = 1;
  failErrno = ENOSPC;
  try {
    updater().swap(staged(), "0.205.0", "0.206.0");
    FAIL();
  } catch (const UpdateException& e) {
    EXPECT_EQ(e.line(), UserLine::fixed(TextKey::updateDiskFullLine));
  }
  EXPECT_EQ(readTree(dir), kTreeA);
}

TEST_F(Install, RollBackRestoresEveryFileAndRemovesFoldersTheUpdateMade) {
  stageB();
  updater().swap(staged(), "0.205.0", "0.206.0");
  SwapJournal j = journal();
  rollBack(dir, j, "exited with code 3 after 4 s", ops);
  EXPECT_EQ(readTree(dir), kTreeA);
  EXPECT_FALSE(QDir(dir + "/data/new").exists());
  // data/ was there before the update and holds a file of A, so it has to stay while data/new
  // goes.
  EXPECT_TRUE(QDir(dir + "/data").exists());
  EXPECT_EQ(readTree(staged()), kTreeB);
  // Unlike after a failed swap, the journal is kept: the old version reads from it at its next
  // start what happened and why.
  EXPECT_EQ(journal().phase, kPhaseRolledBack);
  EXPECT_EQ(journal().reason, "exited with code 3 after 4 s");
  // rollBack updates the caller's journal along with the file, so both can be used from here on.
  EXPECT_EQ(j, journal());
  // Running it again changes nothing.
  rollBack(dir, j, "exited with code 3 after 4 s", ops);
  EXPECT_EQ(readTree(dir), kTreeA);
}

TEST_F(Install, RollBackWaitsOutABusyFileForFiveSecondsAtMost) {
  stageB();
  updater().swap(staged(), "0.205.0", "0.206.0");
  SwapJournal j = journal();
  renames.clear();
  failRenameAt = 2;  // the first file move, after the phase was written
  // Renames 2 to 11 fail and the twelfth passes, after ten pauses of 200 ms, which is within the
  // five seconds.
  failTimes = 10;
  failErrno = EBUSY;
  rollBack(dir, j, "r", ops);  // released after 10 tries, 2 s
  EXPECT_EQ(readTree(dir), kTreeA);

  // The rollback put B back into staging, so the same folder can be swapped in again. The rename
  // count was not cleared and is past 11 by now, so the fault set above does not touch this swap.
  updater().swap(staged(), "0.205.0", "0.206.0");
  j = journal();
  renames.clear();
  // At 200 ms a try, a thousand failures last far longer than five seconds, so the rollback has to
  // give up.
  failTimes = 1000;
  try {
    rollBack(dir, j, "r", ops);
    FAIL();
  } catch (const RollbackFailed& e) {
    // The message names tovrin because the rollback goes through the entries in reverse, and the
    // program was swapped in last.
    EXPECT_EQ(e.text(), QString("rollback step failed: tovrin (error %1)").arg(EBUSY));
  }
  // The phase was written before the first move, so a later start can tell that a rollback is
  // under way and finish it.
  EXPECT_EQ(journal().phase, kPhaseRollingBack);
  EXPECT_EQ(read("tovrin"), "B-exe");  // never left without a program
}

// The watcher, with a scripted child: every way it can end.
struct Watcher : Install {
  enum class Child { confirms, exits3, vanishes, hangs, confirmsAfterKill, noStart };
  std::vector<QString> started;  // programs started for the next run, with TOVRIN_UPDATED_FROM
  bool killed = false;

  // Swaps B in and runs the real watch against a scripted child. `atMs` is the time on the fake
  // clock after the swap at which the child acts; it has no meaning for the kinds that hang or do
  // not start. The callbacks refer to this call's variables, so they must not be used after it
  // returns; the next call sets new ones.
  WatchResult watchWith(Child kind, std::int64_t atMs) {
    stageB();
    updater().swap(staged(), "0.205.0", "0.206.0");
    const std::int64_t begin = time.now_ms();
    ops.startDetachedPid = [&](const QString&, const QString&, const QStringList& env) {
      // The watched program must not get this variable, which is for the program started when the
      // watch is over.
      EXPECT_FALSE(env.join(",").contains("TOVRIN_UPDATED_FROM"));
      if (kind == Child::noStart)
        throw FileFailure("exec", ENOENT);
      // No real process is behind this object; its state and its end come from the two callbacks
      // below.
      return std::make_shared<ChildProcess>(-1, -1);
    };
    ops.stateOf = [&, begin](ChildProcess&) -> ChildState {
      const std::int64_t t = time.now_ms() - begin;
      // The new version confirms itself through a file, so the script writes that file in the
      // child's place.
      if (kind == Child::confirms && t >= atMs)
        confirm(dir, t, false, 77, "0.206.0");
      // Plays a program that gets its confirmation out just as the watcher kills it, after the
      // time was up but before any file is moved back.
      if (kind == Child::confirmsAfterKill && killed)
        confirm(dir, t, false, 77, "0.206.0");
      if (kind == Child::exits3 && t >= atMs)
        return {ChildKind::ended, 3};
      // Gone without an exit code, as for a process whose end cannot be read; the reason then
      // names the time alone.
      if (kind == Child::vanishes && t >= atMs)
        return {ChildKind::gone, 0};
      return {killed ? ChildKind::gone : ChildKind::running, 0};
    };
    ops.kill = [&](ChildProcess&) { killed = true; };
    ops.startDetached = [&](const QString& program, const QString&, const QStringList& env) {
      started.push_back(QDir(dir).relativeFilePath(program) + " " + env.filter("TOVRIN_UPDATED_FROM").join(","));
    };
    Updater u(nam, time, dir, "tovrin", {}, ops);
    return u.watch("0.206.0");
  }
  // The watcher runs in the test process, so the restarted program is given the test's own process
  // id.
  QString restartLine() const { return QString("tovrin TOVRIN_UPDATED_FROM=%1").arg(::getpid()); }
};

TEST_F(Watcher, AConfirmedStartEndsTheWatchAndKeepsTheNewFiles) {
  EXPECT_EQ(watchWith(Child::confirms, 12000), (WatchResult{WatchKind::confirmed, {}}));
  // The fake clock starts at 1'700'000'000'000 and the child confirms after 12000 ms, so the
  // watcher has 500 ms to notice.
  EXPECT_LE(time.now_ms(), 1'700'000'000'000 + 12500);
  EXPECT_EQ(read("tovrin"), "B-exe");
  EXPECT_FALSE(killed);
  EXPECT_TRUE(started.empty());
}

TEST_F(Watcher, EveryUnconfirmedEndRollsBackAndStartsTheOldProgram) {
  // The reason counts whole seconds and drops the rest: an end at 2500 ms reads "exited after 2
  // s".
  struct Case {
    Child child;
    std::int64_t atMs;
    const char* reason;
  } cases[] = {
      {Child::exits3, 4000, "exited with code 3 after 4 s"},
      {Child::vanishes, 2500, "exited after 2 s"},
      {Child::hangs, 0, "no home screen within 60 s"},
      {Child::noStart, 0, "could not be started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Each case has to start from A without a journal, since the one before ended with a rollback
    // recorded in it.
    QDir(dir).removeRecursively();
    writeTree(dir, kTreeA);
    started.clear();
    killed = false;
    EXPECT_EQ(watchWith(c.child, c.atMs), (WatchResult{WatchKind::rolledBack, c.reason}));
    EXPECT_EQ(readTree(dir), kTreeA);
    EXPECT_EQ(journal().phase, kPhaseRolledBack);
    // Only a child that is still running at the deadline is killed; in the other cases it has
    // ended or never started.
    EXPECT_EQ(killed, c.child == Child::hangs);
    EXPECT_EQ(started, std::vector<QString>{restartLine()});
  }
}

TEST_F(Watcher, AConfirmationRightAfterTheKillStartsTheNewVersionAgain) {
  // The confirmation wins over the timeout, so nothing is rolled back. The program was killed all
  // the same and has to be started once more, now as the new version.
  EXPECT_EQ(watchWith(Child::confirmsAfterKill, 0), (WatchResult{WatchKind::confirmed, {}}));
  EXPECT_TRUE(killed);
  EXPECT_EQ(read("tovrin"), "B-exe");
  EXPECT_EQ(started, std::vector<QString>{restartLine()});
}

TEST_F(Watcher, AJournalTakenOverByTheNewProgramIsLeftAlone) {
  stageB();
  updater().swap(staged(), "0.205.0", "0.206.0");
  SwapJournal j = journal();
  // Changes the phase behind the watcher's back, as a start check in the new program can do.
  j.phase = kPhaseRolledBack;
  j.save(journalFile(dir));
  // The watch gets no child, so the changed journal alone has to end it, without a rollback: B
  // stays in place.
  UpdateWatch watch({}, dir, "0.206.0", nullptr, time.now_ms() + 60000, "tovrin", 1, ops);
  EXPECT_EQ(watch.run().kind, WatchKind::abandoned);
  EXPECT_EQ(read("tovrin"), "B-exe");
}

// The start check's decision table, from the new and the old program's side.
TEST_F(Install, StartCheckDecidesFromTheJournal) {
  std::vector<QString> started;
  ops.startDetached = [&](const QString& program, const QString&, const QStringList& env) {
    started.push_back(QDir(dir).relativeFilePath(program) + " " + env.filter("TOVRIN_UPDATED_FROM").join(","));
  };
  EXPECT_EQ(startCheck(context("0.205.0")).kind, StartKind::normal);  // no journal

  stageB();
  updater().swap(staged(), "0.205.0", "0.206.0");
  EXPECT_EQ(startCheck(context("0.205.0")).kind, StartKind::normal);  // watching, other version
  EXPECT_EQ(startCheck(context("0.206.0")).kind, StartKind::watched);
  // The time to confirm counts from the first start of the new version.
  EXPECT_EQ(journal().deadlineMs, time.now_ms() + 60000);
  time.advance(30000);
  EXPECT_EQ(startCheck(context("0.206.0")).kind, StartKind::watched);  // deadline kept
  // Thirty seconds later only 30000 ms are left: a second start must not extend the deadline, or a
  // version that keeps crashing could put off its rollback for good.
  EXPECT_EQ(journal().deadlineMs, time.now_ms() + 30000);

  confirm(dir, 10000, false, 1, "0.206.0");
  EXPECT_EQ(startCheck(context("0.206.0")).kind, StartKind::normal);
  // Takes the confirmation away again, so that the same journal can serve the unconfirmed case
  // next.
  QFile::remove(confirmedFile(dir));

  time.advance(31000);  // past the deadline, unconfirmed: back to the old version at once
  // The new version does the rollback itself and starts the old one. It has to end at once, since
  // the files under it are now those of the other version.
  EXPECT_EQ(startCheck(context("0.206.0")).kind, StartKind::exitNow);
  EXPECT_EQ(readTree(dir), kTreeA);
  EXPECT_EQ(started, std::vector<QString>{"tovrin TOVRIN_UPDATED_FROM=4242"});
  // The old version gets both version numbers and the reason for its notice, read from the journal
  // that the rollback left.
  EXPECT_EQ(startCheck(context("0.205.0")),
            StartOutcome::rolledBackWith({"0.206.0", "0.205.0", "never confirmed, found at the next start"}));
  EXPECT_EQ(startCheck(context("0.206.0")).kind, StartKind::normal);  // rolled_back, own version

  // A rollback the watcher left half done is finished by whichever side starts next.
  updater().swap(staged(), "0.205.0", "0.206.0");
  SwapJournal j = journal();
  j.phase = kPhaseRollingBack;
  j.reason = "exited with code 3 after 4 s";
  j.save(journalFile(dir));
  // All files of B are still in place here, so the start check has to do the moves itself. It
  // keeps the reason already in the journal and does not put one of its own there.
  EXPECT_EQ(startCheck(context("0.205.0")),
            StartOutcome::rolledBackWith({"0.206.0", "0.205.0", "exited with code 3 after 4 s"}));
  EXPECT_EQ(readTree(dir), kTreeA);

  QFile journalText(journalFile(dir));
  ASSERT_TRUE(journalText.open(QIODevice::WriteOnly | QIODevice::Truncate));
  journalText.write(R"({"done":tr)");
  journalText.close();
  // A torn journal must not keep the program from starting.
  EXPECT_EQ(startCheck(context("0.206.0")).kind, StartKind::normal);
}

TEST_F(Install, CleanupFinishesAnInterruptedSwapAndRestartsWhenTheProgramChanged) {
  stageB();
  // Write the half-done state by hand, as a crash would leave it.
  SwapJournal j;
  j.staged = ".update/0.206.0";
  // One entry for each stage: libapp.so is in place, extra.txt is new and still staged, and tovrin
  // is still the old program.
  j.files = {{"data/libapp.so", true, true}, {"data/new/deeper/extra.txt", false, false}, {"tovrin", true, false}};
  j.version = "0.206.0";
  j.from = "0.205.0";
  j.phase = kPhaseWatching;
  // These two renames make the folder match the first entry: old file to .old, new file into its
  // place.
  renameEntity(dir + "/data/libapp.so", dir + "/data/libapp.so.old");
  renameEntity(staged() + "/data/libapp.so", dir + "/data/libapp.so");
  j.save(journalFile(dir));

  int restarts = 0;
  cleanup(dir, "tovrin", [&] { ++restarts; });
  // The swap replaced the program file while the old one was running, so a restart is asked for,
  // and once only.
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(read("tovrin"), "B-exe");
  EXPECT_EQ(read("data/new/deeper/extra.txt"), "B-extra");
  EXPECT_EQ(read("tovrin.old"), "A-exe");  // not confirmed yet: the old files stay
  EXPECT_TRUE(journal().done);
  // The flag has to be cleared again, or every later cleanup would ask for another restart.
  EXPECT_FALSE(journal().restart);

  confirm(dir, 10000, false, 1, "0.206.0");
  // With the confirmation there, the backups and the whole .update folder may go, and the tree
  // equals B exactly.
  cleanup(dir, "tovrin");
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(readTree(dir), kTreeB);
  EXPECT_FALSE(QDir(dir + "/.update").exists());
}

TEST_F(Install, CleanupKeepsAnUnreadableJournalAndRemovesAStagingFolderWithoutOne) {
  writeTree(dir, {{".update/swap.json", "{torn"}});
  cleanup(dir, "tovrin");
  // A journal that cannot be read may be the last trace of a half-done swap, so it is kept along
  // with its folder.
  EXPECT_TRUE(QFile::exists(journalFile(dir)));
  QFile::remove(journalFile(dir));
  // Without a journal no swap can be under way, so what is left of the folder is removed.
  cleanup(dir, "tovrin");
  EXPECT_FALSE(QDir(dir + "/.update").exists());
}

TEST(RollbackLog, StartsAtTheHandOverOrTakesTheLast200Lines) {
  QStringList lines;
  for (int i = 0; i < 300; ++i)
    lines << QString("line %1").arg(i);
  // Windows line ends and empty lines at the end: neither may show in the result or count among
  // the 200 lines.
  const QString plain = lines.join("\r\n") + "\n\n";
  const QStringList last = rollbackLog(plain, "0.206.0");
  ASSERT_EQ(last.size(), 200);
  EXPECT_EQ(last.first(), "line 100");
  EXPECT_EQ(last.last(), "line 299");
  lines[50] = "10:00:00.000 INFO update: handing over to 0.206.0, watching 60 s";
  const QStringList from = rollbackLog(lines.join("\n"), "0.206.0");
  ASSERT_EQ(from.size(), 200);
  EXPECT_EQ(from.first(), lines[50]);
  EXPECT_EQ(rollbackLog("a\nb\n", "0.206.0"), QStringList({"a", "b"}));
}

}  // namespace
}  // namespace tovrin::app
