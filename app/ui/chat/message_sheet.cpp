/*
 * Builds a column of flat buttons under a heading, one per entry in lines_, and turns a click into
 * that entry's action. The constructor ties each button to a key rather than to its action. A
 * click goes through tap(), which looks the key up in lines_, so calling tap() directly takes the
 * same path as a click.
 */
#include "app/ui/chat/message_sheet.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {

MessageSheet::MessageSheet(const QString& titleKey, const QString& title, QList<Line> lines, QWidget* parent)
    : ChatDialog(parent), lines_(std::move(lines)) {
  setObjectName(QStringLiteral("message-sheet"));
  auto* column = new QVBoxLayout(card());
  column->setContentsMargins(0, 12, 0, 8);
  column->setSpacing(0);
  auto* heading = new QLabel(title, card());
  heading->setObjectName(titleKey);
  // Markup in the title is shown as typed and not interpreted.
  heading->setTextFormat(Qt::PlainText);
  heading->setWordWrap(true);
  heading->setMaximumHeight(heading->fontMetrics().lineSpacing() * 2 + 2);
  heading->setContentsMargins(16, 0, 16, 8);
  heading->setStyleSheet(QStringLiteral("color: %1;").arg(palette::dim.name()));
  column->addWidget(heading);
  for (const Line& line : lines_) {
    auto* button = new QPushButton(line.label, card());
    button->setIcon(glyphIconPx(line.icon, 20, line.danger ? palette::error : palette::bright));
    button->setIconSize(QSize(20, 20));
    button->setObjectName(line.key);
    button->setFlat(true);
    button->setAutoDefault(false);
    button->setMinimumHeight(48);
    button->setStyleSheet(QStringLiteral("text-align: left; padding-left: 16px; color: %1;")
                              .arg(line.danger ? palette::error.name() : palette::bright.name()));
    const QString key = line.key;
    connect(button, &QPushButton::clicked, this, [this, key] { tap(key); });
    column->addWidget(button);
  }
}

// Searches in list order, so of two lines with the same key only the first can run. An entry with
// an empty run still closes the sheet and returns true.
bool MessageSheet::tap(const QString& key) {
  for (const Line& line : lines_) {
    if (line.key == key) {
      const std::function<void()> run = line.run;
      accept();  // the sheet closes first
      if (run) {
        run();
      }
      return true;
    }
  }
  return false;
}

QStringList MessageSheet::keys() const {
  QStringList out;
  for (const Line& line : lines_) {
    out << line.key;
  }
  return out;
}

QRect MessageSheet::placeCard(QSize area) const {
  // Full width and flush with the bottom edge: a card 300 high in an area of 800 starts at 500,
  // one of 900 is cut to 800 and starts at 0.
  const int h = std::min(card()->sizeHint().height(), area.height());
  return QRect(0, area.height() - h, area.width(), h);
}

}  // namespace tovrin::app
