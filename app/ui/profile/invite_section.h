#pragma once

// The settings page's "Invite friends" card: my unused invite links, a copy button per link and
// a new link, at most five at a time.

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/l10n/app_localizations.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tovrin::app {

class InviteBook;
class UiMetrics;

/// "host" or "host:port" of the server address, as the explanation names it.
QString inviteAuthority(const QUrl& server);
/// The width the link is shown in: whole when it fits, else split before "#" when both parts fit;
/// none: shown unchanged and wrapped where the layout breaks it.
std::optional<int> inviteLinkWidth(const QString& link, const std::function<int(const QString&)>& measure,
                                   int available);

class InviteSection : public QWidget {
  Q_OBJECT

 public:
  /// Puts a text on the clipboard; tests give their own.
  using SetClipboard = std::function<void(const QString&)>;

  InviteSection(UiMetrics& metrics, InviteBook& book, QUrl serverAddress, std::shared_ptr<const AppLocalizations> texts,
                SetClipboard clipboard = {}, QWidget* parent = nullptr);

  void setTexts(std::shared_ptr<const AppLocalizations> texts);
  const std::optional<QString>& lastCopied() const { return lastCopied_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();
  void fitLinks();
  void copy(const QString& code);

  struct ShownLink {
    QPointer<QLabel> label;
    QHBoxLayout* row = nullptr;
    QString text;
  };

  UiMetrics& metrics_;
  InviteBook& book_;
  QUrl server_;
  std::shared_ptr<const AppLocalizations> texts_;
  SetClipboard clipboard_;
  std::optional<QString> lastCopied_;
  QLabel* explain_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QPushButton* mint_ = nullptr;
  QLabel* full_ = nullptr;
  QLabel* error_ = nullptr;
  std::vector<ShownLink> links_;
  int fittedWidth_ = -1;
};

}  // namespace tovrin::app
