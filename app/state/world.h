#pragma once

// The immutable snapshot of everything the server has told the client. A World is made once
// and only read; each frame, history page or nickname change makes a new one that shares every
// unchanged part with the old. Identity (the same WorldPtr) means "nothing changed".

#include <memory>
#include <optional>

#include <QList>
#include <QString>

#include "app/proto/rest_bodies.h"
#include "app/proto/server_msg.h"
#include "app/proto/server_records.h"
#include "app/state/channel_log.h"
#include "app/state/persistent_map.h"

namespace tovrin::app {

/// A member's badge as the server last reported it.
struct VoiceBadge {
  bool deafened = false;
  bool muted = false;
  bool operator==(const VoiceBadge&) const = default;
};

/// One voice room with at least one member.
struct RoomState {
  QList<qint64> members;  // in the order they joined
  PersistentMap<qint64, VoiceBadge> states;
  PersistentSet<qint64> suspended;
  PersistentSet<qint64> cameras;

  bool operator==(const RoomState&) const = default;
  RoomState withBadge(qint64 user, VoiceBadge badge) const;
  RoomState withCamera(qint64 user, bool on) const;
};

/// One running stream, keyed by its streamer.
struct LiveStreamInfo {
  qint64 channelId = 0;
  QString title;
  QList<qint64> viewers;
  std::optional<qint64> controller;
  std::optional<qint64> fps;
  bool recording = false;

  bool operator==(const LiveStreamInfo&) const = default;
  LiveStreamInfo withRecording(bool value) const;
  LiveStreamInfo withFps(std::optional<qint64> value) const;
  LiveStreamInfo withController(std::optional<qint64> value) const;
  LiveStreamInfo withViewers(QList<qint64> value) const;
};

class World;
using WorldPtr = std::shared_ptr<const World>;

class World {
 public:
  // The most messages the logs of all channels hold together while frames arrive: past it, the
  // logs of channels never opened keep only their newest kIdleHeld. A flood over many channels
  // cannot fill memory with logs nobody asked for.
  static constexpr qsizetype kMostHeldInAll = 40'000;
  // The same in what the messages take; a message this long is counted at once.
  static constexpr qsizetype kMostHeldBytesInAll = 64 * 1024 * 1024;
  static constexpr qsizetype kLongMessage = 16 * 1024;

  std::optional<User> me;
  QList<Channel> channels;
  PersistentMap<qint64, User> users;
  PersistentSet<qint64> online;
  PersistentMap<qint64, RoomState> rooms;  // by voice channel
  PersistentMap<qint64, ChannelLog> logs;  // by channel
  std::optional<VoiceBackend> voiceBackend;
  bool messageEdits = false;
  bool typingRelay = false;
  bool pinsSupported = false;
  bool searchSupported = false;
  QList<QString> uploadTypes;
  qint64 epoch = 0;  // ready frames applied to this line of worlds
  PersistentMap<qint64, Profile> profiles;
  bool profilesSupported = false;
  PersistentMap<qint64, LiveStreamInfo> streams;  // by streamer
  bool streamsSupported = false;
  bool streamControl = false;
  bool streamRateSupported = false;
  PersistentMap<qint64, QString> activities;
  bool activitiesSupported = false;
  PersistentMap<qint64, UserStatus> statuses;  // never online or unknown
  bool statusesSupported = false;
  PersistentSet<qint64> admins;
  bool adminsSupported = false;
  PersistentSet<qint64> unrecordable;
  bool recordingSupported = false;
  QList<PasswordResetInfo> passwordResets;
  bool passwordResetsSupported = false;
  PersistentSet<qint64> mutedChannels;
  bool mutedChannelsSupported = false;
  std::optional<QString> pushKey;
  PersistentMap<qint64, QString> nicknames;  // local, from the settings

  bool operator==(const World&) const = default;

  /// The empty world (all defaults), one shared object.
  static WorldPtr empty();

  /// A copy to change; every field carried over.
  std::shared_ptr<World> _copy() const { return std::make_shared<World>(*this); }

  /// The next World for a server frame; the very same object when the frame changes nothing.
  static WorldPtr _apply(const WorldPtr& world, const ServerMsg& frame);
  /// A fresh World from a ready frame; the logs of `world` survive, marked stale.
  static WorldPtr _ready(const WorldPtr& world, const ServerReady& ready);
  /// The World with a history page merged into one channel's log.
  static WorldPtr withHistory(const WorldPtr& world, qint64 channelId, const HistoryResponse& page, bool older,
                              bool joined);

  /// The World with every log but the one being read cut to its newest ChannelLog::kIdleHeld; the
  /// very same object when none holds more. The server still has the rest: older pages bring it.
  static WorldPtr withIdleLogs(const WorldPtr& world, std::optional<qint64> reading);

  /// Nickname, else the known user name, else `fallback`, else "user <id>".
  QString nameOf(qint64 userId, const std::optional<QString>& fallback = std::nullopt) const;
  std::optional<qint64> voiceChannelOf(qint64 userId) const;
  std::optional<Profile> myProfile() const;
  /// The channel's log was loaded before the latest ready frame and not refreshed since.
  bool needsRefresh(qint64 channelId) const;
  bool allowsRecording(qint64 userId) const { return !unrecordable.contains(userId); }
};

}  // namespace tovrin::app
