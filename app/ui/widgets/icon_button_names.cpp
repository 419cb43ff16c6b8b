#include "app/ui/widgets/icon_button_names.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QTextDocumentFragment>

namespace tovrin::app {
namespace {

constexpr char kGivenName[] = "tovrinTooltipName";

// True for a text with no letters or digits: empty, or icon-font glyphs (private use) and marks.
bool glyphsOnly(const QString& text) {
  for (char32_t c : text.toUcs4()) {
    if (QChar::isLetterOrNumber(c)) {
      return false;
    }
  }
  return true;
}

class TooltipNames : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ToolTipChange) {
      if (auto* button = qobject_cast<QAbstractButton*>(watched)) {
        name(button);
      }
    }
    return false;
  }

 private:
  static void name(QAbstractButton* button) {
    const QString given = button->property(kGivenName).toString();
    if (!button->accessibleName().isEmpty() && button->accessibleName() != given) {
      return;  // named by its maker
    }
    if (!glyphsOnly(button->text())) {
      return;
    }
    // Tooltips are rich text (escaped); the name is what they read as.
    const QString plain = QTextDocumentFragment::fromHtml(button->toolTip()).toPlainText().simplified();
    button->setProperty(kGivenName, plain);
    button->setAccessibleName(plain);
  }
};

}  // namespace

void nameIconButtonsByTooltip() {
  static TooltipNames* names = nullptr;
  if (names == nullptr && qApp != nullptr) {
    names = new TooltipNames(qApp);
    qApp->installEventFilter(names);
  }
}

}  // namespace tovrin::app
