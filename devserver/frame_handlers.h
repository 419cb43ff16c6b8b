#pragma once

#include <QPointer>
#include <QString>
#include <QWebSocket>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "devserver/grace.h"
#include "devserver/store.h"
#include "devserver/stream_frames.h"

class QWebSocket;

namespace tovrin::devserver {

class VoiceFrames;
class Rooms;
class WsHub;

/// What a `/ws` socket sends: pings, messages and their edits, reactions and pins, typing,
/// statuses and the admins' decisions. Every refusal goes back as an error frame.
class FrameHandlers {
 public:
  FrameHandlers(Store& store, WsHub& hub, Rooms& rooms, int offlineGraceMs);

  void onFrame(QWebSocket* socket, std::int64_t me, const QString& text);
  /// Where "voice_*" frames go; without it they are refused with "wrong_backend".
  void setVoice(VoiceFrames* voice) { voice_ = voice; }

  /// The statuses other than online and the activities of members now online, for `ready`.
  Json statuses() const;
  Json activities() const;
  /// The member went offline: what they said no longer holds.
  void forget(std::int64_t user);
  /// A `/ws` socket closed: a stream started on it ends after the grace unless its streamer
  /// starts or resumes it first.
  void connectionEnded(QWebSocket* socket, std::int64_t user);

  StreamFrames& streams() { return streams_; }
  /// The voice frames tell the stream frames who is in which channel.
  void setVoiceChannel(std::function<std::optional<std::int64_t>(std::int64_t user)> of) {
    voiceChannel_ = std::move(of);
  }

 private:
  void onChatFrame(QWebSocket* socket, std::int64_t me, const std::string& tag, const Json& d);
  Json newMessage(std::int64_t me, std::int64_t channelId, const Json& d, std::string* refusal);

  Store& store_;
  WsHub& hub_;
  VoiceFrames* voice_ = nullptr;
  // Only while the member is online; never written to the data file.
  std::map<std::int64_t, std::string> statuses_;
  std::map<std::int64_t, std::string> activities_;
  // Who is in which voice channel is the voice frames' to say; until they tell, nobody is.
  std::function<std::optional<std::int64_t>(std::int64_t)> voiceChannel_ = [](std::int64_t) {
    return std::optional<std::int64_t>();
  };
  StreamFrames streams_;
  std::map<std::int64_t, QPointer<QWebSocket>> streamSockets_;
  Grace streamGrace_;
};

}  // namespace tovrin::devserver
