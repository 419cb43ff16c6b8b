#pragma once

// Fields limited in code points (not UTF-16 units, as setMaxLength counts).

class QLineEdit;
class QPlainTextEdit;

namespace tovrin::app {

void limitCodePoints(QLineEdit* field, int max);
void limitCodePoints(QPlainTextEdit* field, int max);

}  // namespace tovrin::app
