// The stream helper publishes across the network lab's link to a real livekit-server: packets lost
// on the way bring the video rate down, and a clean link brings it back up. The helper runs on the
// far side of the link; the server and this test's viewer on the near side.
#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include "room/client/room.h"
#include "tests/netlab/net_lab.h"
#include "tests/support/dev_server.h"
#include "tests/support/livekit_server.h"
#include "tests/support/livekit_token.h"

namespace tovrin::stream {
namespace {

using testing::NetLab;

NetLab* lab = nullptr;
std::string lab_missing;

class LossyLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (lab == nullptr) {
      GTEST_SKIP() << "no network lab: " << lab_missing;
    }
    if (const QString why = testing::LiveKitServer::missing(); !why.isEmpty()) {
      GTEST_SKIP() << why.toStdString();
    }
    ASSERT_NE(std::getenv("TOVRIN_STREAM_BIN"), nullptr);
    ASSERT_TRUE(lab->shape({5, 0, 0})) << lab->error();
    server_.setAddress(QString::fromLatin1(NetLab::kNearIp));
    ASSERT_TRUE(server_.start()) << server_.error().toStdString();
    // A subscriber, so that the server forwards the track as it would to a real viewer.
    std::optional<QString> joined;
    auto connecting = viewer_.connect(server_.url(), testing::joinToken(server_, "stream-9", "viewer-1"));
    auto done = connecting.then([&](QString error) { joined = std::move(error); });
    ASSERT_TRUE(testing::spinUntil([&] { return joined.has_value(); }, 15000));
    ASSERT_TRUE(joined->isEmpty()) << joined->toStdString();
  }
  void TearDown() override {
    if (child_.state() != QProcess::NotRunning) {
      child_.kill();
      child_.waitForFinished(5000);
    }
  }

  void start_helper() {
    const auto wrapper = lab->wrapper(NetLab::Side::far);
    child_.setProgram(QString::fromStdString(wrapper.front()));
    QStringList args;
    for (std::size_t i = 1; i < wrapper.size(); ++i) {
      args << QString::fromStdString(wrapper[i]);
    }
    args << std::getenv("TOVRIN_STREAM_BIN") << "live"
         << "--app-pid" << QString::number(QCoreApplication::applicationPid());
    child_.setArguments(args);
    child_.start();
    ASSERT_TRUE(child_.waitForStarted(10000));
    const nlohmann::json start = {{"t", "start"},
                                  {"d",
                                   {{"url", server_.url().toStdString()},
                                    {"token", testing::joinToken(server_, "stream-9", "streamer").toStdString()},
                                    {"source", "test:1280x720"},
                                    {"quality", {{"max_height", nullptr}, {"fps", 30}, {"max_kbps", 3000}}},
                                    {"codec", "h264"},
                                    {"game_audio", false}}}};
    child_.write(QByteArray::fromStdString(start.dump() + "\n"));
  }
  // The target of the newest stats line, if one came since the last call.
  std::optional<int> target_kbps() {
    out_ += child_.readAllStandardOutput();
    std::optional<int> newest;
    qsizetype end;
    while ((end = out_.indexOf('\n')) >= 0) {
      const auto line = nlohmann::json::parse(out_.left(end).toStdString(), nullptr, false);
      out_.remove(0, end + 1);
      if (line.is_object() && line["t"] == "stats") {
        newest = line["d"]["target_kbps"].get<int>();
      }
    }
    return newest;
  }
  bool target_reaches(const std::function<bool(int)>& wanted, int ms) {
    return testing::spinUntil(
        [&] {
          const auto kbps = target_kbps();
          if (kbps) {
            last_ = *kbps;
          }
          return kbps && wanted(*kbps);
        },
        ms);
  }
  std::string errors() { return child_.readAllStandardError().toStdString(); }

  testing::LiveKitServer server_;
  room::Room viewer_;
  QProcess child_;
  QByteArray out_;
  int last_ = 0;
};

TEST_F(LossyLink, TheRateStepsDownWhileTheLinkLosesAndComesBackWhenItIsClean) {
  start_helper();
  ASSERT_TRUE(target_reaches([](int kbps) { return kbps == 3000; }, 30000)) << errors();
  // Steady at the cap on a clean link.
  ASSERT_FALSE(target_reaches([](int kbps) { return kbps < 3000; }, 4000)) << last_;

  ASSERT_TRUE(lab->shape({5, 0, 25})) << lab->error();
  EXPECT_TRUE(target_reaches([](int kbps) { return kbps <= 1500; }, 40000)) << "at " << last_ << "\n" << errors();

  ASSERT_TRUE(lab->shape({5, 0, 0})) << lab->error();
  EXPECT_TRUE(target_reaches([](int kbps) { return kbps == 3000; }, 40000)) << "at " << last_ << "\n" << errors();
}

}  // namespace
}  // namespace tovrin::stream

int main(int argc, char** argv) {
  // Into the near side before any thread starts: the server and the viewer live there.
  static tovrin::testing::NetLab the_lab;
  tovrin::stream::lab_missing = the_lab.upAndEnter(tovrin::testing::NetLab::Side::near);
  tovrin::stream::lab = tovrin::stream::lab_missing.empty() ? &the_lab : nullptr;
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
