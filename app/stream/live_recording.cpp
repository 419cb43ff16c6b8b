/*
 * Takes a recording from off through asking to on and back. startRecording sends the server a
 * mark, and only the server's echo of it makes echoed tell the helper to write; stops go through
 * stopFile. recordSeq_ rises at each start and each stop, so a timer or helper line of an earlier
 * recording no longer matches. Alongside this, regate works out whether friends' voices and the
 * microphone may be written, and sends the helper changes while a recording is on.
 */
#include "app/stream/live_recording.h"

#include <QSet>

#include "app/copy/lines.h"
#include "app/copy/notice_lines.h"
#include "app/diag/logger.h"

namespace tovrin::app {

namespace {

const Logger kLog("stream.live");

// The word goes to the log and, through recordStopLine, into the user's notice; a reason not
// listed reads as "write".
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

LiveRecording::LiveRecording(LiveRecordingDeps deps)
    : d_(std::move(deps)), echoTimer_(*d_.timers), gateTimer_(*d_.timers) {}

std::optional<qint64> LiveRecording::myId() const {
  const WorldPtr w = d_.world();
  if (!w || !w->me)
    return std::nullopt;
  return w->me->id;
}

bool LiveRecording::recordMicOff() const {
  if (rec_ != Rec::on || !recordSpec_ || !recordSpec_->mic || !recordLine_ || recordLine_->mic || !micOpen_ ||
      !micOpenSinceMs_)
    return false;
  // Worked out at each call, with no timer behind it: a microphone open since 10000 gives false at
  // 11999 and true at 12000.
  return d_.clock->monotonic_ms() - *micOpenSinceMs_ >= 2000;
}

void LiveRecording::prepare(bool want) {
  recordNotice_.reset();
  saved_.reset();
  // Without this, a late closing line from the previous stream's file could set saved_ again.
  closing_.reset();
  wantRecording_ = want;
}

void LiveRecording::toggle() {
  if (rec_ == Rec::off)
    startRecording();
  else
    stopRecording();
}

void LiveRecording::switchedOff() {
  wantRecording_ = false;
  if (rec_ != Rec::off)
    stopRecording();
  // Called even when nothing was recording, since prepare may have left a recording wanted.
  d_.wantChanged();
}

void LiveRecording::dismissError() {
  if (!recordNotice_)
    return;
  recordNotice_.reset();
  d_.changed();
}

void LiveRecording::dismissSaved() {
  if (!saved_)
    return;
  saved_.reset();
  d_.changed();
}

void LiveRecording::startRecording() {
  if (!d_.offered() || rec_ != Rec::off || !d_.linked())
    return;
  wantRecording_ = true;
  recordNotice_.reset();
  saved_.reset();
  closing_.reset();
  ++recordSeq_;
  rec_ = Rec::asking;
  d_.wantChanged();
  d_.changed();
  askRecording(recordSeq_);
}

void LiveRecording::askRecording(std::uint64_t seq) {
  const StreamSettings st = d_.settings()->streaming;
  std::optional<QString> folder = st.recordFolder;
  const bool isDefault = !folder;
  if (!folder)
    folder = d_.defaultRecordFolder ? d_.defaultRecordFolder() : std::nullopt;
  // Checked after the last outside call and before anything is sent, because the callbacks run
  // since the start may have stopped this recording.
  if (d_.closed() || seq != recordSeq_ || rec_ != Rec::asking)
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

void LiveRecording::armEcho(std::uint64_t seq) {
  echoTimer_.start(kEchoMs, [this, seq] {
    if (d_.closed() || seq != recordSeq_ || rec_ != Rec::asking)
      return;
    kLog.warning(QStringLiteral("recording: no echo"));
    // The server may have set the mark although no echo came, so it is withdrawn.
    d_.send(ClientStreamRecording{false});
    recGone(recordNoEchoLine());
  });
}

void LiveRecording::recordOnServer(const ServerMsg& frame) {
  if (d_.closed())
    return;
  const auto me = myId();
  if (const auto* r = frame.as<ServerStreamRecording>()) {
    if (me && r->user == *me) {
      // The timer runs only once the ask has been sent, so a running timer ties this frame to an
      // open ask. Other frames about the user's own mark are dropped without a new gate check.
      if (r->on_ && rec_ == Rec::asking && echoTimer_.running())
        echoed();
      return;
    }
  }
  if (const auto* ready = frame.as<ServerReady>()) {
    linkUp_ = true;
    // The ask or its echo may have been lost with the old socket. The recording keeps its number
    // but gets a full new wait.
    if (rec_ == Rec::asking && echoTimer_.running()) {
      kLog.info(QStringLiteral("recording: asked again after the socket drop"));
      askedAtMs_ = d_.clock->monotonic_ms();
      d_.send(ClientStreamRecording{true});
      armEcho(recordSeq_);
    } else if (rec_ == Rec::on && d_.running() && ready->streams && me) {
      for (const LiveStream& s : *ready->streams) {
        if (s.user == *me && !s.recording) {
          kLog.info(QStringLiteral("recording: the server lost the mark, asking again"));
          // startRecording does nothing unless the state is off, so the running file has to end
          // first and a new one begins.
          stopFile();
          startRecording();
          break;
        }
      }
    }
    regate(true);
    return;
  }
  regate(false);
}

void LiveRecording::echoed() {
  echoTimer_.cancel();
  if (!d_.linked() || !recordFolder_)
    return;
  const QString took = askedAtMs_ ? QString::number(d_.clock->monotonic_ms() - *askedAtMs_) : QStringLiteral("?");
  kLog.info(QStringLiteral("recording: server echo in %1 ms").arg(took));
  // Brings gateCheck_ and micOpen_ up to date for the spec. The state is still asking, so no gate
  // line reaches the helper ahead of the record line.
  regate(false);
  const SettingsPtr s = d_.settings();
  const StreamSettings& st = s->streaming;
  RecordSpec spec;
  spec.folder = recordFolder_->first;
  spec.defaultFolder = recordFolder_->second;
  spec.title = d_.title();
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
  // The spec already carries both values, so regate sends a gate line only once one of them
  // differs.
  gateSent_ = std::make_pair(spec.friendsOpen, spec.micOpen);
  // Counted from the start of the file, so a microphone opened long before doesn't trip
  // recordMicOff at once.
  if (micOpen_)
    micOpenSinceMs_ = d_.clock->monotonic_ms();
  else
    micOpenSinceMs_.reset();
  d_.toHelper(ToLiveRecord{spec});
  d_.changed();
}

void LiveRecording::onRecordingLine(const FromLiveRecording& line) {
  // stopFile has already cleared recordSpec_, so the check below would discard this line.
  if (closing_ && line.seq == closing_->first && !line.on_) {
    if (line.bytes > 0 && saved_ != closing_->second) {
      saved_ = closing_->second;
      d_.changed();
    }
    closing_.reset();
    return;
  }
  // The first recording is number 1, its stop makes 2 and the next start 3, so a late line
  // numbered 1 is ignored here.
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
    d_.changed();
    return;
  }
  const RecordStop reason = line.reason.value_or(RecordStop::write);
  kLog.info(QStringLiteral("recording: the helper stopped it (%1)").arg(stopName(reason)));
  // Either the closing line or the last progress line is enough to show that something was
  // written.
  if (line.bytes > 0 || (recordLine_ && recordLine_->bytes > 0))
    saved_ = recordSpec_->folder;
  // Set before recGone, so that stopFile neither sends the helper a second stop nor waits for
  // another closing line.
  rec_ = Rec::off;
  if (reason != RecordStop::streamEnded)
    d_.send(ClientStreamRecording{false});
  recGone(recordStopLine(stopName(reason)));
}

void LiveRecording::stopRecording() {
  if (rec_ == Rec::off)
    return;
  wantRecording_ = false;
  stopFile();
  kLog.info(QStringLiteral("recording: stopped"));
  d_.send(ClientStreamRecording{false});
  d_.wantChanged();
  d_.changed();
}

// Sends the server nothing: with no folder no mark was ever asked for, and a caller that owes an
// off frame sends it first.
void LiveRecording::recGone(std::optional<UserLine> notice) {
  wantRecording_ = false;
  stopFile();
  recordNotice_ = std::move(notice);
  d_.wantChanged();
  d_.changed();
}

void LiveRecording::stopFile() {
  // Kept because the state is cleared before the last test. A recording still asking never reached
  // the helper, so it has no file to end there.
  const Rec was = rec_;
  if (was == Rec::on && recordSpec_ && recordLine_ && recordLine_->bytes > 0)
    saved_ = recordSpec_->folder;
  if (was == Rec::on && recordSpec_)
    closing_ = std::make_pair(recordSpec_->seq, recordSpec_->folder);
  rec_ = Rec::off;
  ++recordSeq_;
  echoTimer_.cancel();
  recordSpec_.reset();
  recordLine_.reset();
  gateSent_.reset();
  if (was == Rec::on && d_.linked())
    d_.toHelper(ToLiveRecord{std::nullopt});
}

void LiveRecording::streamEnded() {
  stopFile();
  // Has to follow stopFile, which sets closing_ for a running file. saved_ is left alone.
  closing_.reset();
  wantRecording_ = false;
  recordNotice_.reset();
}

void LiveRecording::linkLost() {
  // Stays false until the server's next ready frame, and every gate check until then sees the link
  // as down.
  linkUp_ = false;
  regate(false);
}

void LiveRecording::regate(bool ready) {
  if (d_.closed() || !d_.running())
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
    // Taken whole, not narrowed to the user's channel; the gate gets the members present as a
    // separate set.
    for (const qint64 u : w->unrecordable.values())
      objecting.insert(u);
  }
  const GateCheck before = gateCheck_;
  gateCheck_ = gate_.check(linkUp_, d_.clock->monotonic_ms(), present, ready, objecting);
  // Each check gives its own wait, so the one from the previous check no longer counts.
  gateTimer_.cancel();
  if (gateCheck_.waitMs)
    gateTimer_.start(*gateCheck_.waitMs, [this] { regate(false); });
  const bool micBefore = micOpen_;
  const bool mic = d_.transmitting ? d_.transmitting() : false;
  if (mic != micOpen_) {
    micOpen_ = mic;
    if (mic)
      micOpenSinceMs_ = d_.clock->monotonic_ms();
    else
      micOpenSinceMs_.reset();
  }
  // Gate and microphone are followed even with no recording, so that the next one starts from
  // current values.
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
  // Compared with what was last sent, not with the previous check.
  if (rec_ == Rec::on && (!gateSent_ || gateSent_->first != gateCheck_.open || gateSent_->second != micOpen_)) {
    gateSent_ = std::make_pair(gateCheck_.open, micOpen_);
    if (d_.linked())
      d_.toHelper(ToLiveRecordGate{gateCheck_.open, micOpen_});
  }
  if (gateCheck_.open != before.open || gateCheck_.reason != before.reason || micOpen_ != micBefore)
    d_.changed();
}

void LiveRecording::cancelTimers() {
  echoTimer_.cancel();
  gateTimer_.cancel();
}

}  // namespace tovrin::app
