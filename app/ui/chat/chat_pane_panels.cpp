// The chat pane's pins and search panels: dialogs opened over the window, whose chosen message
// the pane jumps to.

#include <QPointer>

#include "app/net/api_exception.h"
#include "app/ui/chat/chat_pane.h"
#include "app/ui/chat/pins_panel.h"
#include "app/ui/chat/search_panel.h"

namespace tovrin::app {

namespace {

// Thrown out of the panel's search and load callbacks once the pane is gone or the needed function
// in deps_ is unset.
ApiException signedOut() {
  return ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
}

// Opens the dialog and hands its result to `done` once it closed by any means.
void showPanel(MessagePanel* panel, std::function<void(std::optional<qint64>)> done) {
  // Qt puts the deletion off to the event loop, so chosen() can still be read in the finished
  // handler.
  panel->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(panel, &QDialog::finished, panel, [panel, done = std::move(done)](int) { done(panel->chosen()); });
  panel->open();
}

}  // namespace

QString ChatPane::_authorName(const Message& message) const {
  return world_->nameOf(message.authorId, message.author);
}

void ChatPane::_installPanels() {
  const qint64 channel = channel_.id;
  // An opener that is already set is kept, so installing twice changes nothing.
  if (!searchOpener_) {
    searchOpener_ = [channel](ChatPane& pane, std::function<void(std::optional<qint64>)> done) {
      // The callbacks may run after the pane is gone; then the search throws and the author falls
      // back to message.author.
      const QPointer<ChatPane> self(&pane);
      SearchPanel::Search search = [self, channel](const QString& query) -> QCoro::Task<HistoryResponse> {
        if (!self || !self->deps_.search) {
          throw signedOut();
        }
        return self->deps_.search(channel, query);
      };
      auto* panel = new SearchPanel(
          pane.channel_.name, std::move(search),
          [self](const Message& m) { return self ? self->_authorName(m) : m.author; }, pane.texts(), &pane);
      pane.openPanels_.append(panel);
      showPanel(panel, std::move(done));
    };
  }
  if (!pinsOpener_) {
    pinsOpener_ = [channel](ChatPane& pane, std::function<void(std::optional<qint64>)> done) {
      const QPointer<ChatPane> self(&pane);
      // A plain function that passes on the task of deps_.pins, so signedOut() is thrown by the
      // call itself, before there is a task to await.
      PinsPanel::Loader loader = [self, channel]() -> QCoro::Task<HistoryResponse> {
        if (!self || !self->deps_.pins) {
          throw signedOut();
        }
        return self->deps_.pins(channel);
      };
      auto* panel = new PinsPanel(
          pane.channel_.name, std::move(loader),
          [self](const Message& m) { return self ? self->_authorName(m) : m.author; }, pane.texts(), &pane);
      pane.openPanels_.append(panel);
      showPanel(panel, std::move(done));
    };
  }
}

// Closed panels leave null entries in openPanels_, hence the null test; of several visible panels
// the one opened first is returned.
MessagePanel* ChatPane::openPanel() const {
  for (const QPointer<MessagePanel>& panel : openPanels_) {
    if (panel && panel->isVisible()) {
      return panel;
    }
  }
  return nullptr;
}

}  // namespace tovrin::app
