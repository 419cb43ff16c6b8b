/*
 * Builds the state in two stages. A synthetic ready frame goes through World::_apply on an empty
 * World to set users, channels and voice rooms. The message logs then go straight into a copy of
 * the result, which avoids applying a million message frames.
 */
#pragma once

// The large World the frame benchmarks run against: 2,000 members, 200 channels of 5,000
// messages each, 20 voice rooms of five.

#include "app/state/world.h"

namespace tovrin::app::bench {

inline constexpr int kMembers = 2000;
inline constexpr int kChannels = 200;
inline constexpr int kMessages = 5000;

inline WorldPtr largeWorld() {
  ServerReady r;
  r.protoVersion = 4;
  r.me = User{1, QStringLiteral("member1")};
  for (int i = 1; i <= kMembers; ++i)
    r.users.append(User{i, QStringLiteral("member%1").arg(i)});
  for (int i = 0; i < kMembers; i += 2)
    r.online.append(r.users.at(i));
  for (int c = 1; c <= kChannels; ++c)
    r.channels.append(
        Channel{c, QStringLiteral("channel-%1").arg(c), c % 10 == 0 ? ChannelKind::voice : ChannelKind::text, c});
  for (int room = 0; room < 20; ++room) {
    VoiceRoom v;
    // Rooms sit on channels 10, 20 and so on up to 200, the ones given the voice kind above.
    // Members run on from user 2, so room 1 holds users 7 to 11 and nobody is in two rooms.
    v.channelId = (room + 1) * 10;
    for (int m = 0; m < 5; ++m) {
      const qint64 user = 2 + room * 5 + m;
      v.members.append(user);
      v.states.append(VoiceMemberState{user, false, false, false, std::nullopt, false});
    }
    r.voice.append(v);
  }
  r.typing = true;
  auto world = World::_apply(World::empty(), ServerMsg(r))->_copy();
  qint64 id = 1;
  for (int c = 1; c <= kChannels; ++c) {
    QList<Message> list;
    list.reserve(kMessages);
    // Ids rise across channels, so channel 2 starts at 5001 and each list is already in order for
    // fromSorted.
    for (int i = 0; i < kMessages; ++i, ++id) {
      Message m;
      m.id = id;
      m.channelId = c;
      m.authorId = 1 + (id % kMembers);
      m.author = QStringLiteral("member%1").arg(m.authorId);
      m.content = QStringLiteral("message number %1 in this channel").arg(i);
      list.append(m);
    }
    world->logs.insert(c, ChannelLog{MessageList::fromSorted(list), true, true, 1, std::nullopt, std::nullopt});
  }
  return world;
}

}  // namespace tovrin::app::bench
