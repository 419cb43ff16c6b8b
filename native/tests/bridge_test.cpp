#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "native/src/bridge_calls.h"
#include "native/src/bridge_dispatch.h"
#include "native/src/bridge_runtime.h"
#include "native/src/native_log.h"
#include "native/tests/bridge_harness.h"

namespace tovrin::native {
namespace {

using namespace testing;

int32_t id_of(std::string_view name) {
  for (int i = 0; i < kCallCount; ++i) {
    if (call_table()[static_cast<std::size_t>(i)].name == name) {
      return i + 1;
    }
  }
  return -1;
}

TEST(BridgeTable, IdsFollowTheByteOrderOfTheNames) {
  const auto& table = call_table();
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_LT(table[i - 1].name, table[i].name);
  }
  std::vector<int> async_ids;
  std::vector<int> streaming_ids;
  for (int i = 0; i < kCallCount; ++i) {
    if (table[static_cast<std::size_t>(i)].kind == CallKind::Async) {
      async_ids.push_back(i + 1);
    }
    if (table[static_cast<std::size_t>(i)].streaming) {
      streaming_ids.push_back(i + 1);
    }
  }
  EXPECT_EQ(async_ids,
            (std::vector<int>{1, 2, 3, 4, 14, 15, 16, 18, 19, 20, 21, 22, 23, 26, 27, 34, 35, 36, 37, 42, 43, 45}));
  EXPECT_EQ(streaming_ids, (std::vector<int>{15, 29, 30, 33, 47}));
  EXPECT_EQ(bridge_content_hash(), content_hash());
}

// The application carries the description, not the table: both must list the same calls.
TEST(BridgeTable, TheSharedDescriptionMatchesTheTable) {
  const auto& table = call_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(kCallList[i].name, table[i].name);
    EXPECT_EQ(kCallList[i].sync, table[i].kind == CallKind::Sync);
    EXPECT_EQ(kCallList[i].fallible, table[i].fallible);
    EXPECT_EQ(kCallList[i].streaming, table[i].streaming);
  }
  EXPECT_EQ(call_id("capture_chain_state"), 11);
  EXPECT_EQ(call_id("no_such_call"), 0);
}

TEST(BridgeCalls, AnIdOfTheOtherEntryRunsNoBody) {
  // init_app (async) through the sync entry must not install anything.
  ::unsetenv(kBacktraceSwitch);
  Bytes r = call_sync(id_of("init_app"));
  EXPECT_EQ(action_of(r), 3);
  EXPECT_NE(text_of(r).find("not a synchronous call"), std::string::npos);
  EXPECT_EQ(std::getenv(kBacktraceSwitch), nullptr);

  for (int32_t id : {0, 48, -1}) {
    EXPECT_EQ(action_of(call_sync(id)), 3) << id;
    EXPECT_EQ(action_of(wait_one(call_async(id))), 3) << id;
  }
  EXPECT_EQ(action_of(wait_one(call_async(id_of("capture_chain_state")))), 3);
}

TEST(BridgeCalls, MalformedArgumentsFailTheCall) {
  // ptt_label with a tag outside PttKey: a failure, not an error.
  Bytes r = call_sync(id_of("ptt_label"), args_of(std::int32_t{4}));
  EXPECT_EQ(action_of(r), 3);
  EXPECT_NE(text_of(r).find("unknown PttKey tag 4"), std::string::npos);

  // endpoint_set_volume with the id but only three bytes of the volume: posted at once.
  Bytes args = args_of(std::string("{0.0.1}"));
  args.insert(args.end(), {0, 0, 0x80});
  int64_t port = call_async(id_of("endpoint_set_volume"), args);
  Bytes posted = wait_one(port);
  EXPECT_EQ(action_of(posted), 3);
  EXPECT_NE(text_of(posted).find("too short"), std::string::npos);

  // A byte left over after the last parameter.
  EXPECT_EQ(action_of(call_sync(id_of("capture_chain_set_learning"), args_of(true, true))), 3);
  // Bytes written beyond the buffer's length.
  BridgeResultMessage m = bridge_call_sync(id_of("capture_chain_state"), bridge_buffer_alloc(0), 0, 4);
  EXPECT_EQ(m.len > 0 ? m.ptr[0] : 0xff, 3);
  bridge_result_free(m.ptr, m.len);
}

TEST(BridgeCalls, EveryCallHasItsBody) {
  // No call answers "not available": every entry of the table, through its own entry point.
  for (int id = 1; id <= kCallCount; ++id) {
    const CallEntry& entry = call_table()[static_cast<std::size_t>(id - 1)];
    ASSERT_NE(entry.prepare, nullptr) << entry.name;
    if (entry.streaming) {
      continue;  // a stream without its sink answers with an argument error only
    }
    const Bytes answer = entry.kind == CallKind::Sync ? call_sync(id) : wait_one(call_async(id));
    ASSERT_FALSE(answer.empty()) << entry.name;
    if (action_of(answer) == 3) {
      EXPECT_EQ(text_of(answer).find("not available"), std::string::npos) << entry.name << ": " << text_of(answer);
    }
  }
  // The last module to land, activity, answers through the pool.
  Bytes posted = wait_one(call_async(id_of("activity_sample")));
  ASSERT_EQ(action_of(posted), 0) << text_of(posted);
  EXPECT_NO_THROW(payload_of<std::optional<std::string>>(posted));
}

