#include "devserver/test_faults.h"

#include <QDateTime>
#include <QStringList>

#include "devserver/http.h"
#include "devserver/rooms.h"
#include "devserver/store.h"
#include "devserver/ws_hub.h"

namespace tovrin::devserver {

TestFaults::TestFaults(HttpServer& http, WsHub& hub, Store& store, Rooms& rooms)
    : http_(http), hub_(hub), store_(store), rooms_(rooms), startedMs_(QDateTime::currentMSecsSinceEpoch()) {}

bool TestFaults::control(const QString& line, QString* reply) {
  const QStringList words = line.split(' ', Qt::SkipEmptyParts);
  if (words.isEmpty())
    return false;
  const QString& cmd = words[0];
  const int n = words.value(1).toInt();
  if (cmd == "delay") {
    http_.setDelayMs(n);
  } else if (cmd == "drop") {
    http_.dropNext(n);
  } else if (cmd == "truncate") {
    http_.truncateNext(n);
  } else if (cmd == "refuse-ws") {
    refuseWs_ = n;
  } else if (cmd == "stall-ws") {
    stallWs_ = n;
  } else if (cmd == "no-ready") {
    noReady_ = n;
  } else if (cmd == "no-reset") {
    resetsOff_ = n != 0;
  } else if (cmd == "close-sockets") {
    hub_.closeAll();
  } else if (cmd == "close-user" && words.size() >= 2) {
    const auto user = store_.userByName(words[1].toStdString());
    if (!user)
      return false;
    hub_.closeUser((*user)["id"].get<std::int64_t>());
  } else if (cmd == "restart") {
    hub_.broadcast(Json{{"t", "restarting"}});
    hub_.closeAll();
    startedMs_ = QDateTime::currentMSecsSinceEpoch();
  } else if (cmd == "diagnostics") {
    debugLogsUntil_ = n > 0 ? std::optional<std::int64_t>(store_.now() + n) : std::nullopt;
  } else if (cmd == "end-session" && words.size() >= 3) {
    const auto user = store_.userByName(words[1].toStdString());
    if (!user)
      return false;
    const std::int64_t id = (*user)["id"].get<std::int64_t>();
    hub_.sendToUser(id, Json{{"t", "session_ended"}, {"d", {{"reason", words[2].toStdString()}}}});
    store_.endSessions(id);
    store_.save();
  } else if (cmd == "flood" && words.size() >= 3 && n > 0 && n <= 1'000'000) {
    // "flood N user": N messages from the user into the first text channel, sent at once.
    const auto user = store_.userByName(words[2].toStdString());
    const Json* channel = nullptr;
    for (const Json& c : store_.channels()) {
      if (c["kind"] == "text") {
        channel = &c;
        break;
      }
    }
    if (!user || !channel)
      return false;
    const std::int64_t channelId = (*channel)["id"].get<std::int64_t>();
    Json& log = store_.messages(channelId);
    for (int i = 1; i <= n; ++i) {
      Json m{{"id", store_.nextId("message")},
             {"channel_id", channelId},
             {"author_id", (*user)["id"]},
             {"author", (*user)["username"]},
             {"content", "flood " + std::to_string(i)},
             {"created_at", store_.now()}};
      log.push_back(m);
      hub_.broadcast(Json{{"t", "msg_new"}, {"d", m}});
    }
    store_.save();
  } else if (auto answer = rooms_.control(words)) {
    if (reply)
      *reply = *answer;
  } else {
    return false;
  }
  return true;
}

}  // namespace tovrin::devserver
