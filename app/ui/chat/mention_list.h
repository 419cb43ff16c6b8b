#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <QFrame>
#include <QList>
#include <QSet>

#include "app/proto/server_records.h"

namespace tovrin::app {

/// The candidates shown: (count, first), a window that always holds the selected one.
/// `availableHeight` none means room for every candidate.
std::pair<int, int> mentionWindow(int candidates, int selected, std::optional<double> availableHeight, bool touch);

/// The people offered for a mention, above the composer's input: a window of the candidates that
/// holds the selected one, a dot for who is online. Built anew on each rebuild of the pane; it
/// never takes the focus, so the composer's field keeps its caret.
class MentionList : public QFrame {
  Q_OBJECT
 public:
  struct Inputs {
    QList<User> candidates;  // never empty
    int selected = 0;
    QSet<qint64> online;
    std::function<void(const User&)> pick;
    bool touch = false;
    std::optional<double> availableHeight;
  };

  explicit MentionList(Inputs inputs, QWidget* parent = nullptr);

  /// The shown candidates' names, in order.
  QStringList shownNames() const;

 private:
  Inputs inputs_;
  QStringList shown_;
};

}  // namespace tovrin::app
