/*
 * Checks the file store of the detailed log on real files in a temporary folder: when waiting
 * records reach detailed.log, where the size limit stops them, and what happens to the saved
 * offset and the older log file. FakeTime stands in for both time arguments of the store, so a
 * flush falls due when a test advances it and nothing really waits. Lengths are UTF-8 bytes, with
 * one newline for each record.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>

#include <unistd.h>
#include <csignal>

#include "app/diag/detailed_log_file.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

using Store = FileDetailedLogStore;

// QCoreApplication keeps references to argc and argv for its whole life, so they are static like
// the application. An instance made by another test is reused.
void ensureApp() {
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "tovrin-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }
}

class DetailedLogStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    ASSERT_TRUE(tmp_.isValid());
  }
  // This subfolder does not exist at first. The store creates it, but a test that writes files
  // before making a store has to call mkpath itself.
  QString dir() const { return tmp_.path() + QStringLiteral("/logs"); }
  QByteArray fileBytes(const QString& name) const {
    QFile f(dir() + QLatin1Char('/') + name);
    // The marker keeps a missing file apart from an empty one, so comparing with QByteArray() also
    // proves that the file exists.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  void writeFile(const QString& name, const QByteArray& bytes) const {
    QFile f(dir() + QLatin1Char('/') + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  /// A sparse file of `size` bytes: the size limit without writing 256 MiB.
  void sparseLog(std::int64_t size) const {
    const int fd = ::open(QFile::encodeName(dir() + QStringLiteral("/detailed.log")).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }

  QTemporaryDir tmp_;
  base::FakeTime time_{1'741'377'849'123};  // 2025-03-07T20:04:09.123Z
};

TEST_F(DetailedLogStore, AppendsWaitASecondOrSixtyFourKibibytes) {
  Store store(dir(), time_, time_);
  ASSERT_FALSE(store.openError());
  store.append(QStringLiteral("one"));
  store.append(QStringLiteral("два"));
  EXPECT_EQ(fileBytes(QStringLiteral("detailed.log")), QByteArray());
  // "one" and its newline are 4 bytes; the three Cyrillic letters take 2 bytes each and a newline,
  // which makes 7. Waiting bytes count before they are on disk.
  EXPECT_EQ(store.length(), 4 + 7);
  time_.advance(999);
  EXPECT_EQ(fileBytes(QStringLiteral("detailed.log")), QByteArray());
  time_.advance(1);
  EXPECT_EQ(fileBytes(QStringLiteral("detailed.log")), QByteArray("one\n\xd0\xb4\xd0\xb2\xd0\xb0\n"));

  // 65,535 bytes wait; the byte that makes 65,536 writes them at once.
  store.append(QString(65'534, QLatin1Char('x')));
  EXPECT_EQ(fileBytes(QStringLiteral("detailed.log")).size(), 11);
  store.append(QString());
  EXPECT_EQ(fileBytes(QStringLiteral("detailed.log")).size(), 11 + 65'536);
  EXPECT_EQ(time_.pending(), 0u);  // the write took the timer with it
  EXPECT_EQ(store.length(), 11 + 65'536);
}

TEST_F(DetailedLogStore, AppendsFromAnotherThreadReachTheFile) {
  Store store(dir(), time_, time_);
  // A worker does not arm the timer itself, that is left to the main loop. If time were advanced
  // before the loop has run, there would be no timer to fire.
  std::thread([&] { store.append(QStringLiteral("from a worker")); }).join();
  QCoreApplication::processEvents();  // the loop arms the flush timer
  time_.advance(1000);
  EXPECT_EQ(fileBytes(QStringLiteral("detailed.log")), QByteArray("from a worker\n"));
}

TEST_F(DetailedLogStore, TheSizeLimitStopsWithOneLine) {
  QDir().mkpath(dir());
  sparseLog(Store::kSizeLimit - 10);
  {
    Store store(dir(), time_, time_);
    EXPECT_FALSE(store.full());
    store.append(QStringLiteral("12345678"));  // 9 bytes: still fits
    // After the 9 bytes only one is left, so this record is dropped and a warning line takes its
    // place, itself going past the limit. The record after it vanishes without another warning.
    store.append(QStringLiteral("this one passes the limit"));
    store.append(QStringLiteral("ignored"));
    EXPECT_TRUE(store.full());
    store.flush();
    // Reads from the old end of the file, which avoids loading the huge sparse part before it.
    const QByteArray tail = store.read(Store::kSizeLimit - 10, store.length()).value();
    EXPECT_EQ(tail, QByteArray("12345678\n2025-03-07T20:04:09.123Z WARNING diag: the detailed log is full; nothing "
                               "more is kept until it is sent\n"));
    ASSERT_TRUE(store.clear().ok());
    EXPECT_FALSE(store.full());
    EXPECT_EQ(store.length(), 0);
  }
  sparseLog(Store::kSizeLimit);
  // A file already at the limit makes the store full from the start. The unchanged length shows
  // that no second warning line is written.
  Store full(dir(), time_, time_);
  EXPECT_TRUE(full.full());
  full.append(QStringLiteral("nothing"));
  EXPECT_EQ(full.length(), Store::kSizeLimit);
}

TEST_F(DetailedLogStore, OffsetReadsZeroUnlessItNamesAPlaceInTheFile) {
  Store store(dir(), time_, time_);
  store.append(QString(99, QLatin1Char('a')));  // 100 bytes
  EXPECT_EQ(store.loadOffset().value(), 0);     // no file
  ASSERT_TRUE(store.saveOffset(42).ok());
  EXPECT_EQ(fileBytes(QStringLiteral("detailed.offset")), QByteArray("42"));
  EXPECT_EQ(store.loadOffset().value(), 42);
  // The log has 100 bytes, so 100 is the last valid place and 101 lies past the end. Blanks and
  // line ends around the number are accepted. 18446744073709551616 is 2 to the power of 64 and
  // does not fit the type; like a negative number, an exponent or other text it reads as zero.
  struct Case {
    const char* text;
    std::int64_t offset;
  } cases[] = {
      {" 100\r\n", 100}, {"abc", 0}, {"", 0}, {"-5", 0}, {"101", 0}, {"18446744073709551616", 0}, {"1e3", 0},
  };
  for (const auto& c : cases) {
    writeFile(QStringLiteral("detailed.offset"), c.text);
    EXPECT_EQ(store.loadOffset().value(), c.offset) << c.text;
  }
}

TEST_F(DetailedLogStore, AnOffsetThatCannotBeWrittenLeavesTheOldOne) {
  Store store(dir(), time_, time_);
  store.append(QString(99, QLatin1Char('a')));
  ASSERT_TRUE(store.saveOffset(42).ok());
  // A process that may write no byte to any file: the save fails as a stop mid-write would.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process. When it is ignored, the write over the limit returns an
  // error that the store can handle.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = before;
  // Only the soft limit is lowered, since a process may raise that again up to the hard limit
  // without special rights.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  // The result is kept and checked after the limit is restored: an assertion that returned here
  // would leave the whole test process unable to write files.
  const bool saved = store.saveOffset(77).ok();
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(saved);
  EXPECT_EQ(fileBytes(QStringLiteral("detailed.offset")), QByteArray("42"));
  EXPECT_EQ(store.loadOffset().value(), 42);
  // A failed save must leave neither a damaged offset nor its temporary file.
  EXPECT_EQ(fileBytes(QStringLiteral("detailed.offset.tmp")), QByteArray("<missing>"));
  ASSERT_TRUE(store.saveOffset(77).ok());
  EXPECT_EQ(store.loadOffset().value(), 77);
}

TEST_F(DetailedLogStore, ARecordTornByAStopDoesNotSwallowTheNextOne) {
  QDir().mkpath(dir());
  // A last line without a newline gets one before the new record, while a whole line or an empty
  // file gets none. In the first case 14 bytes become 20: the added newline and the 5 bytes of
  // "next". length() has to count that newline too.
  struct Case {
    QByteArray before;
    QByteArray after;
  } cases[] = {
      {"whole\ntorn rec", "whole\ntorn rec\nnext\n"},
      {"whole\n", "whole\nnext\n"},
      {"", "next\n"},
  };
  for (const auto& c : cases) {
    writeFile(QStringLiteral("detailed.log"), c.before);
    Store store(dir(), time_, time_);
    store.append(QStringLiteral("next"));
    store.flush();
    EXPECT_EQ(fileBytes(QStringLiteral("detailed.log")), c.after) << c.before.constData();
    EXPECT_EQ(store.length(), c.after.size());
  }
}

TEST_F(DetailedLogStore, TailTakesTheNewestEightMebibytesFromALineStart) {
  QDir().mkpath(dir());
  const std::int64_t mib = 1 << 20;
  // 10 MiB of older lines, 5 MiB of newer ones; lines of 100 bytes.
  QByteArray line(99, 'o');
  line.append('\n');
  QByteArray older;
  for (std::int64_t i = 0; i < 10 * mib / 100; ++i) {
    older.append(line);
  }
  QByteArray newerLine(99, 'n');
  newerLine.append('\n');
  QByteArray newer;
  for (std::int64_t i = 0; i < 5 * mib / 100; ++i) {
    newer.append(newerLine);
  }
  writeFile(QStringLiteral("detailed.1.log"), older);
  writeFile(QStringLiteral("detailed.log"), newer);
  Store store(dir(), time_, time_);
  const QString tail = store.readTail().value();
  // In numbers: the newer file has 5,242,800 bytes, so 3,145,808 of the 8,388,608 are left for the
  // older one. That cut falls at byte 7,339,892, inside a line, and moves on to 7,339,900. The
  // tail is then 3,145,800 + 5,242,800 = 8,388,600 bytes.
  const std::int64_t fromOld = 8 * mib - newer.size();
  const std::int64_t firstLine = (older.size() - fromOld + 99) / 100 * 100;  // next line start
  EXPECT_EQ(tail.size(), older.size() - firstLine + newer.size());
  EXPECT_TRUE(tail.startsWith(QString::fromLatin1(line)));
  EXPECT_TRUE(tail.endsWith(QString::fromLatin1(newerLine)));

  ASSERT_TRUE(store.clear().ok());
  EXPECT_EQ(store.readTail().value(), QString());
  EXPECT_EQ(fileBytes(QStringLiteral("detailed.1.log")), QByteArray("<missing>"));
}

TEST_F(DetailedLogStore, RotateAndClear) {
  Store store(dir(), time_, time_);
  store.append(QStringLiteral("first"));
  ASSERT_TRUE(store.saveOffset(6).ok());
  ASSERT_TRUE(store.rotate().ok());
  EXPECT_EQ(fileBytes(QStringLiteral("detailed.1.log")), QByteArray("first\n"));
  EXPECT_EQ(store.length(), 0);
  // The second rotation replaces the file left by the first, so only one older log is kept.
  store.append(QStringLiteral("second"));
  ASSERT_TRUE(store.rotate().ok());
  EXPECT_EQ(fileBytes(QStringLiteral("detailed.1.log")), QByteArray("second\n"));
  store.append(QStringLiteral("pending"));
  ASSERT_TRUE(store.clear().ok());
  // The record was still waiting when clear() ran. Were its flush still due, it would be written
  // here into the emptied log.
  time_.advance(2000);
  EXPECT_EQ(store.length(), 0);
  EXPECT_EQ(fileBytes(QStringLiteral("detailed.log")), QByteArray());
  EXPECT_EQ(fileBytes(QStringLiteral("detailed.offset")), QByteArray("<missing>"));
  EXPECT_EQ(fileBytes(QStringLiteral("detailed.1.log")), QByteArray("<missing>"));
}

}  // namespace
}  // namespace tovrin::app
