#pragma once

#include <span>

#include "app/l10n/text_keys.h"

namespace tovrin::app {

struct TextEntry {
  TextKey key;
  const char* text;  // UTF-8
};

/// The forms of a counted text; a form a language never picks is null and falls back to `other`.
struct CountedEntry {
  CountedKey key;
  const char* one;
  const char* few;
  const char* many;
  const char* other;
};

/// One language's texts, as written in its table file.
struct TextTable {
  std::span<const TextEntry> texts;
  std::span<const CountedEntry> counted;
  /// The texts that name the operating system, as they read on Linux (`texts` has the Windows wording).
  std::span<const TextEntry> linuxTexts;
};

const TextTable& englishTextTable();
const TextTable& ukrainianTextTable();

}  // namespace tovrin::app
