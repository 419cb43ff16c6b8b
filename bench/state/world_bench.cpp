// Cost of one server frame against a large World, and of the first World from a large ready.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>
#include <utility>

#include "app/state/typing_model.h"
#include "app/state/world.h"
#include "bench/support/measures.h"

namespace tovrin::app {
namespace {

constexpr int kMembers = 2000;

double heapBytes() {
  return double(mallinfo2().uordblks);
}

QList<User> members() {
  QList<User> users;
  for (int i = 1; i <= kMembers; ++i) {
    users.append(User{i, QStringLiteral("member%1").arg(i)});
  }
  return users;
}

ServerReady largeReady(int channels) {
  ServerReady r;
  r.protoVersion = 4;
  r.me = User{1, QStringLiteral("member1")};
  r.users = members();
  for (int i = 0; i < kMembers; i += 2) {
    r.online.append(r.users.at(i));
  }
  for (int c = 1; c <= channels; ++c) {
    r.channels.append(
        Channel{c, QStringLiteral("channel-%1").arg(c), c % 10 == 0 ? ChannelKind::voice : ChannelKind::text, c});
  }
  for (int room = 0; room < 20; ++room) {
    VoiceRoom v;
    v.channelId = (room + 1) * 10;
    for (int m = 0; m < 5; ++m) {
      const qint64 user = 2 + room * 5 + m;
      v.members.append(user);
      v.states.append(VoiceMemberState{user, m % 2 == 0, false, m == 0, std::nullopt, false});
    }
    r.voice.append(v);
  }
  r.profiles = QList<Profile>{};
  r.statuses = QList<UserStatusEntry>{};
  r.activities = QList<UserActivity>{};
  for (int i = 1; i <= kMembers; ++i) {
    r.profiles->append(Profile{i, QStringLiteral("#34D399"), std::nullopt, QStringLiteral("status %1").arg(i)});
    if (i % 4 == 0) {
      r.statuses->append(UserStatusEntry{i, UserStatus::away});
    }
    if (i % 7 == 0) {
      r.activities->append(UserActivity{i, QStringLiteral("game %1").arg(i % 50)});
    }
  }
  r.admins = QList<qint64>{1, 2, 3};
  r.mutedChannels = QList<qint64>{};
  r.unrecordable = QList<qint64>{};
  r.typing = true;
  r.pins = true;
  r.search = true;
  return r;
}

// What the logs of a large World cost on the heap, per message.
struct LogHeap {
  double bytesPerMessage = 0;
  double beyondTextPerMessage = 0;  // less the UTF-16 of each message's content
};

// A World after the large ready, with `messages` held in each of `channels` logs. The logs come
// in as history pages, the way the client fills them, and the pages are gone once merged.
WorldPtr largeWorld(int channels, int messages, LogHeap* heap = nullptr) {
  WorldPtr world = World::_apply(World::empty(), ServerMsg(largeReady(channels)));
  const double heapBefore = heapBytes();
  double textBytes = 0;
  qint64 id = 1;
  for (int c = 1; c <= channels; ++c) {
    HistoryResponse page;
    page.hasMore = true;
    page.messages.reserve(messages);
    for (int i = 0; i < messages; ++i, ++id) {
      Message m;
      m.id = id;
      m.channelId = c;
      m.authorId = 1 + (id % kMembers);
      m.author = QStringLiteral("member%1").arg(m.authorId);
      // Read from UTF-8 the way the frame reader does; every other one in Ukrainian.
      const std::string text = i % 2 == 0 ? "message number " + std::to_string(i) + " in this channel"
                                          : "повідомлення номер " + std::to_string(i) + " у цьому каналі";
      m.content = QString::fromStdString(text);
      m.createdAt = 1'700'000'000'000 + id;
      if (i % 20 == 0) {
        m.editedAt = m.createdAt + 1000;
      }
      if (i % 50 == 0) {
        m.reactions = {Reaction{QStringLiteral("👍"), {2, 3}}};
      }
      if (i % 100 == 0) {
        m.reply = Quote{id - 1, QStringLiteral("member2"), QStringLiteral("the message before"), false};
      }
      textBytes += double(m.content.size()) * 2;
      page.messages.append(std::move(m));
    }
    world = World::withHistory(world, c, page, false, true);
  }
  if (heap) {
    const double n = double(channels) * messages;
    heap->bytesPerMessage = (heapBytes() - heapBefore) / n;
    heap->beyondTextPerMessage = (heapBytes() - heapBefore - textBytes) / n;
  }
  return world;
}

void BM_MsgNew(benchmark::State& state) {
  const int channels = int(state.range(0));
  const int messages = int(state.range(1));
  // One large World at a time, kept across repetitions of the same size.
  static std::pair<int, int> cachedSize;
  static WorldPtr cached;
  static LogHeap cachedHeap;
  if (!cached || cachedSize != std::pair{channels, messages}) {
    cached.reset();
    cached = largeWorld(channels, messages, &cachedHeap);
    cachedSize = {channels, messages};
  }
  const WorldPtr world = cached;
  state.counters["log_bytes_per_msg"] = cachedHeap.bytesPerMessage;
  state.counters["beyond_text_per_msg"] = cachedHeap.beyondTextPerMessage;
  state.counters["process_rss_mb"] = double(tovrin::bench::residentBytes()) / 1e6;
  Message m;
  m.id = qint64(channels) * messages + 1;
  m.channelId = channels / 2;
  m.authorId = 5;
  m.author = QStringLiteral("member5");
  m.content = QStringLiteral("a new message");
  const ServerMsg frame(ServerMsgNew{m});
  for (auto _ : state) {
    WorldPtr next = World::_apply(world, frame);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_MsgNew)
    ->Args({50, 5000})
    ->Args({200, 5000})
    ->Args({200, 500})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A newest history page of 50 into a log of 5,000: half of it already held, half new.
void BM_NewestPage(benchmark::State& state) {
  constexpr int kChannels = 20;
  constexpr int kMessages = 5000;
  const WorldPtr world = largeWorld(kChannels, kMessages);
  const qint64 channel = kChannels / 2;
  const qint64 lastHeld = channel * kMessages;
  HistoryResponse page;
  page.hasMore = true;
  for (qint64 id = lastHeld - 24; id <= lastHeld + 25; ++id) {
    Message m;
    m.id = id;
    m.channelId = channel;
    m.authorId = 1 + (id % kMembers);
    m.author = QStringLiteral("member%1").arg(m.authorId);
    m.content = QStringLiteral("page message %1").arg(id);
    m.createdAt = 1'700'000'000'000 + id;
    page.messages.append(m);
  }
  for (auto _ : state) {
    WorldPtr next = World::withHistory(world, channel, page, false, true);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_NewestPage)->Unit(benchmark::kMicrosecond);

// A msg_new into a log at its bound, the bound lifted by a reader's older pages, and below it.
void BM_MsgNewAtTheBound(benchmark::State& state) {
  const qsizetype held = state.range(0);
  HistoryResponse page;
  page.hasMore = true;
  for (qint64 id = 1; id <= held; ++id) {
    Message m;
    m.id = id;
    m.channelId = 1;
    m.authorId = 2;
    m.author = QStringLiteral("member2");
    m.content = QStringLiteral("message %1").arg(id);
    page.messages.append(m);
  }
  const WorldPtr start = World::withHistory(World::empty(), 1, page, false, true);
  WorldPtr world = start;
  qint64 id = held;
  for (auto _ : state) {
    Message m;
    m.id = ++id;
    m.channelId = 1;
    m.authorId = 2;
    m.author = QStringLiteral("member2");
    m.content = QStringLiteral("a new message");
    world = World::_apply(world, ServerMsg(ServerMsgNew{m}));
    benchmark::DoNotOptimize(world);
  }
  state.counters["held_after"] = double(world->logs.find(1)->messages.size());
}
BENCHMARK(BM_MsgNewAtTheBound)->Arg(1000)->Arg(ChannelLog::kMostHeld)->Unit(benchmark::kMicrosecond);

// Typing frames from a crowd of distinct typers in a few channels, each listed and shown.
void BM_TypingCrowd(benchmark::State& state) {
  const int typers = int(state.range(0));
  for (auto _ : state) {
    TypingModel typing;
    for (int i = 0; i < typers; ++i) {
      typing.onTyping(1 + i % 4, 1000 + i, 0);
      benchmark::DoNotOptimize(typing.nextExpiry());
      benchmark::DoNotOptimize(typing.typers(1 + i % 4, 0, 4));
    }
  }
}
BENCHMARK(BM_TypingCrowd)->Arg(20'000)->Unit(benchmark::kMillisecond);

void BM_ReadyFirstWorld(benchmark::State& state) {
  const ServerMsg frame(largeReady(int(state.range(0))));
  for (auto _ : state) {
    WorldPtr world = World::_apply(World::empty(), frame);
    benchmark::DoNotOptimize(world);
  }
  // The World alone, with the texts it shares with the frame: the frame is gone once it is built.
  const double heapBefore = heapBytes();
  WorldPtr kept;
  {
    const ServerMsg fresh(largeReady(int(state.range(0))));
    kept = World::_apply(World::empty(), fresh);
  }
  state.counters["world_heap_mb"] = (heapBytes() - heapBefore) / 1e6;
  benchmark::DoNotOptimize(kept);
}
BENCHMARK(BM_ReadyFirstWorld)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrin::app
