#include "app/state/read_dropped.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"

namespace tovrin::app {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(const char* what, int error) {
  throw FileFailure(what, error, std::strerror(error));
}

bool imageExtension(const QString& name) {
  const QString head = name.left(name.indexOf(QLatin1Char('?')) < 0 ? name.size() : name.indexOf(QLatin1Char('?')));
  const qsizetype dot = head.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0) {
    return true;  // no extension to judge: the content is checked later
  }
  static const QStringList kAccepted = {QStringLiteral("png"),   QStringLiteral("apng"), QStringLiteral("jpg"),
                                        QStringLiteral("jpeg"),  QStringLiteral("jpe"),  QStringLiteral("jfif"),
                                        QStringLiteral("pjpeg"), QStringLiteral("pjp"),  QStringLiteral("gif"),
                                        QStringLiteral("webp")};
  return kAccepted.contains(head.mid(dot + 1).toLower());
}

bool isFolder(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

QString lastPathPart(const QString& path) {
  const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  return path.mid(cut + 1);
}

PickedImage readImageFile(const QString& path, const QString& name) {
  // Non-blocking open: opening a FIFO for reading would otherwise wait for a writer.
  const Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    fail("open failed", errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    fail("stat failed", errno);
  }
  if (!S_ISREG(st.st_mode)) {
    throw FileFailure("not a regular file");
  }
  if (st.st_size > kMaxImageBytes) {
    return PickedImage{name, {}, true};
  }
  QByteArray bytes(kMaxImageBytes + 1, Qt::Uninitialized);
  qsizetype got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, static_cast<size_t>(bytes.size() - got));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("read failed", errno);
    }
    if (n == 0) {
      break;
    }
    got += n;
  }
  if (got > kMaxImageBytes) {
    return PickedImage{name, {}, true};  // grew past the limit after its size was taken
  }
  bytes.truncate(got);
  bytes.squeeze();
  return PickedImage{name, bytes, false};
}

QList<PickedImage> readPicked(const QList<QString>& paths, const std::function<QString(const QString&)>& nameOf) {
  QList<PickedImage> out;
  for (const QString& path : paths) {
    out.append(readImageFile(path, nameOf(path)));
  }
  return out;
}

DropResult readDroppedNow(const QList<DroppedItem>& items, int room) {
  const Logger log("drop");
  DropResult result;
  for (const DroppedItem& item : items) {
    if (!item.local) {
      log.warning(QStringLiteral("dropped file not read: not a local file"));
      ++result.unreadable;
      continue;
    }
    if (isFolder(item.path)) {
      ++result.unreadable;
      continue;
    }
    QString name = lastPathPart(item.path);
    if (name.isEmpty()) {
      name = QStringLiteral("dropped-file");
    }
    if (!imageExtension(name)) {
      ++result.wrongType;
      continue;
    }
    if (result.images.size() >= room) {
      ++result.more;
      continue;
    }
    try {
      result.images.append(readImageFile(item.path, name));
    } catch (const std::exception& e) {
      log.warning(QStringLiteral("dropped file not read: ") + typeName(typeid(e)));
      ++result.unreadable;
    }
  }
  return result;
}

QCoro::Task<DropResult> readDropped(QList<DroppedItem> items, int room) {
  QFuture<DropResult> work = QtConcurrent::run([items, room] { return readDroppedNow(items, room); });
  co_return co_await work;
}

}  // namespace tovrin::app
