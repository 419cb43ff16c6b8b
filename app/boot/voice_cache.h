#pragma once

#include <QString>

namespace tovrin::app {

/// Empties the voice-message cache folder `voice-cache` of the data folder at start. Follows no
/// symbolic link, the folder itself included: a link is removed, never what it points at.
/// File-system errors are ignored (the cache is only a cache).
void clearVoiceCache(const QString& dataDir);

}  // namespace tovrin::app
