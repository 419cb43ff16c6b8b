#pragma once

// The composer's key handling and its length counter, apart from the widget so both are tested
// as plain functions.

#include <functional>
#include <optional>

#include <QString>

#include "app/ui/chat/composer_state.h"

namespace tovrin::app {

/// The actions the pane hands the composer for one build.
struct ComposerActions {
  std::function<void()> submit;
  std::function<void()> paste;  // none while editing or sending
  std::function<bool()> escape;
  std::function<bool(const ComposerKey&)> key;  // the pane's key action
  bool sending = false;
};

enum class KeyPhase { down, repeat, up };

/// True when the composer used the key; false lets the text field (and the views around) have it.
bool composerOnKey(const ComposerActions& actions, const ComposerKey& key, KeyPhase phase);

/// The counter shown beside the field: none up to 1800 code points, else "n / 2000" with
/// `over` set above 2000.
struct LengthCounter {
  QString text;
  bool over = false;
  bool operator==(const LengthCounter&) const = default;
};
std::optional<LengthCounter> lengthCounter(const QString& text);

}  // namespace tovrin::app
