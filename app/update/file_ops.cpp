/*
 * Wraps the POSIX calls with which an update writes, moves, compares and deletes files. Failures
 * mostly go through `fail`, which turns the current errno into a FileFailure, so nothing may
 * disturb errno between the failed call and `fail`. `writeReplacing` builds on `writeSynced` and a
 * rename to swap content in one step, while `keepAside` and `putBack` form a pair that saves and
 * restores an old file.
 */
#include "app/update/file_ops.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/net/error_detail.h"

namespace tovrin::app {

namespace {
// Reads errno first, because building the message may change it.
[[noreturn]] void fail(const char* step) {
  const int code = errno;
  throw FileFailure(step, code, std::string(step) + ": " + std::strerror(code));
}

// The result is a temporary: its `constData()` lives only until the end of the full expression, so
// it is used inside the call itself.
QByteArray native(const QString& path) {
  return QFile::encodeName(path);
}

// Makes a new or renamed folder entry durable. Best effort: a failure here is not reported.
void syncFolderOf(const QString& path) {
  const int fd = ::open(native(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}
}  // namespace

void renameEntity(const QString& from, const QString& to) {
  if (::rename(native(from).constData(), native(to).constData()) != 0)
    fail("rename");
}

bool existsAt(const QString& path) {
  struct stat st {};
  return ::lstat(native(path).constData(), &st) == 0;
}

bool isFolder(const QString& path) {
  struct stat st {};
  return ::lstat(native(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

void makeFolders(const QString& path) {
  const QString clean = QDir::cleanPath(path);
  if (clean.isEmpty() || isFolder(clean))
    return;
  const QString parent = QFileInfo(clean).path();
  // The root is its own parent, so this test ends the recursion there.
  if (parent != clean)
    makeFolders(parent);
  // EEXIST is fine: the folder may have appeared meanwhile, or the path is a link to a folder,
  // which `isFolder` does not count as one.
  if (::mkdir(native(clean).constData(), 0755) != 0 && errno != EEXIST)
    fail("mkdir");
}

void writeSynced(const QString& path, const QByteArray& bytes) {
  qsizetype at = 0;
  // Hands out slices until none is left: 150000 bytes go as 65536, 65536 and 18928, then 0 ends
  // the loop.
  writeSyncedFrom(path, [&](char* out, long long room) -> long long {
    const qsizetype n = std::min<qsizetype>(bytes.size() - at, static_cast<qsizetype>(room));
    std::memcpy(out, bytes.constData() + at, static_cast<size_t>(n));
    at += n;
    return n;
  });
}

bool writeSyncedFrom(const QString& path, const ChunkReader& read) {
  const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    fail("open");
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const long long got = read(buffer.data(), static_cast<long long>(buffer.size()));
    if (got < 0) {
      ::close(fd);
      return false;
    }
    if (got == 0)
      break;
    long long done = 0;
    while (done < got) {
      const ssize_t n = ::write(fd, buffer.data() + done, static_cast<size_t>(got - done));
      if (n < 0) {
        if (errno == EINTR)
          continue;
        // `close` may overwrite errno, so the code of the failed write is put back before `fail`
        // reads it.
        const int code = errno;
        ::close(fd);
        errno = code;
        fail("write");
      }
      done += n;
    }
  }
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    errno = code;
    fail("fsync");
  }
  if (::close(fd) != 0)
    fail("close");
  return true;
}

// The order matters: the bytes are synced before the rename, or a power cut could leave the final
// name on incomplete content. The temporary file sits in the same folder, so the rename stays
// within one file system.
void writeReplacing(const QString& path, const QByteArray& bytes, const RenameFn& rename) {
  makeFolders(QFileInfo(path).path());
  const QString tmp = path + QStringLiteral(".tmp");
  writeSynced(tmp, bytes);
  rename(tmp, path);
  syncFolderOf(path);
}

QByteArray readWhole(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    // QFile does not give the errno, so it is rebuilt: EACCES when something is there, ENOENT when
    // not.
    errno = existsAt(path) ? EACCES : ENOENT;
    fail("read");
  }
  return file.readAll();
}

void removeFile(const QString& path) {
  if (::unlink(native(path).constData()) != 0 && errno != ENOENT)
    fail("unlink");
}

void keepAside(const QString& target, const QString& aside, const RenameFn& rename) {
  // link(2) does not replace an existing name, so the old `aside` has to go first.
  removeFile(aside);
  if (!isFolder(target) && ::link(native(target).constData(), native(aside).constData()) == 0) {
    syncFolderOf(aside);
    return;
  }
  // Folders cannot be hard-linked. After this fallback `target` is missing until the caller fills
  // it.
  rename(target, aside);
}

bool sameFile(const QString& a, const QString& b) {
  struct stat x {
  }, y{};
  return ::lstat(native(a).constData(), &x) == 0 && ::lstat(native(b).constData(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

void putBack(const QString& aside, const QString& target, const RenameFn& rename) {
  // rename(2) between two links of one file does nothing, so the spare link is removed instead.
  if (sameFile(aside, target)) {
    removeFile(aside);
    return;
  }
  rename(aside, target);
}

bool removeEmptyFolder(const QString& path) {
  return ::rmdir(native(path).constData()) == 0;
}

bool removeTree(const QString& path) {
  if (!existsAt(path))
    return true;
  // A link to a folder is not a folder here, so the link is deleted and its target left alone.
  if (!isFolder(path)) {
    removeFile(path);
    return true;
  }
  return QDir(path).removeRecursively();
}

QByteArray sha256OfFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    errno = ENOENT;
    fail("read");
  }
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&file))
    fail("read");
  return hash.result().toHex();
}

// Moves missing parts from `head` to `rest` until `head` resolves. If only /data exists and links
// to /mnt/d, /data/new/app gives rest "app", then "new/app", and the result is /mnt/d/new/app.
QString canonicalLoose(const QString& path) {
  QString rest;
  QString head = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  while (!head.isEmpty()) {
    const QString canonical = QFileInfo(head).canonicalFilePath();
    if (!canonical.isEmpty())
      return QDir::cleanPath(rest.isEmpty() ? canonical : canonical + QLatin1Char('/') + rest);
    const qsizetype slash = head.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
      break;
    rest = rest.isEmpty() ? head.mid(slash + 1) : head.mid(slash + 1) + QLatin1Char('/') + rest;
    head = slash == 0 ? QStringLiteral("/") : head.left(slash);
    // Without this stop an unresolvable root would be cut to "/" again and again.
    if (head == QLatin1String("/") && QFileInfo(head).canonicalFilePath().isEmpty())
      break;
  }
  return QDir::cleanPath(QLatin1Char('/') + rest);
}

bool strictlyInside(const QString& inner, const QString& outer) {
  // The closing slash keeps /opt/app2 from counting as inside /opt/app.
  const QString prefix = outer.endsWith(QLatin1Char('/')) ? outer : outer + QLatin1Char('/');
  return inner.startsWith(prefix) && inner.size() > prefix.size();
}

}  // namespace tovrin::app
