// Does not compile, on purpose: a controller whose dependencies a test fills by hand runs a kit
// unlike the program's. The test that builds this file expects the compiler to refuse the key
// that only start-up's wiring can make; with the key public, the file compiles.
#include <QNetworkAccessManager>

#include <memory>

#include "app/controller/app_controller.h"
#include "app/settings/session_store.h"
#include "app/settings/settings_store.h"

namespace tovrin::app {

std::unique_ptr<AppController> handWired(base::Clock& clock, base::Timers& timers, QNetworkAccessManager& http,
                                         SessionStore& sessions, SettingsStore& settings) {
  return std::make_unique<AppController>(ControllerDeps{
      .key = {},
      .capabilities = Capabilities::current(),
      .clock = clock,
      .timers = timers,
      .http = http,
      .sessions = sessions,
      .settingsStore = settings,
      .osVersion = {},
      .dialler = {},
      .auth = {},
      .voiceSessions = {},
      .streamSessions = {},
      .detailedLogs = {},
  });
}

}  // namespace tovrin::app