TEST(BridgeCalls, InitAppLeavesTheEnvironmentAloneAndTurnsBacktracesOn) {
  ::setenv(kBacktraceSwitch, "0", 1);
  EXPECT_EQ(wait_one(call_async(id_of("init_app"))), Bytes{0});
  EXPECT_STREQ(std::getenv(kBacktraceSwitch), "0");
  EXPECT_EQ(failure_text(BridgeFailure("x")).find("stack backtrace:"), std::string::npos);

  ::unsetenv(kBacktraceSwitch);
  EXPECT_EQ(wait_one(call_async(id_of("init_app"))), Bytes{0});
  EXPECT_EQ(std::getenv(kBacktraceSwitch), nullptr);  // never set behind the process's back
  // With the hook in place, a failure carries the failing thread's backtrace.
  EXPECT_NE(failure_text(BridgeFailure("x")).find("stack backtrace:"), std::string::npos);
}

TEST(BridgeSinks, ReleasingTheLastHolderPostsEndOfStream) {
  int64_t sink_port = FakePorts::instance().fresh_port();
  auto sink = std::make_shared<StreamSink>(sink_port);
  bridge_set_post(&FakePorts::post);
  EXPECT_TRUE(sink->add(PttEvent::held_now(true)));
  auto copy = sink;
  sink.reset();
  EXPECT_EQ(FakePorts::instance().peek(sink_port).size(), 1u);
  copy.reset();
  auto messages = FakePorts::instance().peek(sink_port);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], (Bytes{0, 2, 0, 0, 0, 1}));
  EXPECT_EQ(messages[1], Bytes{2});
}

TEST(BridgeSinks, AClosedPortRefusesEventsAndTheLostEndIsLogged) {
  std::mutex m;
  std::vector<std::string> warnings;
  set_log_sink([&](LogLevel level, std::string_view, std::string_view message) {
    std::lock_guard lock(m);
    if (level == LogLevel::Warn) {
      warnings.emplace_back(message);
    }
  });
  int64_t port = FakePorts::instance().fresh_port();
  FakePorts::instance().close(port);
  bridge_set_post(&FakePorts::post);
  {
    StreamSink sink(port);
    EXPECT_FALSE(sink.add(DuckEvent{true, 2}));
    EXPECT_TRUE(warnings.empty());  // a refused event is the module's business
  }
  set_log_sink(nullptr);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("end of stream"), std::string::npos);
}

TEST(BridgeSinks, AStreamingCallOpensItsSinkOnlyAfterDecoding) {
  int64_t sink_port = FakePorts::instance().fresh_port();
  // A bad sink text fails the call; the port never hears of it.
  Bytes r = call_sync(id_of("voice_note_start"), args_of(std::optional<std::string>(), std::string("12a")));
  EXPECT_EQ(action_of(r), 3);
  // A good sink reaches the body, which holds it until the recording ends.
  r = call_sync(id_of("voice_note_start"),
                args_of(std::optional<std::string>("tone:440"), StreamSinkPort{sink_port}, std::uint8_t{0}));
  EXPECT_EQ(action_of(r), 3);  // one byte too many
  EXPECT_TRUE(FakePorts::instance().peek(sink_port).empty());
  r = call_sync(id_of("voice_note_start"), args_of(std::optional<std::string>("tone:440"), StreamSinkPort{sink_port}));
  EXPECT_EQ(r, Bytes{0});
  EXPECT_EQ(call_sync(id_of("voice_note_cancel")), Bytes{0});
  auto events = FakePorts::instance().wait_end(sink_port);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), Bytes{2});
}

}  // namespace
}  // namespace tovrin::native

namespace tovrin::native {
namespace {

base::Result<std::optional<std::uint32_t>> lookup(std::string name) {
  if (name == "missing") {
    return base::make_error("lookup", "no such device");
  }
  return std::optional<std::uint32_t>(7);
}

base::Result<void> act(bool ok) {
  if (!ok) {
    return base::make_error("act", "refused");
  }
  return {};
}

Bytes run_prepared(auto body, const Bytes& args) {
  Decoder d(args.data(), args.size());
  Job job = prepare_call(d, body);
  d.finish(static_cast<std::int64_t>(args.size()));
  return job();
}

TEST(BridgeFraming, FallibleBodiesAnswerErrorsWithTheirOwnText) {
  EXPECT_EQ(run_prepared(&lookup, testing::args_of(std::string("mic"))), (Bytes{0, 1, 7, 0, 0, 0}));
  Bytes error = run_prepared(&lookup, testing::args_of(std::string("missing")));
  EXPECT_EQ(testing::action_of(error), 1);
  EXPECT_EQ(testing::text_of(error), "no such device");
  EXPECT_EQ(run_prepared(&act, testing::args_of(true)), Bytes{0});
  EXPECT_EQ(testing::text_of(run_prepared(&act, testing::args_of(false))), "refused");
}

}  // namespace
}  // namespace tovrin::native
