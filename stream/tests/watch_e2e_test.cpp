// The real helper watches a live helper's test pattern through a tovrin-devserver room.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tests/support/dev_server.h"

namespace tovrin::stream {
namespace {

using testing::DevServer;
using testing::spinUntil;

const char* helper() {
  return std::getenv("TOVRIN_STREAM_BIN");
}

// One helper process and the JSON lines it wrote.
struct Helper {
  QProcess process;
  QByteArray out;

  void start(const char* command) {
    process.setProgram(helper());
    process.setArguments({command, "--app-pid", QString::number(QCoreApplication::applicationPid())});
    process.start();
    ASSERT_TRUE(process.waitForStarted(10000));
  }
  void write(const nlohmann::json& line) { process.write(QByteArray::fromStdString(line.dump() + "\n")); }
  std::vector<nlohmann::json> lines() {
    out += process.readAllStandardOutput();
    std::vector<nlohmann::json> parsed;
    for (const auto& l : out.split('\n')) {
      if (!l.trimmed().isEmpty()) {
        parsed.push_back(nlohmann::json::parse(l.toStdString(), nullptr, false));
      }
    }
    return parsed;
  }
  std::vector<nlohmann::json> of(const std::string& t) {
    std::vector<nlohmann::json> found;
    for (auto& l : lines()) {
      if (l.is_object() && l["t"] == t) {
        found.push_back(l["d"]);
      }
    }
    return found;
  }
  ~Helper() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }
};

class WatchThroughTheRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(helper(), nullptr);
    ASSERT_TRUE(server_.start()) << server_.error().toStdString();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_.port()); }
  std::string token(const char* identity, const char* grant) {
    const auto t = server_.query(QStringLiteral("room-token stream-5 %1 %2").arg(identity, grant));
    EXPECT_TRUE(t);
    return t.value_or(QString()).toStdString();
  }
  void start_live() {
    live_.start("live");
    live_.write({{"t", "start"},
                 {"d",
                  {{"url", url()},
                   {"token", token("streamer", "publisher")},
                   {"source", "test:320x240"},
                   {"quality", {{"max_height", nullptr}, {"fps", 30}, {"max_kbps", 2000}}},
                   {"codec", "h264"},
                   {"game_audio", false}}}});
  }
  void start_watch() {
    watch_.start("watch");
    watch_.write({{"t", "hello"},
                  {"d",
                   {{"url", url()},
                    {"token", token("viewer-1", "viewer")},
                    {"streamer", "Streamer"},
                    {"title", "A test pattern"},
                    {"fullscreen", false},
                    {"show_stats", false},
                    {"volume", 1.0}}}});
  }
  // A status line that shows the pattern's pictures arriving.
  bool showing() {
    const auto status = watch_.of("status");
    return std::any_of(status.begin(), status.end(), [](const nlohmann::json& d) {
      return d["width"] == 320 && d["height"] == 240 && d["frames"].get<std::uint64_t>() > 5;
    });
  }
  // What both helpers said, for a wait that ran out: the picture's whole road.
  std::string story() {
    const auto status = watch_.of("status");
    return "last status: " + (status.empty() ? std::string("none") : status.back().dump()) + "\n--- watch ---\n" +
           watch_.process.readAllStandardError().toStdString() + "\n--- live ---\n" +
           live_.process.readAllStandardError().toStdString();
  }
  std::string closed_reason() {
    const auto closed = watch_.of("closed");
    return closed.empty() ? std::string() : closed.back()["reason"].get<std::string>();
  }

  DevServer server_;
  Helper live_;
  Helper watch_;
};

TEST_F(WatchThroughTheRoom, ThePatternShowsUntilStop) {
  start_live();
  start_watch();
  ASSERT_TRUE(spinUntil([&] { return showing(); }, 40000)) << story();
  watch_.write({{"t", "stop"}});
  ASSERT_TRUE(spinUntil([&] { return !closed_reason().empty(); }, 10000));
  EXPECT_EQ(closed_reason(), "stop");
  EXPECT_EQ(watch_.of("closed").size(), 1u);
  EXPECT_TRUE(watch_.process.waitForFinished(10000));
  EXPECT_EQ(watch_.process.exitCode(), 0);
  // It ended by its own shutdown, not by the guard that cuts a late teardown short.
  const auto err = watch_.process.readAllStandardError();
  EXPECT_FALSE(err.contains("the teardown took too long")) << err.toStdString();
  EXPECT_TRUE(err.contains("watch: left the room")) << err.toStdString();
}

TEST_F(WatchThroughTheRoom, ADeletedRoomEndsTheWatchAfterFourSeconds) {
  start_live();
  start_watch();
  ASSERT_TRUE(spinUntil([&] { return showing(); }, 40000)) << story();
  ASSERT_TRUE(server_.control(QStringLiteral("room-delete stream-5")));
  QElapsedTimer since;
  since.start();
  ASSERT_TRUE(spinUntil([&] { return !closed_reason().empty(); }, 15000));
  EXPECT_EQ(closed_reason(), "ended");
  EXPECT_GE(since.elapsed(), 3500);
  EXPECT_TRUE(watch_.process.waitForFinished(10000));
  EXPECT_EQ(watch_.process.exitCode(), 0);
}

TEST_F(WatchThroughTheRoom, InputEndingBeforeTheHelloClosesWithEof) {
  watch_.start("watch");
  watch_.process.closeWriteChannel();
  ASSERT_TRUE(watch_.process.waitForFinished(10000));
  EXPECT_EQ(closed_reason(), "eof");
  EXPECT_EQ(watch_.process.exitCode(), 0);
}

}  // namespace
}  // namespace tovrin::stream
