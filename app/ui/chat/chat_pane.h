#pragma once

// The view of one text channel: its message list with history loading, scroll position and
// jumps, the typing line and the composer. One pane serves one channel for its whole life; the
// embedding view makes a new pane on a channel switch and hands a new World or ChatDeps to the
// living one through update(). UI thread only.

#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QRectF>
#include <QSet>
#include <QWidget>

#include <QCoro/QCoroTask>

#include "app/proto/server_records.h"
#include "app/state/channel_log.h"
#include "app/state/chat_rows.h"
#include "app/state/mentions.h"
#include "app/state/world.h"
#include "app/ui/chat/chat_deps.h"
#include "app/ui/chat/chat_panels.h"
#include "app/ui/chat/composer.h"
#include "app/ui/chat/composer_host.h"
#include "app/ui/chat/emoji_picker.h"
#include "app/ui/chat/scroll_list.h"
#include "app/ui/settings/back_route.h"
#include "app/ui/widgets/avatar.h"
#include "base/clock.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tovrin::app {

class AppLocalizations;
class ComposerMentions;
class ComposerState;
class DropOverlay;
class ImageAttachState;
class VoiceNotesRecorder;
class VoiceRecordingState;
class MessageActions;
class MessagePanel;
class UiMetrics;
class VoicePlayer;

/// What start-up gives every pane (by constructor, never global).
struct ChatPaneEnv {
  std::function<const AppLocalizations&()> texts;
  base::Clock* clock = nullptr;
  base::Timers* timers = nullptr;
  /// Every link of the chat screens opens through this.
  std::function<void(const QUrl&)> openLink;
  /// Makes the message list; none gives the real ChatListView.
  std::function<std::unique_ptr<ScrollList>()> makeList;
  /// The file dialog and the clipboard's images, for attaching; none switches attaching off.
  FileImageSource* imageSource = nullptr;
  /// The emoji picker for reactions; none switches reacting by picker off.
  std::function<QCoro::Task<std::optional<QString>>(std::optional<QRectF> anchor)> pickEmoji;
  /// The emoji picker's catalogue and recents; none leaves the composer without an emoji button
  /// (and reactions without a picker unless pickEmoji is given).
  std::optional<EmojiData> emoji;
  /// Plays voice messages; none shows them as a line ("plays here" says which line).
  VoicePlayer* voicePlayer = nullptr;
  bool voicePlaysHere = true;
  /// Pictures of avatars and image attachments; none shows initials and empty tiles.
  AvatarFiles avatarFiles;
  /// The back-navigation entries of the page that shows the pane; none where the platform has
  /// no back action.
  QPointer<BackRoute> backRoute;
  /// The UI scale and text factor the pane is drawn at and follows; none draws it at 1.
  const UiMetrics* metrics = nullptr;
};

/// History loading (fields of the pane's state).
struct ChatHistoryState {
  bool loadFailed = false;
  std::optional<QSet<qint64>> heldIds;
  std::optional<UnreadMark> unreadMark;
  std::optional<qint64> newFrom;
};

/// Scroll position, anchors, the seek and jumps.
struct ChatScrollState {
  bool atBottom = true;
  bool stickingToBottom = false;
  bool newBelow = false;
  qint64 newBelowCount = 0;
  bool newBelowUncounted = false;
  bool farFromBottom = false;
  std::optional<double> lastMaxExtent;
  double lastPixels = 0;
  bool seeking = false;
  bool seekScheduled = false;
  bool seekWaiting = false;
  int seekPasses = 0;
  int seekLoads = 0;
  int markerPasses = 0;
  int userScrolls = 0;
  std::optional<qint64> anchorId;
  double anchorDelta = 0;
  int anchorUserScrolls = 0;
  std::optional<double> anchorMaxExtent;
  std::optional<double> anchorPixels;
  std::optional<qint64> jumpHighlight;
  std::optional<base::TimerId> jumpHighlightTimer;
};

/// The row list and its panels.
struct ChatListState {
  QList<ChatRow> lastRows;
  bool searchOpen = false;
};

class ChatPane : public QWidget, public ComposerHost {
  Q_OBJECT

 public:
  /// The typing line between the list and the composer is always this high.
  static constexpr int kTypingLinePx = 18;

  static constexpr double kAtEndPx = 40;
  static constexpr double kFarPx = 600;
  static constexpr double kNearTopPx = 200;
  static constexpr double kMarkerGapPx = 8;
  static constexpr int kSeekPasses = 40;
  static constexpr int kSeekLoads = 4;
  static constexpr int kMarkerPasses = 4;
  static constexpr int kJumpPages = 200;
  static constexpr int kSettleTries = 8;
  static constexpr std::int64_t kHighlightMs = 1000;

