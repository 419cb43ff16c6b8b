/*
 * Ties together the streaming of one session: a single StreamAsks shared by the live and the watch
 * controller, built from the same dependencies. Server frames enter at onServer, and route picks
 * the controller, mostly by comparing the frame's streamer with the own id. Call changes enter at
 * callChanged, which compares the call with the last channel and voice state it saw. Once close()
 * has set closed_, frames and call changes are ignored, while updateSettings still stores the
 * settings.
 */
#include "app/stream/session.h"

#include "app/diag/logger.h"
#include "app/l10n/app_localizations.h"

namespace tovrin::app {

namespace {
const Logger kLog("stream");
}  // namespace

StreamSession::StreamSession(StreamSessionDeps deps, StreamSessionExtras extras)
    : d_(std::move(deps)), x_(std::move(extras)) {
  // Built before the controllers, which both get a raw pointer to it; the member order also
  // destroys it after them.
  asks_ = std::make_unique<StreamAsks>(*x_.timers, d_.send,
                                       [this](std::int64_t s, bool replaced) { expired(s, replaced); });
  LiveDeps l;
  l.pid = x_.pid;
  l.asks = asks_.get();
  l.inAppLive = x_.inAppLive;
  l.launcher = x_.launcher;
  // Read anew at each call, so a probe that finishes later is seen without rebuilding the
  // controller. The name av1 maps to VideoCodec::av1 and every other name to h264.
  l.probe = [this]() -> std::optional<Probe> {
    const auto p = d_.probe ? d_.probe() : std::nullopt;
    if (!p)
      return std::nullopt;
    Probe out;
    for (const QString& e : p->encoders)
      out.encoders << (e == QLatin1String("av1") ? VideoCodec::av1 : VideoCodec::h264);
    for (const QString& e : p->decoders)
      out.decoders << (e == QLatin1String("av1") ? VideoCodec::av1 : VideoCodec::h264);
    out.x264 = p->x264;
    out.hardware = p->hardware;
    out.hardwareDecoder = p->hardwareDecoder;
    return out;
  };
  l.send = d_.send;
  l.world = d_.world;
  l.inVoice = [this] { return x_.call.inVoice && x_.call.inVoice(); };
  l.livekitUrl = d_.livekitUrl;
  l.settings = d_.settings;
  l.updateSettings = d_.updateSettings;
  l.serverRestarted = d_.serverRestarted;
  l.defaultRecordFolder = x_.defaultRecordFolder;
  l.transmitting = [this] { return x_.call.transmitting && x_.call.transmitting(); };
  l.clock = x_.clock;
  l.timers = x_.timers;
  live_ = std::make_unique<LiveController>(std::move(l));

  WatchDeps w;
  // An opener handed in wins over the helper's viewer. With neither an opener nor a launcher this
  // stays empty, and canWatch then refuses every stream.
  WatchOpener opener = x_.opener;
  if (!opener && x_.launcher) {
    opener = helperWatchOpener(*x_.launcher, x_.pid, *x_.timers,
                               x_.allowForeground ? x_.allowForeground : AllowForeground(allowForegroundOnX11));
  }
  w.opener = opener;
  w.decoders = [this]() -> std::optional<QList<VideoCodec>> {
    const auto probe = d_.probe ? d_.probe() : std::nullopt;
    if (!probe)
      return std::nullopt;
    QList<VideoCodec> out;
    for (const QString& e : probe->decoders)
      out << (e == QLatin1String("av1") ? VideoCodec::av1 : VideoCodec::h264);
    return out;
  };
  // True only when the viewers come from the launcher; the watch controller asks for and accepts
  // stream control only then.
  w.helperWatch = !x_.opener && x_.launcher;
  w.asks = asks_.get();
  w.send = d_.send;
  w.world = d_.world;
  // The call names its channel while it is still joining, so inVoice is asked first and no watch
  // starts before the call is connected.
  w.callChannel = [this]() -> std::optional<qint64> {
    if (!x_.call.inVoice || !x_.call.inVoice())
      return std::nullopt;
    return x_.call.channel ? x_.call.channel() : std::nullopt;
  };
  w.livekitUrl = d_.livekitUrl;
  w.settings = d_.settings;
  w.updateSettings = d_.updateSettings;
  w.lang = [this] { return lang(); };
  w.sendWatchReport = d_.sendWatchReport;
  w.serverRestarted = d_.serverRestarted;
  w.clock = x_.clock;
  w.timers = x_.timers;
  watch_ = std::make_unique<WatchController>(std::move(w));

  // Taken from the call as it is now, so that the first callChanged does not mistake a call
  // already running for a join.
  lastChannel_ = x_.call.channel ? x_.call.channel() : std::nullopt;
  lastInVoice_ = x_.call.inVoice && x_.call.inVoice();
}

StreamSession::~StreamSession() {
  *alive_ = false;
}

std::optional<qint64> StreamSession::myId() const {
  const WorldPtr w = d_.world ? d_.world() : nullptr;
  if (!w || !w->me)
    return std::nullopt;
  return w->me->id;
}

UiLang StreamSession::lang() const {
  if (!d_.texts)
    return UiLang::uk;
  return d_.texts().language() == AppLanguage::en ? UiLang::en : UiLang::uk;
}

// The asks are shared, so the id decides whose ask ran out: my own means my stream, another one a
// watch. While my id is unknown, it goes to the watches.
void StreamSession::expired(std::int64_t streamer, bool socketReplaced) {
  if (closed_)
    return;
  const auto me = myId();
  if (me && streamer == *me)
    live_->onAskExpired(socketReplaced);
  else
    watch_->onAskExpired(streamer, socketReplaced);
}

void StreamSession::onServer(const ServerMsg& frame) {
  if (closed_)
    return;
  route(frame);
  if (x_.call.fromWorld && !closed_)
    callChanged();
}

void StreamSession::route(const ServerMsg& frame) {
  const auto me = myId();
  const std::optional<qint64> channel = x_.call.channel ? x_.call.channel() : std::nullopt;
  if (const auto* s = frame.as<ServerStreamState>()) {
    // Only another user's stream that newly went live in the channel of my connected call gets
    // this far; a resumed one stays silent. There is no return, so the controllers still receive
    // the frame below.
    if (s->live && s->channelId && !s->resumed && (!me || s->user != *me)) {
      const bool connected = x_.call.inVoice && x_.call.inVoice();
      if (connected && channel == s->channelId && x_.call.playFriendLive)
        x_.call.playFriendLive();
    }
  }
  // A token for another channel than the call's is not reported as the call token. Either way the
  // frame goes on to both controllers.
  if (const auto* v = frame.as<ServerVoiceToken>()) {
    if (channel && v->channelId == *channel) {
      live_->onCallToken();
      watch_->onCallToken();
    }
  }
  if (const auto* c = frame.as<ServerStreamControlToken>()) {
    watch_->onControlToken(*c);
    return;
  }
  if (const auto* e = frame.as<ServerError>()) {
    // The error is matched to an ask by its code alone. When no ask takes it, it is passed to the
    // live controller as a refusal about control.
    const auto streamer = asks_->refused(e->code);
    if (!streamer)
      live_->onControlRefused(e->code);
    else if (me && *streamer == *me)
      live_->onRefused(e->code);
    else
      watch_->onRefused(*streamer, e->code);
    return;
  }
  if (const auto* t = frame.as<ServerStreamToken>()) {
    // Tokens must pass through asks_ first: one that answers no ask in flight reaches neither
    // controller.
    if (asks_->answered(t->streamer)) {
      if (me && t->streamer == *me)
        live_->onToken(*t);
      else
        watch_->onToken(*t);
    } else {
      kLog.fine(QStringLiteral("stream token ignored: not the ask in flight"));
    }
    return;
  }
  // The asks learn of the new connection before the controllers act on the same frame.
  if (frame.is<ServerReady>())
    asks_->reconnected();
  live_->onServer(frame);
  watch_->onServer(frame);
}

void StreamSession::callChanged() {
  if (closed_)
    return;
  const std::optional<qint64> channel = x_.call.channel ? x_.call.channel() : std::nullopt;
  const bool inVoice = x_.call.inVoice && x_.call.inVoice();
  // Moving counts as leaving: from channel 5 to 7 both left and changed are true, so my stream and
  // watches end. From none to 5 only changed is true.
  const bool left = lastChannel_ && lastChannel_ != channel;
  const bool changed = channel != lastChannel_ || inVoice != lastInVoice_;
  const bool joined = inVoice && !lastInVoice_;
  // Stored before anything is called, so a callback that leads back here does not see the same
  // change twice.
  lastChannel_ = channel;
  lastInVoice_ = inVoice;
  if (joined && d_.voiceJoined)
    d_.voiceJoined();
  if (left) {
    kLog.info(QStringLiteral("left the voice channel: ending my stream and watches"));
    live_->voiceEnded();
    watch_->closeAll();
  }
  if (changed) {
    live_->notifyListeners();
    watch_->notifyListeners();
  }
  live_->regate();
}

void StreamSession::linkLost() {
  if (!closed_)
    live_->linkLost();
}

void StreamSession::probeChanged() {
  if (closed_)
    return;
  live_->notifyListeners();
  watch_->notifyListeners();
}

void StreamSession::updateSettings(const StreamSettings& settings) {
  const SettingsPtr current = d_.settings();
  const StreamSettings old = current->streaming;
  // Stored first, because the watch controller's prefsChanged reads the values back through the
  // settings function. This happens after close() too; only passing the change on needs running
  // controllers.
  d_.updateSettings(current->copyWith({.streaming = settings}));
  if (closed_)
    return;
  if (old.quality() != settings.quality())
    live_->setQuality(settings.quality());
  if (old.gameAudio != settings.gameAudio)
    live_->setGameAudio(settings.gameAudio);
  if (old.record && !settings.record)
    live_->recordSwitchedOff();
  else if (!old.record && settings.record)
    live_->notifyListeners();  // the strip offers its record switch at once, not at the next stats
  if (old.showStats != settings.showStats || old.watchVolume != settings.watchVolume)
    watch_->prefsChanged();
}

void StreamSession::languageChanged() {
  if (!closed_)
    watch_->prefsChanged();
}

std::function<void()> StreamSession::takeBackControl() {
  // The returned function may outlive the session, so it holds its own share of the flag and looks
  // at closed_ only when the session still exists.
  auto alive = alive_;
  return [this, alive] {
    if (*alive && !closed_)
      live_->takeBackControl();
  };
}

QCoro::Task<void> StreamSession::close() {
  if (closed_)
    co_return;
  // Set before the first wait, so frames that arrive during the shutdown are ignored. A second
  // close() returns at once and does not wait for the first.
  closed_ = true;
  asks_->close();
  // Both shut down together; each sends its last frames before its first wait.
  auto liveDone = live_->shutdown();
  auto watchDone = watch_->shutdown();
  co_await std::move(liveDone);
  co_await std::move(watchDone);
}

StreamSessionFactory streamSessionFactory(std::function<StreamSessionExtras(const StreamSessionDeps&)> extras) {
  return [extras = std::move(extras)](StreamSessionDeps deps) -> std::unique_ptr<SessionStreams> {
    // Must run before deps is moved into the session, since extras reads it by reference.
    StreamSessionExtras x = extras(deps);
    return std::make_unique<StreamSession>(std::move(deps), std::move(x));
  };
}

}  // namespace tovrin::app
