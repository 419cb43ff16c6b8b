/*
 * Switches mutes between two stores: the server's shared set when it is supported, else the
 * per-server set in the settings. A shared change goes into pending_, is saved, sent and shown at
 * once, and leaves pending_ when a matching echo arrives. A ready frame resends what is still
 * pending and, once per server, sends up the local set. pending_ and its saved copy belong to
 * deps_.server(), so the session calls must run while that names the right server.
 */
#include "app/controller/channel_mutes.h"

#include <algorithm>

namespace tovrin::app {

namespace {

QString mutedWord(bool muted) {
  return muted ? QStringLiteral("muted") : QStringLiteral("unmuted");
}

}  // namespace

std::set<std::int64_t> ChannelMutes::_mutedNow() const {
  if (deps_.sharedSupported())
    return deps_.worldMuted();
  return deps_.settings()->mutedIn(deps_.server());
}

void ChannelMutes::setChannelMuted(std::int64_t channel, bool muted) {
  // A repeat of the present state ends here, with no send, save or notify.
  if (channelMuted(channel) == muted)
    return;
  if (deps_.sharedSupported()) {
    _wantMuted(channel, muted);
    deps_.syncMuted();
    log_.info(QStringLiteral("channel %1 ").arg(channel) + mutedWord(muted) + QStringLiteral(" (shared)"));
  } else {
    const QString server = deps_.server();
    auto local = deps_.settings()->mutedIn(server);
    if (muted)
      local.insert(channel);
    else
      local.erase(channel);
    deps_.updateSettings(deps_.settings()->withMuted(server, local));
    log_.info(QStringLiteral("channel %1 ").arg(channel) + mutedWord(muted));
  }
  deps_.notify();
}

void ChannelMutes::sendAndShow(std::int64_t channel, bool muted) {
  ClientMuteChannel out;
  out.channelId = channel;
  out.muted = muted;
  deps_.send(out);
  ServerChannelMuted shown;
  shown.channelId = channel;
  shown.muted = muted;
  deps_.applyToWorld(shown);
}

void ChannelMutes::_wantMuted(std::int64_t channel, bool muted) {
  // Recorded and saved before the send, so a change whose echo never came is still there to resend
  // after a restart.
  pending_.set(channel, muted);
  _savePending();
  sendAndShow(channel, muted);
}

void ChannelMutes::_savePending() {
  const QString server = deps_.server();
  const auto settings = deps_.settings();
  // Skips the settings update when the stored map already matches, so callers may save freely.
  if (!(settings->mutedPendingIn(server) == pending_))
    deps_.updateSettings(settings->withPending(server, pending_));
}

void ChannelMutes::_maybeMarkUploaded() {
  // The upload counts as done only when nothing is pending, and that includes changes the user
  // made meanwhile.
  if (!uploading_ || !pending_.empty())
    return;
  uploading_ = false;
  auto uploaded = deps_.settings()->mutedUploaded;
  uploaded.insert(deps_.server());
  deps_.updateSettings(deps_.settings()->copyWith({.mutedUploaded = uploaded}));
  log_.info(QStringLiteral("muted channels sent up to the server"));
}

void ChannelMutes::_sharedMutes(const ServerMsg& frame) {
  if (const auto* echo = frame.as<ServerChannelMuted>()) {
    // An echo must match the latest wish. After a quick mute and unmute pending_ holds false, so
    // the echo of true leaves it and the echo of false removes it.
    if (const bool* want = pending_.find(echo->channelId); want && *want == echo->muted) {
      pending_.remove(echo->channelId);
      _savePending();
    }
    _maybeMarkUploaded();
    deps_.syncMuted();
    return;
  }
  const auto* ready = frame.as<ServerReady>();
  if (!ready)
    return;
  // Without a set in the ready frame there is nothing to confirm changes against, so the pending
  // ones are dropped.
  if (!ready->mutedChannels) {
    pending_ = {};
    _savePending();
    deps_.syncMuted();
    return;
  }
  // The ready replaced the world's set with the server's: show and send what is still pending.
  const auto waiting = pending_;
  for (const auto& [channel, muted] : waiting) {
    _savePending();
    sendAndShow(channel, muted);
  }
  const QString server = deps_.server();
  if (!deps_.settings()->mutedUploaded.count(server)) {
    const auto& onServer = *ready->mutedChannels;
    const std::set<std::int64_t> local = deps_.settings()->mutedIn(server);  // a copy: saves replace the settings
    for (const auto channel : local) {
      // With local mutes 1, 2 and 3, 1 already on the server and 2 no longer existing, only 3 is
      // sent. A pending change wins over the local set.
      if (onServer.contains(channel) || !deps_.channelExists(channel) || pending_.contains(channel))
        continue;
      pending_.set(channel, true);
      _savePending();
      sendAndShow(channel, true);
    }
    // Set before the check, so an upload with nothing to send is marked done at once; otherwise
    // the last echo does it.
    uploading_ = true;
    _maybeMarkUploaded();
  }
  deps_.syncMuted();
}

void ChannelMutes::sessionOpened() {
  pending_ = deps_.settings()->mutedPendingIn(deps_.server());
  uploading_ = false;
}

void ChannelMutes::sessionEnded() {
  pending_ = {};
  uploading_ = false;
  _savePending();
}

}  // namespace tovrin::app
