#pragma once

#include <QList>
#include <QMetaObject>

#include <memory>

#include "app/controller/controller_frames.h"
#include "app/controller/session_services.h"
#include "app/net/tovrin_api.h"
#include "app/net/tovrin_connection.h"
#include "app/outbox/send_outbox.h"
#include "app/settings/session_store.h"

namespace tovrin::app {

/// What one signed-in session owns: made when the session opens, taken down part by part in the
/// order the drop (or the quit) gives, and gone with the session. While it lives, its parts are
/// the session's; none of them outlives it on the controller.
struct SignedInSession {
  std::shared_ptr<const Session> session;
  std::shared_ptr<const TovrinApi> api;
  std::unique_ptr<ControllerFrames> frames;
  std::unique_ptr<TovrinConnection> link;
  std::unique_ptr<SessionVoice> voice;
  std::unique_ptr<SessionStreams> streams;
  std::unique_ptr<SendOutbox> outbox;
  QList<QMetaObject::Connection> subscriptions;
};

}  // namespace tovrin::app
