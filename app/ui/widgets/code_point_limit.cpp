/*
 * Holds text fields to a number of code points by giving ScalarLimit::format the value before and
 * after an edit. A line edit does this in a validator, before the text lands. A plain text edit is
 * corrected after the change, so its handler keeps the last accepted text in state shared between
 * calls.
 */
#include "app/ui/widgets/code_point_limit.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QValidator>

#include <memory>

#include "app/state/scalar_limit.h"

namespace tovrin::app {
namespace {

// A validator may rewrite what was typed; Invalid keeps the text as it was.
class CodePointValidator : public QValidator {
 public:
  CodePointValidator(int max, QObject* parent) : QValidator(parent), limit_(max) {}

  State validate(QString& input, int& pos) const override {
    if (codePointCount(input) <= limit_.max()) {
      return Acceptable;
    }
    // validate() is not told the previous text, so the impossible selection end -2 stands for it:
    // when format hands that value back, the edit is refused.
    const TextEditValue invalid{QString(), -2};
    const TextEditValue out = limit_.format(invalid, {input, pos});
    if (out.selectionEnd == -2) {
      return Invalid;
    }
    input = out.text;
    pos = out.selectionEnd;
    return Acceptable;
  }

 private:
  ScalarLimit limit_;
};

}  // namespace

void limitCodePoints(QLineEdit* field, int max) {
  field->setValidator(new CodePointValidator(max, field));
}

void limitCodePoints(QPlainTextEdit* field, int max) {
  auto last = std::make_shared<QString>(field->toPlainText());
  // setPlainText() emits textChanged again; the flag keeps the handler from entering itself.
  auto busy = std::make_shared<bool>(false);
  QObject::connect(field, &QPlainTextEdit::textChanged, field, [field, max, last, busy] {
    if (*busy) {
      return;
    }
    const QString now = field->toPlainText();
    const TextEditValue out = ScalarLimit(max).format({*last, -1}, {now, field->textCursor().position()});
    *last = out.text;
    if (out.text == now) {
      return;
    }
    *busy = true;
    field->setPlainText(out.text);
    QTextCursor cursor = field->textCursor();
    // The old value goes in with -1, so a negative end puts the cursor after the last character.
    cursor.setPosition(out.selectionEnd < 0 ? static_cast<int>(out.text.size()) : out.selectionEnd);
    field->setTextCursor(cursor);
    *busy = false;
  });
}

}  // namespace tovrin::app
