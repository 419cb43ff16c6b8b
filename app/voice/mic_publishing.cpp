/*
 * Puts the microphone changes of a room in order, records how the output device was selected, and
 * switches the boost of the mix on and off. Publishing, muting, echo cancellation and input
 * switches run as jobs of one MicSerializer per attached room, so they do not overlap. A change
 * made while muted is stored in the track's capture options with a pending restart, which the next
 * unmute carries out before sound is sent. MixLimiter compares the render chain's counters at each
 * check and has the voice volumes reapplied when the boost changes.
 */
#include "app/voice/mic_publishing.h"

#include <QVariantMap>

#include <cmath>

#include "app/net/error_detail.h"
#include "app/net/task_tools.h"

namespace tovrin::app {

// --- MicSerializer -------------------------------------------------------------------------

base::Completion<> MicSerializer::doneCompletion() {
  // Already complete, so a wait on it goes straight on.
  base::Completion<> done;
  done.complete();
  return done;
}

// Runs jobs one at a time in the order of the calls: each takes the completion left by the one
// before and leaves its own in last_. With A running, B waits for A and C for B. A job must not
// wait for exclusive() or request() on its own serializer, as it would wait for itself; applyMic()
// therefore calls publishMuted() directly and not publish().
QCoro::Task<void> MicSerializer::exclusive(std::function<QCoro::Task<void>()> job) {
  // Keeps the serializer alive while jobs wait, even if attach() has put a new one in its place.
  auto self = shared_from_this();
  const base::Completion<> before = std::exchange(self->last_, base::Completion<>());
  base::Completion<> mine = self->last_;
  co_await before;
  // A failing job must still complete mine, or the jobs behind it would wait forever. result.get()
  // then passes the error to this caller alone.
  auto running = caught(job());
  const base::Caught<void> result = co_await std::move(running);
  mine.complete();
  result.get();
}

// The wish is stored at once but read when the job's turn comes, so the latest one wins. If off
// and on are asked for while a first on is being applied, both later jobs find on wanted and on
// applied, and the microphone is not switched off in between.
QCoro::Task<void> MicSerializer::request(bool on) {
  requested_ = on;
  auto self = shared_from_this();
  std::function<QCoro::Task<void>()> job = [self]() -> QCoro::Task<void> {
    const std::optional<bool> wanted = self->requested_;
    if (!wanted || wanted == self->applied_) {
      co_return;
    }
    try {
      auto pending1 = self->apply_(*wanted);
      co_await std::move(pending1);
    } catch (...) {
      // After a failure the real state is unknown. With applied_ empty, the next request is
      // carried out even if it asks for the same value.
      self->applied_.reset();
      throw;
    }
    self->applied_ = wanted;
  };
  auto pending2 = exclusive(std::move(job));
  co_await std::move(pending2);
}

QCoro::Task<void> PendingRestart::run(std::function<QCoro::Task<void>()> action) {
  if (!pending_ || !action) {
    co_return;
  }
  co_await action();
  // Cleared after success only: if the action throws, the restart stays pending for the next
  // unmute.
  pending_ = false;
}

// --- Output selection ------------------------------------------------------------------------

Json outputSelectionJson(const OutputSelectionNote& note) {
  // Values that are absent are written as null, so the same six keys are there whatever the
  // outcome.
  Json out = Json::object();
  out["when"] = note.when.toStdString();
  out["result"] = note.result.toStdString();
  out["index"] = note.index ? Json(*note.index) : Json();
  out["moduleCount"] = note.moduleCount ? Json(*note.moduleCount) : Json();
  out["com"] = note.com ? Json(*note.com) : Json();
  out["error"] = note.error ? Json(note.error->toStdString()) : Json();
  return out;
}

// The mask and the cast make negative values come out as their low 32 bits: -1 gives "0xffffffff"
// and 26 gives "0x0000001a".
QString comHex(std::int64_t value) {
  return QStringLiteral("0x%1").arg(static_cast<quint32>(value & 0xffffffff), 8, 16, QLatin1Char('0'));
}

namespace {

// Accepts integer types only. A double or a string such as "3" gives none and is not converted.
std::optional<std::int64_t> integerOf(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return v.toLongLong();
    default:
      return std::nullopt;
  }
}

}  // namespace

