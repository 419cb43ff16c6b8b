/*
 * Offers a key to the pane's action first, then maps it to submit, paste or escape, and words the
 * length counter. The result tells the caller whether the field still gets the key.
 */
#include "app/ui/chat/composer_keys.h"

namespace tovrin::app {

bool composerOnKey(const ComposerActions& actions, const ComposerKey& key, KeyPhase phase) {
  if (actions.sending) {
    return false;  // the field is read-only
  }
  if (phase != KeyPhase::up && actions.key) {
    const ComposerKey forPane(key.key, key.modifiers, phase == KeyPhase::repeat, key.composing);
    if (actions.key(forPane)) {
      return true;
    }
  }
  // Repeats and releases stop here, so a held Enter submits once.
  if (phase != KeyPhase::down) {
    return false;
  }
  if (key.key == Qt::Key_Return || key.key == Qt::Key_Enter) {
    if ((key.modifiers & Qt::ShiftModifier) != 0 || key.composing) {
      return false;  // a line break, or the input method commits its text
    }
    if (actions.submit) {
      actions.submit();
    }
    return true;
  }
  if (key.key == Qt::Key_V && (key.modifiers & Qt::ControlModifier) != 0) {
    if (actions.paste) {
      actions.paste();
    }
    return false;  // the field still pastes the text
  }
  if (key.key == Qt::Key_Escape) {
    return actions.escape && actions.escape();
  }
  return false;
}

std::optional<LengthCounter> lengthCounter(const QString& text) {
  // Spaces at the ends count here while ComposerState::submit() trims first, so 2000 characters
  // and a trailing space show as over but can still be sent.
  const qsizetype n = codePoints(text);
  if (n <= 1800) {
    return std::nullopt;
  }
  return LengthCounter{QStringLiteral("%1 / %2").arg(n).arg(ComposerState::kMaxCodePoints),
                       n > ComposerState::kMaxCodePoints};
}

}  // namespace tovrin::app