  ChatPane(Channel channel, WorldPtr world, ChatDeps deps, std::function<void(qint64 user)> openProfile, bool header,
           ChatPaneEnv env, QWidget* parent = nullptr);
  ~ChatPane() override;

  /// A new World or ChatDeps for the same channel.
  void update(WorldPtr world, ChatDeps deps);

  const Channel& channel() const { return channel_; }
  const ChatDeps& deps() const { return deps_; }
  const ChatHistoryState& history() const { return history_; }
  const ChatScrollState& scroll() const { return scroll_; }
  const ChatListState& listState() const { return list_; }
  ScrollList& list() { return *scrollList_; }

  // Shared operations the composer, the actions and the panels use.
  void _followRename();
  ChannelLog _chatLog() const;
  bool _stale() const;
  bool _loading() const;
  std::optional<Message> _messageById(qint64 id) const;
  void _scrollToBottom(int tries = 0);
  void _revealLater(qint64 id, bool end = false);
  void _jumpToMessage(qint64 id);
  QCoro::Task<void> _jumpLoading(qint64 id, bool fromSearch = false);
  /// The pane's notice line; the composer half shows it (by default a label over the composer).
  void _showNotice(const QString& line, bool error);
  /// The message under edit and whose delete waits for a yes; the pane marks their rows.
  void setEditing(std::optional<qint64> id);
  void setConfirmDelete(std::optional<qint64> id);
  /// Where the composer half puts its views: between the typing line and the bottom edge.
  QVBoxLayout* composerArea() const { return composerArea_; }
  /// Called with every action of the list the pane leaves to the composer half (reply, edit,
  /// react, copy, delete, pin, mentions, outbox edit).
  void setActionHandler(std::function<void(const ListAction&)> handler) { actionHandler_ = std::move(handler); }

  /// Just before an older page is merged: the reading anchor, when the list has a position.
  void captureAnchorBeforeMerge();

  /// Rebuilds the list from the current World and state.
  void rebuild() override;

  /// The composing half: its state, and the plain input the pane shows until a richer one is set.
  ComposerState* composer() const { return composer_.get(); }
  MessageActions* actions() const { return actions_.get(); }
  ComposerField* input() const { return input_; }
  Composer* composerView() const { return composerView_; }
  ComposerMentions* mentions() const { return mentions_.get(); }
  const MembersLookup& memberLookup() const { return memberLookup_; }
  ImageAttachState* images() const { return images_.get(); }
  VoiceRecordingState* recording() const { return recording_.get(); }

  // ComposerHost
  bool mounted() const override { return true; }
  qint64 channelId() const override { return channel_.id; }
  QString channelName() const override { return channel_.name; }
  WorldPtr world() const override { return world_; }
  QList<Message> loadedMessages() const override;
  TextValue composerValue() const override;
  void setComposerValue(const TextValue& value) override;
  bool composerHasFocus() const override;
  void focusComposer() override;
  void focusPane() override;
  void revealLater(qint64 messageId, bool end) override { _revealLater(messageId, end); }
  void scrollToBottom() override { _scrollToBottom(); }
  void syncBack() override;
  bool underDialog() const override;
  void load(std::optional<qint64> before) override { spawnLoad(before); }

  /// Shows a panel (search or pins) as a dialog in place of the real one.
  using PanelOpener = ChatPanels::Opener;
  void setSearchOpener(PanelOpener opener) { panels_->setSearchOpener(std::move(opener)); }
  void setPinsOpener(PanelOpener opener) { panels_->setPinsOpener(std::move(opener)); }
  /// The Escape chain of the composer half; true when it used the key.
  void setEscapeHandler(std::function<bool()> handler) { escapeHandler_ = std::move(handler); }
  void setNoticeHandler(std::function<void(const QString&, bool error)> handler) {
    noticeHandler_ = std::move(handler);
  }

  // Named operations the buttons and tests use.
  void pressNewMessages();
  void pressJumpNewest();
  void _openSearch();
  void _openPins();
  /// The pins or search dialog now open, if any.
  MessagePanel* openPanel() const { return panels_->openPanel(); }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  bool shownOnce_ = false;
  // The one back step registered while something can be escaped.
  BackRoute::Step backEntry_ = 0;
  bool popping_ = false;
  void _onBackStep(BackRoute::Step step);
  // History loading.
  void spawnLoad(std::optional<qint64> before);
  QCoro::Task<void> _load(std::optional<qint64> before = std::nullopt);
  QCoro::Task<bool> _fetch(qint64 channelId, std::optional<qint64> before);
  void _maybeLoadOlder();
  void _retry();
  void _afterRefetch();
  void _resolveNewFrom();
  void _reportEnd();

