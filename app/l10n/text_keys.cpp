/*
 * Turns a key back into its spelling by expanding the shared lists into switch cases, so a newly
 * listed name gets its case with no edit here.
 */
#include "app/l10n/text_keys.h"

namespace tovrin::app {

const char* textKeyName(TextKey key) {
  switch (key) {
#define TOVRIN_TEXT_KEY(name) \
  case TextKey::name:         \
    return #name;
    TOVRIN_LINE_TEXTS(TOVRIN_TEXT_KEY)
    TOVRIN_OTHER_TEXTS(TOVRIN_TEXT_KEY)
#undef TOVRIN_TEXT_KEY
  }
  // Reached only by a value cast in from outside the enum, since each listed key returns from its
  // own case.
  return "";
}

const char* countedKeyName(CountedKey key) {
  switch (key) {
#define TOVRIN_TEXT_KEY(name) \
  case CountedKey::name:      \
    return #name;
    TOVRIN_COUNTED_TEXTS(TOVRIN_TEXT_KEY)
#undef TOVRIN_TEXT_KEY
  }
  return "";
}

}  // namespace tovrin::app
