/*
 * Loads the sound library on first demand and gives callers working objects even when it cannot be
 * loaded. Cue voices and clip controls reach it through one cached lookup, so the first request
 * pays for the opening and later ones reuse its result, failure included. A cue voice is chosen at
 * once, real or silent, while a clip control keeps its callbacks and volume until its first play
 * creates the real player.
 */
#include "app/sound/sound_module.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <dlfcn.h>

#include "app/diag/logger.h"
#include "app/sound/cue_player.h"
#include "app/state/voice_player.h"

namespace tovrin::app {
namespace {

class SilentVoice final : public CueVoice {
 public:
  void play(const QString&, double) override {}
  void stop() override {}
};

class DeferredClipControl final : public VoiceClipControl {
 public:
  DeferredClipControl(std::shared_ptr<SoundModule> module, std::function<void(qint64)> onPosition,
                      std::function<void()> onEnd)
      : module_(std::move(module)), onPosition_(std::move(onPosition)), onEnd_(std::move(onEnd)) {}

  QCoro::Task<> play(const QString& path, qint64 fromMs) override {
    if (!inner_) {
      const SoundModuleCalls* calls = module_->calls();
      if (!calls) {
        // Later, as a clip that cannot be read ends: never inside the caller's own play.
        if (onEnd_)
          QMetaObject::invokeMethod(QCoreApplication::instance(), onEnd_, Qt::QueuedConnection);
        co_return;
      }
      // Reached once per control: later plays reuse this player. After a failed lookup `inner_`
      // stays empty, so each further play queues the end callback again.
      inner_ = calls->newClipControl(onPosition_, onEnd_);
      co_await inner_->setVolume(volume_);
    }
    co_await inner_->play(path, fromMs);
  }
  QCoro::Task<> pause() override {
    if (inner_)
      co_await inner_->pause();
  }
  QCoro::Task<> resume() override {
    if (inner_)
      co_await inner_->resume();
  }
  // Before the first play a seek is dropped, not remembered; the start position comes from
  // `fromMs`.
  QCoro::Task<> seek(qint64 ms) override {
    if (inner_)
      co_await inner_->seek(ms);
  }
  QCoro::Task<> stop() override {
    if (inner_)
      co_await inner_->stop();
  }
  QCoro::Task<> setVolume(double volume) override {
    // Kept even without a player: setVolume(0.3) before the first play is applied to the new
    // player before it starts.
    volume_ = volume;
    if (inner_)
      co_await inner_->setVolume(volume);
  }

 private:
  std::shared_ptr<SoundModule> module_;
  std::function<void(qint64)> onPosition_;
  std::function<void()> onEnd_;
  std::unique_ptr<VoiceClipControl> inner_;
  double volume_ = 1.0;
};

}  // namespace

QString SoundModule::besideHostProgram(const QString& programDir) {
  return programDir + QStringLiteral("/data/") + QString::fromLatin1(kSoundModuleFile);
}

const SoundModuleCalls* SoundModule::calls() {
  if (tried_) {
    return calls_;
  }
  // Set before the attempt, so a failure is remembered too: the next call returns the null
  // `calls_` without another dlopen or warning.
  tried_ = true;
  const Logger log("sound");
  const QByteArray file = file_.toLocal8Bit();
  // Never closed: the players it made run its code until the end of the run.
  void* handle = ::dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    log.warning(QStringLiteral("the sound module cannot be opened: ") + QString::fromLocal8Bit(why ? why : "?"));
    return nullptr;
  }
  using Entry = const SoundModuleCalls* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kSoundModuleEntry));
  const SoundModuleCalls* calls = entry ? entry() : nullptr;
  // The order matters: a missing entry gives null, and `abi` must match before the function
  // pointers behind it are read.
  if (!calls || calls->abi != kSoundModuleAbi || !calls->newCueVoice || !calls->newClipControl) {
    log.warning(QStringLiteral("the sound module is not of this build: ") + file_);
    return nullptr;
  }
  calls_ = calls;
  return calls_;
}

std::unique_ptr<CueVoice> SoundModule::newCueVoice() {
  const SoundModuleCalls* module = calls();
  if (!module) {
    return std::make_unique<SilentVoice>();
  }
  return module->newCueVoice();
}

std::unique_ptr<VoiceClipControl> deferredClipControl(std::shared_ptr<SoundModule> module,
                                                      std::function<void(qint64 ms)> onPosition,
                                                      std::function<void()> onEnd) {
  return std::make_unique<DeferredClipControl>(std::move(module), std::move(onPosition), std::move(onEnd));
}

}  // namespace tovrin::app
