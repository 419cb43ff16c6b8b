#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/net/error_detail.h"
#include "app/state/image_type.h"
#include "app/state/read_dropped.h"
#include "app/tests/controller/log_lines.h"

namespace tovrin::app {
namespace {

QByteArray bytesOf(const char* data, int size) {
  return QByteArray(data, size);
}

const QByteArray kPng = bytesOf("\x89PNG\r\n\x1a\n....", 12);
const QByteArray kJpeg = bytesOf("\xff\xd8\xff\xe0", 4);

TEST(ImageType, RecognisesByLeadingBytesOnly) {
  struct Case {
    const char* what;
    QByteArray bytes;
    std::optional<QString> type;
  };
  const Case cases[] = {
      {"png", kPng, QStringLiteral("image/png")},
      {"png signature alone", bytesOf("\x89PNG\r\n\x1a\n", 8), QStringLiteral("image/png")},
      {"png one byte short", bytesOf("\x89PNG\r\n\x1a", 7), std::nullopt},
      {"jpeg", kJpeg, QStringLiteral("image/jpeg")},
      {"jpeg prefix only", bytesOf("\xff\xd8", 2), std::nullopt},
      {"gif87a", QByteArray("GIF87a..."), QStringLiteral("image/gif")},
      {"gif89a", QByteArray("GIF89a"), QStringLiteral("image/gif")},
      {"gif88a", QByteArray("GIF88a"), std::nullopt},
      {"webp", QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16), QStringLiteral("image/webp")},
      {"wav is riff but not webp", QByteArray("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
      {"riff too short for its tag", QByteArray("RIFF\x10\0\0\0WEB", 11), std::nullopt},
      {"bmp", QByteArray("BM\x36\0\0\0"), std::nullopt},
      {"empty", QByteArray(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(imageType(c.bytes), c.type) << c.what;
  }
}

class ImageFiles : public ::testing::Test {
 protected:
  QString make(const QString& name, qint64 size, const QByteArray& head = kPng) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray bytes = head.left(size);
    if (bytes.size() < size) {
      bytes.append(QByteArray(size - bytes.size(), 'x'));
    }
    file.write(bytes);
    return path;
  }
  QString makeFifo(const QString& name) {
    const QString path = dir.filePath(name);
    EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    return path;
  }
  QTemporaryDir dir;
};

TEST_F(ImageFiles, ReadsUpToTheLimitAndFlagsOneByteMore) {
  const PickedImage atLimit = readImageFile(make("a.png", kMaxImageBytes), QStringLiteral("a.png"));
  EXPECT_FALSE(atLimit.tooLarge);
  EXPECT_EQ(atLimit.bytes.size(), kMaxImageBytes);
  EXPECT_EQ(atLimit.bytes.left(kPng.size()), kPng);

  const PickedImage over = readImageFile(make("b.png", kMaxImageBytes + 1), QStringLiteral("b.png"));
  EXPECT_TRUE(over.tooLarge);
  EXPECT_TRUE(over.bytes.isEmpty());
  EXPECT_EQ(over.name, QStringLiteral("b.png"));
}

TEST_F(ImageFiles, RefusesWhatIsNotARegularFileWithoutWaiting) {
  // Opening a FIFO for reading would block until a writer comes; it must fail at once instead.
  EXPECT_THROW(readImageFile(makeFifo("pipe.png"), QStringLiteral("pipe.png")), FileFailure);
  EXPECT_THROW(readImageFile(dir.filePath("gone.png"), QStringLiteral("gone.png")), FileFailure);
  EXPECT_THROW(readImageFile(dir.path(), QStringLiteral("folder")), FileFailure);
}

TEST_F(ImageFiles, PickedFilesFailAsAWhole) {
  const QString good = make("good.png", 100);
  const auto name = [](const QString& path) { return lastPathPart(path); };
  const QList<PickedImage> read = readPicked({good, make("big.jpg", kMaxImageBytes + 1, kJpeg)}, name);
  ASSERT_EQ(read.size(), 2);
  EXPECT_EQ(read[0].name, QStringLiteral("good.png"));
  EXPECT_EQ(read[0].bytes.size(), 100);
  EXPECT_TRUE(read[1].tooLarge);
  EXPECT_THROW(readPicked({good, dir.filePath("missing.png")}, name), FileFailure);
}

TEST_F(ImageFiles, DropSortsItemsIntoImagesAndCounts) {
  QDir(dir.path()).mkdir(QStringLiteral("folder"));
  testing::LogLines log;
  const QList<DroppedItem> items = {
      {dir.filePath("folder")},
      {make("notes.txt", 10)},
      {make(".png", 10)},  // a leading dot is no extension
      {make("photo.png?raw=1", 10)},
      {make("photo", 10, kJpeg)},  // no extension: the content decides later
      {makeFifo("pipe.gif")},
      {dir.filePath("vanished.webp")},
      {QStringLiteral("https://example.com/cat.png"), false},
  };
  const DropResult result = readDroppedNow(items, 10);
  EXPECT_EQ(result.wrongType, 1);
  EXPECT_EQ(result.unreadable, 4);  // folder, FIFO, vanished file, remote address
  EXPECT_EQ(result.more, 0);
  QStringList names;
  for (const PickedImage& image : result.images) {
    names << image.name;
  }
  EXPECT_EQ(names, (QStringList{".png", "photo.png?raw=1", "photo"}));
  EXPECT_EQ(log.count(QStringLiteral("drop: dropped file not read: FileFailure")), 2);
}

TEST_F(ImageFiles, DropRoomCountsTooLargeFilesAndSkipsTheRest) {
  const QList<DroppedItem> items = {
      {make("1.png", kMaxImageBytes + 1)}, {make("2.png", 10)}, {make("3.png", 10)}, {make("4.png", 10)}};
  const DropResult result = readDroppedNow(items, 2);
  ASSERT_EQ(result.images.size(), 2);
  EXPECT_TRUE(result.images[0].tooLarge);
  EXPECT_EQ(result.images[1].name, QStringLiteral("2.png"));
  EXPECT_EQ(result.more, 2);
}

TEST(DroppedName, FallsBackWhenThePathEndsInASeparator) {
  QTemporaryDir dir;
  // A path ending in a separator has no name part; a missing one is unreadable either way.
  const DropResult result = readDroppedNow({{dir.path() + QStringLiteral("/nothing/")}}, 10);
  EXPECT_EQ(result.unreadable, 1);
  EXPECT_EQ(lastPathPart(QStringLiteral("C:\\pictures\\cat.png")), QStringLiteral("cat.png"));
  EXPECT_EQ(lastPathPart(QStringLiteral("/tmp/")), QString());
}

}  // namespace
}  // namespace tovrin::app
