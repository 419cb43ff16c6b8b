#pragma once

// The chat pane's pins and search panels: dialogs opened over the window, each handing back the
// message chosen in it, which the pane then jumps to. Owned by the pane. UI thread only.

#include <functional>
#include <optional>

#include <QList>
#include <QPointer>
#include <QString>

#include "app/ui/chat/chat_deps.h"

namespace tovrin::app {

class AppLocalizations;
class ChatPane;
class MessagePanel;

class ChatPanels {
 public:
  /// Shows a panel as a dialog; `done` gets the chosen message id or none, also when the dialog
  /// failed.
  using Opener = std::function<void(ChatPane& pane, std::function<void(std::optional<qint64>)> done)>;

  /// What the panels read: the pane's dependencies (none once signed out or gone), the channel,
  /// the names of authors and the texts.
  struct Sources {
    std::function<const ChatDeps*()> deps;
    qint64 channelId = 0;
    QString channelName;
    std::function<QString(const Message&)> authorName;
    std::function<const AppLocalizations&()> texts;
  };

  /// With the search and pins dialogs of the real program; setSearchOpener() and
  /// setPinsOpener() put others in their place.
  ChatPanels(ChatPane& pane, Sources sources);

  void setSearchOpener(Opener opener) { search_ = std::move(opener); }
  void setPinsOpener(Opener opener) { pins_ = std::move(opener); }
  /// Opens the search or the pins; false when there is none to open.
  bool openSearch(std::function<void(std::optional<qint64>)> done);
  bool openPins(std::function<void(std::optional<qint64>)> done);
  /// The pins or search dialog now open, if any.
  MessagePanel* openPanel() const;

 private:
  ChatPane& pane_;
  Sources sources_;
  Opener search_;
  Opener pins_;
  QList<QPointer<MessagePanel>> open_;
};

}  // namespace tovrin::app
