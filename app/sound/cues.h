#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

#include "app/settings/settings_types.h"

namespace tovrin::app {

/// The cue sounds, each synthesized into a WAV file named after it.
enum class Cue {
  joined,
  left,
  friendJoined,
  friendLeft,
  friendLive,
  muted,
  unmuted,
  deafened,
  undeafened,
  pttOn,
  pttOff,
  message,
  voiceActivity,
  disconnected,
  reconnected,
};

inline constexpr Cue kCues[] = {Cue::joined, Cue::left,    Cue::friendJoined,  Cue::friendLeft,   Cue::friendLive,
                                Cue::muted,  Cue::unmuted, Cue::deafened,      Cue::undeafened,   Cue::pttOn,
                                Cue::pttOff, Cue::message, Cue::voiceActivity, Cue::disconnected, Cue::reconnected};

/// The cue's name, also its file name without ".wav".
const char* cueName(Cue cue);
/// The switchable group a cue belongs to.
SoundGroup soundGroupOf(Cue cue);

/// A complete 48 kHz mono 16-bit WAV file of the cue.
QByteArray renderCueWav(Cue cue);
/// The speaker test tone: 16-bit samples at 48 kHz, mono, no header.
std::vector<std::int16_t> renderTestTonePcm();

}  // namespace tovrin::app
