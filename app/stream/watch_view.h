#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

#include "app/proto/watch_frames.h"
#include "app/stream/helper.h"
#include "app/stream/helper_link.h"
#include "base/clock.h"

namespace tovrin::app {

/// One open viewer of a watch.
class WatchView {
 public:
  virtual ~WatchView() = default;
  virtual void send(const ToWatch& record) = 0;
  virtual QCoro::Task<void> show() = 0;
  virtual QCoro::Task<void> close() = 0;
};

using WatchViewPtr = std::shared_ptr<WatchView>;

/// Opens a viewer for a streamer; throws when it cannot.
using WatchOpener = std::function<QCoro::Task<WatchViewPtr>(
    qint64 streamer, std::function<void(const FromWatch&)> onMessage, std::function<void()> onGone)>;

/// Whether the host lets the process take the foreground; never throws.
using AllowForeground = std::function<QCoro::Task<bool>(qint64 pid)>;

/// The desktop viewer: a `watch` helper showing the stream in its own window.
WatchOpener helperWatchOpener(HelperLauncher& launcher, qint64 ownPid, base::Timers& timers,
                              AllowForeground allowForeground);

/// On X11 any process may raise its own window: only a live process id is granted.
QCoro::Task<bool> allowForegroundOnX11(qint64 pid);

}  // namespace tovrin::app