// Sorts a selection into "failed", "default", "fallback" or "ok". An error text decides first and
// the reply is then not read; a warning line comes with "failed", an info line with "default" and
// "fallback", and none with "ok".
NotedSelection noteOutputSelection(const QString& when, const QVariant& reply,
                                   const std::optional<QString>& errorText) {
  NotedSelection out;
  out.note.when = when;
  if (errorText) {
    out.note.result = QStringLiteral("failed");
    out.note.error = *errorText;
    out.warningLine = QStringLiteral("output selection ") + when + QStringLiteral(" connect failed: ") + *errorText;
    return out;
  }
  // A reply that is not a map, such as the null one passed after connecting, becomes an empty map
  // and so ends as "ok".
  const QVariantMap map = reply.typeId() == QMetaType::QVariantMap ? reply.toMap() : QVariantMap();
  const QVariant fallback = map.value(QStringLiteral("fallback"));
  // The type is checked first because toBool() would also accept other types, such as a non-zero
  // integer.
  if (fallback.typeId() == QMetaType::Bool && fallback.toBool()) {
    out.note.index = integerOf(map.value(QStringLiteral("index")));
    out.note.moduleCount = integerOf(map.value(QStringLiteral("moduleCount")));
    out.note.com = integerOf(map.value(QStringLiteral("com")));
    const QString index = out.note.index ? QString::number(*out.note.index) : QStringLiteral("null");
    const QString modules = out.note.moduleCount ? QString::number(*out.note.moduleCount) : QStringLiteral("null");
    // A missing code appears in the log line as 0x00000000, while the note keeps it absent.
    const QString com = comHex(out.note.com.value_or(0));
    const QVariant systemDefault = map.value(QStringLiteral("systemDefault"));
    if (systemDefault.typeId() == QMetaType::Bool && systemDefault.toBool()) {
      out.note.result = QStringLiteral("default");
      out.infoLine = QStringLiteral("output selection ") + when +
                     QStringLiteral(
                         " connect: the device was not listed; the plugin named Windows' default playback "
                         "device instead, at index ") +
                     index + QStringLiteral(" (module list ") + modules + QStringLiteral(", COM ") + com +
                     QStringLiteral(")");
    } else {
      out.note.result = QStringLiteral("fallback");
      out.infoLine = QStringLiteral("output selection ") + when +
                     QStringLiteral(" connect: the module's device list failed (count ") + modules +
                     QStringLiteral("); the plugin's endpoint list named the device at index ") + index +
                     QStringLiteral(" (COM ") + com + QStringLiteral(")");
    }
    return out;
  }
  out.note.result = QStringLiteral("ok");
  return out;
}

bool mixWanted(bool boostNow, const std::optional<RenderChainState>& state,
               const std::optional<RenderChainState>& previous) {
  // Decides from the growth of two counters since the last check. From frames 100 and passed 50, a
  // step to 120 and 60 gives true, as frames is looked at first; 100 and 60 gives false; no growth
  // keeps the present choice. Without a state, or with the chain not installed or not enabled, the
  // answer is false.
  if (!state || !state->installed || !state->enabled) {
    return false;
  }
  if (!previous) {
    return boostNow;
  }
  if (state->frames > previous->frames) {
    return true;
  }
  if (state->passed > previous->passed) {
    return false;
  }
  return boostNow;
}

// --- The voice room's microphone operations --------------------------------------------------

bool MicPublishing::chainActive() const {
  if (!in_.captureChainOpen) {
    return false;
  }
  return !in_.captureHookInstalled || in_.captureHookInstalled();
}

MicCapture MicPublishing::captureOptions(std::optional<QString> deviceId) const {
  MicCapture c;
  c.deviceId = std::move(deviceId);
  c.echoCancellation = echoCancellation_;
  // libwebrtc's noise suppression and gain control are on exactly when the capture chain is not
  // active, so the two do not process the voice twice.
  c.noiseSuppression = !chainActive();
  c.autoGainControl = !chainActive();
  c.highPassFilter = false;
  c.typingNoiseDetection = true;
  return c;
}

// A new serializer for each room means that wishes and applied states of the old room do not carry
// over. The callback holds the room weakly, so the serializer does not keep a dropped room alive.
void MicPublishing::attach(const LinkPtr& room, std::optional<QString> input) {
  roomInput_ = std::move(input);
  std::weak_ptr<VoiceRoomLink> weak = room;
  std::weak_ptr<int> alive = alive_;
  mic_ = std::make_shared<MicSerializer>([this, weak, alive](bool on) -> QCoro::Task<void> {
    LinkPtr r = weak.lock();
    if (!r || alive.expired()) {
      co_return;
    }
    auto pending = applyMic(r, on);
    co_await std::move(pending);
  });
}

QCoro::Task<void> MicPublishing::publish(LinkPtr room) {
  std::shared_ptr<MicSerializer> mic = mic_;
  if (!mic) {
    co_return;
  }
  // Goes through the serializer because a setMicEnabled() at the same time may publish as well.
  std::function<QCoro::Task<void>()> job = [this, room]() -> QCoro::Task<void> {
    auto pending = publishMuted(room);
    co_await std::move(pending);
  };
  auto pending = mic->exclusive(std::move(job));
  co_await std::move(pending);
}

