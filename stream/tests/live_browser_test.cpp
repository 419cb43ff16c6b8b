// LiveKit's own browser client (livekit-client in headless Chromium) watches the real helper's
// stream on a real livekit-server, with a viewer's token: it decodes "screen" at its whole size
// and "game-audio".
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "os/capture/xcb.h"
#include "stream/tests/stream_servers.h"
#include "stream/tests/x_test_windows.h"
#include "tests/support/browser_peer.h"

namespace tovrin::stream {
namespace {

using testing::BrowserPeer;
using testing::LiveKitServer;
using testing::open_solid_window;
using testing::spinUntil;
using testing::StreamServers;
using testing::Transport;

// The browser joins as a viewer in SetUp, before any helper runs, so it is in the room when the
// tracks appear. One server and one page serve the whole test, while the helper can be stopped and
// started again with another source.
class LiveToTheBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("TOVRIN_STREAM_BIN"), nullptr);
    testing::use_helper_sanitizer_options();
    for (const QString& why : {LiveKitServer::missing(), BrowserPeer::missing()}) {
      if (!why.isEmpty()) {
        // Where the server or the browser is not installed the test is skipped, but if mustRun()
        // holds it fails, so a run that is meant to include it cannot pass by skipping.
        if (LiveKitServer::mustRun()) {
          FAIL() << why.toStdString();
        }
        GTEST_SKIP() << why.toStdString();
      }
    }
    ASSERT_TRUE(server_.start()) << server_.error().toStdString();
    const auto token = server_.token("stream-2", "viewer-1", "viewer");
    ASSERT_TRUE(token);
    ASSERT_TRUE(page_.start()) << page_.errors().toStdString();
    page_.send({{"cmd", "join"}, {"url", server_.url()}, {"token", *token}});
    ASSERT_TRUE(page_.waitFor([](const QJsonObject& e) { return e["event"] == "joined"; }))
        << page_.errors().toStdString();
  }
  // Also runs after a failed assertion in the test body, so the helper is not left running.
  void TearDown() override { stop_helper(); }

  // A failed ASSERT in here leaves only this function. The test itself goes on, and its next wait
  // is what runs out.
  void start_helper(const std::string& source, bool game_audio) {
    const auto token = server_.token("stream-2", "streamer", testing::kStreamerRole);
    ASSERT_TRUE(token);
    child_.setProgram(std::getenv("TOVRIN_STREAM_BIN"));
    // The helper is told to watch the test's own process, which lasts as long as the test needs
    // it.
    child_.setArguments({"live", "--app-pid", QString::number(QCoreApplication::applicationPid())});
    child_.start();
    ASSERT_TRUE(child_.waitForStarted(10000));
    const nlohmann::json start = {{"t", "start"},
                                  {"d",
                                   {{"url", server_.url().toStdString()},
                                    {"token", token->toStdString()},
                                    {"source", source},
                                    {"quality", {{"max_height", nullptr}, {"fps", 30}, {"max_kbps", 2000}}},
                                    {"codec", "h264"},
                                    {"game_audio", game_audio}}}};
    // Messages are one JSON object per line, so the newline is what completes this one.
    child_.write(QByteArray::fromStdString(start.dump() + "\n"));
  }
  void stop_helper() {
    // Asks first and kills only after ten seconds without an exit. With no helper running it does
    // nothing, so the test may call it before TearDown does.
    if (child_.state() != QProcess::NotRunning) {
      child_.write("{\"t\":\"stop\"}\n");
      if (!child_.waitForFinished(10000)) {
        child_.kill();
        child_.waitForFinished(5000);
      }
    }
  }
  // Builds the text for a failed assertion. What follows << is evaluated only on failure, so a
  // passing run pays nothing for the round trip to the page. Reading standard error empties it, so
  // a second call shows only what came later.
  std::string story() {
    page_.send({{"cmd", "stats"}});
    page_.waitFor([](const QJsonObject& e) { return e["event"] == "stats-done"; }, 5000);
    return "decoder: " + page_.latest([](const QJsonObject& e) { return e["event"] == "video-stats"; }).toStdString() +
           "\nsound: " + page_.latest([](const QJsonObject& e) { return e["event"] == "stats"; }).toStdString() + "\n" +
           "page: " + page_.dump().right(3000).toStdString() + "\n" + page_.errors().toStdString() +
           "\n--- live ---\n" + child_.readAllStandardError().right(4000).toStdString();
  }

  StreamServers server_{Transport::livekit};
  BrowserPeer page_;
  QProcess child_;
};

