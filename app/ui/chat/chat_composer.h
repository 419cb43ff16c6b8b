#pragma once

// The composing side of the chat pane as the pane drives it: the input field, the composer state
// with its drafts, mentions, attachments and voice notes, the composer's views, the message
// actions the list hands over, drops on the pane and the pane's back step while something can be
// escaped. Owned by the pane, whose widget it draws into. UI thread only.

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>

#include <QCoro/QCoroTask>

#include "app/state/text_value.h"
#include "app/ui/chat/chat_deps.h"
#include "app/ui/chat/chat_list_model.h"
#include "app/ui/chat/composer.h"
#include "app/ui/chat/composer_host.h"
#include "app/ui/chat/emoji_picker.h"
#include "app/ui/settings/back_route.h"
#include "base/clock.h"

class QDragEnterEvent;
class QDropEvent;
class QEvent;
class QKeyEvent;
class QVBoxLayout;
class QWidget;

namespace tovrin::app {

class AppLocalizations;
class ComposerMentions;
class ComposerState;
class DropOverlay;
class ImageAttachState;
class MessageActions;
class ScrollList;
class UiMetrics;
class VoiceNotesRecorder;
class VoiceRecordingState;

// A QObject so that its callbacks and tasks can tell it is gone.
class ChatComposer : public QObject {
 public:
  /// What the pane gives it besides itself.
  struct Setup {
    std::function<const AppLocalizations&()> texts;
    base::Clock* clock = nullptr;
    base::Timers* timers = nullptr;
    FileImageSource* imageSource = nullptr;
    std::function<QCoro::Task<std::optional<QString>>(std::optional<QRectF> anchor)> pickEmoji;
    std::optional<EmojiData> emoji;
    std::function<void(qint64 user)> openProfile;
    QPointer<BackRoute> backRoute;
    const UiMetrics* metrics = nullptr;
    /// Where its views go: between the typing line and the bottom edge.
    QVBoxLayout* area = nullptr;
    std::function<std::optional<Message>(qint64 id)> messageById;
  };

  /// `deps` is the pane's record, read when used, so a new ChatDeps reaches it; `list` is where
  /// the React button of a row is.
  ChatComposer(ComposerHost& host, QWidget& pane, const ChatDeps& deps, ScrollList& list, Setup setup);
  ~ChatComposer() override;

  /// Puts the input in place and, with timers, the composing state behind it (after the pane
  /// holds this, as the state reads the composer value through the pane).
  void build();
  /// Gives the field back and ends the state while the pane still stands.
  void dispose();

  ComposerState* state() const { return state_.get(); }
  MessageActions* actions() const { return actions_.get(); }
  ComposerField* input() const { return input_; }
  Composer* view() const { return view_; }
  ComposerMentions* mentions() const { return mentions_.get(); }
  ImageAttachState* images() const { return images_.get(); }
  VoiceRecordingState* recording() const { return recording_.get(); }

  /// The views follow the state; built again only when what they show changed.
  void refresh();
  /// The outbox and the drafts of a new ChatDeps.
  void followDeps(const ChatDeps& old);
  /// A list action the pane leaves to the composer (reply, edit, react, copy, delete, pin, outbox
  /// edit).
  void action(const ListAction& action);
  /// Escape over the pane; true when it used the key.
  bool escape();
  /// Events of the input seen by the pane's application-wide filter; true when used.
  bool inputEvent(QObject* watched, QEvent* event);

  void dragEnter(QDragEnterEvent* event);
  void dragLeave();
  void drop(QDropEvent* event);

  TextValue value() const;
  void setValue(const TextValue& value);
  bool hasFocus() const;
  void focus();
  void syncBack();

 private:
  ComposerDeps _composerDeps() const;
  ComposerInputs _composerInputs();
  QString _composerShape() const;
  bool _inputKey(QKeyEvent* event);
  void _onBackStep(BackRoute::Step step);
  int px(double logical) const;
  const AppLocalizations& texts() const { return setup_.texts(); }

  ComposerHost& host_;
  QWidget& pane_;
  const ChatDeps& deps_;
  ScrollList& list_;
  Setup setup_;
  ComposerField* input_ = nullptr;
  bool settingInput_ = false;
  std::unique_ptr<VoiceNotesRecorder> recorder_;
  std::unique_ptr<ComposerState> state_;
  std::unique_ptr<MessageActions> actions_;
  std::unique_ptr<ComposerMentions> mentions_;
  std::unique_ptr<ImageAttachState> images_;
  std::unique_ptr<VoiceRecordingState> recording_;
  QPointer<Composer> view_;
  QString shape_;
  DropOverlay* dropOverlay_ = nullptr;
  // The one back step registered while something can be escaped.
  BackRoute::Step backEntry_ = 0;
  bool popping_ = false;
};

}  // namespace tovrin::app
