/*
 * Builds the controller over a set of stores and falls back to the process's own log wherever the
 * edges leave a log function empty. ControllerStores has to be made first and destroyed last,
 * because the log switch built here keeps a bare pointer into it.
 */
#include "app/start/controller_wiring.h"

#include <QNetworkAccessManager>

#include "app/diag/app_log.h"
#include "app/diag/detailed_log_file.h"
#include "app/settings/session_store.h"

namespace tovrin::app {

// An empty settingsWrites picks the two-argument constructor instead of passing the empty runner
// on, so SettingsStore's own default applies.
ControllerStores::ControllerStores(const ControllerEdges& edges)
    : detailedLogs(
          std::make_unique<FileDetailedLogStore>(edges.dataDir + QStringLiteral("/logs"), edges.clock, edges.timers)),
      settings(edges.settingsWrites
                   ? std::make_unique<SettingsStore>(edges.dataDir, edges.oldConfig, edges.settingsWrites)
                   : std::make_unique<SettingsStore>(edges.dataDir, edges.oldConfig)),
      sessions(std::make_unique<SessionStore>(SessionStore::keyFor(edges.dataDir), edges.secretBox)),
      http(std::make_unique<QNetworkAccessManager>()) {
  // Qt then hands a 3xx reply back to the caller instead of following it to another address.
  http->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

ControllerStores::~ControllerStores() = default;

std::unique_ptr<AppController> wireController(ControllerStores& stores, const ControllerEdges& edges,
                                              SessionFactories sessions) {
  DetailedLogsIo logs;
  FileDetailedLogStore* store = stores.detailedLogs.get();
  logs.store = store;
  if (edges.todayLog)
    logs.todayLog = edges.todayLog;
  if (edges.detailedSink) {
    logs.sinkSwitch = [sink = edges.detailedSink, store](bool on) { sink(*store, on); };
  } else {
    // Switching on sends the process log's detailed records to the store; switching off installs
    // an empty sink, so the log no longer calls through the store pointer.
    logs.sinkSwitch = [store](bool on) {
      if (on)
        setDetailedSink([store](const QString& record) { store->append(record); });
      else
        setDetailedSink({});
    };
  }
  logs.scrubber = edges.scrubber;
  return std::make_unique<AppController>(ControllerDeps{
      .key = {},
      .capabilities = edges.capabilities,
      .clock = edges.clock,
      .timers = edges.timers,
      .http = *stores.http,
      .sessions = *stores.sessions,
      .settingsStore = *stores.settings,
      .osVersion = edges.osVersion,
      .dialler = edges.dialler,
      .auth = edges.auth,
      .voiceSessions = std::move(sessions.voiceSessions),
      .streamSessions = std::move(sessions.streamSessions),
      .detailedLogs = std::move(logs),
  });
}

}  // namespace tovrin::app
