#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "app/boot/session_services.h"
#include "app/stream/helper.h"
#include "app/stream/probe.h"
#include "base/clock.h"

namespace tovrin::app {

/// What start-up keeps for streaming for the whole run: the launcher of the helper found beside
/// the program (none: no streaming), the probe loader, and the factory of stream sessions.
class StreamStartup {
 public:
  StreamStartup(std::optional<QString> helperPath, qint64 ownPid, base::Clock& clock, base::Timers& timers,
                bool inAppLive = false);
  ~StreamStartup();

  /// Sessions over this launcher. Until the call controller says more, the call is read from the
  /// world: in voice while the world lists me in a voice room.
  StreamSessionFactory factory(std::function<std::optional<QString>()> defaultRecordFolder);
  /// Runs the probe once (nothing without a launcher); each result goes to `onResult`.
  void startProbe(std::function<void(std::optional<StreamProbe>)> onResult);
  void voiceJoined();

  HelperLauncher* launcher() const { return launcher_.get(); }

 private:
  qint64 pid_;
  base::Clock& clock_;
  base::Timers& timers_;
  bool inAppLive_;
  std::unique_ptr<HelperLauncher> launcher_;
  std::unique_ptr<ProbeLoader> probe_;
};

}  // namespace tovrin::app
