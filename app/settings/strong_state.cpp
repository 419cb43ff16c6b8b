/*
 * Picks the single line that explains the noise filter: the filter choice decides first, and the
 * reported state matters only when the strong filter is selected.
 */
#include "app/settings/strong_state.h"

namespace tovrin::app {

std::optional<StrongLine> strongLine(const AppLocalizations& texts, NoiseFilter filter,
                                     std::optional<StrongState> state) {
  switch (filter) {
    case NoiseFilter::off:
      return std::nullopt;
    case NoiseFilter::standard:
      return StrongLine{texts.text(TextKey::strongStandardLine), false};
    case NoiseFilter::strong:
      break;
  }
  // Having no capture chain counts as off, so the user sees the plain description and not a
  // warning.
  switch (state.value_or(StrongState::off)) {
    case StrongState::loading:
      return StrongLine{texts.text(TextKey::strongLoadingLine), false};
    case StrongState::fellBehind:
      return StrongLine{texts.text(TextKey::strongFellBehindLine), true};
    case StrongState::unavailable:
      return StrongLine{texts.text(TextKey::strongUnavailableLine), true};
    case StrongState::off:
    case StrongState::ready:
    case StrongState::running:
      break;
  }
  return StrongLine{texts.text(TextKey::strongDescriptionLine), false};
}

}  // namespace tovrin::app
