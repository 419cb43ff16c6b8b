// The recording side of the live controller: the server's mark first, then the helper's file,
// and the gate that says whether friends' voices and the microphone may be written.
#include "app/copy/lines.h"
#include "app/copy/notice_lines.h"
#include "app/diag/logger.h"
#include "app/stream/live.h"

namespace tovrin::app {

namespace {

const Logger kLog("stream.live");

QString stopName(RecordStop r) {
  switch (r) {
    case RecordStop::asked:
      return QStringLiteral("asked");
    case RecordStop::folder:
      return QStringLiteral("folder");
    case RecordStop::diskFull:
      return QStringLiteral("disk_full");
    case RecordStop::sizeLimit:
      return QStringLiteral("size_limit");
    case RecordStop::tooSlow:
      return QStringLiteral("too_slow");
    case RecordStop::noAac:
      return QStringLiteral("no_aac");
    case RecordStop::streamEnded:
      return QStringLiteral("stream_ended");
    default:
      break;
  }
  return QStringLiteral("write");
}

}  // namespace

bool LiveController::recordOffered() const {
  const WorldPtr w = d_.world();
  return !closed_ && !d_.inAppLive && d_.launcher && phase_ == LivePhase::live && !resuming_ && w &&
         w->recordingSupported && streamSettings().record;
}

bool LiveController::recordMicOff() const {
  if (rec_ != Rec::on || !recordSpec_ || !recordSpec_->mic || !recordLine_ || recordLine_->mic || !micOpen_ ||
      !micOpenSinceMs_)
    return false;
  return d_.clock->monotonic_ms() - *micOpenSinceMs_ >= 2000;
}

void LiveController::toggleRecording() {
  if (closed_)
    return;
  if (rec_ == Rec::off)
    startRecording();
  else
    stopRecording();
}

void LiveController::recordSwitchedOff() {
  if (closed_)
    return;
  wantRecording_ = false;
  if (rec_ != Rec::off)
    stopRecording();
  recodec();
}

void LiveController::dismissRecordError() {
  if (!recordNotice_)
    return;
  recordNotice_.reset();
  notify();
}

void LiveController::startRecording() {
  if (!recordOffered() || rec_ != Rec::off || !link_)
    return;
  wantRecording_ = true;
  recordNotice_.reset();
  ++recordSeq_;
  rec_ = Rec::asking;
  recodec();
  notify();
  askRecording(recordSeq_);
}

void LiveController::askRecording(std::uint64_t seq) {
  const StreamSettings st = streamSettings();
  std::optional<QString> folder = st.recordFolder;
  const bool isDefault = !folder;
  if (!folder)
    folder = d_.defaultRecordFolder ? d_.defaultRecordFolder() : std::nullopt;
  if (closed_ || seq != recordSeq_ || rec_ != Rec::asking)
    return;
  if (!folder) {
    kLog.warning(QStringLiteral("recording: no folder"));
    recGone(recordFolderLine());
    return;
  }
  recordFolder_ = std::make_pair(*folder, isDefault);
  askedAtMs_ = d_.clock->monotonic_ms();
  kLog.info(QStringLiteral("recording: asked"));
  d_.send(ClientStreamRecording{true});
  armEcho(seq);
}

void LiveController::armEcho(std::uint64_t seq) {
  startTimer(echoTimer_, kEchoMs, [this, seq] {
    if (closed_ || seq != recordSeq_ || rec_ != Rec::asking)
      return;
    kLog.warning(QStringLiteral("recording: no echo"));
    d_.send(ClientStreamRecording{false});
    recGone(recordNoEchoLine());
  });
}

void LiveController::recordOnServer(const ServerMsg& frame) {
  if (closed_)
    return;
  const auto me = myId();
  if (const auto* r = frame.as<ServerStreamRecording>()) {
    if (me && r->user == *me) {
      if (r->on_ && rec_ == Rec::asking && echoTimer_.id)
        echoed();
      return;
    }
  }
  if (const auto* ready = frame.as<ServerReady>()) {
    linkUp_ = true;
    if (rec_ == Rec::asking && echoTimer_.id) {
      kLog.info(QStringLiteral("recording: asked again after the socket drop"));
      askedAtMs_ = d_.clock->monotonic_ms();
      d_.send(ClientStreamRecording{true});
      armEcho(recordSeq_);
    } else if (rec_ == Rec::on && running() && ready->streams && me) {
      for (const LiveStream& s : *ready->streams) {
        if (s.user == *me && !s.recording) {
          kLog.info(QStringLiteral("recording: the server lost the mark, asking again"));
          stopFile();
          startRecording();
          break;
        }
      }
    }
    regate(true);
    return;
  }
  regate();
}

void LiveController::echoed() {
  cancel(echoTimer_);
  if (!link_ || !recordFolder_)
    return;
  const QString took = askedAtMs_ ? QString::number(d_.clock->monotonic_ms() - *askedAtMs_) : QStringLiteral("?");
  kLog.info(QStringLiteral("recording: server echo in %1 ms").arg(took));
  regate();
  const SettingsPtr s = d_.settings();
  const StreamSettings& st = s->streaming;
  RecordSpec spec;
  spec.folder = recordFolder_->first;
  spec.defaultFolder = recordFolder_->second;
  spec.title = source_ ? source_->title : QString();
  spec.capMb = st.recordCapGb * 1024;
  spec.voices = st.recordVoices;
  spec.mic = st.recordMic;
  spec.friendsOpen = gateCheck_.open;
  spec.micOpen = micOpen_;
  spec.micDevice = s->inputDevice;
  spec.seq = static_cast<qint64>(recordSeq_);
  rec_ = Rec::on;
  recordSpec_ = spec;
  recordLine_.reset();
  gateSent_ = std::make_pair(spec.friendsOpen, spec.micOpen);
  if (micOpen_)
    micOpenSinceMs_ = d_.clock->monotonic_ms();
  else
    micOpenSinceMs_.reset();
  sendToHelper(ToLiveRecord{spec});
  notify();
}

void LiveController::onRecordingLine(const FromLiveRecording& line) {
  if (!recordSpec_ || line.seq != recordSpec_->seq) {
    kLog.fine(QStringLiteral("recording: a line of recording %1 ignored").arg(line.seq));
    return;
  }
  if (rec_ != Rec::on)
    return;
  if (line.on_) {
    if (!recordLine_ || recordLine_->mic != line.mic)
      kLog.fine(QStringLiteral("recording: mic written ") +
                (line.mic ? QStringLiteral("true") : QStringLiteral("false")));
    recordLine_ = line;
    notify();
    return;
  }
  const RecordStop reason = line.reason.value_or(RecordStop::write);
  kLog.info(QStringLiteral("recording: the helper stopped it (%1)").arg(stopName(reason)));
  rec_ = Rec::off;
  if (reason != RecordStop::streamEnded)
    d_.send(ClientStreamRecording{false});
  recGone(recordStopLine(stopName(reason)));
}

void LiveController::stopRecording() {
  if (rec_ == Rec::off)
    return;
  wantRecording_ = false;
  stopFile();
  kLog.info(QStringLiteral("recording: stopped"));
  d_.send(ClientStreamRecording{false});
  recodec();
  notify();
}

void LiveController::recGone(std::optional<UserLine> notice) {
  wantRecording_ = false;
  stopFile();
  recordNotice_ = std::move(notice);
  recodec();
  notify();
}

void LiveController::stopFile() {
  const Rec was = rec_;
  rec_ = Rec::off;
  ++recordSeq_;
  cancel(echoTimer_);
  recordSpec_.reset();
  recordLine_.reset();
  gateSent_.reset();
  if (was == Rec::on && link_)
    sendToHelper(ToLiveRecord{std::nullopt});
}

void LiveController::regate(bool ready) {
  if (closed_ || !running())
    return;
  const WorldPtr w = d_.world();
  const auto me = myId();
  QSet<qint64> present;
  QSet<qint64> objecting;
  if (w && me) {
    if (const auto channel = w->voiceChannelOf(*me)) {
      if (const RoomState* room = w->rooms.find(*channel)) {
        for (const qint64 m : room->members) {
          if (m != *me)
            present.insert(m);
        }
      }
    }
    for (const qint64 u : w->unrecordable.values())
      objecting.insert(u);
  }
  const GateCheck before = gateCheck_;
  gateCheck_ = gate_.check(linkUp_, d_.clock->monotonic_ms(), present, ready, objecting);
  cancel(gateTimer_);
  if (gateCheck_.waitMs)
    startTimer(gateTimer_, *gateCheck_.waitMs, [this] { regate(false); });
  const bool micBefore = micOpen_;
  const bool mic = d_.transmitting ? d_.transmitting() : false;
  if (mic != micOpen_) {
    micOpen_ = mic;
    if (mic)
      micOpenSinceMs_ = d_.clock->monotonic_ms();
    else
      micOpenSinceMs_.reset();
  }
  if (rec_ == Rec::off)
    return;
  if (gateCheck_.open != before.open) {
    if (gateCheck_.open)
      kLog.info(QStringLiteral("recording: friends gate open"));
    else
      kLog.info(QStringLiteral("recording: friends gate shut (%1)")
                    .arg(gateCheck_.reason == GateShut::linkDown ? QStringLiteral("link down")
                                                                 : QStringLiteral("member objects")));
  }
  if (rec_ == Rec::on && (!gateSent_ || gateSent_->first != gateCheck_.open || gateSent_->second != micOpen_)) {
    gateSent_ = std::make_pair(gateCheck_.open, micOpen_);
    if (link_)
      sendToHelper(ToLiveRecordGate{gateCheck_.open, micOpen_});
  }
  if (gateCheck_.open != before.open || gateCheck_.reason != before.reason || micOpen_ != micBefore)
    notify();
}

}  // namespace tovrin::app
