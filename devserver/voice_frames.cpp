/*
 * Turns voice frames, closed sockets and room events into changes of who is in which voice
 * channel, and tells clients about them. A join puts the user in members_ and states_, announces
 * the roster and answers with a token for the media room. Each way out, whether a leave, a kick, a
 * switch of channel or an expired grace, runs through removeMember, which keeps the maps in step.
 * Two graces run side by side, one for the client's socket and one for its room connection; a join
 * cancels both.
 */
#include "devserver/voice_frames.h"

#include <QWebSocket>

#include <algorithm>

#include "devserver/fields.h"
#include "devserver/rooms.h"
#include "devserver/ws_hub.h"

namespace tovrin::devserver {

namespace {

// User 42 becomes "u42". roomEvent parses this form back to a number, so the two must change
// together.
QString identityOf(std::int64_t user) {
  return QStringLiteral("u%1").arg(user);
}

// Only a JSON true counts; any other type reads as false instead of throwing.
bool flag(const Json& d, const char* key) {
  const auto it = d.find(key);
  return it != d.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

VoiceFrames::VoiceFrames(Store& store, WsHub& hub, Rooms& rooms, VoiceOptions options)
    : store_(store),
      hub_(hub),
      rooms_(rooms),
      options_(options),
      grace_(options.offlineGraceMs),
      roomGrace_(options.offlineGraceMs) {}

Json VoiceFrames::backend(const QString& roomUrl) const {
  if (options_.mesh)
    return Json{{"kind", "mesh"}};
  // A configured mediaUrl wins over the address the caller passes in.
  const QString url = options_.mediaUrl.isEmpty() ? roomUrl : options_.mediaUrl;
  return Json{{"kind", "livekit"}, {"url", url.toStdString()}};
}

// Camera and levelled are left out when false or unset, so a client must read their absence as the
// default.
Json VoiceFrames::stateOf(std::int64_t user, const MemberState& s) const {
  Json out{{"user", user}, {"muted", s.muted}, {"deafened", s.deafened}};
  if (s.camera)
    out["camera"] = true;
  if (s.levelled)
    out["levelled"] = *s.levelled;
  return out;
}

Json VoiceFrames::rooms() const {
  Json list = Json::array();
  for (const Json& c : store_.db()["channels"]) {
    if (c["kind"] != "voice")
      continue;
    const std::int64_t id = c["id"].get<std::int64_t>();
    Json room{{"channel_id", id}, {"members", Json::array()}};
    Json states = Json::array();
    if (const auto it = members_.find(id); it != members_.end()) {
      for (const std::int64_t user : it->second) {
        room["members"].push_back(user);
        // at() throws for a member without a state, so members_ and states_ must gain and lose a
        // user together, as join, removeMember and forget do.
        states.push_back(stateOf(user, states_.at(user)));
      }
    }
    // "members" is present even when empty, while "states" appears only for an occupied channel,
    // in the same order as the members.
    if (!states.empty())
      room["states"] = states;
    list.push_back(room);
  }
  return list;
}

Json VoiceFrames::roster(std::int64_t channelId) const {
  Json d{{"channel_id", channelId}, {"members", Json::array()}};
  Json states = Json::array();
  if (const auto it = members_.find(channelId); it != members_.end()) {
    for (const std::int64_t user : it->second) {
      d["members"].push_back(user);
      states.push_back(stateOf(user, states_.at(user)));
    }
  }
  if (!states.empty())
    d["states"] = states;
  return Json{{"t", "voice_roster"}, {"d", d}};
}

// Searches every channel's list. The first hit is enough because join takes a user out of the old
// channel before adding them to a new one.
std::optional<std::int64_t> VoiceFrames::channelOf(std::int64_t user) const {
  for (const auto& [channel, users] : members_) {
    if (std::find(users.begin(), users.end(), user) != users.end())
      return channel;
  }
  return std::nullopt;
}

// Does nothing for a user who is in no channel, so join can call it unconditionally and a late
// timer does no harm.
void VoiceFrames::removeMember(std::int64_t user) {
  const auto channel = channelOf(user);
  if (!channel)
    return;
  // This reference dies with the map entry when the last member goes; below that point only the
  // copied channel id may be used.
  auto& users = members_[*channel];
  users.erase(std::remove(users.begin(), users.end(), user), users.end());
  if (users.empty())
    members_.erase(*channel);
  states_.erase(user);
  voiceSockets_.erase(user);
  grace_.cancel(user);
  roomGrace_.cancel(user);
  // Sent after the erase, so the roster no longer shows the user; for the last member out it has
  // an empty member list.
  hub_.broadcast(roster(*channel));
  if (onLeft_)
    onLeft_(user);
}

Json VoiceFrames::tokenFrame(std::int64_t me, std::int64_t channelId) const {
  room::TokenClaims c;
  c.identity = identityOf(me);
  // value() throws when the store has no such user, so `me` must be a known account.
  c.name = QString::fromStdString(store_.userById(me).value()["username"].get<std::string>());
  c.video.room = roomOf(channelId);
  c.video.roomJoin = true;
  c.video.canPublish = true;
  c.video.canSubscribe = true;
  c.video.canPublishData = true;
  // The source list is what withholds the camera: canPublish stays true under noCameras, and the
  // microphone is then the one source named.
  c.video.canPublishSources = options_.noCameras ? QStringList{QStringLiteral("microphone")}
                                                 : QStringList{QStringLiteral("microphone"), QStringLiteral("camera")};
  const QString token = rooms_.mintToken(c);
  return Json{
      {"t", "voice_token"},
      {"d", {{"channel_id", channelId}, {"room", roomOf(channelId).toStdString()}, {"token", token.toStdString()}}}};
}

void VoiceFrames::onFrame(QWebSocket* socket, std::int64_t me, const std::string& tag, const Json& d) {
  if (options_.mesh) {
    // The old backend: no media rooms, so nothing of the new voice frames is served.
    return hub_.sendError(socket, "wrong_backend", "This server runs the old voice system.");
  }
  if (tag == "voice_join")
    return join(socket, me, d);
  if (tag == "voice_state")
    return setState(socket, me, d);
  if (tag == "voice_leave")
    return leave(me);
  if (tag == "voice_mute" || tag == "voice_kick")
    return admin(socket, me, tag, d);
  hub_.sendError(socket, "unknown_frame", "This frame is not known here.");
}

void VoiceFrames::join(QWebSocket* socket, std::int64_t me, const Json& d) {
  const auto channelId = integer(d, "channel_id");
  if (!channelId)
    return hub_.sendError(socket, "bad_frame", "voice_join needs a channel_id.");
  const Json* channel = store_.channel(*channelId);
  if (!channel)
    return hub_.sendError(socket, "channel_not_found", "No such channel.");
  if ((*channel)["kind"] != "voice")
    return hub_.sendError(socket, "not_voice_channel", "That is not a voice channel.");
  if (!flag(d, "livekit"))
    return hub_.sendError(socket, "wrong_backend", "This server's calls need a newer client.");
  // Counts down only for a resume that passed the checks above; a plain join neither uses up the
  // counter nor is refused by it.
  if (flag(d, "resume") && refuseResumes_ > 0) {
    --refuseResumes_;
    return hub_.sendError(socket, "not_in_voice", "You are not in a voice channel.");
  }
  const auto before = channelOf(me);
  // Joining the same channel again keeps the member's place and mute state and broadcasts nothing;
  // it just renews the socket and token. Going from channel 3 to 5 sends the roster of 3, then
  // that of 5, and starts with a fresh state.
  if (before != channelId) {
    removeMember(me);
    members_[*channelId].push_back(me);
    states_[me] = MemberState{};
    hub_.broadcast(roster(*channelId));
  }
  grace_.cancel(me);
  roomGrace_.cancel(me);
  // Must come after removeMember, which erases this entry. connectionEnded compares against it to
  // tell the call's socket from the user's others.
  voiceSockets_[me] = socket;
  Json frame = tokenFrame(me, *channelId);
  // The user is already a member at this point; only the token waits.
  if (holdTokens_) {
    held_.push_back({socket, std::move(frame)});
    return;
  }
  hub_.sendTo(socket, frame);
}

void VoiceFrames::setState(QWebSocket* socket, std::int64_t me, const Json& d) {
  const auto channel = channelOf(me);
  if (!channel)
    return hub_.sendError(socket, "not_in_voice", "You are not in a voice channel.");
  const auto muted = d.find("muted");
  const auto deafened = d.find("deafened");
  if (muted == d.end() || !muted->is_boolean() || deafened == d.end() || !deafened->is_boolean())
    return hub_.sendError(socket, "bad_frame", "voice_state needs muted and deafened.");
  if (d.contains("levelled") && !d["levelled"].is_null() && !integer(d, "levelled"))
    return hub_.sendError(socket, "bad_frame", "levelled is a whole number.");
  // Each frame replaces the whole state: one without "camera" turns the camera off, and one
  // without "levelled", or with null, clears that value.
  MemberState s;
  s.muted = muted->get<bool>();
  s.deafened = deafened->get<bool>();
  s.camera = flag(d, "camera");
  s.levelled = integer(d, "levelled");
  states_[me] = s;
  hub_.broadcast(Json{{"t", "voice_state"}, {"d", stateOf(me, s)}});
}

void VoiceFrames::forget() {
  members_.clear();
  states_.clear();
  held_.clear();
  voiceSockets_.clear();
  // Pending timers go too, or one armed before the restart could remove a user who has joined
  // again since. refuseResumes_ and holdTokens_ keep their values.
  grace_.clear();
  inRoom_.clear();
  roomGrace_.clear();
}

void VoiceFrames::connectionEnded(QWebSocket* socket, std::int64_t user) {
  const auto it = voiceSockets_.find(user);
  // If the user resumed on socket B before A's close is reported, the entry already names B and
  // the close of A changes nothing.
  if (it == voiceSockets_.end() || it->second != socket)
    return;
  // Told to everyone as a leave would be; whatever the member streamed or watched ends with it.
  grace_.arm(user, [this, user] { removeMember(user); });
}

void VoiceFrames::roomEvent(const Json& event) {
  const auto kind = text(event, "event");
  const Json room = event.value("room", Json::object());
  if (!kind || !room.is_object())
    return;
  const std::string roomSid = text(room, "sid").value_or("");
  const QString roomName = QString::fromStdString(text(room, "name").value_or(""));
  // Only the calls' rooms ("voice-N") and their members ("uN") are this server's to follow.
  const auto channel = roomName.startsWith(QLatin1String("voice-")) ? decimal(roomName.mid(6)) : std::nullopt;
  // Building the name again from the number rejects other spellings: were "voice-07" read as 7,
  // roomOf would give "voice-7" and the event would be dropped.
  if (!channel || roomOf(*channel) != roomName)
    return;
  if (*kind == "room_finished") {
    // Nobody is in it; only a member already in a newer room of the call is sure to stay.
    const auto it = members_.find(*channel);
    // The conditional yields a copy of the member list, so the loop does not depend on members_
    // staying unchanged.
    for (const std::int64_t user : it == members_.end() ? std::vector<std::int64_t>{} : it->second) {
      const auto presence = inRoom_.find(user);
      if (presence != inRoom_.end() && presence->second.roomSid != roomSid)
        continue;
      if (presence != inRoom_.end())
        inRoom_.erase(presence);
      roomGrace_.arm(user, [this, user] { removeMember(user); });
    }
    return;
  }
  const Json participant = event.value("participant", Json::object());
  if (!participant.is_object())
    return;
  const QString identity = QString::fromStdString(text(participant, "identity").value_or(""));
  const auto user = identity.startsWith(QLatin1Char('u')) ? decimal(identity.mid(1)) : std::nullopt;
  if (!user || identityOf(*user) != identity)
    return;
  const std::string sid = text(participant, "sid").value_or("");
  if (*kind == "participant_joined") {
    // Overwrites any earlier connection, so a later "left" carrying the old participant sid no
    // longer matches and is ignored.
    inRoom_[*user] = RoomPresence{roomSid, sid};
    roomGrace_.cancel(*user);
    return;
  }
  // A connection that ended before it was ever in the room is told as aborted, not as a leave.
  if (*kind != "participant_left" && *kind != "participant_connection_aborted")
    return;
  // With no recorded presence the event still goes on to the grace, which covers a connection
  // aborted before it joined.
  if (const auto it = inRoom_.find(*user); it != inRoom_.end()) {
    if (it->second.participantSid != sid)
      return;  // a connection that a newer one replaced
    inRoom_.erase(it);
  }
  // A member who has moved on to another channel must not lose that call because the old room
  // reports them gone.
  if (channelOf(*user) != channel)
    return;
  const std::int64_t member = *user;
  roomGrace_.arm(member, [this, member] { removeMember(member); });
}

void VoiceFrames::leave(std::int64_t me) {
  removeMember(me);
}

void VoiceFrames::admin(QWebSocket* socket, std::int64_t me, const std::string& tag, const Json& d) {
  if (!store_.isAdmin(me))
    return hub_.sendError(socket, "not_admin", "Only admins can do this.");
  const auto user = integer(d, "user");
  if (!user || !store_.userById(*user))
    return hub_.sendError(socket, "target_not_found", "No such user.");
  const auto channel = channelOf(*user);
  if (!channel)
    return hub_.sendError(socket, "target_not_in_voice", "They are not in a voice channel.");
  // Muting only sends the target a message; states_ is not touched here.
  if (tag == "voice_mute")
    return hub_.sendToUser(*user, Json{{"t", "muted_by"}, {"d", {{"by", me}}}});
  // `channel` is a copy taken before the removal, so it still names the old channel for the
  // message and the media room below.
  removeMember(*user);
  hub_.sendToUser(*user, Json{{"t", "removed_by"}, {"d", {{"by", me}, {"channel_id", *channel}}}});
  rooms_.server().removeParticipant(roomOf(*channel), identityOf(*user));
}

std::optional<QString> VoiceFrames::control(const QStringList& words) {
  const QString cmd = words.value(0);
  bool good = false;
  const int n = words.value(1).toInt(&good);
  // A missing or non-numeric argument leaves `good` false and ends in nullopt, like an unknown
  // command; an empty string means the command was carried out.
  if (cmd == QLatin1String("voice-refuse-resume") && good && n >= 0) {
    refuseResumes_ = n;
    return QString();
  }
  if (cmd == QLatin1String("voice-hold-tokens") && good) {
    holdTokens_ = n != 0;
    if (!holdTokens_) {
      // Empties held_ before sending. The QPointer reads as null once its socket is destroyed, and
      // that token is dropped.
      for (const HeldToken& h : std::exchange(held_, {})) {
        if (h.socket)
          hub_.sendTo(h.socket, h.frame);
      }
    }
    return QString();
  }
  return std::nullopt;
}

}  // namespace tovrin::devserver
