/*
 * Turns a cue into sound: play checks the volume and the deafened state, prepare puts the cue's
 * WAV file on disk, and the backend plays it in a coroutine nobody awaits. Failures along that
 * path end as log warnings, so the caller of play sees no exception from them. The pooled backend
 * starts a voice and returns without waiting for the sound to end.
 */
#include "app/sound/cue_player.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <stdexcept>

#include "app/diag/logger.h"
#include "app/net/error_detail.h"

namespace tovrin::app {
namespace {

const Logger& log() {
  static const Logger logger("sound");
  return logger;
}

// Takes its parameters by value because nobody awaits the task: the backend and the strings must
// live in the coroutine's own frame after the caller has returned.
QCoro::Task<void> playLogged(std::shared_ptr<CueBackend> backend, QString path, double volume, QString name) {
  try {
    auto playing = backend->play(path, volume);
    co_await std::move(playing);
  } catch (...) {
    log().warning(QStringLiteral("cue ") + name + QStringLiteral(" failed: ") +
                  exceptionTypeName(std::current_exception()));
  }
}

}  // namespace

PooledCueBackend::PooledCueBackend(MakeVoice makeVoice) : makeVoice_(std::move(makeVoice)) {}
PooledCueBackend::~PooledCueBackend() = default;

QCoro::Task<void> PooledCueBackend::play(QString path, double volume) {
  CueVoice* player = nullptr;
  if (players_.size() < 4) {
    players_.push_back(makeVoice_());
    player = players_.back().get();
  } else {
    // Once four voices exist they are taken in turn: the fifth play stops voice 0 and moves reuse_
    // to 1, the eighth takes voice 3 and wraps reuse_ back to 0.
    player = players_[reuse_].get();
    reuse_ = (reuse_ + 1) % 4;
    player->stop();
  }
  player->play(path, volume);
  co_return;
}

QCoro::Task<void> PooledCueBackend::dispose() {
  players_.clear();
  reuse_ = 0;
  co_return;
}

CuePlayer::CuePlayer(QString soundsFolder, std::function<bool()> deafened, std::shared_ptr<CueBackend> backend)
    : folder_(std::move(soundsFolder)), deafened_(std::move(deafened)), backend_(std::move(backend)) {}

std::optional<QString> CuePlayer::prepare(Cue cue) {
  if (auto it = paths_.find(cue); it != paths_.end()) {
    return it->second;
  }
  if (!QDir().mkpath(folder_)) {
    throw std::runtime_error("the sounds folder cannot be made");
  }
  const QString path = QDir(folder_).filePath(QString::fromUtf8(cueName(cue)) + QStringLiteral(".wav"));
  const QByteArray wav = renderCueWav(cue);
  QFile existing(path);
  // The size is compared first, so a file of another length is not read at all.
  const bool same = existing.open(QIODevice::ReadOnly) && existing.size() == wav.size() && existing.readAll() == wav;
  existing.close();
  if (!same) {
    // QSaveFile replaces the target only on commit, so a failed write leaves no half-written cue
    // behind.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(wav) != wav.size() || !out.commit()) {
      throw FileFailure("the cue file cannot be written");
    }
  }
  // Remembered only once the file is in place, so a failed attempt is made again at the next play.
  paths_[cue] = path;
  return path;
}

void CuePlayer::play(Cue cue) {
  // Written as a negation so that a NaN volume is silent too and does not reach the clamp below.
  if (!(volume_ > 0)) {
    return;
  }
  if (deafened_ && deafened_() && cue != Cue::deafened && cue != Cue::undeafened && cue != Cue::disconnected &&
      cue != Cue::reconnected) {
    return;
  }
  const QString name = QString::fromUtf8(cueName(cue));
  std::optional<QString> path;
  try {
    path = prepare(cue);
  } catch (...) {
    log().warning(QStringLiteral("cue ") + name + QStringLiteral(" failed: ") +
                  exceptionTypeName(std::current_exception()));
    return;
  }
  (void)playLogged(backend_, *path, std::clamp(volume_, 0.0, 1.0), name);
}

QCoro::Task<void> CuePlayer::dispose() {
  try {
    auto disposing = backend_->dispose();
    co_await std::move(disposing);
  } catch (...) {
    // Failures of disposal are of no use to anyone.
  }
}

}  // namespace tovrin::app
