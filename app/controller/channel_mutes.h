#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <set>

#include "app/diag/logger.h"
#include "app/proto/client_msg.h"
#include "app/proto/server_msg.h"
#include "app/settings/app_settings.h"
#include "app/settings/linked_map.h"

namespace tovrin::app {

/// Muted text channels: kept on the server where it offers that (changes pending until echoed,
/// and sent again after a restart), else in the settings per server. The local set of a server
/// is sent up once, the first time the server keeps mutes. Event-loop thread only.
class ChannelMutes {
 public:
  struct Deps {
    std::function<SettingsPtr()> settings;
    std::function<void(SettingsPtr)> updateSettings;
    std::function<QString()> server;
    std::function<bool()> sharedSupported;  // the World's mutedChannelsSupported
    std::function<std::set<std::int64_t>()> worldMuted;
    std::function<bool(std::int64_t)> channelExists;
    std::function<void(const ServerChannelMuted&)> applyToWorld;  // straight to the world model
    std::function<bool(const ClientMsg&)> send;
    std::function<void()> syncMuted;
    std::function<void()> notify;
  };

  explicit ChannelMutes(Deps deps) : deps_(std::move(deps)) {}

  std::set<std::int64_t> _mutedNow() const;
  bool channelMuted(std::int64_t channel) const { return _mutedNow().count(channel) > 0; }
  void setChannelMuted(std::int64_t channel, bool muted);
  /// After the world model applied the frame.
  void _sharedMutes(const ServerMsg& frame);

  /// A session opens: the pending map comes from the settings of the current server.
  void sessionOpened();
  /// A session ends: nothing pending, and that saved.
  void sessionEnded();
  const LinkedMap<std::int64_t, bool>& pending() const { return pending_; }

 private:
  void _wantMuted(std::int64_t channel, bool muted);
  void _savePending();
  void _maybeMarkUploaded();
  void sendAndShow(std::int64_t channel, bool muted);

  Deps deps_;
  Logger log_{"app"};
  LinkedMap<std::int64_t, bool> pending_;
  bool uploading_ = false;
};

}  // namespace tovrin::app
