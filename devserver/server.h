#pragma once

#include <QObject>
#include <QStringList>

#include <cstdint>
#include <functional>

#include "devserver/frame_handlers.h"
#include "devserver/http.h"
#include "devserver/rooms.h"
#include "devserver/routes.h"
#include "devserver/store.h"
#include "devserver/test_faults.h"
#include "devserver/voice_frames.h"
#include "devserver/ws_hub.h"

class QTcpSocket;
class QWebSocket;

namespace tovrin::devserver {

/// The community server: wires the REST routes, the `/ws` hub with its frame handlers, the media
/// rooms on "/rtc" and the test faults onto one port. Everything runs on the one event loop of
/// the process.
class Server : public QObject {
  Q_OBJECT
 public:
  Server(Store& store, Rooms& rooms, VoiceOptions voice = {}, QObject* parent = nullptr);
  bool listen(const QHostAddress& address, quint16 port);
  /// Serves `/dl/app/version.json` and the packages next to it from this folder (none: 404).
  void setUpdatesDir(const QString& dir) { routes_.setUpdatesDir(dir); }
  void setResetIdleMs(int ms) { routes_.setResetIdleMs(ms); }
  quint16 port() const { return http_.port(); }

  /// Makes the demo community when the store has no users yet. Returns the lines to print on
  /// standard error (an invite code, and the password when it was generated here).
  /// The demo community, with `members` more members and `channels` more channels when asked.
  QStringList makeDemo(const QString& passwordFromEnv, int members = 0, int channels = 0);

  /// One control command from the test driver ("delay 500", "refuse-ws 1", "restart", ...).
  /// Returns false for a command it does not know.
  /// `reply` (when given) receives what the command answers, e.g. a minted room token.
  bool control(const QString& line, QString* reply = nullptr);

 private:
  bool onUpgrade(const HttpRequest& request, QTcpSocket* socket);
  void onJoined(QWebSocket* socket, std::int64_t me, bool wasOnline);
  void onLeft(QWebSocket* socket, std::int64_t me);
  Json readyFrame(std::int64_t me);
  HttpResponse roomEvent(const HttpRequest& request);

  Store& store_;
  Rooms& rooms_;
  WsHub hub_;
  HttpServer http_;
  TestFaults faults_;
  Routes routes_;
  FrameHandlers frames_;
  VoiceFrames voice_;
  QString host_;
};

}  // namespace tovrin::devserver
