/*
 * Carries out the test driver's one-line commands against a running development server. control()
 * splits the line and picks one branch: some act at once on the HTTP server, the socket hub or the
 * store, some leave a counter or flag in a member for later calls to the header's accessors, and
 * the floods make bulk traffic. Floods with pictures go through storePicture(), which builds a
 * real PNG from scratch and files it in the store. A line that fits no branch is offered to rooms_
 * and is refused if that has no answer either.
 */
#include "devserver/test_faults.h"

#include <QDateTime>
#include <QStringList>
#include <QtEndian>

#include <array>

#include "devserver/http.h"
#include "devserver/rooms.h"
#include "devserver/store.h"
#include "devserver/ws_hub.h"

namespace tovrin::devserver {

namespace {

// Table-driven CRC-32 in the bit-reversed form PNG uses. The table is built on the first call and
// kept. As a check, the nine bytes "123456789" give 0xCBF43926.
std::uint32_t crc32(const QByteArray& bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char b : bytes)
    c = table[(c ^ static_cast<std::uint8_t>(b)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The length field counts the data alone, while the CRC covers type and data together. Exactly
// four characters are read from `type`. Empty data still makes a valid chunk of 12 bytes, which is
// what IEND needs.
void pngChunk(QByteArray& out, const char* type, const QByteArray& data) {
  char size[4];
  qToBigEndian<quint32>(static_cast<quint32>(data.size()), size);
  out.append(size, 4);
  const QByteArray body = QByteArray(type, 4) + data;
  out.append(body);
  char crc[4];
  qToBigEndian<quint32>(crc32(body), crc);
  out.append(crc, 4);
}

// A one-colour RGB picture, different for each seed: every flooded picture is a new one to fetch,
// decode and cache.
QByteArray picture(int width, int height, std::int64_t seed) {
  QByteArray header;
  char wh[8];
  qToBigEndian<quint32>(static_cast<quint32>(width), wh);
  qToBigEndian<quint32>(static_cast<quint32>(height), wh + 4);
  header.append(wh, 8);
  // The length is passed because the bytes hold zeros: without it the append would stop after two,
  // and IHDR must have 13.
  header.append("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  // Each product is cut to its low byte: seed 7 gives 3, 125 and 91.
  const char rgb[3] = {static_cast<char>(seed * 37), static_cast<char>(seed * 91), static_cast<char>(seed * 13)};
  // Each PNG row starts with a filter byte, here 0 for none, so a row 640 wide takes 1921 bytes
  // and pixels start at offset 1.
  QByteArray row(1 + 3 * width, '\0');
  for (int x = 0; x < width; ++x)
    std::copy(rgb, rgb + 3, row.data() + 1 + 3 * x);
  QByteArray raw;
  raw.reserve(row.size() * height);
  for (int y = 0; y < height; ++y)
    raw.append(row);
  QByteArray out("\x89PNG\r\n\x1a\n", 8);
  pngChunk(out, "IHDR", header);
  pngChunk(out, "IDAT", qCompress(raw).mid(4));  // qCompress's zlib stream after its length
  pngChunk(out, "IEND", {});
  return out;
}

}  // namespace

// Holds references only, so all four objects must outlive this one.
TestFaults::TestFaults(HttpServer& http, WsHub& hub, Store& store, Rooms& rooms)
    : http_(http), hub_(hub), store_(store), rooms_(rooms), startedMs_(QDateTime::currentMSecsSinceEpoch()) {}

// A known command with too few words or a number out of range fails its own condition and falls
// through to rooms_, so it normally ends as false. `reply` is written only when rooms_ answers.
bool TestFaults::control(const QString& line, QString* reply) {
  const QStringList words = line.split(' ', Qt::SkipEmptyParts);
  if (words.isEmpty())
    return false;
  const QString& cmd = words[0];
  // A missing or non-numeric word counts as 0, so a bare "refuse-ws" disarms the fault.
  const int n = words.value(1).toInt();
  if (cmd == "delay") {
    http_.setDelayMs(n);
  } else if (cmd == "drop") {
    http_.dropNext(n);
  } else if (cmd == "truncate") {
    http_.truncateNext(n);
  } else if (cmd == "refuse-ws") {
    // Sets the count rather than adding to it: "refuse-ws 2" after "refuse-ws 1" leaves two armed.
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
    // The notice has to go out before the sockets are closed. The process itself keeps running,
    // and faults already armed stay armed.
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
    // Told first, while the user's sockets still belong to a session; the save comes last so that
    // it covers the ended sessions.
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
    // One save for the whole flood instead of one for each message.
    store_.save();
  } else if (cmd == "flood-wide" && words.size() >= 3 && n > 0 && n <= 1'000'000) {
    floodWide(n, words[2].toInt(), words.value(3).toInt());
  } else if (cmd == "flood-members" && n > 0 && n <= 100'000) {
    floodMembers(n, words.value(2).toInt());
  } else if (cmd == "flood-typing" && n > 0 && n <= 1'000'000) {
    floodTyping(n);
  } else if (cmd == "huge-pages") {
    hugePages_ = n != 0;
  } else if (auto answer = rooms_.control(words)) {
    if (reply)
      *reply = *answer;
  } else {
    return false;
  }
  return true;
}

// The "picture" counter is the seed, so successive calls differ in colour. `size` in the metadata
// is that of the PNG, not of its longer base64 text.
std::string TestFaults::storePicture(int width, int height) {
  const std::string id = randomHex(12).toStdString();
  const QByteArray bytes = picture(width, height, store_.nextId("picture"));
  const Json meta{{"id", id},       {"name", id + ".png"}, {"mime", "image/png"}, {"size", bytes.size()},
                  {"width", width}, {"height", height}};
  store_.db()["files"][id] = Json{{"mime", "image/png"}, {"meta", meta}, {"data", bytes.toBase64().toStdString()}};
  return id;
}

void TestFaults::floodWide(int n, int size, int pictureEvery) {
  // "flood-wide N SIZE [PICTURES]": N messages of SIZE characters dealt over every text channel by
  // the demo's members, every PICTURES-th with a new picture; stored, so the histories are as deep.
  std::vector<std::int64_t> texts;
  for (const Json& c : store_.channels()) {
    if (c["kind"] == "text")
      texts.push_back(c["id"].get<std::int64_t>());
  }
  std::vector<Json> authors;
  for (const Json& u : store_.db()["users"]) {
    if (!u.value("hash", std::string()).empty())  // the ones who sign in
      authors.push_back(store_.publicUser(u));
  }
  if (texts.empty() || authors.empty())
    return;
  // Serves as filler and as length limit: with SIZE 10, message 3 is "wide 3 xxx". A missing size
  // becomes 1, and 5000 becomes 4000.
  const std::string pad(static_cast<std::size_t>(std::clamp(size, 1, 4000)), 'x');
  for (int i = 1; i <= n; ++i) {
    const std::int64_t channelId = texts[static_cast<std::size_t>(i) % texts.size()];
    const Json& author = authors[static_cast<std::size_t>(i) % authors.size()];
    Json m{{"id", store_.nextId("message")},
           {"channel_id", channelId},
           {"author_id", author["id"]},
           {"author", author["username"]},
           {"content",
            QStringLiteral("wide %1 %2").arg(i).arg(QString::fromStdString(pad)).left(int(pad.size())).toStdString()},
           {"created_at", store_.now()}};
    // Testing for zero first keeps the modulo from dividing by zero when no pictures are asked
    // for.
    if (pictureEvery > 0 && i % pictureEvery == 0)
      m["attachments"] = Json::array({store_.db()["files"][storePicture(640, 480)]["meta"]});
    store_.messages(channelId).push_back(m);
    hub_.broadcast(Json{{"t", "msg_new"}, {"d", m}});
  }
}

void TestFaults::floodMembers(int n, int pictures) {
  // "flood-members N [PICTURES]": N new members come online with an activity and a status, the
  // first PICTURES of them with a picture of their own.
  for (int i = 0; i < n; ++i) {
    const Json user =
        store_.publicUser(store_.addMember(QStringLiteral("m%1").arg(QString::fromLatin1(randomHex(6))).toStdString()));
    const std::int64_t id = user["id"].get<std::int64_t>();
    // Presence carries the whole user and the later frames just the id, so it goes first.
    hub_.broadcast(Json{{"t", "presence"}, {"d", {{"user", user}, {"online", true}}}});
    hub_.broadcast(Json{{"t", "status"}, {"d", {{"user", id}, {"status", i % 2 ? "idle" : "dnd"}}}});
    hub_.broadcast(
        Json{{"t", "activity"}, {"d", {{"user", id}, {"name", QStringLiteral("Game %1").arg(i).toStdString()}}}});
    if (i < pictures) {
      Json profile{{"user", id}, {"avatar", storePicture(256, 256)}};
      store_.db()["profiles"][std::to_string(id)] = profile;
      hub_.broadcast(Json{{"t", "profile_updated"}, {"d", profile}});
    }
  }
}

void TestFaults::floodTyping(int n) {
  // "flood-typing N": N typing marks dealt over every text channel and every member.
  std::vector<std::int64_t> texts;
  for (const Json& c : store_.channels()) {
    if (c["kind"] == "text")
      texts.push_back(c["id"].get<std::int64_t>());
  }
  std::vector<std::int64_t> users;
  for (const Json& u : store_.db()["users"])
    users.push_back(u["id"].get<std::int64_t>());
  if (texts.empty() || users.empty())
    return;
  for (int i = 0; i < n; ++i) {
    // Dividing by the channel count moves to the next user after a full round of channels, so
    // every pair comes up before one repeats. With 3 channels and 2 users, marks 0 to 2 are the
    // first user's and 3 to 5 the second's.
    hub_.broadcast(Json{{"t", "typing"},
                        {"d",
                         {{"channel_id", texts[static_cast<std::size_t>(i) % texts.size()]},
                          {"user", users[static_cast<std::size_t>(i / texts.size()) % users.size()]}}}});
  }
}

}  // namespace tovrin::devserver
