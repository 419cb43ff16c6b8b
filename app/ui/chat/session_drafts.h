#pragma once

// The composer drafts of a signed-in session, shared by every chat pane of that session.

#include <memory>

#include "app/state/pending_image.h"

namespace tovrin::app {

struct Session;

/// The drafts of this very session object, made empty on the first ask; none without a session.
/// A new login (a new object) starts with none; reconnects and rebuilds keep them. A store whose
/// session is gone is emptied but stays valid (a few bytes per login), so a pane or an upload
/// still holding it is safe.
PaneDrafts* draftsOf(const std::shared_ptr<const Session>& session);

}  // namespace tovrin::app