  // Following the end, the anchor, the seek and jumps.
  void _onScroll();
  void _onUserScroll(ScrollDirection direction);
  void _onMetrics();
  void _keepInView();
  void _open();
  void _captureAnchor();
  void _restoreAnchor(int attempt = 0);
  std::optional<double> _steer(qint64 id);
  void _seekLater();
  void _seek();
  QCoro::Task<void> _seekAfterLoads();
  void _endSeek(bool atEnd = false);
  void _settleOn(qint64 id, int tries);
  std::optional<double> _revealTarget(qint64 id, double current, bool end = false) const;
  std::optional<RowBox> _rowBox(const QString& key) const;
  void _dropAnchor();
  void _rowsChanged(const MessageList& oldList, const MessageList& newList);

  // The row list and its panels.
  QList<ChatRow> _rows() const;
  TopRow _top(const ChannelLog& log) const;
  bool _canSearch() const { return world_ && world_->searchSupported; }
  bool _canPin() const { return world_ && world_->pinsSupported; }
  bool _searchKey(QKeyEvent* event);
  void _onAction(const ListAction& action);
  void _afterFrame(std::function<void()> callback);
  /// Completes after the next layout pass, or soon after the pane is gone.
  QCoro::Task<void> nextFrame();
  void _jumpTo(double offset);
  double _clampOffset(double offset) const;
  void _refreshOverlays();
  void _refreshTyping();
  void _watchOutbox();
  void _buildFrame(bool header);
  /// Sizes, fonts and the list's magnification at the current UI scale.
  void _applyScale();
  int _px(double logical) const;
  void _buildComposer();
  ComposerDeps _composerDeps() const;
  void _composerAction(const ListAction& action);
  ComposerInputs _composerInputs();
  QString _composerShape() const;
  void _refreshComposer();
  bool _inputKey(QKeyEvent* event);
  const AppLocalizations& texts() const;
  void _installPanels();

  Channel channel_;
  WorldPtr world_;
  ChatDeps deps_;
  std::function<void(qint64)> openProfile_;
  bool header_ = true;
  ChatPaneEnv env_;
  ChatHistoryState history_;
  ChatScrollState scroll_;
  ChatListState list_;
  std::optional<qint64> editing_;
  std::optional<qint64> confirmDelete_;
  std::unique_ptr<ScrollList> scrollList_;
  std::function<void(const ListAction&)> actionHandler_;
  std::unique_ptr<ChatPanels> panels_;
  std::function<bool()> escapeHandler_;
  std::function<void(const QString&, bool)> noticeHandler_;
  QList<std::weak_ptr<HistoryLoad>> frameGates_;
  QMetaObject::Connection serverErrors_;
  QMetaObject::Connection typingChanged_;
  QMetaObject::Connection outboxChanged_;
  SendOutbox* watchedOutbox_ = nullptr;
  std::shared_ptr<HistoryLoads> ownLoads_ = std::make_shared<HistoryLoads>();
  int listGeneration_ = 0;
  MessageList builtFrom_;
  std::optional<qint64> builtNewFrom_;
  QList<const OutboxItem*> builtOutbox_;
  MembersLookup memberLookup_;

  QWidget* headerBar_ = nullptr;
  QLabel* headerTitle_ = nullptr;
  QWidget* listArea_ = nullptr;
  QPushButton* newMessagesChip_ = nullptr;
  QToolButton* jumpNewest_ = nullptr;
  QToolButton* pinsOverlay_ = nullptr;
  QToolButton* searchButton_ = nullptr;
  QToolButton* pinsButton_ = nullptr;
  QLabel* typingLine_ = nullptr;
  QLabel* notice_ = nullptr;
  QVBoxLayout* composerArea_ = nullptr;
  ComposerField* input_ = nullptr;
  bool settingInput_ = false;
  std::unique_ptr<VoiceNotesRecorder> recorder_;
  std::unique_ptr<ComposerState> composer_;
  std::unique_ptr<MessageActions> actions_;
  std::unique_ptr<ComposerMentions> mentions_;
  std::unique_ptr<ImageAttachState> images_;
  std::unique_ptr<VoiceRecordingState> recording_;
  QPointer<Composer> composerView_;
  QString composerShape_;
  DropOverlay* dropOverlay_ = nullptr;
};

}  // namespace tovrin::app