QCoro::Task<void> MicPublishing::setMicEnabled(LinkPtr room, bool on) {
  std::shared_ptr<MicSerializer> mic = mic_;
  // Without a joined room nothing happens and the wish is not stored for later.
  if (!room || !room->hasLocalParticipant() || !mic) {
    co_return;
  }
  auto pending3 = mic->request(on);
  co_await std::move(pending3);
}

// Called by the serializer in its turn, so the track is not changed by another job during the
// waits here.
QCoro::Task<void> MicPublishing::applyMic(LinkPtr room, bool on) {
  std::weak_ptr<int> alive = alive_;
  if (!room->hasLocalParticipant() || !in_.isCurrent(room)) {
    co_return;
  }
  // With no track, off is already true. For on, the track is published muted and then takes the
  // normal unmute path; publishMuted() may return without publishing, hence the second look at
  // micTrack().
  if (!room->micTrack()) {
    if (!on) {
      co_return;
    }
    auto pending4 = publishMuted(room);
    co_await std::move(pending4);
    if (alive.expired() || !room->micTrack()) {
      co_return;
    }
  }
  // The restart comes before the unmute, so settings changed while muted are in force before sound
  // goes out. If it throws, the microphone stays muted and the restart stays pending.
  if (on) {
    std::function<QCoro::Task<void>()> restart = [room]() -> QCoro::Task<void> {
      // Read when the restart runs, so it uses the options stored last.
      const std::optional<MicTrack> track = room->micTrack();
      if (track) {
        auto pending5 = room->restartMic(track->capture);
        co_await std::move(pending5);
      }
    };
    auto pending6 = pendingRestart_.run(std::move(restart));
    co_await std::move(pending6);
    if (alive.expired()) {
      co_return;
    }
    auto pending7 = room->setMicMuted(false);
    co_await std::move(pending7);
  } else {
    auto pending8 = room->setMicMuted(true);
    co_await std::move(pending8);
  }
}

QCoro::Task<void> MicPublishing::publishMuted(LinkPtr room) {
  // An existing track makes this do nothing, so publish() and applyMic() can both call it,
  // whichever comes first.
  if (!room->hasLocalParticipant() || room->micTrack()) {
    co_return;
  }
  if (in_.captureChainOpen && !chainActive()) {
    log_.warning(
        QStringLiteral("capture chain without its hook: libwebrtc noise suppression and gain control instead"));
  }
  if (!in_.isCurrent(room)) {
    co_return;
  }
  const MicCapture capture = captureOptions(roomInput_);
  auto pending9 = room->publishMicMuted(capture);
  co_await std::move(pending9);
}

QCoro::Task<void> MicPublishing::setEchoCancellation(LinkPtr room, bool on) {
  if (on == echoCancellation_) {
    co_return;
  }
  // Stored before the room is looked at: without a room the setting still counts, because
  // captureOptions() reads it for the next one.
  echoCancellation_ = on;
  std::shared_ptr<MicSerializer> mic = mic_;
  if (!room || !mic) {
    co_return;
  }
  std::weak_ptr<int> alive = alive_;
  std::function<QCoro::Task<void>()> job = [this, room, alive, on]() -> QCoro::Task<void> {
    const std::optional<MicTrack> track = room->micTrack();
    if (!track || alive.expired()) {
      co_return;
    }
    MicCapture copy = track->capture;
    copy.echoCancellation = on;
    // While muted the new options are just stored, and the restart waits for the next unmute.
    if (track->muted) {
      room->storeMicCapture(copy);
      pendingRestart_.set();
      co_return;
    }
    try {
      auto pending10 = room->restartMic(copy);
      co_await std::move(pending10);
    } catch (...) {
      if (alive.expired()) {
        co_return;
      }
      // The error goes no further. The options are kept and the restart is tried again at the next
      // unmute that the serializer applies.
      log_.warning(QStringLiteral("echo cancellation restart failed: ") + exceptionTypeName(std::current_exception()));
      room->storeMicCapture(copy);
      pendingRestart_.set();
    }
  };
  auto pending11 = mic->exclusive(std::move(job));
  co_await std::move(pending11);
}

// Without an id the first listed device is taken, or none if the list is empty. An id that is not
// listed is still returned, with an empty label, so the link can try it.
QCoro::Task<std::optional<LinkDevice>> MicPublishing::device(LinkPtr room, QString kind, std::optional<QString> id) {
  auto pending12 = room->devices(kind);
  const QList<LinkDevice> listed = co_await std::move(pending12);
  if (!id) {
    if (listed.isEmpty()) {
      co_return std::nullopt;
    }
    co_return listed.front();
  }
  for (const LinkDevice& d : listed) {
    if (d.deviceId == *id) {
      co_return d;
    }
  }
  co_return LinkDevice{*id, QString(), kind};
}

