// The system image source: the open-file dialog, the clipboard, and what becomes sendable.

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QImageWriter>
#include <QLineEdit>
#include <QMimeData>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/net/error_detail.h"
#include "app/state/image_type.h"
#include "app/ui/chat/system_image_source.h"

namespace tovrin::app {
namespace {

// The small uneven size lets a test recognise the picture after a conversion. A failed write only
// records a failure and still returns whatever bytes there are.
QByteArray encoded(const char* format, QSize size = {5, 3}) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(QColor(10, 200, 30));
  QByteArray bytes;
  QBuffer sink(&bytes);
  sink.open(QIODevice::WriteOnly);
  EXPECT_TRUE(QImageWriter(&sink, format).write(image)) << format;
  return bytes;
}

// Runs a task from plain test code, which cannot co_await, by turning the event loop until the
// task ends. An exception from the task is thrown here; after ten seconds without a result the
// test is marked failed and a default value comes back.
template <typename T>
T await(QCoro::Task<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  // The task and both addresses are passed as parameters, which the coroutine copies into its
  // frame. Captures would live in the lambda object, which is gone after this statement while the
  // coroutine may still be waiting.
  auto waiting = [](QCoro::Task<T> t, std::optional<T>* o, std::exception_ptr* e) -> QCoro::Task<void> {
    try {
      *o = co_await std::move(t);
    } catch (...) {
      *e = std::current_exception();
    }
  }(std::move(task), &out, &error);
  QElapsedTimer clock;
  clock.start();
  // Each turn handles events for at most 20 ms, so the time limit is checked even while events
  // keep coming.
  while (!out && !error && clock.elapsed() < 10'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  if (error) {
    std::rethrow_exception(error);
  }
  EXPECT_TRUE(out) << "the task did not finish";
  return out.value_or(T{});
}

// The dialog the source opened, once the event loop has shown it.
QFileDialog* openDialog() {
  for (int i = 0; i < 50; ++i) {
    QCoreApplication::processEvents();
    for (QWidget* w : QApplication::topLevelWidgets()) {
      // A dialog answered in an earlier case may still exist while it waits to be deleted, so only
      // a visible one counts.
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) {
        return d;
      }
    }
  }
  return nullptr;
}

TEST(SendableImage, KnownTypesStayOthersBecomePngOrStayAsTheyWere) {
  const QByteArray png = encoded("png");
  const QByteArray jpeg = encoded("jpg");
  const QByteArray bmp = encoded("bmp");
  const QByteArray garbage("not a picture at all");
  EXPECT_EQ(sendableImageNow(png), png);
  EXPECT_EQ(sendableImageNow(jpeg), jpeg);
  EXPECT_EQ(sendableImageNow(garbage), garbage);
  // The converted picture is compared by type and size, since the exact bytes an encoder writes
  // are not fixed. The three inputs above must come back byte for byte.
  const QByteArray converted = await(sendableImage(bmp));
  EXPECT_EQ(imageType(converted), QStringLiteral("image/png"));
  EXPECT_EQ(QImage::fromData(converted).size(), QSize(5, 3));
}

TEST(SystemImageSource, PastesTheClipboardPictureAsSendableBytes) {
  SystemImageSource source;
  QClipboard* clipboard = QGuiApplication::clipboard();

  // A format the server takes: the bytes as they are.
  const QByteArray jpeg = encoded("jpg");
  // The clipboard takes ownership of the mime data, so each step that sets some needs a new
  // object.
  auto* data = new QMimeData;
  data->setData(QStringLiteral("image/jpeg"), jpeg);
  clipboard->setMimeData(data);
  EXPECT_EQ(await(source.pasteImage()), std::optional<QByteArray>(jpeg));

  // Another picture format, and a bitmap without encoded bytes: PNG of the same picture.
  data = new QMimeData;
  data->setData(QStringLiteral("image/bmp"), encoded("bmp"));
  clipboard->setMimeData(data);
  std::optional<QByteArray> pasted = await(source.pasteImage());
  ASSERT_TRUE(pasted);
  EXPECT_EQ(imageType(*pasted), QStringLiteral("image/png"));
  EXPECT_EQ(QImage::fromData(*pasted).size(), QSize(5, 3));

  // 7 by 4 differs from the 5 by 3 used before, so a picture left over from the step above would
  // be noticed.
  QImage bitmap(7, 4, QImage::Format_ARGB32);
  bitmap.fill(Qt::red);
  clipboard->setImage(bitmap);
  pasted = await(source.pasteImage());
  ASSERT_TRUE(pasted);
  EXPECT_EQ(imageType(*pasted), QStringLiteral("image/png"));
  EXPECT_EQ(QImage::fromData(*pasted).size(), QSize(7, 4));

  clipboard->setText(QStringLiteral("just words"));
  EXPECT_EQ(await(source.pasteImage()), std::nullopt);
}

