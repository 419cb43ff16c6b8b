#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "devserver/store.h"

namespace tovrin::devserver {

struct TokenGrants {
  bool publish = false;
  bool subscribe = false;
  bool publishData = false;
};

/// What the stream frames need from the rest of the server.
struct StreamFramesDeps {
  std::function<void(std::int64_t user, const Json& frame)> toUser;
  std::function<void(const Json& frame)> toAll;
  /// The voice channel the user is in, if any.
  std::function<std::optional<std::int64_t>(std::int64_t user)> voiceChannel;
  /// A room token with exactly these grants.
  std::function<QString(const QString& room, const QString& identity, const TokenGrants& grants)> mint;
};

/// A refused frame: the error code and message sent back on the socket.
struct StreamRefusal {
  std::string code;
  std::string message;
};

/// The `stream_*` frames: who is live in which voice channel, who watches whom, and the room
/// tokens for each (the streamer publishes, viewers subscribe only, a control token may publish
/// data). One media room per stream, "stream-<streamer id>".
class StreamFrames {
 public:
  explicit StreamFrames(StreamFramesDeps deps);

  /// True when `tag` is a stream frame; `refusal` is set when it was refused.
  bool onFrame(std::int64_t me, const std::string& tag, const Json& d, std::optional<StreamRefusal>* refusal);

  /// The `streams` list of `ready`.
  Json readyStreams() const;

  /// The user left voice, or stayed away after going offline: their stream and watches end.
  void leftVoice(std::int64_t user);
  /// A restart: the streams live only in memory and are gone; nobody is told.
  void forget() { streams_.clear(); }
  bool live(std::int64_t user) const { return streams_.contains(user); }
  /// The stream ends as on the streamer's own stop.
  void end(std::int64_t user) { stop(user); }

  static QString roomOf(std::int64_t streamer) { return QStringLiteral("stream-%1").arg(streamer); }
  static QString identityOf(std::int64_t user) { return QStringLiteral("u%1").arg(user); }

 private:
  struct Stream {
    std::int64_t channel = 0;
    std::string title;
    std::optional<std::int64_t> fps;
    bool recording = false;
    std::optional<std::int64_t> controller;
    std::set<std::int64_t> viewers;
  };

  std::optional<StreamRefusal> start(std::int64_t me, const Json& d);
  void stop(std::int64_t me);
  std::optional<StreamRefusal> watch(std::int64_t me, const Json& d);
  void leave(std::int64_t viewer, std::int64_t streamer);
  std::optional<StreamRefusal> control(std::int64_t me, const Json& d);
  void sendViewers(std::int64_t streamer);
  void sendControl(std::int64_t streamer);

  StreamFramesDeps deps_;
  std::map<std::int64_t, Stream> streams_;  // by streamer
};

}  // namespace tovrin::devserver
