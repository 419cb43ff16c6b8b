/*
 * Keeps a signalling session going over whichever WebSocket is attached at the moment. A frame
 * decoded by parse goes to handle, which renews the watchdog, records what the response says about
 * the session and then passes it to the owner's callback. Pings start with a join or reconnect
 * response and stop when a socket is attached or the watchdog fires. The sid and token outlast the
 * socket, so a resume can use them.
 */
#include "room/livekit/signal_client.h"

#include <QWebSocket>

#include "room/client/monotonic.h"

namespace tovrin::room::livekit {
namespace {

// Before the join says otherwise: LiveKit's own defaults.
constexpr int kDefaultPingIntervalS = 5;
constexpr int kDefaultPingTimeoutS = 15;

}  // namespace

SignalClient::SignalClient(QObject* parent) : QObject(parent) {
  pinger_.setInterval(kDefaultPingIntervalS * 1000);
  watchdog_.setSingleShot(true);
  QObject::connect(&pinger_, &QTimer::timeout, this, [this] { ping(monotonic_us() / 1000); });
  QObject::connect(&watchdog_, &QTimer::timeout, this, [this] {
    pinger_.stop();
    if (socket_) {
      socket_->abort();
    }
    if (onTimeout) {
      onTimeout();
    }
  });
}

SignalClient::~SignalClient() = default;

QList<QPair<QString, QString>> SignalClient::joinQuery(bool autoSubscribe) {
  return {{QStringLiteral("auto_subscribe"), autoSubscribe ? QStringLiteral("1") : QStringLiteral("0")},
          {QStringLiteral("protocol"), QString::number(kProtocol)},
          {QStringLiteral("sdk"), QStringLiteral("cpp")},
          {QStringLiteral("version"), QStringLiteral("tovrin")}};
}

QList<QPair<QString, QString>> SignalClient::reconnectQuery(bool resume, bool autoSubscribe) const {
  auto query = joinQuery(autoSubscribe);
  // Without a sid there is no session to resume, so the query stays that of a fresh join.
  if (resume && !sid_.isEmpty()) {
    query.append({QStringLiteral("reconnect"), QStringLiteral("1")});
    query.append({QStringLiteral("sid"), sid_});
  }
  return query;
}

std::optional<lk::SignalResponse> SignalClient::parse(const QByteArray& frame) {
  lk::SignalResponse response;
  // An empty frame parses without error as a message with nothing set, so success alone does not
  // prove a response; the case check rejects it.
  if (!response.ParseFromArray(frame.constData(), static_cast<int>(frame.size())) ||
      response.message_case() == lk::SignalResponse::MESSAGE_NOT_SET) {
    return std::nullopt;
  }
  return response;
}

void SignalClient::attach(QWebSocket* socket) {
  socket_ = socket;
  // Timers left from the previous connection would otherwise ping or abort the new socket before
  // its first response.
  pinger_.stop();
  watchdog_.stop();
}

void SignalClient::armWatchdog() {
  watchdog_.start((pingTimeoutS_ > 0 ? pingTimeoutS_ : kDefaultPingTimeoutS) * 1000);
}

void SignalClient::handle(const lk::SignalResponse& r) {
  // Any answer shows the server is there.
  armWatchdog();
  switch (r.message_case()) {
    case lk::SignalResponse::kJoin: {
      const auto& join = r.join();
      sid_ = QString::fromStdString(join.participant().sid());
      pingIntervalS_ = join.ping_interval();
      pingTimeoutS_ = join.ping_timeout();
      resumeAllowed_ = join.client_configuration().resume_connection() != lk::DISABLED;
      // Armed again because the call above still used the time-out from before this join.
      armWatchdog();
      break;
    }
    case lk::SignalResponse::kReconnect:
      if (r.reconnect().client_configuration().resume_connection() == lk::DISABLED) {
        resumeAllowed_ = false;
      }
      break;
    case lk::SignalResponse::kRefreshToken:
      refreshToken_ = QString::fromStdString(r.refresh_token());
      break;
    case lk::SignalResponse::kPongResp: {
      const qint64 sentMs = r.pong_resp().last_ping_timestamp();
      // Meaningful when the ping carried this machine's monotonic milliseconds, as the pinger's
      // do; a negative difference becomes 0.
      rttMs_ = std::max<qint64>(0, monotonic_us() / 1000 - sentMs);
      break;
    }
    default:
      break;
  }
  // Comes after the switch so that a join's own interval is used; a reconnect keeps the one from
  // the earlier join.
  if (r.message_case() == lk::SignalResponse::kJoin || r.message_case() == lk::SignalResponse::kReconnect) {
    pinger_.start((pingIntervalS_ > 0 ? pingIntervalS_ : kDefaultPingIntervalS) * 1000);
  }
  if (onResponse) {
    onResponse(r);
  }
}

void SignalClient::send(const lk::SignalRequest& request) {
  if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) {
    return;
  }
  const std::string bytes = request.SerializeAsString();
  socket_->sendBinaryMessage(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

void SignalClient::ping(qint64 tsMs) {
  lk::SignalRequest request;
  request.mutable_ping_req()->set_timestamp(tsMs);
  request.mutable_ping_req()->set_rtt(rttMs_.value_or(0));
  send(request);
}

}  // namespace tovrin::room::livekit
