#pragma once

// The composing side of the chat pane: the text being written, the edit and reply targets, the
// pending images, the notice line, the Escape chain and the per-channel drafts. Owned by the pane
// for one channel; widget-free, so it is tested over a fake ComposerHost.

#include <memory>
#include <optional>
#include <utility>

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include "app/copy/user_line.h"
#include "app/ui/chat/composer_host.h"
#include "base/clock.h"

namespace tovrin::app {

class ComposerMentions;
class VoiceRecordingState;
struct OutboxItem;

/// A key press as the composer sees it.
struct ComposerKey {
  explicit ComposerKey(int key, Qt::KeyboardModifiers modifiers = {}, bool repeat = false, bool composing = false)
      : key(key), modifiers(modifiers), repeat(repeat), composing(composing) {}
  int key = 0;  // Qt::Key
  Qt::KeyboardModifiers modifiers;
  bool repeat = false;
  /// The input method holds a non-empty composing range.
  bool composing = false;
  bool plain() const {
    return (modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0;
  }
};

class ComposerState : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxCodePoints = 2000;
  static constexpr int kExcerptCodePoints = 80;
  static constexpr std::int64_t kNoticeMs = 6000;
  static constexpr int kMaxPending = 10;

  ComposerState(ComposerHost& host, ComposerDeps deps, base::Timers& timers, QObject* parent = nullptr);
  ~ComposerState() override;

  void setMentions(ComposerMentions* mentions) { mentions_ = mentions; }
  void setRecording(VoiceRecordingState* recording) { recording_ = recording; }

  // Submitting and keys.
  QCoro::Task<> submit();
  bool composerKey(const ComposerKey& key);
  bool upEdit(const ComposerKey& key);
  bool onPaneKey(const ComposerKey& key);
  QString hint(const AppLocalizations& texts) const;

  // Editing and replying.
  void startEdit(const Message& message);
  void cancelEdit();
  void giveAsideBack();
  void startReply(const Message& message);
  void cancelReply();
  std::optional<std::pair<QString, QString>> replyTarget(const AppLocalizations& texts) const;

  // The delete confirmation.
  void askDelete(const Message& message);
  void deleteMessage(const Message& message);
  void cancelDelete();

  bool escape();
  bool escapable() const;

  void showNotice(const UserLine& line, bool info = false);
  void clearNotice();

  // Drafts.
  PaneDraft snapshot() const;
  void saveDraft();
  void restoreDraft();
  void onDraftBack(const PaneDraft& draft);
  /// The pane was handed another store: its give-backs now come from that one.
  void moveDrafts(PaneDrafts* drafts);
  void editPending(int n);
  /// The channel's message list changed: an edit or confirmation of a message gone ends.
  void dropGone();
  void removePending(int index);
  void dispose();

  const std::optional<Message>& editing() const { return editing_; }
  const std::optional<qint64>& replyTo() const { return replyTo_; }
  const PendingImages& pending() const { return pending_; }
  PendingImages& pendingList() { return pending_; }
  bool sending() const { return sending_; }
  void setSending(bool on);
  const std::optional<qint64>& confirmDelete() const { return confirmDelete_; }
  const std::optional<UserLine>& notice() const { return notice_; }
  bool noticeInfo() const { return noticeInfo_; }
  bool recordingRuns() const;
  ComposerHost& host() { return host_; }
  const ComposerDeps& deps() const { return deps_; }

 private:
  std::optional<Message> loaded(qint64 id) const;
  PaneDrafts::Receiver takeBack();
  void keepDraft(const PaneDraft& giveBack, bool mounted);

  ComposerHost& host_;
  ComposerDeps deps_;
  base::Timers& timers_;
  ComposerMentions* mentions_ = nullptr;
  VoiceRecordingState* recording_ = nullptr;
  std::optional<Message> editing_;
  std::optional<qint64> replyTo_;
  PendingImages pending_;
  std::shared_ptr<const PaneDraft> aside_;
  bool sending_ = false;
  std::optional<qint64> confirmDelete_;
  std::optional<UserLine> notice_;
  bool noticeInfo_ = false;
  base::TimerId noticeTimer_ = 0;
  PaneDrafts::Receiver takeBack_;
};

/// Unicode code points of a text (a character outside the basic plane counts once).
qsizetype codePoints(const QString& text);

}  // namespace tovrin::app
