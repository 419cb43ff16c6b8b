/*
 * Reads a whole WAV file on a pool thread, parses it in memory and feeds the samples to an audio
 * sink through a buffer. Seeking builds a new sink at another offset of the same samples. A
 * generation number ties callbacks and pending reads to the play that began them: play, stop and
 * the end of a clip raise it, and whatever carries an older number is ignored.
 */
#include "app/sound/media/wav_clip_player.h"

#include <QAudioSink>
#include <QFile>
#include <QMediaDevices>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QtEndian>

#include <QCoro/QCoroFuture>

#include <algorithm>

namespace tovrin::app {
namespace {

// Voice notes are at most a few minutes long: a file far larger is not one of ours.
constexpr qint64 kMaxWavBytes = 64 * 1024 * 1024;

quint32 u32At(const QByteArray& b, qsizetype at) {
  return qFromLittleEndian<quint32>(b.constData() + at);
}
quint16 u16At(const QByteArray& b, qsizetype at) {
  return qFromLittleEndian<quint16>(b.constData() + at);
}

// Runs on a pool thread, so it touches no player state. A failure gives an empty array, which
// readWav refuses as too short, and play then reports the end.
QByteArray readFileOffThread(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxWavBytes) {
    return {};
  }
  return file.readAll();
}

}  // namespace

std::optional<WavPcm> readWav(const QByteArray& file) {
  if (file.size() < 12 || !file.startsWith("RIFF") || file.mid(8, 4) != "WAVE") {
    return std::nullopt;
  }
  std::optional<QAudioFormat> format;
  qsizetype at = 12;
  while (at + 8 <= file.size()) {
    const QByteArray id = file.mid(at, 4);
    // Held in 64 bits, so adding a chunk length near 4 GiB to the offset does not overflow there.
    const qint64 size = u32At(file, at + 4);
    const qsizetype body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + 16 > file.size()) {
        return std::nullopt;
      }
      const quint16 tag = u16At(file, body);
      const quint16 channels = u16At(file, body + 2);
      const quint32 rate = u32At(file, body + 4);
      const quint16 bits = u16At(file, body + 14);
      // Tag 1 is integer PCM. The bounds on channels and rate also keep zero out of the later
      // frame and duration arithmetic.
      if (tag != 1 || bits != 16 || channels == 0 || channels > 8 || rate == 0 || rate > 384000) {
        return std::nullopt;
      }
      QAudioFormat f;
      f.setSampleRate(static_cast<int>(rate));
      f.setChannelCount(channels);
      f.setSampleFormat(QAudioFormat::Int16);
      format = f;
    } else if (id == "data") {
      if (!format) {
        return std::nullopt;
      }
      // A length past the end (a file still being written) plays what is there.
      const qsizetype length = std::min<qint64>(size, file.size() - body);
      // Cuts a partial last frame: 1003 bytes of 16-bit stereo, at 4 bytes a frame, become 1000.
      const int frame = format->bytesPerFrame();
      return WavPcm{*format, file.mid(body, length - length % frame)};
    }
    // RIFF chunks are padded to an even length: a 5-byte chunk with its body at 20 is followed by
    // the next header at 26. Unknown chunks are skipped this way.
    at = body + size + (size % 2);
  }
  return std::nullopt;
}

WavClipPlayer::WavClipPlayer(std::function<void(qint64 ms)> onPosition, std::function<void()> onEnd)
    : onPosition_(std::move(onPosition)), onEnd_(std::move(onEnd)), ticker_(std::make_unique<QTimer>()) {
  ticker_->setInterval(kPositionMs);
  QObject::connect(ticker_.get(), &QTimer::timeout, ticker_.get(), [this] {
    if (sink_ && onPosition_) {
      onPosition_(positionMs());
    }
  });
}

WavClipPlayer::~WavClipPlayer() {
  halt();
}

