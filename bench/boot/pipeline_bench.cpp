// One msg_new through the whole frame pipeline against a large World, next to the World update
// alone: the difference is what the pipeline's other steps cost.

#include <benchmark/benchmark.h>

#include "app/controller/frame_pipeline.h"
#include "app/state/mentions.h"
#include "app/state/world.h"
#include "bench/boot/large_world.h"

namespace tovrin::app {
namespace {

using bench::kChannels;
using bench::kMessages;
using bench::largeWorld;

// The controller's steps with what costs something in them: the world update, the room views
// before and after, the echo test, the mention test and an unread count.
class WorldSteps final : public FrameSteps {
 public:
  explicit WorldSteps(WorldPtr world) : world_(std::move(world)) {}
  void reset(const WorldPtr& world) { world_ = world; }

  // Looks only in the log of the message's own channel; without such a log the message counts as
  // unknown.
  bool known(const Message& m) override {
    const ChannelLog* log = world_->logs.find(m.channelId);
    return log && log->messages.byId(m.id);
  }
  NoticeRooms rooms() override {
    NoticeRooms out;
    world_->rooms.forEach([&](qint64 channel, const RoomState& room) { out.append({channel, room.members}); });
    return out;
  }
  // Swaps in the World that _apply returns, so steps called after this one see the new state and
  // earlier ones the old.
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
  // The comma expression counts the message and then returns true, so each one asked about is
  // reported as new unread.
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

// Built on the first call and shared by both benchmarks, which call it before their loops so that
// building it is not timed.
const WorldPtr& cachedWorld() {
  static const WorldPtr world = largeWorld();
  return world;
}

ServerMsg newMessage() {
  Message m;
  // One above the highest id in the World, 200 * 5000 + 1 = 1,000,001, so known() cannot find it
  // there. Channel 101 is a text channel, and the author differs from member1, the signed-in user
  // whom the text mentions.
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
    // next dies at the end of each pass, so letting go of the updated World is part of the time.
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
    // Each pass has to start from the World without the message; otherwise the second would run on
    // the result of the first, where the id is no longer new.
    steps.reset(world);
    pipeline.handle(frame);
  }
}
BENCHMARK(BM_MsgNewThroughPipeline)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovrin::app