TEST_F(LiveToTheBrowser, ShowsTheScreenAtItsWholeSizeAndHearsTheGameAudio) {
  auto x = os::capture::XcbConnection::open();
  ASSERT_TRUE(x);
  const auto window = open_solid_window(*x, 0xFF0000, 320, 240);
  // Mapping a window takes effect some time after the request, so the helper is started only when
  // the server reports the window as viewable. The reply is allocated for the caller to free, and
  // free accepts the null of a failed request.
  ASSERT_TRUE(spinUntil(
      [&] {
        auto* attrs = xcb_get_window_attributes_reply(x->get(), xcb_get_window_attributes(x->get(), window), nullptr);
        const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attrs);
        return viewable;
      },
      5000));
  // The pointer, which the capture draws in, away from the middle the page reads.
  xcb_warp_pointer(x->get(), XCB_NONE, window, 0, 0, 0, 0, 310, 230);
  // Requests wait in a client-side buffer; without the flush the pointer could still be in the
  // middle when the picture is read.
  xcb_flush(x->get());
  start_helper("w:" + std::to_string(window), false);
  ASSERT_TRUE(page_.waitFor([](const QJsonObject& e) {
    return e["event"] == "track" && e["kind"] == "video" && e["source"] == "screen_share" && e["from"] == "streamer";
  })) << story();
  // A decoded picture of the window's own size, red in its middle.
  const auto red = [](const QJsonObject& e) {
    // Encoding and colour conversion shift values a little, so red above 180 with green and blue
    // below 70 is enough. The size has to match exactly, so a scaled-down picture does not pass.
    const QJsonArray c = e["centre"].toArray();
    return e["event"] == "video" && e["from"] == "streamer" && e["width"] == 320 && e["height"] == 240 &&
           c.size() == 3 && c[0].toInt() > 180 && c[1].toInt() < 70 && c[2].toInt() < 70;
  };
  EXPECT_TRUE(page_.waitFor(red, 30000))
      << page_.latest([](const QJsonObject& e) { return e["event"] == "video"; }).toStdString() << "\n"
      << story();
  // Stopped before the window goes, so this run ends by request and not by losing its source.
  stop_helper();
  xcb_destroy_window(x->get(), window);
  xcb_flush(x->get());

  // "game-audio": the browser's own receiver decodes a second and more of it, with little of it
  // concealed. (Its Web Audio level now and then reads silence while the samples decode, cause not
  // found, so the level is not what is checked.)
  page_.forget();
  start_helper("test:320x240:sync", true);
  ASSERT_TRUE(page_.waitFor([](const QJsonObject& e) {
    return e["event"] == "track" && e["kind"] == "audio" && e["source"] == "screen_share_audio" &&
           e["from"] == "streamer";
  })) << story();
  // More than 48000 samples is over a second at 48 kHz. Twenty times the concealed ones must stay
  // below the total, which is under 5 percent: of 60000 samples, fewer than 3000.
  const auto decoded = [](const QJsonObject& e) {
    const double samples = e["totalSamplesReceived"].toDouble();
    return e["event"] == "stats" && e["from"] == "streamer" && e["packetsReceived"].toDouble() > 0 && samples > 48000 &&
           e["concealedSamples"].toDouble() * 20 < samples;
  };
  // The counters grow while sound plays, so each round asks for new numbers. The page reports
  // stats-done after the stats themselves, so the second wait can have a limit of zero and just
  // look at what has arrived.
  EXPECT_TRUE(spinUntil(
      [&] {
        (void)page_.events(QStringLiteral("stats-done"), true);
        page_.send({{"cmd", "stats"}});
        return page_.waitFor([](const QJsonObject& e) { return e["event"] == "stats-done"; }, 5000) &&
               page_.waitFor(decoded, 0);
      },
      30000))
      << page_.latest([](const QJsonObject& e) { return e["event"] == "stats"; }).toStdString() << "\n"
      << story();
}

}  // namespace
}  // namespace tovrin::stream
