// One msg_new through the whole frame pipeline against a large World, next to the World update
// alone: the difference is what the pipeline's other steps cost.

#include <benchmark/benchmark.h>

#include "app/boot/frame_pipeline.h"
#include "app/state/mentions.h"
#include "app/state/world.h"

namespace tovrin::app {
namespace {

constexpr int kMembers = 2000;
constexpr int kChannels = 200;
constexpr int kMessages = 5000;

WorldPtr largeWorld() {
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

// The controller's steps with what costs something in them: the world update, the room views
// before and after, the echo test, the mention test and an unread count.
class WorldSteps final : public FrameSteps {
 public:
  explicit WorldSteps(WorldPtr world) : world_(std::move(world)) {}
  void reset(const WorldPtr& world) { world_ = world; }

  bool known(const Message& m) override {
    const ChannelLog* log = world_->logs.find(m.channelId);
    return log && log->messages.byId(m.id);
  }
  NoticeRooms rooms() override {
    NoticeRooms out;
    world_->rooms.forEach([&](qint64 channel, const RoomState& room) { out.append({channel, room.members}); });
    return out;
  }
  void applyToWorld(const ServerMsg& frame) override { world_ = World::_apply(world_, frame); }
  void sharedMutes(const ServerMsg&) override {}
  void voiceNotices(const NoticeRooms&, const NoticeRooms&, bool) override {}
  void outbox(const ServerMsg&) override {}
  void resetNotices() override {}
  void readyServices(const ServerReady&) override {}
  std::optional<qint64> myId() override { return world_->me ? std::optional(world_->me->id) : std::nullopt; }
  void recordTyping(qint64, qint64) override {}
  void userOffline(qint64) override {}
  void authorSent(qint64, qint64) override {}
  std::optional<MentionKind> mentionFor(const Message& m) override { return mentionOf(m, world_->me); }
  bool newUnread(const Message&, bool) override { return ++unread_, true; }
  bool channelMuted(qint64) override { return false; }
  bool focused() override { return false; }
  std::optional<qint64> shownChannel() override { return std::nullopt; }
  void alert() override {}
  void mentioned(const Message&, MentionKind) override {}
  void sessions(const ServerMsg&) override {}
  void serverError(const ServerError&) override {}
  void afterReady() override {}

 private:
  WorldPtr world_;
  int unread_ = 0;
};

const WorldPtr& cachedWorld() {
  static const WorldPtr world = largeWorld();
  return world;
}

ServerMsg newMessage() {
  Message m;
  m.id = qint64(kChannels) * kMessages + 1;
  m.channelId = kChannels / 2 + 1;
  m.authorId = 5;
  m.author = QStringLiteral("member5");
  m.content = QStringLiteral("a new message for @member1");
  return ServerMsg(ServerMsgNew{m});
}

void BM_WorldUpdateOnly(benchmark::State& state) {
  const WorldPtr& world = cachedWorld();
  const ServerMsg frame = newMessage();
  for (auto _ : state) {
    WorldPtr next = World::_apply(world, frame);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_WorldUpdateOnly)->Unit(benchmark::kMicrosecond);

void BM_MsgNewThroughPipeline(benchmark::State& state) {
  const WorldPtr& world = cachedWorld();
  const ServerMsg frame = newMessage();
  WorldSteps steps(world);
  FramePipeline pipeline(steps);
  for (auto _ : state) {
    steps.reset(world);
    pipeline.handle(frame);
  }
}
BENCHMARK(BM_MsgNewThroughPipeline)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovrin::app
