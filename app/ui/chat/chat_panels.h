#pragma once

// The chat pane's pins and search panels: dialogs opened over the window, each handing back the
// message chosen in it, which the pane then jumps to, and the search key. Owned by the pane. UI
// thread only.

#include <functional>
#include <optional>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "app/ui/chat/chat_deps.h"

class QKeyEvent;
class QWidget;

namespace tovrin::app {

class AppLocalizations;
class MessagePanel;

// A QObject so that its callbacks and tasks can tell it is gone.
class ChatPanels : public QObject {
 public:
  /// Shows a panel as a dialog over `pane`; `done` gets the chosen message id or none, also when
  /// the dialog failed.
  using Opener = std::function<void(QWidget& pane, std::function<void(std::optional<qint64>)> done)>;

  /// What the panels read: the pane's dependencies (none once signed out or gone), the channel,
  /// the names of authors and the texts.
  struct Sources {
    std::function<const ChatDeps*()> deps;
    qint64 channelId = 0;
    QString channelName;
    std::function<QString(const Message&)> authorName;
    std::function<const AppLocalizations&()> texts;
    /// The server searches messages: the search key works only then.
    std::function<bool()> canSearch;
    /// Shows the message chosen in a panel.
    std::function<void(qint64 id, bool fromSearch)> jump;
  };

  /// With the search and pins dialogs of the real program; setSearchOpener() and
  /// setPinsOpener() put others in their place.
  ChatPanels(QWidget& pane, Sources sources);

  void setSearchOpener(Opener opener) { search_ = std::move(opener); }
  void setPinsOpener(Opener opener) { pins_ = std::move(opener); }
  /// Opens the search (once at a time) or the pins; the message chosen is jumped to.
  void _openSearch();
  void _openPins();
  bool searchOpen() const { return searchOpen_; }
  /// Ctrl+F (the F key of any layout) opens the search; true when the key was used.
  bool searchKey(QKeyEvent* event);
  /// The pins or search dialog now open, if any.
  MessagePanel* openPanel() const;

 private:
  QWidget& pane_;
  Sources sources_;
  Opener search_;
  Opener pins_;
  bool searchOpen_ = false;
  QList<QPointer<MessagePanel>> open_;
};

}  // namespace tovrin::app
