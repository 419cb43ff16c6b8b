#pragma once

#include <QString>

#include <cstdint>
#include <map>
#include <string>

#include "devserver/store.h"

class QWebSocket;

namespace tovrin::devserver {

class VoiceFrames;
class WsHub;

/// What a `/ws` socket sends: pings, messages and their edits, reactions and pins, typing,
/// statuses and the admins' decisions. Every refusal goes back as an error frame.
class FrameHandlers {
 public:
  FrameHandlers(Store& store, WsHub& hub);

  void onFrame(QWebSocket* socket, std::int64_t me, const QString& text);
  /// Where "voice_*" frames go; without it they are refused with "wrong_backend".
  void setVoice(VoiceFrames* voice) { voice_ = voice; }

  /// The statuses other than online and the activities of members now online, for `ready`.
  Json statuses() const;
  Json activities() const;
  /// The member went offline: what they said no longer holds.
  void forget(std::int64_t user);

 private:
  void onChatFrame(QWebSocket* socket, std::int64_t me, const std::string& tag, const Json& d);
  Json newMessage(std::int64_t me, std::int64_t channelId, const Json& d, std::string* refusal);

  Store& store_;
  WsHub& hub_;
  VoiceFrames* voice_ = nullptr;
  // Only while the member is online; never written to the data file.
  std::map<std::int64_t, std::string> statuses_;
  std::map<std::int64_t, std::string> activities_;
};

}  // namespace tovrin::devserver
