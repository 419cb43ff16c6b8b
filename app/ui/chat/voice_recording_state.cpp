/*
 * Runs one voice recording at a time for the composer and sends the finished clip. The presence of
 * since_ is what makes a recording running; a repeating timer redraws the strip while the
 * recorder's events arrive in onNote. finishRecording only asks the recorder to stop, and the clip
 * comes later as a Done event, which closes the strip and starts sendClip. Each way out goes
 * through endRecordingUi or dispose, which drop the timer and the subscription. Callbacks and the
 * upload hold QPointers, because they can outlive the channel's view.
 */
#include "app/ui/chat/voice_recording_state.h"

#include <algorithm>

#include <QPointer>

#include "app/copy/error_detail.h"
#include "app/copy/error_lines.h"
#include "app/copy/lines.h"
#include "app/copy/notice_lines.h"
#include "app/diag/logger.h"
#include "app/net/error_detail.h"
#include "app/net/failure_of.h"
#include "app/ui/chat/composer_state.h"

namespace tovrin::app {

VoiceRecordingState::VoiceRecordingState(ComposerState& composer, base::Clock& clock, base::Timers& timers,
                                         QObject* parent)
    : QObject(parent), composer_(composer), clock_(clock), timers_(timers) {}

VoiceRecordingState::~VoiceRecordingState() {
  dispose();
}

bool VoiceRecordingState::canRecord() const {
  // Recording is offered only when the server accepts audio/ogg uploads, the type sendClip uses.
  const WorldPtr world = composer_.host().world();
  return composer_.deps().voiceNotes && world && world->uploadTypes.contains(QStringLiteral("audio/ogg"));
}

qint64 VoiceRecordingState::elapsedMs() const {
  return since_ ? clock_.monotonic_ms() - *since_ : 0;
}

double VoiceRecordingState::meterFill() const {
  // A level of -45 gives 15 / 60 = 0.25; the resting level of -120 is cut to 0.
  return std::clamp((level_ + 60.0) / 60.0, 0.0, 1.0);
}

void VoiceRecordingState::startRecording() {
  VoiceNoteRecorder* recorder = composer_.deps().voiceNotes;
  if (!recorder || composer_.sending() || running()) {
    return;
  }
  // Set before the recorder is started: it may fail inside record, and endRecordingUi clears the
  // strip only when running() is true.
  since_ = clock_.monotonic_ms();
  level_ = -120;
  finishing_ = false;
  composer_.clearNotice();
  composer_.host().rebuild();
  QPointer<VoiceRecordingState> self(this);
  ticker_ = timers_.start_repeating(kTickMs, [self] {
    if (self && self->composer_.host().mounted()) {
      self->composer_.host().rebuild();
    }
  });
  const std::optional<QString> microphone =
      composer_.deps().voiceInput ? composer_.deps().voiceInput() : std::optional<QString>();
  events_ = recorder->record(
      microphone,
      [self](const VoiceNoteRecorder::Event& event) {
        if (self) {
          self->onNote(event);
        }
      },
      [self] {
        if (self) {
          self->endRecordingUi();
        }
      });
}

void VoiceRecordingState::onNote(const VoiceNoteRecorder::Event& event) {
  if (const auto* level = std::get_if<VoiceNoteRecorder::Level>(&event)) {
    if (composer_.host().mounted()) {
      level_ = level->level;
      composer_.host().rebuild();
    }
  } else if (const auto* done = std::get_if<VoiceNoteRecorder::Done>(&event)) {
    // Copied first, because endRecordingUi cancels the subscription that delivered this event.
    const VoiceNoteRecorder::Done clip = *done;
    endRecordingUi();
    sendClip(clip.ogg, clip.durationMs);
  } else if (const auto* failed = std::get_if<VoiceNoteRecorder::Failed>(&event)) {
    const QString message = failed->message;
    endRecordingUi();
    Logger("chat").warning(QStringLiteral("recording failed: ") + message);
    composer_.showNotice(micLine(message));
  }
}

void VoiceRecordingState::finishRecording() {
  if (!running() || finishing_) {
    return;
  }
  // Blocks a second finish while the recorder is still closing the clip; the strip stays until its
  // Done or Failed event.
  finishing_ = true;
  composer_.host().rebuild();
  composer_.deps().voiceNotes->finish();
}

void VoiceRecordingState::cancelRecording() {
  if (!running()) {
    return;
  }
  // Unlike finishing, this does not wait for an event: the recorder is told to stop and the strip
  // closes at once.
  composer_.deps().voiceNotes->cancel();
  endRecordingUi();
}

void VoiceRecordingState::endRecordingUi() {
  if (ticker_ != 0) {
    timers_.cancel(ticker_);
    ticker_ = 0;
  }
  if (events_) {
    const VoiceNoteRecorder::Subscription id = *events_;
    // Cleared before the cancel, so a nested call from the recorder's end callback finds no
    // subscription left.
    events_.reset();
    if (VoiceNoteRecorder* recorder = composer_.deps().voiceNotes) {
      recorder->cancelSubscription(id);
    }
  }
  // A Done event is commonly followed by the end callback; the second pass finds nothing running
  // and skips the rebuild.
  if (running()) {
    since_.reset();
    finishing_ = false;
    if (composer_.host().mounted()) {
      composer_.host().rebuild();
    }
  }
}

// Asks for no rebuild, as it also runs from the destructor. A second call finds everything cleared
// and does nothing.
void VoiceRecordingState::dispose() {
  if (running() && composer_.deps().voiceNotes) {
    composer_.deps().voiceNotes->cancel();
  }
  if (ticker_ != 0) {
    timers_.cancel(ticker_);
    ticker_ = 0;
  }
  if (events_) {
    if (VoiceNoteRecorder* recorder = composer_.deps().voiceNotes) {
      recorder->cancelSubscription(*events_);
    }
    events_.reset();
  }
  since_.reset();
}

QCoro::Task<> VoiceRecordingState::sendClip(QByteArray ogg, qint64 durationMs) {
  // A clip of 499 ms is refused with a notice, one of 500 ms is sent.
  if (durationMs < kMinMs) {
    composer_.showNotice(tooShortToSendLine());
    co_return;
  }
  // Dependencies and channel are copied now: after the upload this object may be gone, and the
  // message must still go to the channel seen here.
  const ComposerDeps deps = composer_.deps();
  const qint64 channel = composer_.host().channelId();
  // A true answer means the clip has been taken over, so the upload below is skipped.
  if (deps.sendVoiceNote && deps.sendVoiceNote(channel, ogg, durationMs)) {
    co_return;
  }
  QPointer<ComposerState> composer(&composer_);
  const auto mounted = [&composer] { return composer && composer->host().mounted(); };
  const qint64 generation = deps.sessionGeneration ? deps.sessionGeneration() : 0;
  if (mounted()) {
    composer->setSending(true);
  }
  std::exception_ptr error;
  std::optional<Attachment> attachment;
  try {
    attachment = co_await deps.upload(ogg, QStringLiteral("audio/ogg"), QStringLiteral("voice.ogg"));
  } catch (...) {
    // Kept rather than handled here, so that the session check below comes before any report of
    // the failure.
    error = std::current_exception();
  }
  const Logger log("chat");
  // Tested ahead of both outcomes: a clip from an ended session is neither sent nor reported in
  // the next one.
  if (deps.sessionGeneration && deps.sessionGeneration() != generation) {
    log.info(QStringLiteral("voice message dropped: its session ended during the upload"));
  } else if (error) {
    const Failure failure = failureOf(error);
    // A refused session is passed to sessionRejected instead of being shown as a failed upload.
    if (failure.kind == FailureKind::api && failure.code == QStringLiteral("unauthorized")) {
      if (deps.sessionRejected) {
        deps.sessionRejected(std::nullopt);
      }
    } else {
      log.warning((failure.kind == FailureKind::api ? QStringLiteral("voice message upload refused: ")
                                                    : QStringLiteral("voice message upload failed: ")) +
                  errorDetail(failure, cleanDetail));
      if (mounted()) {
        composer->showNotice(errorLine(failure, ErrorContext::voiceNoteUpload));
      }
    }
  } else if (attachment) {
    ClientMsgSend frame;
    frame.channelId = channel;
    frame.attachments = {attachment->id};
    deps.send(frame);
  }
  if (mounted()) {
    composer->setSending(false);
  }
}

}  // namespace tovrin::app
