#pragma once

#include <QNetworkAccessManager>

#include "app/state/voice_player.h"
#include "base/clock.h"

namespace tovrin::app {

/// The most a voice-message download may bring and take: a 120 s note at Opus's top rate fits.
inline constexpr qint64 kVoiceNoteMaxBytes = 8 * 1024 * 1024;
inline constexpr std::int64_t kVoiceNoteFetchMs = 120'000;

/// A plain GET of the note's address: status 200 gives the body; another status fails with
/// "voice message: HTTP <status>"; a body past kVoiceNoteMaxBytes or a download past
/// kVoiceNoteFetchMs is aborted and fails.
VoicePlayer::Fetch voiceNoteFetch(QNetworkAccessManager& client, base::Timers& timers);

}  // namespace tovrin::app
