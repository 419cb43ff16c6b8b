#pragma once

#include <QUrl>

namespace tovrin::app {

/// Hands the address to the system's URL launcher (the user's browser). Never fails: a refusal
/// leaves one warning on the "links" logger, and the user sees nothing.
void launchLink(const QUrl& url);

}  // namespace tovrin::app
