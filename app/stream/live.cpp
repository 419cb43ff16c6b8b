/*
 * Runs the user's own outgoing stream, from the request to the server to the end of its helper
 * process. goLive asks the server, onToken starts the helper, and the helper's live line completes
 * the start; from then on server frames, helper lines and timers act on one shared phase. Apart
 * from shutdown, end is the way back to idle, and stopping a linked helper passes through the
 * ending phase first. Late events are kept out by generation_ for a helper still starting, by the
 * link pointer for an older helper's lines, and by stopSent_ for a stop already sent or not owed.
 */
#include "app/stream/live.h"

#include <QPointer>

#include "app/copy/error_lines.h"
#include "app/copy/lines.h"
#include "app/copy/notice_lines.h"
#include "app/diag/log_text.h"
#include "app/diag/logger.h"
#include "app/proto/json_reader.h"
#include "app/stream/codec.h"

namespace tovrin::app {

namespace {

const Logger kLog("stream.live");

QString codecName(VideoCodec c) {
  return c == VideoCodec::av1 ? QStringLiteral("av1") : QStringLiteral("h264");
}

QString encoderName(StreamEncoder e) {
  return e == StreamEncoder::x264 ? QStringLiteral("x264") : QStringLiteral("auto");
}

// A frame that cannot be written as JSON goes out as an empty object, so the helper still gets one
// well-formed line.
Json frameJson(const ToLive& frame) {
  auto j = frame.toJson();
  return j ? j.value() : Json::object();
}

}  // namespace

const char* livePhaseName(LivePhase phase) {
  switch (phase) {
    case LivePhase::idle:
      return "idle";
    case LivePhase::starting:
      return "starting";
    case LivePhase::live:
      return "live";
    case LivePhase::ending:
      return "ending";
  }
  return "idle";
}

// The timers and the two dependency builders read d_, so it has to be initialised before them, and
// its timers pointer must not be null.
LiveController::LiveController(LiveDeps deps, QObject* parent)
    : QObject(parent),
      d_(std::move(deps)),
      resumeTimer_(*d_.timers),
      silenceTimer_(*d_.timers),
      endingTimer_(*d_.timers),
      recording_(recordingDeps()),
      control_(controlDeps()) {}

// Coroutines and link callbacks hold their own copy of alive_ and test it before they touch this
// object. The timer callbacks capture only this, so they are cancelled here.
LiveController::~LiveController() {
  *alive_ = false;
  cancelTimers();
}

void LiveController::notify() {
  if (!closed_)
    emit changed();
}

// Does not notify: callers do that once the fields that belong to the new phase are set too.
void LiveController::setPhase(LivePhase phase) {
  if (phase == phase_)
    return;
  kLog.info(QStringLiteral("live phase %1 -> %2")
                .arg(QLatin1String(livePhaseName(phase_)), QLatin1String(livePhaseName(phase))));
  phase_ = phase;
}

std::optional<qint64> LiveController::myId() const {
  const WorldPtr w = d_.world();
  if (!w || !w->me)
    return std::nullopt;
  return w->me->id;
}

StreamSettings LiveController::streamSettings() const {
  return d_.settings()->streaming;
}

void LiveController::cancelTimers() {
  silenceTimer_.cancel();
  endingTimer_.cancel();
  resumeTimer_.cancel();
  control_.cancelTimers();
  recording_.cancelTimers();
}

// The lambdas read the controller's state at the time of each call, so the recording part holds no
// copy of the link, phase or source that could go stale. wantChanged leads to recodec because
// pickCodec takes the recording's codec need into account.
LiveRecordingDeps LiveController::recordingDeps() {
  LiveRecordingDeps r;
  r.send = d_.send;
  r.linked = [this] { return link_ != nullptr; };
  r.toHelper = [this](const ToLive& frame) { sendToHelper(frame); };
  r.world = d_.world;
  r.settings = d_.settings;
  r.defaultRecordFolder = d_.defaultRecordFolder;
  r.transmitting = d_.transmitting;
  r.closed = [this] { return closed_; };
  r.running = [this] { return running(); };
  r.offered = [this] { return recordOffered(); };
  r.title = [this] { return source_ ? source_->title : QString(); };
  r.wantChanged = [this] { recodec(); };
  r.changed = [this] { notify(); };
  r.clock = d_.clock;
  r.timers = d_.timers;
  return r;
}

LiveControlDeps LiveController::controlDeps() {
  LiveControlDeps c;
  c.send = d_.send;
  c.linked = [this] { return link_ != nullptr; };
  c.toHelper = [this](const ToLive& frame) { sendToHelper(frame); };
  c.changed = [this] { notify(); };
  c.timers = d_.timers;
  return c;
}

bool LiveController::available() const {
  const WorldPtr w = d_.world();
  return !closed_ && d_.launcher && d_.probe() && d_.inVoice() && w && w->streamsSupported;
}

bool LiveController::x264Available() const {
  const auto p = d_.probe();
  return p && p->x264;
}

std::optional<bool> LiveController::hardwareEncoder() const {
  const auto p = d_.probe();
  return p ? std::optional<bool>(p->hardware) : std::nullopt;
}

std::optional<bool> LiveController::hardwareDecoder() const {
  const auto p = d_.probe();
  return p ? std::optional<bool>(p->hardwareDecoder) : std::nullopt;
}

// False while resuming, although the phase is still live then: the server has not taken the stream
// back yet.
bool LiveController::recordOffered() const {
  const WorldPtr w = d_.world();
  return !closed_ && !d_.inAppLive && d_.launcher && phase_ == LivePhase::live && !resuming_ && w &&
         w->recordingSupported && streamSettings().record;
}

bool LiveController::recordMicOff() const {
  return recording_.recordMicOff();
}

bool LiveController::controlOffered() const {
  const WorldPtr w = d_.world();
  return !closed_ && !d_.inAppLive && d_.launcher && link_ && phase_ == LivePhase::live && !resuming_ && w &&
         w->streamControl && source_ && source_->kind == SourceKind::window;
}

// Comes from the world's stream list, not from watcherCodecs_, which knows just the viewers that
// reported decoders.
QList<qint64> LiveController::viewers() const {
  const auto me = myId();
  if (phase_ == LivePhase::idle || !me)
    return {};
  const WorldPtr w = d_.world();
  const LiveStreamInfo* mine = w ? w->streams.find(*me) : nullptr;
  return mine ? mine->viewers : QList<qint64>{};
}

std::optional<qint64> LiveController::controller() const {
  return running() ? control_.controller() : std::nullopt;
}

bool LiveController::canGiveControl(qint64 user) const {
  const auto me = myId();
  return controlOffered() && me && user != *me && viewers().contains(user);
}

// Does nothing unless idle, so a second call cannot replace a stream that is starting or still
// ending. Everything left from the previous stream is cleared before the ask goes out.
void LiveController::goLive(const SourceInfo& source, const StreamQuality& quality, StreamEncoder encoder,
                            bool gameAudio) {
  const auto me = myId();
  if (closed_ || phase_ != LivePhase::idle || !available() || !me)
    return;
  const WorldPtr w = d_.world();
  ++generation_;
  source_ = source;
  quality_ = quality;
  gameAudio_ = gameAudio;
  encoder_ = encoder;
  // A new stream owes the server a stop again; end sends it unless something marks it as sent or
  // not needed.
  stopSent_ = false;
  watcherCodecs_.clear();
  leftViewers_.clear();
  codec_.reset();
  stats_.reset();
  notice_.reset();
  targetFps_.reset();
  toldFps_.reset();
  // Holds the rate the server was last told, and stays empty when the server does not support
  // rates. In-app streams are capped as their capture is: a quality of 60 fps is announced as 30.
  if (w->streamRateSupported)
    toldFps_ = d_.inAppLive ? std::min<qint64>(quality.fps, 30) : quality.fps;
  recording_.prepare(!d_.inAppLive && streamSettings().record && w->recordingSupported);
  // Must come before the ask, since onToken and onRefused take an answer to a new stream just in
  // the starting phase.
  setPhase(LivePhase::starting);
  const SettingsPtr s = d_.settings();
  StreamSettings st = s->streaming;
  st.lastSourceTitle = source.title;
  st.lastSourceExe = source.exe && !source.exe->isEmpty() ? source.exe : std::nullopt;
  d_.updateSettings(s->copyWith({.streaming = st}));
  d_.asks->ask(*me, ClientStreamStart{source.title, toldFps_, false});
  notify();
}

// A token answers one of two asks. While resuming, it means the server took the stream back; the
// helper keeps running and the new token is not passed on. Otherwise it starts the helper, once
// per stream.
void LiveController::onToken(const ServerStreamToken& token) {
  if (resuming_ && resumeAsked_) {
    leaveResuming();
    kLog.info(QStringLiteral("stream re-announced"));
    if (recording_.wantsRecording())
      recording_.startRecording();
    notify();
    return;
  }
  if (!closed_ && phase_ == LivePhase::starting && !link_ && !helperStarting_ && d_.launcher) {
    const auto url = d_.livekitUrl();
    if (!url) {
      end(noticeStreamUnavailableLine());
      return;
    }
    // Set before the coroutine runs, so that a second token arriving while the process comes up
    // does not start another helper.
    helperStarting_ = true;
    startHelper(generation_, *url, token.token);
    return;
  }
  kLog.fine(QStringLiteral("stream token ignored (phase %1)").arg(QLatin1String(livePhaseName(phase_))));
}

// The strings are taken by value because the coroutine outlives the caller's frame. The controller
// may be destroyed during the wait, so alive, launcher and timers are copied to locals first, and
// after the wait no member is read before *alive is checked.
QCoro::Task<void> LiveController::startHelper(std::uint64_t generation, QString url, QString token) {
  auto alive = alive_;
  HelperLauncher* launcher = d_.launcher;
  base::Timers* timers = d_.timers;
  QStringList args{QStringLiteral("live"), QStringLiteral("--app-pid"), QString::number(d_.pid)};
  HelperProcessPtr process;
  std::optional<QString> failure;
  try {
    auto starting = launcher->start(std::move(args));
    process = co_await std::move(starting);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (failure) {
    if (!*alive)
      co_return;
    kLog.warning(QStringLiteral("live helper did not start: ") + *failure);
    // An older start that fails is just logged; it must not end the stream that has replaced it.
    if (generation == generation_)
      end(liveNoStartLine());
    co_return;
  }
  // end and shutdown raise generation_, so a stream stopped during the start lands here. Example:
  // started with 4, ended meanwhile, now 5. The process is told to stop and closed through a link
  // with empty callbacks, and helperStarting_ is left alone because it may belong to a newer
  // start.
  if (!*alive || closed_ || generation != generation_) {
    // Stale: the stream ended or restarted while the helper came up.
    auto stale = std::make_shared<HelperLink<FromLive>>(
        process, *timers, [] {}, [](const FromLive&) {});
    stale->send(frameJson(ToLiveStop{}));
    co_await stale->close();
    co_return;
  }
  helperStarting_ = false;
  // The callbacks name their own link, so that lines of an older one are told apart.
  auto self = std::make_shared<HelperLink<FromLive>*>(nullptr);
  // self is filled after construction. A callback that ran earlier would pass null, which onLine
  // and onGone ignore.
  link_ = std::make_unique<HelperLink<FromLive>>(
      process, *timers,
      [this, self, alive] {
        if (*alive)
          onGone(*self);
      },
      [this, self, alive](const FromLive& m) {
        if (*alive)
          onLine(*self, m);
      });
  *self = link_.get();
  // Chosen now rather than in goLive, so that decoders reported while the helper was starting
  // count. Until codec_ is set, recodec does nothing.
  codec_ = pickCodec();
  sendToHelper(ToLiveStart{url, token, source_ ? source_->id : QString(), quality_.value_or(StreamQuality{}), *codec_,
                           gameAudio_, encoder_});
  armSilence();
  notify();
}

void LiveController::sendToHelper(const ToLive& frame) {
  if (link_)
    link_->send(frameJson(frame));
}

// Called for every line from the current helper, so the timer measures the time since the last
// one. In the ending phase it stays off, and endingTimer_ alone bounds the wait.
void LiveController::armSilence() {
  silenceTimer_.cancel();
  if (phase_ == LivePhase::ending)
    return;
  silenceTimer_.start(kSilenceMs, [this] {
    if (!link_ || phase_ == LivePhase::ending)
      return;
    kLog.warning(QStringLiteral("live helper silent for 45 s"));
    recording_.stopFile();
    // Has to precede end, which gives up the link; after that the frame would be dropped without
    // notice.
    sendToHelper(ToLiveStop{});
    end(liveHungLine());
  });
}

// A line counts only when it comes from the link now in link_; lines of a helper that was replaced
// or given up are ignored.
void LiveController::onLine(HelperLink<FromLive>* link, const FromLive& line) {
  if (closed_ || !link || link_.get() != link)
    return;
  armSilence();
  if (const auto* s = line.as<FromLiveState>()) {
    if (s->state == LiveState::live) {
      // Just the first live line moves the phase, so a repeated one cannot start the recording
      // again.
      if (phase_ == LivePhase::starting) {
        setPhase(LivePhase::live);
        notify();
        if (recording_.wantsRecording())
          recording_.startRecording();
      }
    } else if (s->state == LiveState::ended) {
      // In the ending phase this is the awaited answer, so end gets no notice and falls back to
      // pendingNotice_. In other phases the helper ended by itself and its reason is shown.
      if (phase_ == LivePhase::ending) {
        end();
      } else {
        kLog.info(QStringLiteral("ended: ") + s->reason.value_or(QStringLiteral("none")));
        end(liveEndLine(s->reason, encoderName(encoder_)));
      }
    }
  } else if (const auto* c = line.as<FromLiveControl>()) {
    control_.onControlLine(*c);
  } else if (const auto* r = line.as<FromLiveRecording>()) {
    recording_.onRecordingLine(*r);
  } else if (const auto* e = line.as<FromLiveError>()) {
    // The helper passes on what its libraries and the room said: bounded and escaped like any outside text.
    kLog.warning(QStringLiteral("helper error: ") + outsideText(e->message));
    // An error line does not end the stream; it shows a notice, and the helper reports an end
    // separately.
    notice_ = liveHelperErrorLine(e->message);
    notify();
  } else if (const auto* st = line.as<FromLiveStats>()) {
    stats_ = *st;
    // Statistics without a target leave the last known one in place, for onCallToken to use.
    if (st->targetFps) {
      targetFps_ = st->targetFps;
      tellRate();
    }
    notify();
  }
}

// An exit while ending is a normal finish, even without an ended line. In any other phase it is a
// failure the user is told about.
void LiveController::onGone(HelperLink<FromLive>* link) {
  if (closed_ || !link || link_.get() != link)
    return;
  if (phase_ == LivePhase::ending) {
    end();
    return;
  }
  kLog.warning(QStringLiteral("live helper exited without ending"));
  end(liveGoneLine());
}

void LiveController::sendStop() {
  if (stopSent_)
    return;
  stopSent_ = true;
  d_.send(ClientStreamStop{});
}

// link_ is emptied first, so the rest of the controller sees no helper at once, while the process
// closes in the background. The lambda takes the link as a parameter, not a capture: the coroutine
// frame then owns it until close completes.
void LiveController::closeLink() {
  if (!link_)
    return;
  std::shared_ptr<HelperLink<FromLive>> closing(std::move(link_));
  closing->detach();
  [](std::shared_ptr<HelperLink<FromLive>> l) -> QCoro::Task<void> { co_await l->close(); }(closing);
}

// Safe to call from a link callback or a timer, with or without a helper. A caller that owes the
// server no stop must set stopSent_ beforehand, because the stop is sent first.
void LiveController::end(std::optional<UserLine> notice) {
  sendStop();
  cancelTimers();
  closeLink();
  helperStarting_ = false;
  // Makes a helper that is still starting stale, so startHelper stops it when it comes up.
  ++generation_;
  source_.reset();
  watcherCodecs_.clear();
  leftViewers_.clear();
  codec_.reset();
  stats_.reset();
  // An explicit notice wins over the pending one. Either way the pending one is used up, so it
  // cannot appear after a later stream.
  notice_ = notice ? notice : pendingNotice_;
  pendingNotice_.reset();
  resuming_ = false;
  resumeAsked_ = false;
  control_.resetControl();
  recording_.streamEnded();
  setPhase(LivePhase::idle);
  notify();
}

// Gives the helper time to finish after ToLiveStop. The ended line, the exit or this timer,
// whichever is first, calls end; the link is gone afterwards, so the others have no effect.
void LiveController::toEnding() {
  setPhase(LivePhase::ending);
  silenceTimer_.cancel();
  endingTimer_.start(kEndingMs, [this] {
    if (phase_ != LivePhase::ending)
      return;
    kLog.warning(QStringLiteral("live helper did not end within 5 s"));
    end();
  });
  notify();
}

void LiveController::stop() {
  stopStream(true);
}

void LiveController::stopStream(bool userAsked) {
  if (closed_ || phase_ == LivePhase::idle || phase_ == LivePhase::ending)
    return;
  const auto me = myId();
  // Uses me unchecked, so callers test it first. When cancel returns false, the stop counts as
  // settled and end sends none.
  auto cancelMine = [&] {
    const std::optional<ClientMsg> undo =
        userAsked ? std::optional<ClientMsg>(ClientStreamStop{}) : std::optional<ClientMsg>();
    if (!d_.asks->cancel(*me, undo))
      stopSent_ = true;
  };
  if (resuming_) {
    leaveResuming();
    if (!resumeAsked_ || !me)
      stopSent_ = true;
    else
      cancelMine();
  }
  // When the call itself ended, no stop is sent to the server for the stream.
  if (!userAsked)
    stopSent_ = true;
  // Goes before ToLiveStop, so the file is closed off while the helper still takes commands.
  recording_.stopFile();
  if (link_) {
    sendStop();
    control_.stopControl();
    sendToHelper(ToLiveStop{});
    toEnding();
    return;
  }
  // Without a link or a starting helper, the start ask has not led to a helper yet, so it is
  // withdrawn. If a helper is starting, the token has already come and end sends the stop instead.
  if (!helperStarting_ && me)
    cancelMine();
  end();
}

// While resuming, the loss of the call is a failed resume with its own notice, not an ordinary
// stop.
void LiveController::voiceEnded() {
  if (resuming_) {
    resumeFailed(QStringLiteral("call ended"), false);
    return;
  }
  stopStream(false);
}

// The server has already dropped the stream, so no stop is owed. A start still waiting for its
// token is left alone: the server may not list it yet, and its ask ends by token, refusal or
// expiry.
void LiveController::endedByServer() {
  if (!running() || (!link_ && !helperStarting_))
    return;
  stopSent_ = true;
  recording_.stopFile();
  if (!link_) {
    end();
    return;
  }
  control_.stopControl();
  sendToHelper(ToLiveStop{});
  toEnding();
}

// Unknown codes are left to others. Known ones matter only while an ask is open, which means a
// resume that has asked or a start without a helper; a late refusal must not end a running stream.
void LiveController::onRefused(const QString& code) {
  static const QStringList codes{"already_live", "not_in_voice", "wrong_backend", "empty_title"};
  if (closed_ || !codes.contains(code))
    return;
  if (resuming_ && resumeAsked_) {
    resumeFailed(code, false);
    return;
  }
  if (phase_ != LivePhase::starting || link_ || helperStarting_)
    return;
  stopSent_ = true;
  if (code == QLatin1String("already_live"))
    end(liveAlreadyLine());
  else if (code == QLatin1String("not_in_voice"))
    end(liveJoinFirstLine());
  else if (code == QLatin1String("empty_title"))
    end(liveNeedTitleLine());
  else
    end(noticeStreamUnavailableLine());
}

// A resume ask lost with its socket may be repeated while resumeTimer_ still runs: clearing
// resumeAsked_ lets the next onCallToken ask again. Otherwise the resume fails with a stop owed,
// since the server may have taken the unanswered ask.
void LiveController::onAskExpired(bool socketReplaced) {
  if (closed_)
    return;
  if (resuming_ && resumeAsked_) {
    if (!socketReplaced || !resumeTimer_.running()) {
      resumeFailed(QStringLiteral("no answer"), true);
    } else {
      kLog.info(QStringLiteral("resume: ask again after the socket drop"));
      resumeAsked_ = false;
    }
    return;
  }
  if (phase_ == LivePhase::starting && !link_ && !helperStarting_) {
    kLog.warning(QStringLiteral("no stream token"));
    end(noticeNoAnswerLine());
  }
}

void LiveController::onServer(const ServerMsg& frame) {
  if (closed_)
    return;
  const auto me = myId();
  if (const auto* s = frame.as<ServerStreamState>()) {
    if (me && s->user == *me && !s->live)
      endedByServer();
  } else if (const auto* c = frame.as<ServerStreamControl>()) {
    if (me && c->streamer == *me && running())
      control_.onStreamControl(*c);
  } else if (const auto* r = frame.as<ServerReady>()) {
    onReady(*r);
  } else if (const auto* w = frame.as<ServerStreamWatch>()) {
    if (running()) {
      watcherCodecs_[w->viewer] = w->decoders;
      // Someone who left and watches again must count again, or pickCodec would keep removing
      // them.
      leftViewers_.remove(w->viewer);
      recodec();
    }
  } else if (const auto* l = frame.as<ServerStreamLeave>()) {
    if (running()) {
      watcherCodecs_.remove(l->viewer);
      // The world's viewer list may still name this viewer, so the departure is remembered until a
      // new list settles it.
      leftViewers_.insert(l->viewer);
      recodec();
    }
  } else if (const auto* v = frame.as<ServerStreamViewers>()) {
    if (running() && me && v->streamer == *me) {
      const QSet<qint64> keep(v->viewers.begin(), v->viewers.end());
      for (auto it = watcherCodecs_.begin(); it != watcherCodecs_.end();)
        it = keep.contains(it.key()) ? std::next(it) : watcherCodecs_.erase(it);
      // Keeps only departures the list still names. With 5 and 7 marked as left and a list of 7
      // and 9, 5 is forgotten and 7 stays excluded.
      leftViewers_.intersect(keep);
      recodec();
      notify();
    }
  }
  // Runs for every frame, after the controller's own handling, so the recording part sees the
  // updated state.
  recording_.recordOnServer(frame);
}

void LiveController::onReady(const ServerReady& ready) {
  control_.forgetControlAsk();
  if (!ready.streams)
    return;
  const auto me = myId();
  const LiveStream* mine = nullptr;
  for (const LiveStream& s : *ready.streams) {
    if (me && s.user == *me)
      mine = &s;
  }
  // The server does not list this stream. After a restart, a stream with a helper is kept and
  // resumed; a second restart begins the resume afresh. A mere reconnect during a resume keeps
  // waiting, and anything else counts as ended by the server.
  if (!mine) {
    const bool streamRunning = running() && (link_ || helperStarting_);
    const bool restarted = d_.serverRestarted();
    if (!restarted && resuming_ && streamRunning)
      kLog.info(QStringLiteral("socket back while resuming: still waiting for the call"));
    else if (restarted && streamRunning)
      beginResuming();
    else
      endedByServer();
    return;
  }
  if (!running())
    return;
  leaveResuming();
  const QSet<qint64> listed(mine->viewers.begin(), mine->viewers.end());
  for (auto it = watcherCodecs_.begin(); it != watcherCodecs_.end();)
    it = listed.contains(it.key()) ? std::next(it) : watcherCodecs_.erase(it);
  leftViewers_.clear();
  control_.onReady(ready, *me);
  // The server's own figure replaces ours first, so tellRate sends a rate only if the two differ.
  toldFps_ = mine->fps;
  tellRate();
  recodec();
  notify();
}

void LiveController::leaveResuming() {
  resuming_ = false;
  resumeAsked_ = false;
  resumeTimer_.cancel();
}

// The helper and its link stay up; only control and the recording file stop. The timer limits the
// wait for the call: once onCallToken has asked, its callback does nothing and the ask's own
// expiry decides.
void LiveController::beginResuming() {
  kLog.info(QStringLiteral("server restarted: keeping the stream until the call is back"));
  control_.stopControl();
  if (recording_.rec() != Rec::off) {
    kLog.info(QStringLiteral("recording: stopped until the stream is back"));
    recording_.stopFile();
  }
  resuming_ = true;
  resumeAsked_ = false;
  resumeTimer_.start(kResumeMs, [this] {
    if (resuming_ && !resumeAsked_)
      resumeFailed(QStringLiteral("no call"), false);
  });
  notify();
}

void LiveController::onCallToken() {
  const auto me = myId();
  if (closed_ || !resuming_ || resumeAsked_ || !me || !source_)
    return;
  resumeAsked_ = true;
  const WorldPtr w = d_.world();
  std::optional<qint64> fps;
  // Takes the helper's current target, then the last told rate, then the chosen quality. With a
  // target of 30 and a told rate of 60, it asks for 30.
  if (w && w->streamRateSupported)
    fps = targetFps_ ? targetFps_ : toldFps_ ? toldFps_ : std::optional<qint64>(quality_ ? quality_->fps : 0);
  toldFps_ = fps;
  d_.asks->ask(*me, ClientStreamStart{source_->title, fps, true});
}

// stopOwed is false when the server holds no stream to stop. The notice is parked in
// pendingNotice_ because the stream may pass through the ending phase before end can show it.
void LiveController::resumeFailed(const QString& reason, bool stopOwed) {
  if (!resuming_)
    return;
  kLog.warning(QStringLiteral("stream not back: ") + reason);
  leaveResuming();
  if (!stopOwed)
    stopSent_ = true;
  pendingNotice_ = restartLostLine();
  recording_.stopFile();
  if (!link_) {
    end();
    return;
  }
  control_.stopControl();
  sendToHelper(ToLiveStop{});
  toEnding();
}

// Sends a rate just when it changes: told 60 and target 30 sends 30 once, and further reports of
// 30 send nothing. While resuming it waits, as the resume ask carries the rate.
void LiveController::tellRate() {
  const WorldPtr w = d_.world();
  if (!targetFps_ || targetFps_ == toldFps_ || !w || !w->streamRateSupported || phase_ != LivePhase::live || resuming_)
    return;
  toldFps_ = targetFps_;
  kLog.info(QStringLiteral("stream rate %1 fps").arg(*toldFps_));
  d_.send(ClientStreamRate{*toldFps_});
}

// Forcing x264 limits the encoders to h264, as does a missing probe. Viewers from the world enter
// with an empty decoder list until they report one. If the world names 5 and 7, only 5 has
// reported and 7 has left, the choice is made for 5 alone.
VideoCodec LiveController::pickCodec() const {
  QList<VideoCodec> encoders{VideoCodec::h264};
  if (encoder_ != StreamEncoder::x264) {
    if (const auto p = d_.probe())
      encoders = p->encoders;
  }
  QMap<qint64, QList<VideoCodec>> watchers;
  const WorldPtr w = d_.world();
  const auto me = myId();
  if (w && me) {
    if (const LiveStreamInfo* mine = w->streams.find(*me)) {
      for (const qint64 v : mine->viewers)
        watchers[v] = watcherCodecs_.value(v);
    }
  }
  // Adds viewers who reported decoders before the world listed them. The departures are removed
  // last, so that they override both sources.
  for (auto it = watcherCodecs_.begin(); it != watcherCodecs_.end(); ++it)
    watchers[it.key()] = it.value();
  for (const qint64 left : leftViewers_)
    watchers.remove(left);
  return chooseCodec(encoders, watchers, recording_.needsCodec());
}

void LiveController::recodec() {
  if (!link_ || !codec_ || !running())
    return;
  const VideoCodec next = pickCodec();
  if (next == *codec_)
    return;
  kLog.info(QStringLiteral("codec %1 -> %2").arg(codecName(*codec_), codecName(next)));
  codec_ = next;
  sendToHelper(ToLiveCodec{next});
  notify();
}

// An empty result can mean a failure or no sources; sourcesUnread_ tells them apart, as it is
// cleared only after a list was read. The controller may be gone after the wait, so it is reached
// only through self.
QCoro::Task<QList<SourceInfo>> LiveController::sources() {
  if (!d_.launcher)
    co_return {};
  QStringList args{QStringLiteral("sources"), QStringLiteral("--app-pid"), QString::number(d_.pid)};
  auto running = d_.launcher->runOnce(std::move(args));
  sourcesUnread_ = true;
  const QPointer<LiveController> self(this);
  const std::optional<QString> line = co_await std::move(running);
  if (!line)
    co_return {};
  const QByteArray bytes = line->toUtf8();
  const std::optional<Json> j = readJsonText(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  if (!j || !j->is_object()) {
    kLog.warning(QStringLiteral("source list not understood: FormatException"));
    co_return {};
  }
  auto list = SourceList::fromJson(*j);
  if (!list) {
    kLog.warning(QStringLiteral("source list not understood: ") + protoErrorKind(list.error()));
    co_return {};
  }
  if (self)
    sourcesUnread_ = false;
  co_return list.value().sources;
}

void LiveController::dismissError() {
  if (!notice_)
    return;
  notice_.reset();
  notify();
}

// The value is stored even without a link: a helper still starting then receives it in
// ToLiveStart.
void LiveController::setQuality(const StreamQuality& quality) {
  quality_ = quality;
  if (link_ && running())
    sendToHelper(ToLiveQuality{quality});
}

void LiveController::setGameAudio(bool on) {
  gameAudio_ = on;
  if (link_ && running())
    sendToHelper(ToLiveGameAudio{on});
}

void LiveController::toggleRecording() {
  if (!closed_)
    recording_.toggle();
}

void LiveController::recordSwitchedOff() {
  if (!closed_)
    recording_.switchedOff();
}

void LiveController::dismissRecordError() {
  recording_.dismissError();
}

void LiveController::dismissRecordSaved() {
  recording_.dismissSaved();
}

void LiveController::regate(bool ready) {
  recording_.regate(ready);
}

void LiveController::giveControl(qint64 user) {
  if (!canGiveControl(user))
    return;
  notice_.reset();
  control_.giveControl(user);
  notify();
}

void LiveController::takeBackControl() {
  if (closed_ || !running() || !control_.held())
    return;
  control_.takeBackControl();
  notify();
}

// Returns true only when the refusal belonged to an open control ask, so the caller knows whether
// the code still needs handling elsewhere.
bool LiveController::onControlRefused(const QString& code) {
  if (closed_)
    return false;
  const std::optional<qint64> asked = control_.refused(code);
  if (!asked)
    return false;
  const WorldPtr w = d_.world();
  notice_ = controlRefusalLine(code, w ? w->nameOf(*asked) : QString());
  notify();
  return true;
}

void LiveController::linkLost() {
  if (closed_)
    return;
  control_.linkLost();
  recording_.linkLost();
}

// The farewells go out first, while the link exists and closed_ is false. After that closed_
// silences notify and turns later events away.
QCoro::Task<void> LiveController::shutdown() {
  if (closed_)
    co_return;
  if (running()) {
    recording_.stopFile();
    sendStop();
    control_.release();
    sendToHelper(ToLiveStop{});
  }
  closed_ = true;
  cancelTimers();
  // Moved to a local so the link lives through the wait in this coroutine's frame; no member is
  // touched after it.
  std::unique_ptr<HelperLink<FromLive>> link = std::move(link_);
  helperStarting_ = false;
  ++generation_;
  phase_ = LivePhase::idle;
  if (link) {
    try {
      co_await link->close();
    } catch (const std::exception& e) {
      kLog.warning(QStringLiteral("live helper close failed: ") + QString::fromUtf8(e.what()));
    }
  }
}

}  // namespace tovrin::app
