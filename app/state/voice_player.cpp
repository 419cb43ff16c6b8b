/*
 * Downloads, caches and plays voice messages, one at a time, through coroutines that may outlive
 * the player. toggle and seek go through prepare, which answers from metas_ or failures_ or joins
 * a running preparation in loading_; run does the fetch and the cache write and settles those
 * tables. current_, playing_ and position_ describe the one clip, are set before the clip player
 * is asked to act, and each change is announced by changed. The cache writer decodes first, then
 * writes the file on a worker thread, passing failures back as values.
 */
#include "app/state/voice_player.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <coroutine>
#include <cstring>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include "app/copy/error_detail.h"
#include "app/copy/notice_lines.h"
#include "app/diag/logger.h"
#include "app/net/api_exception.h"
#include "app/net/error_detail.h"

namespace tovrin::app {

namespace {

const Logger& playerLog() {
  static const Logger log("voice-player");
  return log;
}

[[noreturn]] void fileFail(const char* what) {
  // Must be read first: building the message may itself change errno.
  const int error = errno;
  throw VoicePlayerFailure(Failure::fileSystem(error, QString::fromUtf8(what)));
}

}  // namespace

VoicePlayer::VoicePlayer(Fetch fetch, CacheWriter cacheWriter, VoiceClipControl& clip, QObject* parent)
    : QObject(parent), fetch_(std::move(fetch)), cacheWriter_(std::move(cacheWriter)), clip_(clip) {}

VoicePlayer::~VoicePlayer() = default;

std::optional<VoiceNoteMeta> VoicePlayer::metaOf(const QString& key) const {
  const auto it = metas_.constFind(key);
  return it == metas_.cend() ? std::nullopt : std::optional<VoiceNoteMeta>(*it);
}

std::optional<UserLine> VoicePlayer::failureOf(const QString& key) const {
  const auto it = failures_.constFind(key);
  return it == failures_.cend() ? std::nullopt : std::optional<UserLine>(*it);
}

// A key that failed once gives nullopt from then on without another download, because nothing
// takes entries out of failures_.
QCoro::Task<std::optional<VoiceNoteMeta>> VoicePlayer::prepare(QString key, QUrl uri) {
  if (const auto meta = metaOf(key)) {
    co_return meta;
  }
  if (failures_.contains(key)) {
    co_return std::nullopt;
  }
  // Held here: a preparation that ends at once leaves the table before it is awaited.
  const Pending pending = loading_.contains(key) ? loading_.value(key) : Pending();
  if (!loading_.contains(key)) {
    // Entered before run starts: run begins at once and may finish without suspending, and its
    // remove must then find the entry.
    loading_.insert(key, pending);
    run(key, uri, pending);  // runs on by itself; its result reaches every waiter through `pending`
  }
  std::optional<VoiceNoteMeta> meta = co_await pending;
  co_return meta;
}

QCoro::Task<> VoicePlayer::run(QString key, QUrl uri, Pending pending) {
  // The player may be destroyed while this waits, so self is checked after a wait before any
  // member is touched.
  QPointer<VoicePlayer> self(this);
  std::optional<VoiceNoteMeta> result;
  std::exception_ptr error;
  try {
    auto fetching = fetch_(uri);
    const QByteArray bytes = co_await std::move(fetching);
    if (!self) {
      co_return;
    }
    auto writing = cacheWriter_(key, bytes);
    result = co_await std::move(writing);
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) {
    co_return;
  }
  if (error) {
    const Failure failure = app::failureOf(error);
    const QString prefix = failure.kind == FailureKind::voiceNote ? QStringLiteral("voice message not read: ")
                                                                  : QStringLiteral("voice message not loaded: ");
    playerLog().warning(prefix + errorDetail(failure, cleanDetail));
    failures_.insert(key, voiceNotePlayLine(failure));
    result.reset();
  } else if (result) {
    metas_.insert(key, *result);
  }
  // The tables are settled before the waiters get their result, so one that then asks metaOf or
  // failureOf finds the outcome, and a later prepare does not join a finished run.
  loading_.remove(key);
  emit changed();
  pending.complete(result);
}

QCoro::Task<> VoicePlayer::start(QString key, QUrl uri, qint64 fromMs) {
  QPointer<VoicePlayer> self(this);
  auto preparing = prepare(key, uri);
  const std::optional<VoiceNoteMeta> meta = co_await std::move(preparing);
  if (!self || !meta) {
    co_return;
  }
  // The clip in hand is stopped, and the stop awaited, before the new key takes over, so two notes
  // do not overlap.
  if (current_) {
    co_await clip_.stop();
    if (!self) {
      co_return;
    }
  }
  current_ = key;
  playing_ = true;
  position_ = fromMs;
  emit changed();
  co_await clip_.setVolume(1.0);
  if (!self) {
    co_return;
  }
  co_await clip_.play(meta->path, fromMs);
}

QCoro::Task<> VoicePlayer::toggle(QString key, QUrl uri) {
  // Another key starts from 0; the current key just flips between pause and resume.
  if (current_ != key) {
    auto starting = start(key, uri, 0);
    co_await std::move(starting);
    co_return;
  }
  if (playing_) {
    playing_ = false;
    emit changed();
    co_await clip_.pause();
  } else {
    playing_ = true;
    emit changed();
    co_await clip_.resume();
  }
}

QCoro::Task<> VoicePlayer::seek(QString key, QUrl uri, double fraction) {
  QPointer<VoicePlayer> self(this);
  auto preparing = prepare(key, uri);
  const std::optional<VoiceNoteMeta> meta = co_await std::move(preparing);
  if (!self || !meta) {
    co_return;
  }
  // NaN is handled apart because clamp would let it through and rounding it has no defined result.
  // A fraction of 0.4 in a 12,000 ms note gives 4,800 ms; 1.7 counts as 1.0.
  const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  const auto ms = static_cast<qint64>(std::llround(static_cast<double>(meta->durationMs) * clamped));
  if (current_ != key) {
    auto starting = start(key, uri, ms);
    co_await std::move(starting);
    co_return;
  }
  position_ = ms;
  emit changed();
  co_await clip_.seek(ms);
  if (!self) {
    co_return;
  }
  // Seeking in a paused note also resumes it. current_ is compared again because another note may
  // have started, or stop may have run, during the wait.
  if (!playing_ && current_ == key) {
    playing_ = true;
    emit changed();
    co_await clip_.resume();
  }
}

QCoro::Task<> VoicePlayer::stop() {
  if (!current_) {
    co_return;
  }
  // Cleared before the wait, so position events that still arrive while the clip stops are dropped
  // by onClipPosition.
  current_.reset();
  playing_ = false;
  position_ = 0;
  emit changed();
  co_await clip_.stop();
}

void VoicePlayer::onClipPosition(qint64 ms) {
  if (!current_) {
    return;
  }
  position_ = ms;
  emit changed();
}

void VoicePlayer::onClipEnd() {
  playing_ = false;
  position_ = 0;
  // With no current key, the next toggle of the same note goes through start and plays from 0.
  current_.reset();
  emit changed();
}

bool isPlainVoiceKey(const QString& key) {
  if (key.isEmpty() || key == QLatin1String(".") || key == QLatin1String("..")) {
    return false;
  }
  // The key becomes part of a path: a separator could lead out of the cache folder, and NUL would
  // cut the C string short.
  for (const QChar c : key) {
    if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c == QChar(0)) {
      return false;
    }
  }
  return true;
}

