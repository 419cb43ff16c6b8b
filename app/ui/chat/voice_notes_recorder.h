#pragma once

// The composer's recorder over the voice subsystem's VoiceNotes: its event stream turned into
// the recorder's events, one subscription at a time.

#include <functional>

#include <QHash>

#include "app/platform/voice_notes.h"
#include "app/ui/chat/composer_host.h"

namespace tovrin::app {

class VoiceNotesRecorder : public VoiceNoteRecorder {
 public:
  /// `notes` gives the voice subsystem's recorder of the moment, none without one.
  explicit VoiceNotesRecorder(std::function<VoiceNotes*()> notes) : notes_(std::move(notes)) {}
  ~VoiceNotesRecorder() override;

  Subscription record(const std::optional<QString>& microphone, std::function<void(const Event&)> onEvent,
                      std::function<void()> onEnd) override;
  void cancelSubscription(Subscription id) override;
  void finish() override;
  void cancel() override;

 private:
  std::function<VoiceNotes*()> notes_;
  Subscription next_ = 0;
  QHash<Subscription, EventStreamPtr<NoteEvent>> streams_;
};

}  // namespace tovrin::app
