#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace tovrin::devserver {

class HttpServer;
class Rooms;
class Store;
class WsHub;

/// The test driver's commands ("delay 500", "refuse-ws 1", "restart", ...) and the faults they
/// leave armed for the next upgrades.
class TestFaults {
 public:
  TestFaults(HttpServer& http, WsHub& hub, Store& store, Rooms& rooms);

  /// Returns false for a command it does not know. `reply` (when given) receives what the
  /// command answers, e.g. a minted room token.
  bool control(const QString& line, QString* reply);

  // Each takes one armed fault: true, and one fewer left, while any is armed.
  bool takeRefusedUpgrade() { return take(refuseWs_); }
  bool takeStalledUpgrade() { return take(stallWs_); }
  bool takeMissingReady() { return take(noReady_); }

  std::optional<std::int64_t> debugLogsUntil() const { return debugLogsUntil_; }
  /// "no-reset 1": the password-reset routes answer as if the server had none.
  bool resetsOff() const { return resetsOff_; }
  /// "huge-pages 1": history pages ignore the page limit and send everything they have.
  bool hugePages() const { return hugePages_; }
  /// When the server last started, or "restarted" on command.
  std::int64_t startedMs() const { return startedMs_; }

 private:
  std::string storePicture(int width, int height);
  void floodWide(int n, int size, int pictureEvery);
  void floodMembers(int n, int pictures);
  void floodTyping(int n);
  static bool take(int& armed) {
    if (armed <= 0)
      return false;
    --armed;
    return true;
  }

  HttpServer& http_;
  WsHub& hub_;
  Store& store_;
  Rooms& rooms_;
  std::int64_t startedMs_;
  std::optional<std::int64_t> debugLogsUntil_;
  int refuseWs_ = 0;
  int stallWs_ = 0;
  int noReady_ = 0;
  bool resetsOff_ = false;
  bool hugePages_ = false;
};

}  // namespace tovrin::devserver
