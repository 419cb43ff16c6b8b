#pragma once

// The view of one text channel: its message list, the typing line and the composer. The pane
// lays them out and wires its three sides together: the history (ChatHistory), the composing
// (ChatComposer) and the panels (ChatPanels). One pane serves one channel for its whole life; the
// embedding view makes a new pane on a channel switch and hands a new World or ChatDeps to the
// living one through update(). UI thread only.

#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <QCoro/QCoroTask>

#include "app/proto/server_records.h"
#include "app/state/channel_log.h"
#include "app/state/chat_rows.h"
#include "app/state/mentions.h"
#include "app/state/world.h"
#include "app/ui/chat/chat_composer.h"
#include "app/ui/chat/chat_deps.h"
#include "app/ui/chat/chat_history.h"
#include "app/ui/chat/chat_panels.h"
#include "app/ui/chat/composer.h"
#include "app/ui/chat/composer_host.h"
#include "app/ui/chat/emoji_picker.h"
#include "app/ui/chat/scroll_list.h"
#include "app/ui/settings/back_route.h"
#include "app/ui/widgets/avatar.h"
#include "base/clock.h"

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tovrin::app {

class AppLocalizations;
class ChatListView;
class ComposerMentions;
class ComposerState;
class ImageAttachState;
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

/// The row list.
struct ChatListState {
  QList<ChatRow> lastRows;
};

class ChatPane : public QWidget, public ComposerHost {
  Q_OBJECT

 public:
  /// The typing line between the list and the composer is always this high.
  static constexpr int kTypingLinePx = 18;

  ChatPane(Channel channel, WorldPtr world, ChatDeps deps, std::function<void(qint64 user)> openProfile, bool header,
           ChatPaneEnv env, QWidget* parent = nullptr);
  ~ChatPane() override;

  /// A new World or ChatDeps for the same channel.
  void update(WorldPtr world, ChatDeps deps);

  const Channel& channel() const { return channel_; }
  const ChatDeps& deps() const { return deps_; }
  const ChatHistoryState& history() const { return chatHistory_->state(); }
  const ChatScrollState& scroll() const { return chatHistory_->scroll(); }
  std::optional<qint64> jumpHighlight() const { return chatHistory_->jumpHighlight(); }
  const ChatListState& listState() const { return list_; }
  ScrollList& list() { return *scrollList_; }
  ChatPanels& panels() const { return *panels_; }

  std::optional<Message> _messageById(qint64 id) const;
  QCoro::Task<void> _jumpLoading(qint64 id, bool fromSearch = false) {
    return chatHistory_->_jumpLoading(id, fromSearch);
  }

  /// Rebuilds the list from the current World and state.
  void rebuild() override;

  /// The composing half: its state, and the plain input the pane shows until a richer one is set.
  ComposerState* composer() const { return chatComposer_->state(); }
  MessageActions* actions() const { return chatComposer_->actions(); }
  ComposerField* input() const { return chatComposer_->input(); }
  Composer* composerView() const { return chatComposer_->view(); }
  ComposerMentions* mentions() const { return chatComposer_->mentions(); }
  const MembersLookup& memberLookup() const { return memberLookup_; }
  ImageAttachState* images() const { return chatComposer_->images(); }
  VoiceRecordingState* recording() const { return chatComposer_->recording(); }

  // ComposerHost
  bool mounted() const override { return true; }
  qint64 channelId() const override { return channel_.id; }
  QString channelName() const override { return channel_.name; }
  WorldPtr world() const override { return world_; }
  QList<Message> loadedMessages() const override;
  TextValue composerValue() const override { return chatComposer_->value(); }
  void setComposerValue(const TextValue& value) override { chatComposer_->setValue(value); }
  bool composerHasFocus() const override { return chatComposer_->hasFocus(); }
  void focusComposer() override { chatComposer_->focus(); }
  void focusPane() override;
  void revealLater(qint64 messageId, bool end) override { chatHistory_->_revealLater(messageId, end); }
  void scrollToBottom() override { chatHistory_->_scrollToBottom(); }
  void syncBack() override { chatComposer_->syncBack(); }
  bool underDialog() const override;
  void load(std::optional<qint64> before) override { chatHistory_->spawnLoad(before); }

  /// Shows a panel (search or pins) as a dialog in place of the real one.
  using PanelOpener = ChatPanels::Opener;
  void setSearchOpener(PanelOpener opener) { panels_->setSearchOpener(std::move(opener)); }
  void setPinsOpener(PanelOpener opener) { panels_->setPinsOpener(std::move(opener)); }

  // Named operations the buttons and tests use.
  void pressNewMessages() { chatHistory_->pressNewMessages(); }
  void pressJumpNewest() { chatHistory_->pressJumpNewest(); }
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
  void _followRename();
  QList<ChatRow> _rows() const;
  TopRow _top(const ChannelLog& log) const;
  bool _canSearch() const { return world_ && world_->searchSupported; }
  bool _canPin() const { return world_ && world_->pinsSupported; }
  void _onAction(const ListAction& action);
  void _refreshOverlays();
  void _refreshTyping();
  void _refreshComposer();
  void _watchOutbox();
  void _buildFrame(bool header);
  /// Sizes, fonts and the list's magnification at the current UI scale.
  void _applyScale();
  int _px(double logical) const;
  void _buildHistory();
  void _buildComposer();
  void _installPanels();
  /// The pane's notice line, where no composer shows it.
  void _showNotice(const QString& line, bool error);
  const AppLocalizations& texts() const;

  bool shownOnce_ = false;
  Channel channel_;
  WorldPtr world_;
  ChatDeps deps_;
  std::function<void(qint64)> openProfile_;
  bool header_ = true;
  ChatPaneEnv env_;
  ChatListState list_;
  std::optional<qint64> editing_;
  std::optional<qint64> confirmDelete_;
  std::unique_ptr<ScrollList> scrollList_;
  ChatListView* listView_ = nullptr;  // the list when the pane made its own
  std::unique_ptr<ChatHistory> chatHistory_;
  std::unique_ptr<ChatComposer> chatComposer_;
  std::unique_ptr<ChatPanels> panels_;
  QMetaObject::Connection serverErrors_;
  QMetaObject::Connection typingChanged_;
  QMetaObject::Connection outboxChanged_;
  SendOutbox* watchedOutbox_ = nullptr;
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
};

}  // namespace tovrin::app