TEST(SystemImageSource, PicksFilesThroughTheDialogWithoutBlocking) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray png = encoded("png");
  const QString a = dir.filePath(QStringLiteral("a.png"));
  const QString big = dir.filePath(QStringLiteral("big.png"));
  {
    QFile f(a);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(png);
    QFile g(big);
    ASSERT_TRUE(g.open(QIODevice::WriteOnly));
    // One byte over the limit, made by setting the length without writing any content. The pick
    // still succeeds, and this file comes back with no bytes and its flag set.
    ASSERT_TRUE(g.resize(kMaxImageBytes + 1));
  }
  SystemImageSource source;

  struct Case {
    const char* what;
    QStringList files;  // empty: cancelled
    QList<PickedImage> expected;
  } cases[] = {
      {"two files", {a, big}, {{QStringLiteral("a.png"), png, false}, {QStringLiteral("big.png"), {}, true}}},
      {"cancelled", {}, {}},
  };
  for (const Case& c : cases) {
    // The task is started first and awaited only after the dialog has been answered; awaiting it
    // here would wait for a user who never comes.
    auto picking = source.pickImages(QStringLiteral("Images"));
    QFileDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr) << c.what;
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp)")});
    if (c.files.isEmpty()) {
      dialog->reject();
    } else {
      // The names typed below are relative, so the folder must be set first. Several names are
      // each put in quotes with a space between them.
      dialog->setDirectory(dir.path());
      // Typed as a user types two names into the dialog's file name field.
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(name, nullptr);
      name->setText(QStringLiteral("\"a.png\" \"big.png\""));
      // accept() is protected in QFileDialog, so it is called by name through the meta-object.
      ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "accept"));
    }
    EXPECT_EQ(await(std::move(picking)), c.expected) << c.what;
  }
}

TEST(SystemImageSource, AFileThatCannotBeReadFailsThePick) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A FIFO named like a picture: never read, so it cannot hang the pick.
  const QString pipe = dir.filePath(QStringLiteral("pipe.png"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
  SystemImageSource source;
  auto picking = source.pickImages(QStringLiteral("Images"));
  QFileDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->setDirectory(dir.path());
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  name->setText(QStringLiteral("pipe.png"));
  ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "accept"));
  EXPECT_THROW(await(std::move(picking)), FileFailure);
}

TEST(SystemImageSource, TheDialogOpensInThePicturesFolderOrElseTheHomeFolder) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  // Saved so that the end of the test can put the environment back. qgetenv() gives a null array
  // for a variable that is not set, which tells unset from empty.
  const QByteArray oldHome = qgetenv("HOME");
  const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
  const QByteArray oldPictures = qgetenv("XDG_PICTURES_DIR");
  // No user-dirs file: the Pictures folder is HOME's "Pictures".
  qputenv("HOME", QFile::encodeName(home.path()));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));
  qunsetenv("XDG_PICTURES_DIR");
  SystemImageSource source;
  struct Case {
    const char* what;
    bool hasPictures;
    QString expected;
  } cases[] = {
      {"no Pictures folder", false, home.path()},
      {"a Pictures folder", true, home.filePath(QStringLiteral("Pictures"))},
  };
  for (const Case& c : cases) {
    // The cases build on each other: the folder made for the second one stays, so the case without
    // it must come first.
    if (c.hasPictures) {
      ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("Pictures")));
    }
    auto picking = source.pickImages(QStringLiteral("Images"));
    QFileDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr) << c.what;
    // Canonical paths are compared because the temporary folder may be reached through a symbolic
    // link.
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath().toStdString(), QDir(c.expected).canonicalPath().toStdString())
        << c.what;
    EXPECT_NE(QDir(dialog->directory()).canonicalPath().toStdString(), QDir::current().canonicalPath().toStdString())
        << c.what;
    dialog->reject();
    EXPECT_TRUE(await(std::move(picking)).isEmpty()) << c.what;
  }
  qputenv("HOME", oldHome);
  oldConfig.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", oldConfig);
  if (!oldPictures.isNull()) {
    qputenv("XDG_PICTURES_DIR", oldPictures);
  }
}

}  // namespace
}  // namespace tovrin::app