VoiceNoteMeta writeVoiceCacheFile(const QString& dataDir, const QString& key, const VoiceNoteWav& note) {
  if (!isPlainVoiceKey(key)) {
    throw VoicePlayerFailure(Failure::fileSystem(std::nullopt, QStringLiteral("not a plain file name")));
  }
  const QByteArray folder = QFile::encodeName(dataDir + QStringLiteral("/voice-cache"));
  // A folder that already exists is fine; a new one is open to its owner alone.
  if (::mkdir(QFile::encodeName(dataDir).constData(), 0700) != 0 && errno != EEXIST) {
    fileFail("data folder not made");
  }
  if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) {
    fileFail("voice-cache not made");
  }
  struct stat st {};
  // lstat describes a link itself, where stat would report the folder it points to and let it pass
  // the check below.
  if (::lstat(folder.constData(), &st) != 0) {
    fileFail("voice-cache not found");
  }
  if (!S_ISDIR(st.st_mode)) {
    // A link or a file in its place: never write through it.
    throw VoicePlayerFailure(Failure::fileSystem(ENOTDIR, QStringLiteral("voice-cache is not a folder")));
  }
  const QString path = dataDir + QStringLiteral("/voice-cache/") + key + QStringLiteral(".wav");
  const QByteArray target = QFile::encodeName(path);
  const QByteArray temp = target + ".tmp";
  // O_TRUNC reuses a temporary file left by an interrupted run; O_NOFOLLOW makes the open fail if
  // that name is a link.
  const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fileFail("open failed");
  }
  qsizetype done = 0;
  // write may take fewer bytes than asked, so it goes on from done; a call interrupted by a signal
  // is repeated from the same place.
  while (done < note.wav.size()) {
    const ssize_t n = ::write(fd, note.wav.constData() + done, static_cast<size_t>(note.wav.size() - done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // close and unlink may overwrite errno, which fileFail reads, so it is saved and put back.
      const int error = errno;
      ::close(fd);
      ::unlink(temp.constData());
      errno = error;
      fileFail("write failed");
    }
    done += n;
  }
  // Flushed before the rename, so the final name does not come to stand for data that never
  // reached the disk.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(temp.constData());
    errno = error;
    fileFail("flush failed");
  }
  ::close(fd);
  // Replaces an earlier file of the same key in one step: a reader sees the old note or the new
  // one, never half of one.
  if (::rename(temp.constData(), target.constData()) != 0) {
    const int error = errno;
    ::unlink(temp.constData());
    errno = error;
    fileFail("rename failed");
  }
  return VoiceNoteMeta{path, note.durationMs, note.waveform};
}

