#pragma once

// What the composing side of the chat pane needs from the pane that hosts it and from the
// controller. The pane fills ComposerDeps from its ChatDeps and implements ComposerHost; the
// composing pieces (ComposerState, ImageAttachState, VoiceRecordingState, MessageActions,
// ComposerMentions) hold no widget and are tested over a fake host.

#include <functional>
#include <optional>
#include <variant>

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QRectF>
#include <QString>
#include <QVariant>

#include <QCoro/QCoroTask>

#include "app/proto/client_msg.h"
#include "app/proto/rest_bodies.h"
#include "app/proto/server_records.h"
#include "app/state/chat_drafts.h"
#include "app/state/pending_image.h"
#include "app/state/read_dropped.h"
#include "app/state/text_value.h"
#include "app/state/world.h"

namespace tovrin::app {

class SendOutbox;

/// Images from the system to attach: the open-file dialog and the clipboard.
class FileImageSource {
 public:
  virtual ~FileImageSource() = default;
  virtual QCoro::Task<QList<PickedImage>> pickImages(const QString& filterLabel) = 0;
  /// Never fails: none when the clipboard holds no image or cannot be read.
  virtual QCoro::Task<std::optional<QByteArray>> pasteImage() = 0;
};

/// The voice-note recorder of the voice subsystem, behind an adapter.
class VoiceNoteRecorder {
 public:
  struct Level {
    double level = -120;
  };
  struct Done {
    QByteArray ogg;
    qint64 durationMs = 0;
  };
  struct Failed {
    QString message;  // the recorder's English message
  };
  using Event = std::variant<Level, Done, Failed>;
  using Subscription = quint64;

  virtual ~VoiceNoteRecorder() = default;
  /// Starts recording; events arrive on the UI thread until `onEnd` or cancelSubscription.
  virtual Subscription record(const std::optional<QString>& microphone, std::function<void(const Event&)> onEvent,
                              std::function<void()> onEnd) = 0;
  virtual void cancelSubscription(Subscription id) = 0;
  virtual void finish() = 0;
  virtual void cancel() = 0;
};

struct ComposerDeps {
  /// Writes a frame (edits and deletes straight to the link, messages through the outbox).
  std::function<bool(const ClientMsg& frame)> send;
  /// A message, reaction or pin for the outbox; false when it could not be taken now.
  std::function<bool(const ClientMsg& frame, const QVariant& extra)> trySend;
  std::function<QCoro::Task<Attachment>(const QByteArray& bytes, const QString& mime, const QString& name)> upload;
  std::function<void(const std::optional<QString>& reason)> sessionRejected;
  PaneDrafts* drafts = nullptr;
  std::function<bool()> connecting;
  SendOutbox* outbox = nullptr;
  /// Raised each time a session is dropped: work that outlives its session must not land in the next.
  std::function<qint64()> sessionGeneration;
  std::function<bool(qint64 channel, const QByteArray& ogg, qint64 durationMs)> sendVoiceNote;
  VoiceNoteRecorder* voiceNotes = nullptr;
  std::function<std::optional<QString>()> voiceInput;
  FileImageSource* imageSource = nullptr;
  std::function<QCoro::Task<>(const QString& text)> copyText;
  std::function<void(qint64 channel)> typingIn;
  std::function<void(qint64 userId)> openProfile;
  /// The emoji picker for a reaction, anchored at a box in the pane (none: no anchor).
  std::function<QCoro::Task<std::optional<QString>>(std::optional<QRectF> anchor)> pickEmoji;
};

/// The pane as the composing pieces see it. Everything runs on the UI thread.
class ComposerHost {
 public:
  virtual ~ComposerHost() = default;
  virtual bool mounted() const = 0;
  /// The pane's views follow the state (one rebuild per call at most per event-loop turn).
  virtual void rebuild() = 0;
  virtual qint64 channelId() const = 0;
  virtual QString channelName() const = 0;
  virtual WorldPtr world() const = 0;
  /// The channel's loaded messages, oldest first.
  virtual QList<Message> loadedMessages() const = 0;
  virtual TextValue composerValue() const = 0;
  virtual void setComposerValue(const TextValue& value) = 0;
  virtual bool composerHasFocus() const = 0;
  virtual void focusComposer() = 0;
  virtual void focusPane() = 0;
  /// Scrolls the message into view after the next frame (its end when `end`).
  virtual void revealLater(qint64 messageId, bool end) = 0;
  virtual void scrollToBottom() = 0;
  /// Keeps the pane's back-navigation step in line with ComposerState::escapable().
  virtual void syncBack() = 0;
  /// Another page or a dialog lies over the pane.
  virtual bool underDialog() const = 0;
  /// Loads a history page: older than `before`, or the newest without one.
  virtual void load(std::optional<qint64> before) = 0;
};

}  // namespace tovrin::app
