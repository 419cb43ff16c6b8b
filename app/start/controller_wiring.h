#pragma once

#include <QString>

#include <functional>
#include <memory>

#include "app/controller/app_controller.h"
#include "app/settings/settings_store.h"

class QNetworkAccessManager;

namespace tovrin::app {

class FileDetailedLogStore;
class SecretScrubber;
class SecureSecretBox;
class SessionStore;

/// What lies beyond the process for the controller: the machine, the data folder, the keyring,
/// the server's side of the network and the process's log. Start-up fills it from the machine;
/// tests put their fakes here and nowhere else.
struct ControllerEdges {
  Capabilities capabilities;
  base::Clock& clock;
  base::Timers& timers;
  /// settings.json, the detailed logs and the stored session's key.
  QString dataDir;
  /// The old client's settings, imported at the first start.
  QString oldConfig;
  SecureSecretBox& secretBox;
  QString osVersion;
  /// Empty: settings.json is written on a worker thread.
  SettingsStore::Runner settingsWrites;
  /// Empty: the platform's WebSocket dialler.
  WsConnector dialler;
  /// Empty: the REST client of the session's server.
  AuthCalls auth;
  /// Switches the process log's copy into the detailed-log store; empty: the application log's.
  std::function<void(FileDetailedLogStore& store, bool on)> detailedSink;
  /// Empty: today's application log.
  std::function<TodayLog()> todayLog;
  /// Not owned; may be null. The process log's scrubber, which holds the session token.
  SecretScrubber* scrubber = nullptr;
};

/// What the session wiring adds to each signed-in session; empty factories: no such session.
struct SessionFactories {
  VoiceSessionFactory voiceSessions;
  StreamSessionFactory streamSessions;
};

/// The stores and the HTTP client the controller runs over; they outlive it.
struct ControllerStores {
  explicit ControllerStores(const ControllerEdges& edges);
  ~ControllerStores();
  ControllerStores(const ControllerStores&) = delete;
  ControllerStores& operator=(const ControllerStores&) = delete;

  std::unique_ptr<FileDetailedLogStore> detailedLogs;
  std::unique_ptr<SettingsStore> settings;
  std::unique_ptr<SessionStore> sessions;
  /// The one HTTP client of the run.
  std::unique_ptr<QNetworkAccessManager> http;
};

/// The controller over `stores`, as the program runs it: the one place its dependencies are filled.
std::unique_ptr<AppController> wireController(ControllerStores& stores, const ControllerEdges& edges,
                                              SessionFactories sessions);

}  // namespace tovrin::app
