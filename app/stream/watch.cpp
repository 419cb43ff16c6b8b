/*
 * Runs the viewers of other people's streams, with one Watch per streamer in watches_. A watch is
 * pending from watch() until its token has come and openViewer has a viewer, then open, and closed
 * once the viewer was told to stop; drop takes it off the list, except at shutdown. Viewer lines,
 * timers and finished waits look their watch up again before acting, since it may be gone or
 * replaced. After a server restart open watches are held, and a new token for the same streamer
 * confirms them.
 */
#include "app/stream/watch.h"

#include <algorithm>
#include <cmath>

#include "app/copy/lines.h"
#include "app/diag/logger.h"

namespace tovrin::app {

namespace {

const Logger kLog("stream.watch");

QString controlName(ControlState s) {
  switch (s) {
    case ControlState::granted:
      return QStringLiteral("granted");
    case ControlState::controlling:
      return QStringLiteral("controlling");
    default:
      break;
  }
  return QStringLiteral("off");
}

}  // namespace

WatchController::WatchController(WatchDeps deps, QObject* parent) : QObject(parent), d_(std::move(deps)) {}

WatchController::~WatchController() {
  *alive_ = false;
  // The timers' functions capture this controller, so one left pending would call into a destroyed
  // object.
  for (const WatchPtr& w : watches_)
    stopTimer(w);
}

void WatchController::notify() {
  if (!shutDown_)
    emit changed();
}

std::optional<qint64> WatchController::myId() const {
  const WorldPtr w = d_.world();
  if (!w || !w->me)
    return std::nullopt;
  return w->me->id;
}

// There is at most one match, because watch() adds a streamer only when this finds none. A watch
// that is still closing counts too, so its streamer cannot be watched again until it is dropped.
WatchController::WatchPtr WatchController::find(qint64 streamer) const {
  for (const WatchPtr& w : watches_) {
    if (w->streamer == streamer)
      return w;
  }
  return nullptr;
}

// Each watch has one timer slot, shared by the waits for closing, for the end of a stream and for
// a held watch; starting one replaces another. The timer refers to the watch weakly and does not
// keep a dropped one alive.
void WatchController::setTimer(const WatchPtr& w, std::int64_t ms, std::function<void()> fire) {
  stopTimer(w);
  std::weak_ptr<Watch> weak = w;
  w->timer = d_.timers->start(ms, [weak, fire = std::move(fire)] {
    if (auto s = weak.lock()) {
      // Cleared before fire runs, so that fire can drop the watch or start another timer without
      // cancelling the spent id.
      s->timer.reset();
      fire();
    }
  });
}

void WatchController::stopTimer(const WatchPtr& w) {
  if (w->timer) {
    d_.timers->cancel(*w->timer);
    w->timer.reset();
  }
}

// The decoders must be known as well, because the ask sends them to the server; until the probe
// has given a result nothing can be watched.
bool WatchController::canWatch(qint64 streamer) const {
  const WorldPtr w = d_.world();
  const auto me = myId();
  if (shutDown_ || !d_.opener || !d_.decoders() || !me || streamer == *me || !w || !w->streamsSupported)
    return false;
  const LiveStreamInfo* s = w->streams.find(streamer);
  const auto channel = d_.callChannel();
  return s && channel && s->channelId == *channel && !find(streamer);
}

bool WatchController::controlAsked() const {
  const WorldPtr w = d_.world();
  return d_.helperWatch && w && w->streamControl;
}

void WatchController::askWatch(qint64 streamer) {
  d_.asks->ask(streamer, ClientStreamWatch{streamer, controlAsked(), d_.decoders().value_or(QList<VideoCodec>{})});
}

void WatchController::watch(qint64 streamer) {
  if (!canWatch(streamer))
    return;
  if (d_.limit && *d_.limit > 0) {
    // Closes the oldest active watch until there is room: with a limit of 2 and two active, the
    // one started first goes. close() either drops a watch or marks it closed, so the active count
    // falls on each pass and the loop ends.
    for (;;) {
      std::vector<WatchPtr> active;
      for (const WatchPtr& w : watches_) {
        if (w->phase != WatchPhase::closed)
          active.push_back(w);
      }
      if (static_cast<int>(active.size()) < *d_.limit)
        break;
      close(active.front()->streamer);
    }
  }
  auto w = std::make_shared<Watch>();
  w->streamer = streamer;
  // Listed before the ask goes out, so that whatever answers the ask finds the watch.
  watches_.push_back(w);
  notice_.reset();
  askWatch(streamer);
  notify();
}

void WatchController::onToken(const ServerStreamToken& token) {
  const WatchPtr w = find(token.streamer);
  // For a held watch the token only confirms that the server has it again. The viewer keeps
  // running and is not sent the new token.
  if (w && w->held && w->askedAgain) {
    w->held = false;
    w->askedAgain = false;
    stopTimer(w);
    kLog.info(QStringLiteral("watch u%1 back after the server restarted").arg(token.streamer));
    notify();
    return;
  }
  if (shutDown_ || !w || w->phase != WatchPhase::pending || w->viewer || w->opening || !d_.opener) {
    kLog.fine(QStringLiteral("view token ignored"));
    return;
  }
  const auto url = d_.livekitUrl();
  if (!url) {
    drop(w, true, noticeStreamUnavailableLine(), std::nullopt);
    return;
  }
  // Set before the coroutine starts, so a second token cannot open a second viewer for the same
  // watch.
  w->opening = true;
  openViewer(w, *url, token.token);
}

// Takes its arguments by value, since it goes on after the caller has returned. Both the
// controller and the watch may be gone after the wait, so alive is checked first, then whether
// this same watch is still listed.
QCoro::Task<void> WatchController::openViewer(WatchPtr w, QString url, QString token) {
  auto alive = alive_;
  std::weak_ptr<Watch> weak = w;
  WatchOpener opener = d_.opener;
  // The callbacks hold the watch weakly, so a viewer that still has them does not keep a dropped
  // watch alive.
  std::function<void(const FromWatch&)> onMessage = [this, weak, alive](const FromWatch& m) {
    if (*alive)
      onViewerLine(weak, m);
  };
  std::function<void()> onGone = [this, weak, alive] {
    if (*alive)
      onViewerGone(weak);
  };
  WatchViewPtr viewer;
  std::optional<QString> failure;
  try {
    auto opening = opener(w->streamer, std::move(onMessage), std::move(onGone));
    viewer = co_await std::move(opening);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!*alive)
    co_return;
  if (failure) {
    kLog.warning(QStringLiteral("viewer did not open: ") + *failure);
    // If the watch was closed meanwhile, it has already been dropped, and a newer one for the same
    // streamer must not suffer for this failure.
    if (find(w->streamer) == w)
      drop(w, true, watchNoStartLine(), std::nullopt);
    co_return;
  }
  // The watch ended while its viewer was starting. drop found no viewer to close at that time, so
  // the new one is stopped and closed here.
  if (shutDown_ || find(w->streamer) != w) {
    viewer->send(ToWatchStop{});
    closeViewer(viewer);
    co_return;
  }
  w->opening = false;
  w->viewer = viewer;
  w->phase = WatchPhase::open;
  const WorldPtr world = d_.world();
  const StreamSettings st = d_.settings()->streaming;
  ToWatchHello hello;
  hello.url = url;
  hello.token = token;
  // A streamer the world does not know is shown by id, such as u42.
  hello.streamer = world && world->users.contains(w->streamer) ? world->users.find(w->streamer)->username
                                                               : QStringLiteral("u%1").arg(w->streamer);
  const LiveStreamInfo* s = world ? world->streams.find(w->streamer) : nullptr;
  hello.title = s ? s->title : QString();
  hello.fullscreen = st.watchFullscreen;
  hello.showStats = st.showStats;
  hello.volume = st.watchVolume;
  hello.decoder = st.decoder;
  hello.window = st.viewerWindow;
  hello.lang = d_.lang();
  viewer->send(hello);
  // Control granted while the window was opening was put aside by onControlToken. It is sent only
  // now, so that the viewer gets its hello first.
  if (w->keptControl) {
    const ServerStreamControlToken kept = *w->keptControl;
    w->keptControl.reset();
    w->controlling = true;
    kLog.info(QStringLiteral("watch u%1: control granted").arg(w->streamer));
    viewer->send(ToWatchControl{kept.to, kept.token});
  }
  notify();
}

void WatchController::closeViewer(WatchViewPtr viewer) {
  // Nobody awaits this task, so it catches its own errors. The viewer is a parameter and not a
  // capture: parameters live in the coroutine's frame, while the lambda object is gone once the
  // task first waits.
  [](WatchViewPtr v) -> QCoro::Task<void> {
    try {
      co_await v->close();
    } catch (const std::exception& e) {
      kLog.warning(QStringLiteral("viewer close failed: ") + QString::fromUtf8(e.what()));
    }
  }(std::move(viewer));
}

// The trail is made at the first status or net line of an open watch, so a watch whose viewer
// never reported has none to finish.
WatchTrail& WatchController::trailOf(const WatchPtr& w) {
  if (!w->trail) {
    const WorldPtr world = d_.world();
    const qint64 id = w->streamer;
    QString name = world && world->users.contains(id) ? world->users.find(id)->username : QStringLiteral("u%1").arg(id);
    w->trail = std::make_unique<WatchTrail>(
        name, [id](const QString& line) { kLog.info(QStringLiteral("watch u%1: %2").arg(id).arg(line)); },
        [this](const WatchReport& r) {
          if (d_.sendWatchReport)
            d_.sendWatchReport(r);
        });
    // rateTo does nothing without a trail, so a rate that the world learned earlier has to be
    // handed over now.
    rateTo(w);
  }
  return *w->trail;
}

void WatchController::rateTo(const WatchPtr& w) {
  if (!w->trail)
    return;
  const WorldPtr world = d_.world();
  const LiveStreamInfo* s = world ? world->streams.find(w->streamer) : nullptr;
  if (s && s->fps)
    w->trail->streamerRate(s->fps);
}

void WatchController::onViewerLine(const std::weak_ptr<Watch>& weak, const FromWatch& line) {
  const WatchPtr w = weak.lock();
  // Compares the watch itself and not only the streamer, so a late line from an old viewer cannot
  // touch a newer watch of the same person.
  if (!w || find(w->streamer) != w)
    return;
  if (const auto* c = line.as<FromWatchControl>()) {
    // An unknown state counts as off, so the viewer is not shown as controlling on a word this
    // program does not know.
    const ControlState s = c->state == ControlState::unknown ? ControlState::off : c->state;
    if (s != w->control) {
      kLog.info(QStringLiteral("watch u%1: control %2").arg(w->streamer).arg(controlName(s)));
      w->control = s;
      notify();
    }
  } else if (const auto* s = line.as<FromWatchStatus>()) {
    // Once the stream has ended or the viewer was told to stop, late numbers are kept out of the
    // trail.
    if (!w->ended && w->phase == WatchPhase::open)
      trailOf(w).status(d_.clock->monotonic_ms(), *s);
    notify();
  } else if (const auto* n = line.as<FromWatchNet>()) {
    if (!w->ended && w->phase == WatchPhase::open) {
      WatchTrail& t = trailOf(w);
      if (!t.finished())
        t.net(*n);
    }
  } else if (const auto* c = line.as<FromWatchClosed>()) {
    // The viewer closed by itself or as asked; only the reason failed leaves a notice for the
    // user.
    drop(w, true, c->reason == QLatin1String("failed") ? std::optional<UserLine>(watchFailedLine()) : std::nullopt,
         c->reason);
  } else if (const auto* win = line.as<FromWatchWindow>()) {
    // A rectangle without any size is not stored, so the next hello still carries the last usable
    // one.
    if (win->rect.width >= 1 && win->rect.height >= 1) {
      StreamSettings st = d_.settings()->streaming;
      st.viewerWindow = win->rect;
      storeStreaming(st);
    }
  } else if (const auto* st = line.as<FromWatchStats>()) {
    StreamSettings s = d_.settings()->streaming;
    // Only a real change is stored, which spares a settings update when the viewer reports the
    // value already kept.
    if (st->visible != s.showStats) {
      s.showStats = st->visible;
      storeStreaming(s);
    }
  } else if (const auto* v = line.as<FromWatchVolume>()) {
    // NaN fails both comparisons in clamp and would pass through it into the settings, so it is
    // refused first. A volume of 2.5 is stored as 2.0.
    if (!std::isnan(v->volume)) {
      StreamSettings s = d_.settings()->streaming;
      s.watchVolume = std::clamp(v->volume, 0.0, 2.0);
      storeStreaming(s);
    }
  }
}

void WatchController::storeStreaming(const StreamSettings& st) {
  const SettingsPtr s = d_.settings();
  d_.updateSettings(s->copyWith({.streaming = st}));
}

void WatchController::onViewerGone(const std::weak_ptr<Watch>& weak) {
  const WatchPtr w = weak.lock();
  if (!w || find(w->streamer) != w)
    return;
  std::optional<UserLine> notice;
  // In the closed phase the exit is what ToWatchStop asked for and needs no notice. In any other
  // phase the viewer went without sending its closed line.
  if (w->phase != WatchPhase::closed) {
    kLog.warning(QStringLiteral("viewer helper exited without Closed"));
    notice = watchGoneLine();
  }
  drop(w, true, notice, QStringLiteral("gone"));
}

// Without a viewer the watch is dropped at once. With one, the viewer is told to stop and the
// watch stays listed as closed until the viewer's closed line, its exit or the timer drops it.
void WatchController::close(qint64 streamer) {
  const WatchPtr w = find(streamer);
  if (!w)
    return;
  if (!w->viewer) {
    // While opening, the token has already been used, so the server must be told of the leave.
    // Before that the ask is withdrawn, and cancel's result decides whether the leave is sent
    // here.
    bool leaveNow = w->opening;
    if (!w->opening)
      leaveNow = d_.asks->cancel(streamer, ClientMsg(ClientStreamLeave{streamer}));
    drop(w, leaveNow, std::nullopt, std::nullopt);
    return;
  }
  if (w->phase == WatchPhase::closed)
    return;
  w->viewer->send(ToWatchStop{});
  w->phase = WatchPhase::closed;
  // Ends a hold as well; the closing timer below takes over the slot of the hold's timer.
  w->held = false;
  setTimer(w, kClosingMs, [this, weak = std::weak_ptr<Watch>(w)] {
    const WatchPtr s = weak.lock();
    if (!s || find(s->streamer) != s)
      return;
    kLog.warning(QStringLiteral("viewer did not close within 5 s"));
    drop(s, true, std::nullopt, QStringLiteral("stop"));
  });
  notify();
}

void WatchController::closeAll() {
  // The ids are copied first, because close() may erase from watches_ while the loop runs.
  std::vector<qint64> ids;
  for (const WatchPtr& w : watches_)
    ids.push_back(w->streamer);
  for (const qint64 id : ids)
    close(id);
}

// A watch still without a viewer goes at once with a notice. An open viewer is told of the end and
// may stay up for kEndedMs before the watch is dropped.
void WatchController::streamEnded(qint64 streamer) {
  const WatchPtr w = find(streamer);
  if (!w)
    return;
  if (!w->viewer) {
    if (!w->opening)
      d_.asks->cancel(streamer, std::nullopt);
    drop(w, false, watchEndedLine(), std::nullopt);
    return;
  }
  // A repeated end must not start the wait again, and a watch that is already closing keeps its
  // own timer.
  if (w->ended || w->phase == WatchPhase::closed)
    return;
  w->ended = true;
  w->held = false;
  w->askedAgain = false;
  w->viewer->send(ToWatchEnded{});
  setTimer(w, kEndedMs, [this, weak = std::weak_ptr<Watch>(w)] {
    const WatchPtr s = weak.lock();
    if (s && find(s->streamer) == s)
      drop(s, true, std::nullopt, QStringLiteral("ended"));
  });
}

void WatchController::drop(const WatchPtr& w, bool sendLeave, std::optional<UserLine> notice,
                           std::optional<QString> reason) {
  // Erasing comes first and serves as the guard: a second drop finds nothing, so the leave, the
  // trail's end and the viewer's close happen once. Callers pass a pointer of their own and not a
  // reference into watches_, which the erase would invalidate.
  const auto it = std::find(watches_.begin(), watches_.end(), w);
  if (it == watches_.end())
    return;
  watches_.erase(it);
  stopTimer(w);
  if (w->trail)
    w->trail->finish(d_.clock->monotonic_ms(), reason.value_or(QStringLiteral("dropped")));
  if (sendLeave)
    d_.send(ClientStreamLeave{w->streamer});
  if (w->viewer)
    closeViewer(std::move(w->viewer));
  // A drop without a notice leaves the current one standing; holdFailed relies on this.
  if (notice)
    notice_ = std::move(notice);
  notify();
}

void WatchController::onRefused(qint64 streamer, const QString& code) {
  static const QStringList codes{"not_live", "peer_not_in_channel", "not_in_voice", "wrong_backend", "bad_target"};
  // Other codes change nothing here, neither for a pending watch nor for a held one.
  if (!codes.contains(code))
    return;
  const WatchPtr w = find(streamer);
  if (w && w->held && w->askedAgain) {
    holdFailed(w, code);
    return;
  }
  // With a viewer there or on its way the ask was already answered, so a refusal no longer applies
  // to this watch.
  if (!w || w->viewer || w->opening)
    return;
  UserLine notice = noticeStreamUnavailableLine();
  if (code == QLatin1String("not_live"))
    notice = watchEndedLine();
  else if (code == QLatin1String("peer_not_in_channel"))
    notice = watchSameChannelLine();
  else if (code == QLatin1String("not_in_voice"))
    notice = watchJoinLine();
  else if (code == QLatin1String("bad_target"))
    notice = watchOwnLine();
  drop(w, false, notice, std::nullopt);
}

void WatchController::onAskExpired(qint64 streamer, bool socketReplaced) {
  const WatchPtr w = find(streamer);
  if (!w)
    return;
  if (w->held && w->askedAgain) {
    // A timer still pending means the hold has time left and the ask was lost with the old socket.
    // Clearing askedAgain lets askAgain try once more on the new connection; otherwise the hold
    // has failed.
    if (socketReplaced && w->timer) {
      kLog.info(QStringLiteral("watch u%1: ask again after the socket drop").arg(streamer));
      w->askedAgain = false;
    } else {
      holdFailed(w, QStringLiteral("no answer"));
    }
    return;
  }
  if (!w->viewer && !w->opening) {
    kLog.warning(QStringLiteral("no view token"));
    drop(w, true, noticeNoAnswerLine(), std::nullopt);
  }
}

void WatchController::onControlToken(const ServerStreamControlToken& token) {
  const WatchPtr w = find(token.streamer);
  if (!shutDown_ && d_.helperWatch && w && !w->ended) {
    // The grant can arrive before the viewer is there. It is kept for openViewer, and controlNow
    // discards it if control is taken back first.
    if (w->phase == WatchPhase::pending) {
      w->keptControl = token;
      kLog.info(QStringLiteral("watch u%1: control granted, kept for the opening window").arg(token.streamer));
      return;
    }
    if (w->phase == WatchPhase::open && w->viewer) {
      w->controlling = true;
      kLog.info(QStringLiteral("watch u%1: control granted").arg(token.streamer));
      w->viewer->send(ToWatchControl{token.to, token.token});
      return;
    }
  }
  kLog.fine(QStringLiteral("control token for u%1 ignored: no open watch").arg(token.streamer));
}

void WatchController::controlNow(qint64 streamer, std::optional<qint64> controller) {
  const WatchPtr w = find(streamer);
  if (!w)
    return;
  const auto me = myId();
  // While my own id is unknown, or no controller is named, control counts as not mine and is taken
  // back.
  const bool mine = controller && me && *controller == *me;
  if (w->keptControl && !mine) {
    w->keptControl.reset();
    kLog.info(QStringLiteral("watch u%1: control taken back before the window opened").arg(streamer));
  }
  if (w->controlling && !mine) {
    w->controlling = false;
    kLog.info(QStringLiteral("watch u%1: control taken back").arg(streamer));
    // An empty ToWatchControl tells the viewer that control is over.
    if (w->viewer)
      w->viewer->send(ToWatchControl{});
  }
}

// Keeps the viewer open after a server restart and waits for the stream to come back. The phase
// stays open, and held marks the wait.
void WatchController::hold(const WatchPtr& w) {
  kLog.info(QStringLiteral("holding watch u%1 30 s: server restarted").arg(w->streamer));
  w->held = true;
  w->askedAgain = false;
  setTimer(w, kHoldMs, [this, weak = std::weak_ptr<Watch>(w)] {
    const WatchPtr s = weak.lock();
    // With an ask in flight the timer leaves the watch alone; the token, a refusal or the ask's
    // expiry then settles the hold.
    if (s && find(s->streamer) == s && s->held && !s->askedAgain)
      holdFailed(s, QStringLiteral("did not come back"));
  });
  notify();
}

void WatchController::askAgain(const WatchPtr& w) {
  const WorldPtr world = d_.world();
  // Needs both a call token received since the restart and the stream listed in the world. They
  // may come in either order, so this is tried from onCallToken and again when a stream goes live.
  // askedAgain keeps a second trigger from sending another ask.
  if (!w->held || w->askedAgain || !w->viewer || !callToken_ || !world || !world->streams.contains(w->streamer))
    return;
  w->askedAgain = true;
  askWatch(w->streamer);
}

void WatchController::holdFailed(const WatchPtr& w, const QString& cause) {
  kLog.warning(QStringLiteral("watch u%1 not back: %2").arg(w->streamer).arg(cause));
  w->held = false;
  w->askedAgain = false;
  // Set directly, because streamEnded leaves the viewer up for a while and its later timed drop
  // passes no notice that would replace this one.
  notice_ = watchRestartLostLine();
  streamEnded(w->streamer);
  notify();
}

void WatchController::onCallToken() {
  callToken_ = true;
  const std::vector<WatchPtr> all = watches_;
  for (const WatchPtr& w : all)
    askAgain(w);
}

void WatchController::onServer(const ServerMsg& frame) {
  if (shutDown_)
    return;
  if (const auto* ready = frame.as<ServerReady>()) {
    // A copy, since streamEnded may drop watches and erase them from watches_ during the loops
    // below.
    const std::vector<WatchPtr> all = watches_;
    // Without a list of streams the frame says nothing about who controls, so control is neither
    // kept nor taken back on its account.
    if (ready->streams) {
      for (const WatchPtr& w : all) {
        std::optional<qint64> controller;
        for (const LiveStream& s : *ready->streams) {
          if (s.user == w->streamer)
            controller = s.controller;
        }
        controlNow(w->streamer, controller);
      }
    }
    for (const WatchPtr& w : all)
      rateTo(w);
    if (!ready->streams)
      return;
    auto listed = [&](qint64 id) {
      for (const LiveStream& s : *ready->streams) {
        if (s.user == id)
          return true;
      }
      return false;
    };
    const bool anyHeld = std::any_of(all.begin(), all.end(), [](const WatchPtr& w) { return w->held; });
    if (d_.serverRestarted()) {
      // The call token from before the restart no longer counts; askAgain waits until onCallToken
      // sets this again.
      callToken_ = false;
      for (const WatchPtr& w : all) {
        if (find(w->streamer) != w)
          continue;
        // An open watch is held whether or not the stream is listed. A pending or closing one ends
        // only if its stream is missing from the list.
        if (w->viewer && w->phase == WatchPhase::open && !w->ended)
          hold(w);
        else if (!listed(w->streamer))
          streamEnded(w->streamer);
      }
    } else {
      // A reconnect during a hold, without another restart: the next ask must wait for a new call
      // token. Held watches are not ended for being unlisted, as their timer still gives them
      // time.
      if (anyHeld)
        callToken_ = false;
      for (const WatchPtr& w : all) {
        if (find(w->streamer) == w && !w->held && !listed(w->streamer))
          streamEnded(w->streamer);
      }
    }
    return;
  }
  if (const auto* r = frame.as<ServerStreamRate>()) {
    if (const WatchPtr w = find(r->streamer))
      rateTo(w);
  } else if (const auto* c = frame.as<ServerStreamControl>()) {
    controlNow(c->streamer, c->controller);
  } else if (const auto* s = frame.as<ServerStreamState>()) {
    if (!s->live) {
      streamEnded(s->user);
    } else if (const WatchPtr w = find(s->user)) {
      askAgain(w);
    }
  }
}

void WatchController::prefsChanged() {
  if (shutDown_)
    return;
  const StreamSettings st = d_.settings()->streaming;
  for (const WatchPtr& w : watches_) {
    // Pending watches are passed over, as they read the current settings for their hello when the
    // viewer opens.
    if (w->phase == WatchPhase::open && w->viewer)
      w->viewer->send(ToWatchPrefs{st.showStats, st.watchVolume, d_.lang()});
  }
}

void WatchController::show(qint64 streamer) {
  if (shutDown_)
    return;
  const WatchPtr w = find(streamer);
  if (!w || w->phase != WatchPhase::open || !w->viewer)
    return;
  // As in closeViewer, the viewer is a parameter so that it lives through the wait. A failed show
  // is only logged and the watch goes on.
  [](WatchViewPtr v) -> QCoro::Task<void> {
    try {
      co_await v->show();
    } catch (const std::exception& e) {
      kLog.fine(QStringLiteral("show failed: ") + QString::fromUtf8(e.what()));
    }
  }(w->viewer);
}

QMap<qint64, WatchState> WatchController::watching() const {
  QMap<qint64, WatchState> out;
  for (const WatchPtr& w : watches_)
    out.insert(w->streamer, WatchState{w->phase, w->control});
  return out;
}

void WatchController::dismissNotice() {
  notice_.reset();
  notify();
}

QCoro::Task<void> WatchController::shutdown() {
  if (shutDown_)
    co_return;
  // Set first, so notify stays silent from here on and a viewer still starting is stopped by
  // openViewer when its wait ends.
  shutDown_ = true;
  std::vector<WatchViewPtr> closing;
  for (const WatchPtr& w : watches_) {
    stopTimer(w);
    if (w->trail)
      w->trail->finish(d_.clock->monotonic_ms(), QStringLiteral("quit"));
    d_.send(ClientStreamLeave{w->streamer});
    if (w->viewer) {
      // A viewer in the closed phase has already had its stop and is only waited for.
      if (w->phase != WatchPhase::closed)
        w->viewer->send(ToWatchStop{});
      closing.push_back(w->viewer);
    }
  }
  // Cleared before the first wait, so lines and exits that still arrive find no watch. The loop
  // after it uses only locals and needs no alive check.
  watches_.clear();
  for (const WatchViewPtr& v : closing) {
    try {
      co_await v->close();
    } catch (const std::exception& e) {
      kLog.warning(QStringLiteral("viewer close failed: ") + QString::fromUtf8(e.what()));
    }
  }
}

}  // namespace tovrin::app
