/*
 * Plays a clip by handing it to a QMediaPlayer that feeds a QAudioOutput; both are children of
 * this object and are deleted with it. The methods pass the request on and finish at once, so
 * awaiting play does not wait for the clip's end. Progress and the end come back as signals.
 */
#include "app/sound/media/clip_player.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

namespace tovrin::app {

MediaClipPlayer::MediaClipPlayer(QObject* parent)
    : ClipPlayer(parent), output_(new QAudioOutput(this)), player_(new QMediaPlayer(this)) {
  player_->setAudioOutput(output_);
  connect(player_, &QMediaPlayer::positionChanged, this, [this](qint64 ms) { emit positionChanged(ms); });
  connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
    // Other status changes, such as loading, are left out, so completed stands for reaching the
    // end and not for a stop.
    if (status == QMediaPlayer::EndOfMedia) {
      emit completed();
    }
  });
}

MediaClipPlayer::~MediaClipPlayer() = default;

QCoro::Task<void> MediaClipPlayer::play(QString path, std::int64_t startMs) {
  // The clip stays loaded after its end, so it can be played again or sought.
  if (player_->source() != QUrl::fromLocalFile(path)) {
    player_->setSource(QUrl::fromLocalFile(path));
  }
  player_->setPosition(startMs);
  player_->play();
  co_return;
}

QCoro::Task<void> MediaClipPlayer::pause() {
  player_->pause();
  co_return;
}

// QMediaPlayer continues from the paused position on play, so no position is set here.
QCoro::Task<void> MediaClipPlayer::resume() {
  player_->play();
  co_return;
}

QCoro::Task<void> MediaClipPlayer::stop() {
  player_->stop();
  co_return;
}

QCoro::Task<void> MediaClipPlayer::seek(std::int64_t positionMs) {
  player_->setPosition(positionMs);
  co_return;
}

QCoro::Task<void> MediaClipPlayer::setVolume(double volume) {
  output_->setVolume(static_cast<float>(volume));
  co_return;
}

}  // namespace tovrin::app
