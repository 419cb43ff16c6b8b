#pragma once

// Searching the messages of a channel on the server, when Enter is pressed; the dialog's result
// is the chosen message's id.

#include <functional>

#include <QCoro/QCoroTask>

#include "app/proto/rest_bodies.h"
#include "app/ui/chat/message_panel.h"

class QLineEdit;

namespace tovrin::app {

class SearchPanel : public MessagePanel {
  Q_OBJECT
 public:
  static constexpr int kMaxQuery = 100;  // Unicode scalar values
  using Search = std::function<QCoro::Task<HistoryResponse>(const QString& query)>;

  SearchPanel(const QString& channelName, Search search, AuthorName authorName, const AppLocalizations& texts,
              QWidget* parent);

  QLineEdit* field() const { return field_; }
  /// Searches for the field's trimmed text; nothing when it is empty.
  void _go();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> run(QString query, int n);

  Search search_;
  QLineEdit* field_ = nullptr;
  int searches_ = 0;
};

}  // namespace tovrin::app
