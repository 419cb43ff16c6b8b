#pragma once

// What the pins and search panels share: a card with a header, a divider and a body that shows
// a spinner, a line or a list of messages; a chosen row closes the dialog with its message id.

#include <functional>
#include <optional>

#include <QColor>
#include <QList>

#include "app/proto/server_records.h"
#include "app/ui/chat/chat_dialog.h"

class QHBoxLayout;
class QToolButton;
class QVBoxLayout;

namespace tovrin::app {

class AppLocalizations;

class MessagePanel : public ChatDialog {
  Q_OBJECT
 public:
  using AuthorName = std::function<QString(const Message&)>;

  /// What the body shows.
  enum class Body { none, spinner, line, list };

  MessagePanel(QString prefix, QSize most, double verticalAlign, AuthorName authorName, const AppLocalizations& texts,
               QWidget* parent);

  /// The id of the row chosen, none when closed otherwise.
  const std::optional<qint64>& chosen() const { return chosen_; }
  void choose(qint64 id);
  Body body() const { return body_; }
  /// The shown line's text (empty unless the body is a line).
  QString lineText() const;

 protected:
  QRect placeCard(QSize area) const override;
  QHBoxLayout* header() const { return header_; }
  const AppLocalizations& texts() const { return texts_; }
  QToolButton* closeButton() const { return close_; }

  void showSpinner();
  /// A centred line in `colour`; `button` (a text button under it) when given.
  void showLine(const QString& key, const QString& text, const QColor& colour, QWidget* button = nullptr);
  void showList(const QList<Message>& messages, bool pinLines);

 private:
  void clearBody();

  QString prefix_;
  QSize most_;
  double verticalAlign_;
  AuthorName authorName_;
  const AppLocalizations& texts_;
  QHBoxLayout* header_ = nullptr;
  QVBoxLayout* bodyLayout_ = nullptr;
  QWidget* bodyView_ = nullptr;
  QToolButton* close_ = nullptr;
  Body body_ = Body::none;
  std::optional<qint64> chosen_;
};

}  // namespace tovrin::app
