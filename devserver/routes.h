#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <string>

#include "devserver/http.h"
#include "devserver/store.h"

namespace tovrin::devserver {

class TestFaults;
class WsHub;

/// The REST interface of the community server: accounts, channels and their messages, uploads,
/// feedback, reports and the update files. Changes are told to the `/ws` sockets through the hub.
class Routes {
 public:
  Routes(Store& store, WsHub& hub, const TestFaults& faults);

  HttpResponse route(const HttpRequest& request);
  /// Serves `/dl/app/version.json` and the packages next to it from this folder (none: 404).
  void setUpdatesDir(const QString& dir) { updatesDir_ = dir; }
  /// A pending password reset whose asker stops asking for its state for this long is given up:
  /// the protocol has no cancel, so a login screen that left the reset says so only by its silence.
  void setResetIdleMs(int ms) { resetIdleMs_ = ms; }

 private:
  HttpResponse account(const HttpRequest& request, const QStringList& seg);
  HttpResponse channels(const HttpRequest& request, std::int64_t me, const QStringList& seg);
  HttpResponse feedback(const HttpRequest& request, std::int64_t me, const QStringList& seg);
  HttpResponse upload(const HttpRequest& request, std::int64_t me);
  HttpResponse profile(const HttpRequest& request, std::int64_t me);
  HttpResponse invites(const HttpRequest& request, std::int64_t me);
  HttpResponse updateFile(const QString& name) const;
  Json authResponse(const Json& user);
  void tellAdminsTheResets();
  void watchReset(const std::string& id);

  Store& store_;
  WsHub& hub_;
  const TestFaults& faults_;
  QString updatesDir_;
  int resetIdleMs_ = 15000;
  QObject resetTimers_;                              // the idle timers go with this object
  std::map<std::string, std::uint64_t> resetWatch_;  // reset id -> its newest idle timer
  std::uint64_t resetGeneration_ = 0;
};

}  // namespace tovrin::devserver