namespace {

std::variant<VoiceNoteMeta, Failure> writeOffThread(const QString& dataDir, const QString& key,
                                                    const VoiceNoteWav& note) {
  try {
    return writeVoiceCacheFile(dataDir, key, note);
  } catch (const VoicePlayerFailure& e) {
    return e.failure;
  } catch (const std::exception& e) {
    return Failure::other(QString::fromUtf8(e.what()));
  }
}

}  // namespace

VoicePlayer::CacheWriter voiceCacheWriter(QString dataDir, VoiceNoteDecode decode) {
  return [dataDir = std::move(dataDir), decode = std::move(decode)](
             const QString& key, const QByteArray& bytes) -> QCoro::Task<VoiceNoteMeta> {
    // Copies: the closure may be gone when the coroutine resumes.
    const QString dir = dataDir;
    const QString name = key;
    // Checked before decoding, so a bad key costs no work; writeVoiceCacheFile checks again for
    // direct callers.
    if (!isPlainVoiceKey(name)) {
      throw VoicePlayerFailure(Failure::fileSystem(std::nullopt, QStringLiteral("not a plain file name")));
    }
    auto decoding = decode(bytes);
    const VoiceNoteWav note = co_await std::move(decoding);
    // The worker hands a failure back as a value: an exception would arrive as QUnhandledException.
    QFuture<std::variant<VoiceNoteMeta, Failure>> work = QtConcurrent::run(writeOffThread, dir, name, note);
    const std::variant<VoiceNoteMeta, Failure> out = co_await work;
    // Back on the awaiting side the value becomes an exception again, which run catches like a
    // failed fetch.
    if (const auto* failure = std::get_if<Failure>(&out)) {
      throw VoicePlayerFailure(*failure);
    }
    co_return std::get<VoiceNoteMeta>(out);
  };
}

}  // namespace tovrin::app
