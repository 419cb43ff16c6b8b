#pragma once

// The action sheet of a message: a modal sheet from the bottom edge with its title and one line
// per action; a tap closes the sheet first, then runs the action.

#include <functional>

#include <QColor>
#include <QList>
#include <QString>

#include "app/ui/chat/chat_dialog.h"

namespace tovrin::app {

class MessageSheet : public ChatDialog {
  Q_OBJECT
 public:
  struct Line {
    QString key;
    QString label;
    char32_t icon = 0;
    bool danger = false;
    std::function<void()> run;
  };

  MessageSheet(const QString& titleKey, const QString& title, QList<Line> lines, QWidget* parent);
  /// Taps the line with this key; false when there is none.
  bool tap(const QString& key);
  QStringList keys() const;

 protected:
  QRect placeCard(QSize area) const override;

 private:
  QList<Line> lines_;
};

}  // namespace tovrin::app
