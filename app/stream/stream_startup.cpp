/*
 * Keeps the helper launcher and the probe for the whole run and lends them to the sessions.
 * factory fills each session's extras, with a call that is read from the world, and startProbe
 * converts the loader's result into codec names. The factory captures this object and sessions get
 * a raw launcher pointer, so it must outlive both.
 */
#include "app/stream/stream_startup.h"

#include "app/diag/logger.h"
#include "app/stream/session.h"

namespace tovrin::app {

namespace {

const Logger kLog("stream.probe");

// These names must match what StreamSession compares with, as it reads anything but av1 back as
// h264.
QString wireOf(VideoCodec c) {
  return c == VideoCodec::av1 ? QStringLiteral("av1") : QStringLiteral("h264");
}

}  // namespace

StreamStartup::StreamStartup(std::optional<QString> helperPath, qint64 ownPid, base::Clock& clock, base::Timers& timers,
                             bool inAppLive)
    : pid_(ownPid), clock_(clock), timers_(timers), inAppLive_(inAppLive) {
  if (helperPath && !inAppLive)
    launcher_ = std::make_unique<ProcessHelperLauncher>(*helperPath, timers);
}

// Members are destroyed in reverse order, so the probe loader goes before the launcher it refers
// to.
StreamStartup::~StreamStartup() = default;

StreamSessionFactory StreamStartup::factory(std::function<std::optional<QString>()> defaultRecordFolder) {
  return streamSessionFactory([this, defaultRecordFolder](const StreamSessionDeps& deps) {
    StreamSessionExtras x;
    x.launcher = launcher_.get();
    x.pid = pid_;
    x.inAppLive = inAppLive_;
    x.defaultRecordFolder = defaultRecordFolder;
    // Copied out, because deps is a reference into the factory call while the lambda below is kept
    // by the session.
    auto world = deps.world;
    x.call.channel = [world]() -> std::optional<qint64> {
      const WorldPtr w = world ? world() : nullptr;
      return w && w->me ? w->voiceChannelOf(w->me->id) : std::nullopt;
    };
    x.call.inVoice = [channel = x.call.channel] { return channel().has_value(); };
    x.call.transmitting = [] { return false; };
    x.call.fromWorld = true;
    x.clock = &clock_;
    x.timers = &timers_;
    return x;
  });
}

void StreamStartup::startProbe(std::function<void(std::optional<StreamProbe>)> onResult) {
  // Without a launcher onResult is never called; a second call is ignored together with its
  // onResult.
  if (!launcher_ || probe_)
    return;
  // May run twice: once with nothing after a failed first try, then with the outcome of the
  // second.
  probe_ = std::make_unique<ProbeLoader>(*launcher_, timers_, [onResult](std::optional<Probe> p) {
    if (!p) {
      onResult(std::nullopt);
      return;
    }
    StreamProbe out;
    for (const VideoCodec c : p->encoders)
      out.encoders << wireOf(c);
    for (const VideoCodec c : p->decoders)
      out.decoders << wireOf(c);
    out.x264 = p->x264;
    kLog.info(QStringLiteral("stream probe: encoders %1, decoders %2, x264 %3")
                  .arg(out.encoders.join(QLatin1Char(',')), out.decoders.join(QLatin1Char(',')),
                       out.x264 ? QStringLiteral("yes") : QStringLiteral("no")));
    onResult(out);
  });
  probe_->start();
}

void StreamStartup::voiceJoined() {
  if (probe_)
    probe_->voiceJoined();
}

}  // namespace tovrin::app
