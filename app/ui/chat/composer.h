#pragma once

// The message input at the foot of the chat pane. Holds no state of its own: the pane builds it
// from its ComposerState and passes the actions; the text field is the pane's and outlives it.

#include <functional>
#include <optional>
#include <utility>

#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>

#include "app/l10n/app_localizations.h"
#include "app/ui/chat/composer_field.h"
#include "app/ui/chat/composer_keys.h"

class QLabel;

namespace tovrin::app {

struct ComposerInputs {
  ComposerActions actions;
  std::function<void()> cancelEdit;
  std::function<void()> cancelReply;
  std::optional<std::pair<QString, QString>> replyTarget;  // (author, excerpt)
  bool editing = false;
  std::optional<QString> notice;
  bool noticeInfo = false;
  QWidget* leading = nullptr;  // the attach and record buttons; none while editing
  QWidget* emojiButton = nullptr;
  QWidget* strip = nullptr;
  QWidget* mentionList = nullptr;
  bool touch = false;
  /// The UI scale its sizes are multiplied by.
  double scale = 1.0;
  QString hint;
};

class Composer : public QWidget {
  Q_OBJECT
 public:
  /// `field` is the pane's text field; the composer lays it out and filters its keys.
  Composer(ComposerField& field, ComposerInputs inputs, const AppLocalizations& texts, QWidget* parent = nullptr);
  ~Composer() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void updateCounter();
  void fitField();

  QPointer<ComposerField> field_;
  ComposerInputs inputs_;
  QLabel* counter_ = nullptr;
  bool composing_ = false;
};

}  // namespace tovrin::app