QCoro::Task<void> MicPublishing::setInputDevice(LinkPtr room, std::optional<QString> deviceId) {
  std::shared_ptr<MicSerializer> mic = mic_;
  if (!room || !mic) {
    co_return;
  }
  std::weak_ptr<int> alive = alive_;
  auto pending13 = device(room, QStringLiteral("audioinput"), deviceId);
  const std::optional<LinkDevice> found = co_await std::move(pending13);
  // Listing the devices takes a wait, during which the transport, or this room, may have gone.
  if (alive.expired() || !found || !in_.isCurrent(room)) {
    co_return;
  }
  room->selectInput(*found);
  const QString id = found->deviceId;
  std::function<QCoro::Task<void>()> job = [this, room, alive, id]() -> QCoro::Task<void> {
    const std::optional<MicTrack> track = room->micTrack();
    if (!track || alive.expired()) {
      co_return;
    }
    if (track->muted) {
      // Choosing the device already in use stores nothing and so causes no needless restart.
      if (track->capture.deviceId != id) {
        MicCapture copy = track->capture;
        copy.deviceId = id;
        room->storeMicCapture(copy);
        pendingRestart_.set();
      }
      co_return;
    }
    auto pending14 = room->switchMicDevice(id);
    co_await std::move(pending14);
  };
  auto pending15 = mic->exclusive(std::move(job));
  co_await std::move(pending15);
}

QCoro::Task<void> MicPublishing::setOutputDevice(LinkPtr room, std::optional<QString> deviceId) {
  if (!room) {
    co_return;
  }
  std::weak_ptr<int> alive = alive_;
  // Does not go through the serializer, since the microphone track is not involved.
  auto pending16 = device(room, QStringLiteral("audiooutput"), deviceId);
  const std::optional<LinkDevice> found = co_await std::move(pending16);
  if (alive.expired() || !found || !in_.isCurrent(room)) {
    co_return;
  }
  auto pending17 = room->setOutput(*found);
  co_await std::move(pending17);
}

std::optional<Json> MicPublishing::lastOutputSelection() const {
  if (!outputNote_) {
    return std::nullopt;
  }
  return outputSelectionJson(*outputNote_);
}

void MicPublishing::noteSelection(const QString& when, const QVariant& reply, const std::optional<QString>& error) {
  // The log lines are written in either case; the rule below just decides whether the stored note
  // is replaced.
  const NotedSelection noted = noteOutputSelection(when, reply, error);
  if (noted.warningLine) {
    log_.warning(*noted.warningLine);
  }
  if (noted.infoLine) {
    log_.info(*noted.infoLine);
  }
  // A fallback or default found before connecting tells more than the plain "ok" after it.
  if (when == QLatin1String("after") && !error && outputNote_ && outputNote_->when == QLatin1String("before") &&
      (outputNote_->result == QLatin1String("fallback") || outputNote_->result == QLatin1String("default"))) {
    return;
  }
  outputNote_ = noted.note;
}

// --- Mix limiter -------------------------------------------------------------------------------

void MixLimiter::start() {
  // Without a render chain start(), check() and stop() do nothing, and the boost stays off.
  if (!chain_) {
    return;
  }
  chain_->configure(true, 0);
  // The first sample is the base for the first check, so totals counted before the start are not
  // taken for growth.
  previous_ = chain_->state();
  boostDb_.reset();
  timer_.start_repeating(250, [this] { check(); });
}

void MixLimiter::check() {
  if (!chain_) {
    return;
  }
  const std::optional<RenderChainState> state = chain_->state();
  const bool wanted = mixWanted(boostDb_.has_value(), state, previous_);
  // Replaced at each check, also when the boost stays as it is, so growth is measured from one
  // check to the next.
  previous_ = state;
  const std::optional<double> boost = wanted ? std::optional<double>(kMixBoostDb) : std::nullopt;
  if (boost == boostDb_) {
    return;
  }
  // Set before applyVolumes_ runs, because the voice volumes read the boost back from this
  // limiter.
  boostDb_ = boost;
  if (boost) {
    log_.info(QStringLiteral("mix limiter: on, +%1 dB").arg(*boost, 0, 'f', 0));
    applyVolumes_();  // the voices drop by the boost first, so the sum never jumps
    chain_->configure(true, *boost);
  } else {
    log_.info(QStringLiteral("mix limiter: off, ") + (state ? state->toString() : QStringLiteral("no state")));
    // The reverse order of switching on: the chain's boost goes first and the voices rise after
    // it, again so that the sum does not jump.
    chain_->configure(true, 0);
    applyVolumes_();
  }
}

void MixLimiter::stop() {
  if (!chain_) {
    return;
  }
  timer_.cancel();
  // The volumes are not reapplied here; the voice room does that after the next start(), when the
  // boost is off.
  boostDb_.reset();
  previous_.reset();
  chain_->configure(false, 0);
}

}  // namespace tovrin::app