QCoro::Task<> WavClipPlayer::play(const QString& path, qint64 fromMs) {
  halt();
  const quint64 mine = ++generation_;
  QFuture<QByteArray> reading = QtConcurrent::run(readFileOffThread, path);
  const QByteArray file = co_await reading;
  if (mine != generation_) {
    co_return;  // another play, a stop or the end of the run came first
  }
  pcm_ = readWav(file);
  if (!pcm_) {
    ended();
    co_return;
  }
  startAt(fromMs, false);
}

void WavClipPlayer::startAt(qint64 ms, bool paused) {
  halt();
  const QAudioFormat& format = pcm_->format;
  const qint64 frames =
      std::clamp<qint64>(ms, 0, format.durationForBytes(pcm_->samples.size()) / 1000) * format.sampleRate() / 1000;
  // QBuffer takes new data only while closed, which the halt above ensures.
  buffer_.setData(pcm_->samples);
  buffer_.open(QIODevice::ReadOnly);
  // The offset is a whole number of frames, otherwise channels or sample bytes would be swapped.
  // At 48 kHz mono, 2500 ms is frame 120000 and byte 240000.
  buffer_.seek(std::min<qint64>(frames * format.bytesPerFrame(), pcm_->samples.size()));
  fromMs_ = format.durationForBytes(buffer_.pos()) / 1000;
  sink_ = std::make_unique<QAudioSink>(QMediaDevices::defaultAudioOutput(), format);
  sink_->setVolume(volume_);
  const quint64 mine = generation_;
  QObject::connect(sink_.get(), &QAudioSink::stateChanged, sink_.get(), [this, mine](QAudio::State state) {
    if (mine != generation_ || !sink_) {
      return;
    }
    // Idle: everything was played. Stopped here: the sink failed (no sound server).
    if (state == QAudio::IdleState || (state == QAudio::StoppedState && sink_->error() != QAudio::NoError)) {
      // Deferred to the event loop because ended destroys the sink, which must not happen inside
      // the sink's own signal. The number is checked again since a stop or another play may come
      // in between.
      QTimer::singleShot(0, ticker_.get(), [this, mine] {
        if (mine == generation_) {
          ended();
        }
      });
    }
  });
  sink_->start(&buffer_);
  if (paused) {
    sink_->suspend();
  }
  ticker_->start();
}

void WavClipPlayer::halt() {
  ticker_->stop();
  if (sink_) {
    // The sink is moved out and disconnected before it stops, so its own stop is not taken for the
    // end of the clip. The buffer is closed last, as the sink reads from it.
    auto sink = std::move(sink_);
    sink->disconnect();
    sink->stop();
  }
  buffer_.close();
}

qint64 WavClipPlayer::positionMs() const {
  // The sink counts from its own start, so the offset it was started at is added.
  return sink_ ? fromMs_ + sink_->processedUSecs() / 1000 : fromMs_;
}

void WavClipPlayer::ended() {
  halt();
  // Raised before the callback, so late events of this clip are dropped and a callback that starts
  // another clip finds the player at rest.
  ++generation_;
  if (onEnd_) {
    onEnd_();
  }
}

QCoro::Task<> WavClipPlayer::pause() {
  if (sink_) {
    sink_->suspend();
  }
  co_return;
}

QCoro::Task<> WavClipPlayer::resume() {
  if (sink_) {
    sink_->resume();
  }
  co_return;
}

QCoro::Task<> WavClipPlayer::seek(qint64 ms) {
  if (pcm_ && sink_) {
    // Read before startAt replaces the sink, so a paused clip stays paused at its new position.
    const bool paused = sink_->state() == QAudio::SuspendedState;
    startAt(ms, paused);
  }
  co_return;
}

QCoro::Task<> WavClipPlayer::stop() {
  // Also drops a file read still under way, which would otherwise start playing after the stop.
  ++generation_;
  halt();
  co_return;
}

QCoro::Task<> WavClipPlayer::setVolume(double volume) {
  // Kept for later sinks too, since each startAt makes a new one.
  volume_ = volume;
  if (sink_) {
    sink_->setVolume(volume);
  }
  co_return;
}

}  // namespace tovrin::app
