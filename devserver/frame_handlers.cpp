/*
 * Takes the text frames that members send over their sockets, checks them, changes the stored
 * community and tells the members concerned. onFrame turns the text into a tag and a payload and
 * hands both to onChatFrame, which tests the tags in a fixed order: self-contained and admin
 * frames first, then the voice and stream handlers, and last the frames that act on an existing
 * message. A change to stored data is saved before it is sent out. streamSockets_ and streamGrace_
 * tie a running stream to the socket it was started on, so connectionEnded can tell whether a
 * closing socket matters.
 */
#include "devserver/frame_handlers.h"

#include <QWebSocket>

#include <algorithm>

#include "devserver/fields.h"
#include "devserver/rooms.h"
#include "devserver/voice_frames.h"
#include "devserver/ws_hub.h"

namespace tovrin::devserver {

namespace {

// Counts the ids of one msg_send, repeated ones included.
constexpr std::size_t kMaxAttachments = 10;
// Different emoji on one message, not the members behind them.
constexpr std::size_t kMaxReactions = 20;
// Counted per channel.
constexpr std::size_t kMaxPins = 50;

}  // namespace

// The stream frames reach the hub and the rooms through these callbacks, which hold references, so
// both must outlive this object. The voice channel callback holds `this` and reads voiceChannel_
// at each call, so a function set later by setVoiceChannel takes effect, but the object must stay
// at its address.
FrameHandlers::FrameHandlers(Store& store, WsHub& hub, Rooms& rooms, int offlineGraceMs)
    : store_(store),
      hub_(hub),
      streams_(StreamFramesDeps{[&hub](std::int64_t user, const Json& frame) { hub.sendToUser(user, frame); },
                                [&hub](const Json& frame) { hub.broadcast(frame); },
                                [this](std::int64_t user) { return voiceChannel_(user); },
                                [&rooms](const QString& room, const QString& identity, const TokenGrants& g) {
                                  return rooms.mintGrants(room, identity, g.publish, g.subscribe, g.publishData);
                                }}),
      streamGrace_(offlineGraceMs) {}

void FrameHandlers::onFrame(QWebSocket* socket, std::int64_t me, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  // With exceptions switched off, broken JSON gives a discarded value, which the is_object test
  // below turns away like any other non-object.
  const Json frame = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (!frame.is_object() || !frame.contains("t") || !frame["t"].is_string()) {
    hub_.sendError(socket, "bad_frame", "The frame is not a tagged JSON object.");
    return;
  }
  // A missing payload counts as an empty one: {"t":"ping"} gets through to its handler, while
  // "d":null or "d":[1] is refused below.
  const Json d = frame.value("d", Json::object());
  if (!d.is_object()) {
    hub_.sendError(socket, "bad_frame", "The payload is not an object.");
    return;
  }
  onChatFrame(socket, me, frame["t"].get<std::string>(), d);
}

Json FrameHandlers::statuses() const {
  // Starting from an array makes the result [] instead of null when there is nothing to list.
  Json list = Json::array();
  for (const auto& [user, status] : statuses_)
    list.push_back(Json{{"user", user}, {"status", status}});
  return list;
}

Json FrameHandlers::activities() const {
  Json list = Json::array();
  for (const auto& [user, name] : activities_)
    list.push_back(Json{{"user", user}, {"name", name}});
  return list;
}

void FrameHandlers::connectionEnded(QWebSocket* socket, std::int64_t user) {
  const auto it = streamSockets_.find(user);
  // A member may have several sockets open. Only the one recorded at the last accepted
  // stream_start may start the grace; the closing of another leaves the stream alone.
  if (it == streamSockets_.end() || it->second != socket)
    return;
  streamSockets_.erase(it);
  // The stream may already be over while its socket was still recorded, and then there is nothing
  // to end later.
  if (streams_.live(user))
    streamGrace_.arm(user, [this, user] { streams_.end(user); });
}

// Muted channels are not touched here: they belong to the store and outlast the connection.
void FrameHandlers::forget(std::int64_t user) {
  statuses_.erase(user);
  activities_.erase(user);
}

// Builds the message but does not store it; onChatFrame appends the result. A refusal returns a
// null Json with its code in `refusal`, set through the comma operator in the return statements.
// `me` must be a known user, since value() throws on an empty optional.
Json FrameHandlers::newMessage(std::int64_t me, std::int64_t channelId, const Json& d, std::string* refusal) {
  const Json* channel = store_.channel(channelId);
  const auto content = text(d, "content");
  if (!channel)
    return *refusal = "channel_not_found", Json();
  if ((*channel)["kind"] != "text")
    return *refusal = "not_text_channel", Json();
  if (!content)
    return *refusal = "bad_frame", Json();
  if (codePointLength(*content) > kMaxContent)
    return *refusal = "message_too_long", Json();
  // No "attachments" key means no files; a key of another type than array is refused.
  const Json ids = d.value("attachments", Json::array());
  if (!ids.is_array())
    return *refusal = "bad_frame", Json();
  if (ids.size() > kMaxAttachments)
    return *refusal = "too_many_attachments", Json();
  Json attachments = Json::array();
  for (const Json& id : ids) {
    const Json& files = store_.db()["files"];
    if (!id.is_string() || !files.contains(id.get<std::string>()))
      return *refusal = "attachment_not_found", Json();
    // The file's description is copied into the message, so readers of the message need no lookup
    // in "files".
    attachments.push_back(files[id.get<std::string>()]["meta"]);
  }
  // Blank text is fine beside a file: " " with one attachment passes, " " with none is refused.
  // The trimming is for this test only, and the text is stored as it was sent.
  if (QString::fromStdString(*content).trimmed().isEmpty() && attachments.empty()) {
    return *refusal = "empty_message", Json();
  }
  Json m{{"id", store_.nextId("message")},
         {"channel_id", channelId},
         {"author_id", me},
         {"author", store_.userById(me).value()["username"]},
         {"content", *content},
         {"created_at", store_.now()}};
  if (!attachments.empty())
    m["attachments"] = attachments;
  // The quoted message must be in the same channel: store_.message reports its channel in `where`,
  // and a mismatch is answered like a missing message.
  if (const auto replyTo = integer(d, "reply_to")) {
    std::int64_t where = 0;
    const Json* quoted = store_.message(*replyTo, &where);
    if (!quoted || where != channelId)
      return *refusal = "reply_not_found", Json();
    // The quote is a snapshot of at most 100 UTF-16 units, so a later edit or deletion of the
    // quoted message leaves it as it was.
    m["reply"] =
        Json{{"id", *replyTo},
             {"author", (*quoted)["author"]},
             {"excerpt", QString::fromStdString((*quoted)["content"].get<std::string>()).left(100).toStdString()}};
  }
  return m;
}

// Each branch returns, so a tag is handled once, and the order of the tests decides who gets it.
void FrameHandlers::onChatFrame(QWebSocket* socket, std::int64_t me, const std::string& tag, const Json& d) {
  if (tag == "ping") {
    const auto id = integer(d, "id");
    if (!id)
      return hub_.sendError(socket, "bad_frame", "ping needs an id.");
    return hub_.sendTo(socket, Json{{"t", "pong"}, {"d", {{"id", *id}}}});
  }
  if (tag == "msg_send") {
    const auto channelId = integer(d, "channel_id");
    // This code stands when channel_id is missing; newMessage overwrites it with its own reason.
    std::string refusal = "bad_frame";
    const Json m = channelId ? newMessage(me, *channelId, d, &refusal) : Json();
    if (m.is_null())
      return hub_.sendError(socket, refusal, "The message was not sent.");
    store_.messages(*channelId).push_back(m);
    store_.save();
    return hub_.broadcast(Json{{"t", "msg_new"}, {"d", m}});
  }
  if (tag == "typing") {
    const auto channelId = integer(d, "channel_id");
    if (!channelId || !store_.channel(*channelId))
      return hub_.sendError(socket, "channel_not_found", "No such channel.");
    // Typing is passed on to the others and leaves no trace in the store.
    const Json frame{{"t", "typing"}, {"d", {{"channel_id", *channelId}, {"user", me}}}};
    return hub_.sendToOthers(me, frame);
  }
  if (tag == "status") {
    const auto status = text(d, "status");
    if (!status)
      return hub_.sendError(socket, "bad_frame", "status needs a status.");
    // Online is kept as the absence of an entry: "away" and then "online" leaves nothing in the
    // map, though both are broadcast.
    if (*status == "online")
      statuses_.erase(me);
    else
      statuses_[me] = *status;
    return hub_.broadcast(Json{{"t", "status"}, {"d", {{"user", me}, {"status", *status}}}});
  }
  if (tag == "activity") {
    Json a{{"user", me}};
    // A frame without a name clears the activity, and the broadcast then carries the user alone.
    if (const auto name = text(d, "name")) {
      a["name"] = *name;
      activities_[me] = *name;
    } else {
      activities_.erase(me);
    }
    return hub_.broadcast(Json{{"t", "activity"}, {"d", a}});
  }
  if (tag == "mute_channel") {
    const auto channelId = integer(d, "channel_id");
    const bool muted = d.value("muted", false);
    if (!channelId || !store_.channel(*channelId))
      return hub_.sendError(socket, "channel_not_found", "No such channel.");
    // The first mute of a member creates a null entry under their id, which the next test turns
    // into an array.
    Json& list = store_.db()["muted"][std::to_string(me)];
    if (!list.is_array())
      list = Json::array();
    // Searching first keeps a channel from being listed twice and makes a repeated mute or unmute
    // harmless.
    const auto it = std::find(list.begin(), list.end(), Json(*channelId));
    if (muted && it == list.end())
      list.push_back(*channelId);
    if (!muted && it != list.end())
      list.erase(it);
    store_.save();
    return hub_.sendToUser(me, Json{{"t", "channel_muted"}, {"d", {{"channel_id", *channelId}, {"muted", muted}}}});
  }
  if (tag == "set_admin" || tag == "password_reset_decide") {
    if (!store_.isAdmin(me))
      return hub_.sendError(socket, "not_admin", "Only admins can do this.");
    if (tag == "set_admin") {
      const auto user = integer(d, "user");
      if (!user || !store_.userById(*user))
        return hub_.sendError(socket, "target_not_found", "No such user.");
      const bool on = d.value("on", false);
      // Only taking the right from the sole admin is refused. With 5 as the one admin, switching 5
      // off fails, while switching off 7, who is none, goes on.
      if (!on && store_.adminIds().size() == 1 && store_.isAdmin(*user)) {
        return hub_.sendError(socket, "last_admin", "The last admin stays.");
      }
      store_.setAdmin(*user, on);
      store_.save();
      return hub_.broadcast(Json{{"t", "admins"}, {"d", {{"users", store_.adminIds()}}}});
    }
    const auto id = text(d, "id");
    for (Json& r : store_.db()["resets"]) {
      // Only a pending request can be decided, so when two admins answer the same one, the second
      // gets request_gone. A missing id matches nothing and ends there too.
      if (id && r["id"] == *id && r["state"] == "pending") {
        // An absent "approve" counts as a denial.
        r["state"] = d.value("approve", false) ? "approved" : "denied";
        r["decided_by"] = store_.userById(me).value()["username"];
        store_.save();
        const Json frame{{"t", "password_resets"}, {"d", {{"requests", store_.pendingResets()}}}};
        for (const Json& admin : store_.adminIds())
          hub_.sendToUser(admin.get<std::int64_t>(), frame);
        return;
      }
    }
    return hub_.sendError(socket, "request_gone", "The request is gone.");
  }
  // With a voice handler set, tags with this prefix end there. Without one they go on to the
  // stream frames and, if not taken, to the wrong_backend refusal.
  if (tag.rfind("voice_", 0) == 0 && voice_)
    return voice_->onFrame(socket, me, tag, d);
  // The result says whether the frame was a stream frame at all; `refused` says whether it was
  // turned down. False lets the tag go on to the tests below.
  if (std::optional<StreamRefusal> refused; streams_.onFrame(me, tag, d, &refused)) {
    if (refused)
      return hub_.sendError(socket, refused->code, refused->message);
    if (tag == "stream_start") {
      // An accepted start keeps the stream alive and moves it to this socket. If it began on
      // socket A and is started again on B, a later close of A no longer matches and is ignored.
      streamGrace_.cancel(me);
      streamSockets_[me] = socket;
    }
    return;
  }
  if (tag.rfind("voice_", 0) == 0) {
    // No media rooms here: the frame is refused the way a server without a voice backend would.
    return hub_.sendError(socket, "wrong_backend", "This server has no voice backend.");
  }

  // The lookup also fills channelId, which the replies below need. Its result is judged only after
  // the tag, so an unknown tag gets unknown_frame even without a valid id.
  const auto id = integer(d, "id");
  std::int64_t channelId = 0;
  Json* m = id ? store_.message(*id, &channelId) : nullptr;
  if (tag != "msg_edit" && tag != "msg_delete" && tag != "react" && tag != "pin") {
    return hub_.sendError(socket, "unknown_frame", "This frame is not known here.");
  }
  if (!m)
    return hub_.sendError(socket, "message_not_found", "No such message.");
  if (tag == "msg_edit") {
    const auto content = text(d, "content");
    // Editing is for the author alone; an admin may delete another's message but not reword it.
    if ((*m)["author_id"] != me)
      return hub_.sendError(socket, "not_your_message", "Not your message.");
    // Unlike msg_send, an edit to blank text is refused even when the message has attachments.
    if (!content || QString::fromStdString(*content).trimmed().isEmpty()) {
      return hub_.sendError(socket, "empty_message", "The text is empty.");
    }
    if (codePointLength(*content) > kMaxContent)
      return hub_.sendError(socket, "message_too_long", "The text is too long.");
    (*m)["content"] = *content;
    (*m)["edited_at"] = store_.now();
    store_.save();
    return hub_.broadcast(
        Json{{"t", "msg_edited"},
             {"d", {{"id", *id}, {"channel_id", channelId}, {"content", *content}, {"edited_at", (*m)["edited_at"]}}}});
  }
  if (tag == "msg_delete") {
    if ((*m)["author_id"] != me && !store_.isAdmin(me))
      return hub_.sendError(socket, "not_your_message", "Not your message.");
    // Erasing needs an iterator, so the message is searched again by its id. `m` points into this
    // list and must not be used after the erase.
    Json& list = store_.messages(channelId);
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)["id"] == *id) {
        list.erase(it);
        break;
      }
    }
    store_.save();
    return hub_.broadcast(Json{{"t", "msg_deleted"}, {"d", {{"id", *id}, {"channel_id", channelId}}}});
  }
  if (tag == "react") {
    const auto emoji = text(d, "emoji");
    const bool on = d.value("on", false);
    // size() counts bytes, not visible signs: one emoji of four UTF-8 bytes uses 4 of the 64.
    if (!emoji || emoji->empty() || emoji->size() > 64)
      return hub_.sendError(socket, "bad_reaction", "Bad reaction.");
    // The work is done on a copy, so the refusal below leaves the message untouched.
    Json reactions = m->value("reactions", Json::array());
    Json* found = nullptr;
    for (Json& r : reactions) {
      if (r["emoji"] == *emoji)
        found = &r;
    }
    if (on && !found) {
      // The limit stops a new emoji only; joining one of the 20 already there still works.
      if (reactions.size() >= kMaxReactions)
        return hub_.sendError(socket, "too_many_reactions", "Too many reactions.");
      reactions.push_back(Json{{"emoji", *emoji}, {"users", Json::array()}});
      // Set after the push_back, which may move the elements of the array.
      found = &reactions.back();
    }
    if (found) {
      Json& users = (*found)["users"];
      const auto it = std::find(users.begin(), users.end(), Json(me));
      if (on && it == users.end())
        users.push_back(me);
      if (!on && it != users.end())
        users.erase(it);
    }
    // An emoji whose last user left is dropped, which frees its place under the limit.
    Json kept = Json::array();
    for (const Json& r : reactions) {
      if (!r["users"].empty())
        kept.push_back(r);
    }
    // A message without reactions has no "reactions" key at all, rather than an empty list.
    if (kept.empty()) {
      m->erase("reactions");
    } else {
      (*m)["reactions"] = kept;
    }
    store_.save();
    return hub_.broadcast(
        Json{{"t", "reacted"},
             {"d", {{"id", *id}, {"channel_id", channelId}, {"user", me}, {"emoji", *emoji}, {"on", on}}}});
  }
  // pin
  const bool on = d.value("on", false);
  // Without a "pin" in it, this frame tells that the message was unpinned.
  Json frame{{"t", "pinned"}, {"d", {{"id", *id}, {"channel_id", channelId}}}};
  if (on) {
    std::size_t pinned = 0;
    for (const Json& other : store_.messages(channelId))
      pinned += other.contains("pin") ? 1 : 0;
    // A message that is already pinned may be pinned again at the limit of 50; that only renews
    // its name and time.
    if (!m->contains("pin") && pinned >= kMaxPins)
      return hub_.sendError(socket, "too_many_pins", "Too many pins.");
    (*m)["pin"] = Json{{"by", store_.userById(me).value()["username"]}, {"at", store_.now()}};
    frame["d"]["pin"] = (*m)["pin"];
  } else {
    m->erase("pin");
  }
  store_.save();
  hub_.broadcast(frame);
}

}  // namespace tovrin::devserver
