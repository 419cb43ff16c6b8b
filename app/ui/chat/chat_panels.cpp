#include "app/ui/chat/chat_panels.h"

#include "app/net/api_exception.h"
#include "app/ui/chat/chat_pane.h"
#include "app/ui/chat/pins_panel.h"
#include "app/ui/chat/search_panel.h"

namespace tovrin::app {

namespace {

ApiException signedOut() {
  return ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
}

// Opens the dialog and hands its result to `done` once it closed by any means.
void showPanel(MessagePanel* panel, std::function<void(std::optional<qint64>)> done) {
  panel->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(panel, &QDialog::finished, panel, [panel, done = std::move(done)](int) { done(panel->chosen()); });
  panel->open();
}

}  // namespace

ChatPanels::ChatPanels(ChatPane& pane, Sources sources) : pane_(pane), sources_(std::move(sources)) {
  search_ = [this](ChatPane& on, std::function<void(std::optional<qint64>)> done) {
    const Sources s = sources_;
    SearchPanel::Search search = [s](const QString& query) -> QCoro::Task<HistoryResponse> {
      const ChatDeps* deps = s.deps();
      if (!deps || !deps->search) {
        throw signedOut();
      }
      return deps->search(s.channelId, query);
    };
    auto* panel = new SearchPanel(s.channelName, std::move(search), s.authorName, s.texts(), &on);
    open_.append(panel);
    showPanel(panel, std::move(done));
  };
  pins_ = [this](ChatPane& on, std::function<void(std::optional<qint64>)> done) {
    const Sources s = sources_;
    PinsPanel::Loader loader = [s]() -> QCoro::Task<HistoryResponse> {
      const ChatDeps* deps = s.deps();
      if (!deps || !deps->pins) {
        throw signedOut();
      }
      return deps->pins(s.channelId);
    };
    auto* panel = new PinsPanel(s.channelName, std::move(loader), s.authorName, s.texts(), &on);
    open_.append(panel);
    showPanel(panel, std::move(done));
  };
}

bool ChatPanels::openSearch(std::function<void(std::optional<qint64>)> done) {
  if (!search_) {
    return false;
  }
  search_(pane_, std::move(done));
  return true;
}

bool ChatPanels::openPins(std::function<void(std::optional<qint64>)> done) {
  if (!pins_) {
    return false;
  }
  pins_(pane_, std::move(done));
  return true;
}

MessagePanel* ChatPanels::openPanel() const {
  for (const QPointer<MessagePanel>& panel : open_) {
    if (panel && panel->isVisible()) {
      return panel;
    }
  }
  return nullptr;
}

}  // namespace tovrin::app
