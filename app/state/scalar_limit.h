#pragma once

// A text field's limit in Unicode code points, enforced per edit: what was just typed or pasted
// is cut at its end by whole user-perceived characters, never inside an emoji.

#include <QString>

namespace tovrin::app {

/// A field's text and the end of its selection (the cursor); -1 marks no valid selection.
struct TextEditValue {
  QString text;
  int selectionEnd = -1;
  bool operator==(const TextEditValue&) const = default;
};

class ScalarLimit {
 public:
  explicit ScalarLimit(int max) : max_(max) {}

  int max() const { return max_; }
  /// The value the field keeps after an edit from `before` to `after`.
  TextEditValue format(const TextEditValue& before, const TextEditValue& after) const;

 private:
  int max_;
};

/// The number of code points (a surrogate pair counts once).
int codePointCount(const QString& text);
/// The text cut to at most `max` code points by whole user-perceived characters from its end.
QString cutToCodePoints(const QString& text, int max);

}  // namespace tovrin::app
