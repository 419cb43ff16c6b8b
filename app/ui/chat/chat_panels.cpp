/*
 * Builds the search and pins dialogs and passes the message chosen in one of them to
 * sources_.jump, with a flag telling which dialog it came from. The constructor fills two
 * replaceable openers; _openSearch() and _openPins() run them with a callback that does nothing
 * once this object is gone. searchOpen_ is set before the search opener runs and cleared by its
 * callback, so an opener has to call `done` however its dialog ends, or the search cannot be
 * opened again.
 */
#include "app/ui/chat/chat_panels.h"

#include <QApplication>
#include <QKeyEvent>

#include "app/net/api_exception.h"
#include "app/ui/chat/pins_panel.h"
#include "app/ui/chat/search_panel.h"

namespace tovrin::app {

namespace {

constexpr int kFKeyScanCode = 41;  // the physical F key on X11, whatever the layout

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

ChatPanels::ChatPanels(QWidget& pane, Sources sources) : pane_(pane), sources_(std::move(sources)) {
  search_ = [this](QWidget& on, std::function<void(std::optional<qint64>)> done) {
    // The callbacks hold a copy of the sources and not `this`, so a request made by a dialog does
    // not depend on this object. deps() is asked anew at every request, which is how a sign-out
    // while the dialog is open is noticed.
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
  pins_ = [this](QWidget& on, std::function<void(std::optional<qint64>)> done) {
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

void ChatPanels::_openSearch() {
  if (searchOpen_ || !search_) {
    return;
  }
  const QPointer<ChatPanels> self(this);
  searchOpen_ = true;  // before: a dialog may close at once
  search_(pane_, [self](std::optional<qint64> chosen) {
    if (!self) {
      return;
    }
    self->searchOpen_ = false;
    if (chosen && self->sources_.jump) {
      self->sources_.jump(*chosen, true);
    }
  });
}

void ChatPanels::_openPins() {
  if (!pins_) {
    return;
  }
  const QPointer<ChatPanels> self(this);
  pins_(pane_, [self](std::optional<qint64> chosen) {
    if (self && chosen && self->sources_.jump) {
      self->sources_.jump(*chosen, false);
    }
  });
}

bool ChatPanels::searchKey(QKeyEvent* event) {
  if (!sources_.canSearch || !sources_.canSearch()) {
    return false;
  }
  // A dialog or page above the pane keeps the key.
  if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != pane_.window()) {
    return false;
  }
  // The keypad bit is masked out and the rest must be Ctrl alone, so Ctrl+Shift+F is left to
  // others.
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  if (mods != Qt::ControlModifier) {
    return false;
  }
  if (event->key() != Qt::Key_F && event->nativeScanCode() != kFKeyScanCode) {
    return false;
  }
  // With the search already open the key does nothing but still counts as used.
  if (!searchOpen_) {
    _openSearch();
  }
  return true;
}

MessagePanel* ChatPanels::openPanel() const {
  // Entries turn null when their dialog is deleted, so both tests are needed.
  for (const QPointer<MessagePanel>& panel : open_) {
    if (panel && panel->isVisible()) {
      return panel;
    }
  }
  return nullptr;
}

}  // namespace tovrin::app
