#pragma once

// The pinned messages of a channel, loaded once when the dialog opens (again by "Try again");
// the dialog's result is the chosen message's id.

#include <functional>

#include <QCoro/QCoroTask>

#include "app/proto/rest_bodies.h"
#include "app/ui/chat/message_panel.h"

namespace tovrin::app {

class PinsPanel : public MessagePanel {
  Q_OBJECT
 public:
  using Loader = std::function<QCoro::Task<HistoryResponse>()>;

  PinsPanel(const QString& channelName, Loader loader, AuthorName authorName, const AppLocalizations& texts,
            QWidget* parent);

  /// "Try again": a new load, the spinner until it ends.
  void retry();

 private:
  QCoro::Task<> _load();

  Loader loader_;
  int loads_ = 0;
};

}  // namespace tovrin::app
