/*
 * Handles the frames by which users go live, watch, and lend control of a stream, with one map
 * entry per live streamer as the whole state. onFrame() picks the handler by tag; a handler checks
 * the request, changes the entry, then sends tokens to the user concerned and the new state to
 * everyone. A controller is always one of the stream's viewers, and leave() keeps it so by
 * clearing both together. Leaving voice ends a user's watches and their own stream through the
 * same leave() and stop() that the frames use.
 */
#include "devserver/stream_frames.h"

#include <QStringList>

#include "devserver/fields.h"

namespace tovrin::devserver {

namespace {

// The streamer sends media and the "look" records to a controller and takes its input; a viewer
// only receives; a controller sends input and takes the "look" records. The streamer and the
// controller may subscribe though they never do: LiveKit sends data messages on the subscriber
// connection only, which a participant without that grant never gets.
constexpr TokenGrants kStreamer{true, true, true};
// The three values are publish, subscribe and publishData, in that order.
constexpr TokenGrants kViewer{false, true, false};
constexpr TokenGrants kControl{false, true, true};

StreamRefusal refusal(const char* code, const char* message) {
  return StreamRefusal{code, message};
}

// A std::set is walked in ascending order, so the ids go out sorted, not in the order people
// joined.
Json idList(const std::set<std::int64_t>& ids) {
  Json list = Json::array();
  for (const std::int64_t id : ids)
    list.push_back(id);
  return list;
}

}  // namespace

StreamFrames::StreamFrames(StreamFramesDeps deps) : deps_(std::move(deps)) {}

// The return value tells only whether the tag belongs here: a refused stream frame still returns
// true, with the reason in `refused`, which must not be null.
bool StreamFrames::onFrame(std::int64_t me, const std::string& tag, const Json& d,
                           std::optional<StreamRefusal>* refused) {
  if (tag == "stream_start") {
    *refused = start(me, d);
  } else if (tag == "stream_stop") {
    // Stopping without being live is accepted silently, as is leaving a stream one does not watch.
    stop(me);
  } else if (tag == "stream_watch") {
    *refused = watch(me, d);
  } else if (tag == "stream_leave") {
    if (const auto streamer = integer(d, "streamer"))
      leave(me, *streamer);
    else
      *refused = refusal("bad_frame", "The streamer is missing.");
  } else if (tag == "stream_rate") {
    const auto fps = integer(d, "fps");
    auto it = streams_.find(me);
    // The frame's own content is tested before the live state, so a bad rate gives "bad_frame"
    // even to someone who is not live.
    if (!fps || *fps <= 0)
      *refused = refusal("bad_frame", "The frame rate is missing.");
    else if (it == streams_.end())
      *refused = refusal("not_live", "You are not live.");
    else {
      it->second.fps = *fps;
      deps_.toAll(Json{{"t", "stream_rate"}, {"d", {{"streamer", me}, {"fps", *fps}}}});
    }
  } else if (tag == "stream_recording") {
    auto it = streams_.find(me);
    if (!d.contains("on") || !d["on"].is_boolean())
      *refused = refusal("bad_frame", "The mark is missing.");
    else if (it == streams_.end())
      *refused = refusal("not_live", "You are not live.");
    else {
      // The mark is stored as well as broadcast, so that readyStreams() can show it to clients who
      // connect later.
      it->second.recording = d["on"].get<bool>();
      deps_.toAll(Json{{"t", "stream_recording"}, {"d", {{"user", me}, {"on", it->second.recording}}}});
    }
  } else if (tag == "stream_control") {
    *refused = control(me, d);
  } else {
    return false;
  }
  return true;
}

std::optional<StreamRefusal> StreamFrames::start(std::int64_t me, const Json& d) {
  const auto title = text(d, "title");
  const bool resume = d.value("resume", false);
  const auto channel = deps_.voiceChannel(me);
  if (!channel)
    return refusal("not_in_voice", "Join a voice channel first.");
  if (!title || QString::fromStdString(*title).trimmed().isEmpty())
    return refusal("empty_title", "The stream needs a title.");
  auto it = streams_.find(me);
  // A second start is refused unless it asks to resume. A resume with no stream to return to is
  // not refused: it goes live as a new stream, with `resumed` false.
  if (it != streams_.end() && !resume)
    return refusal("already_live", "You are live already.");
  const bool resumed = it != streams_.end();
  // Finds the existing entry or makes an empty one. A resumed stream therefore keeps its viewers,
  // controller and recording mark, while channel and title are set anew.
  Stream& s = streams_[me];
  s.channel = *channel;
  s.title = *title;
  // Without a positive rate in the frame, a resumed stream keeps its former rate and a new one has
  // none.
  if (const auto fps = integer(d, "fps"); fps && *fps > 0)
    s.fps = *fps;
  Json state{{"user", me}, {"live", true}, {"channel_id", s.channel}, {"resumed", resumed}, {"title", s.title}};
  deps_.toAll(Json{{"t", "stream_state"}, {"d", state}});
  const QString token = deps_.mint(roomOf(me), identityOf(me), kStreamer);
  deps_.toUser(me, Json{{"t", "stream_token"},
                        {"d", {{"streamer", me}, {"room", roomOf(me).toStdString()}, {"token", token.toStdString()}}}});
  return std::nullopt;
}

void StreamFrames::stop(std::int64_t me) {
  auto it = streams_.find(me);
  if (it == streams_.end())
    return;
  // Viewers and controller vanish with the entry. No separate viewer or control frame follows;
  // clients learn it from `live` being false.
  streams_.erase(it);
  deps_.toAll(Json{{"t", "stream_state"}, {"d", {{"user", me}, {"live", false}, {"resumed", false}}}});
}

std::optional<StreamRefusal> StreamFrames::watch(std::int64_t me, const Json& d) {
  const auto streamer = integer(d, "streamer");
  if (!streamer || *streamer == me)
    return refusal("bad_target", "You cannot watch that.");
  auto it = streams_.find(*streamer);
  if (it == streams_.end())
    return refusal("not_live", "That user is not live.");
  const auto channel = deps_.voiceChannel(me);
  if (!channel)
    return refusal("not_in_voice", "Join a voice channel first.");
  // Being in some voice channel is not enough: it must be the one stored when the stream started
  // or last resumed.
  if (*channel != it->second.channel)
    return refusal("peer_not_in_channel", "Join the streamer's channel first.");
  // A missing or malformed decoder list becomes an empty one and does not refuse the watch. The
  // contents are passed to the streamer unchecked.
  Json decoders = d.value("decoders", Json::array());
  if (!decoders.is_array())
    decoders = Json::array();
  // Watching again leaves the set as it is but still mints a new token and repeats the notices, so
  // a viewer can rejoin without leaving first.
  it->second.viewers.insert(me);
  const QString token = deps_.mint(roomOf(*streamer), identityOf(me), kViewer);
  deps_.toUser(
      me, Json{{"t", "stream_token"},
               {"d",
                {{"streamer", *streamer}, {"room", roomOf(*streamer).toStdString()}, {"token", token.toStdString()}}}});
  deps_.toUser(*streamer, Json{{"t", "stream_watch"}, {"d", {{"viewer", me}, {"decoders", decoders}}}});
  sendViewers(*streamer);
  return std::nullopt;
}

void StreamFrames::leave(std::int64_t viewer, std::int64_t streamer) {
  auto it = streams_.find(streamer);
  // erase() gives 0 for someone who was not watching, so an unneeded leave sends nothing.
  if (it == streams_.end() || it->second.viewers.erase(viewer) == 0)
    return;
  deps_.toUser(streamer, Json{{"t", "stream_leave"}, {"d", {{"viewer", viewer}}}});
  // Control ends with watching; without this the stream would name a controller who is no longer
  // among its viewers.
  if (it->second.controller == viewer) {
    it->second.controller.reset();
    sendControl(streamer);
  }
  sendViewers(streamer);
}

// `me` is the streamer here: control is given and taken back by the one who is live, not requested
// by the viewer.
std::optional<StreamRefusal> StreamFrames::control(std::int64_t me, const Json& d) {
  auto it = streams_.find(me);
  if (it == streams_.end())
    return refusal("not_live", "You are not live.");
  // A missing or null viewer takes control back. Others are told only if someone held it.
  if (!d.contains("viewer") || d["viewer"].is_null()) {
    if (it->second.controller) {
      it->second.controller.reset();
      sendControl(me);
    }
    return std::nullopt;
  }
  const auto viewer = integer(d, "viewer");
  if (!viewer || *viewer == me)
    return refusal("bad_target", "That user cannot control your game.");
  if (!it->second.viewers.contains(*viewer))
    return refusal("not_watching", "That user is not watching.");
  // Replaces any former controller without a separate notice; the broadcast at the end names the
  // new one.
  it->second.controller = *viewer;
  // The control identity is apart from the viewer's own, so that the viewer window can join the
  // room a second time to send input.
  const QString identity = identityOf(*viewer) + QStringLiteral("-control");
  // If streamer 3 gives control to viewer 7, the token is for room "stream-3" and identity
  // "u7-control", and `to` is "u3", the streamer's identity in that room.
  const QString token = deps_.mint(roomOf(me), identity, kControl);
  deps_.toUser(*viewer, Json{{"t", "stream_control_token"},
                             {"d",
                              {{"streamer", me},
                               {"room", roomOf(me).toStdString()},
                               {"token", token.toStdString()},
                               {"to", identityOf(me).toStdString()}}}});
  sendControl(me);
  return std::nullopt;
}

void StreamFrames::sendViewers(std::int64_t streamer) {
  const auto it = streams_.find(streamer);
  const Json viewers = it == streams_.end() ? Json::array() : idList(it->second.viewers);
  deps_.toAll(Json{{"t", "stream_viewers"}, {"d", {{"streamer", streamer}, {"viewers", viewers}}}});
}

// With no controller the frame carries the streamer alone, and the absent keys tell clients that
// control is free. The identity must be built as in control(), or it would not match the one in
// the token.
void StreamFrames::sendControl(std::int64_t streamer) {
  const auto it = streams_.find(streamer);
  Json d{{"streamer", streamer}};
  if (it != streams_.end() && it->second.controller) {
    d["controller"] = *it->second.controller;
    d["identity"] = (identityOf(*it->second.controller) + QStringLiteral("-control")).toStdString();
  }
  deps_.toAll(Json{{"t", "stream_control"}, {"d", d}});
}

Json StreamFrames::readyStreams() const {
  Json list = Json::array();
  for (const auto& [user, s] : streams_) {
    Json entry{{"user", user}, {"channel_id", s.channel}, {"title", s.title}};
    // `controller` is always present and null when nobody has control, whereas `fps` is left out
    // until a rate is known.
    entry["controller"] = s.controller ? Json(*s.controller) : Json(nullptr);
    if (s.fps)
      entry["fps"] = *s.fps;
    entry["recording"] = s.recording;
    entry["viewers"] = idList(s.viewers);
    list.push_back(entry);
  }
  return list;
}

void StreamFrames::leftVoice(std::int64_t user) {
  // The streams are collected first and left afterwards, so no frame is sent while the map is
  // being walked. The user's own stream is never among them, since watch() refuses it.
  std::set<std::int64_t> watched;
  for (const auto& [streamer, s] : streams_) {
    if (s.viewers.contains(user))
      watched.insert(streamer);
  }
  for (const std::int64_t streamer : watched)
    leave(user, streamer);
  // Does nothing if the user was not live.
  stop(user);
}

}  // namespace tovrin::devserver
