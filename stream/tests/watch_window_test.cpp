// The viewer window on the display: the picture fitted with black bands, the overlay over it.
#include <gtest/gtest.h>

// Before Qt: its keyword macros (emit, slots) clash with names in this.
#include "stream/src/watch/watch_window.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QThread>

#include <sstream>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "stream/src/log.h"

namespace tovrin::stream {
namespace {

bool spin_until(const std::function<bool()>& done, int ms) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// A 16:9 picture of one limited-range grey level.
std::shared_ptr<stream_media::DecodedFrame> flat(std::uint8_t luma, std::uint64_t generation) {
  constexpr std::uint32_t w = 64;
  constexpr std::uint32_t h = 36;
  auto frame = std::make_shared<stream_media::DecodedFrame>();
  frame->picture =
      stream_media::Nv12Picture{std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h, luma),
                                std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h / 2, 128), w, h};
  frame->width = w;
  frame->height = h;
  frame->generation = generation;
  return frame;
}

// What the window is given, with its records to `write`.
WatchWindowInputs inputs(
    base::Sender<SessionCommand> commands, std::shared_ptr<stream_media::LatestFrameSlot> slot,
    std::function<void(const FromWatch&)> write = [](const FromWatch&) {}) {
  return WatchWindowInputs{1.0f,
                           std::move(commands),
                           std::move(slot),
                           std::make_shared<ReceiveCounters>(),
                           std::make_shared<SoundVolume>(1.0f),
                           std::move(write),
                           [] { return std::chrono::steady_clock::now(); }};
}

// Shows the window at 480 x 300, the smallest it may be, and waits for its first paint; `swaps`
// counts its swaps from then on.
bool shown_and_painted(WatchWindow& window, int& swaps) {
  window.resize(480, 300);
  window.show();
  if (!spin_until([&] { return window.isExposed(); }, 10000)) {
    return false;
  }
  QObject::connect(&window, &QOpenGLWindow::frameSwapped, [&swaps] { ++swaps; });
  window.update();
  return spin_until([&] { return swaps > 0; }, 5000);
}

int brightness(const QImage& image, int x, int y) {
  const QColor c = image.pixelColor(x, y);
  return (c.red() + c.green() + c.blue()) / 3;
}

TEST(WatchWindowOnScreen, ThePictureFillsItsAreaAndTheWindowClosesWithItsReason) {
  auto [tx, rx] = base::channel<SessionCommand>();
  auto slot = std::make_shared<stream_media::LatestFrameSlot>();
  std::vector<FromWatch> lines;
  WatchWindow window(inputs(std::move(tx), slot, [&](const FromWatch& m) { lines.push_back(m); }), "Ann", "Raid", false,
                     UiLang::En);
  EXPECT_EQ(window.title(), QStringLiteral("Ann · Raid"));
  int closed = 0;
  QObject::connect(&window, &WatchWindow::closed, [&] { ++closed; });
  int swaps = 0;
  ASSERT_TRUE(shown_and_painted(window, swaps));
  {
    // Before a picture the window shows its own dark, #0E1013.
    const QImage empty = window.grabFramebuffer();
    ASSERT_FALSE(empty.isNull());
    const double dpr = window.devicePixelRatio();
    const QColor c = empty.pixelColor(static_cast<int>(4 * dpr), static_cast<int>(150 * dpr));
    EXPECT_NEAR(c.red(), 14, 3);
    EXPECT_NEAR(c.green(), 16, 3);
    EXPECT_NEAR(c.blue(), 19, 3);
  }

  slot->put(flat(235, 1));  // white
  swaps = 0;
  window.decodeEvent(std::chrono::steady_clock::now(),
                     stream_media::Decoded{stream_media::VideoCodec::H264, false, 64, 36});
  EXPECT_EQ(window.state().status().kind, WatchStatus::Kind::Showing);
  ASSERT_TRUE(spin_until([&] { return swaps > 0; }, 5000));  // drawn with the picture
  const QImage image = window.grabFramebuffer();
  ASSERT_FALSE(image.isNull());
  const double dpr = window.devicePixelRatio();
  auto at = [&](int x, int y) { return brightness(image, static_cast<int>(x * dpr), static_cast<int>(y * dpr)); };
  // 480 x 300 holds the picture as 480 x 270: 15 black above and below.
  EXPECT_GT(at(240, 150), 240);
  EXPECT_GT(at(2, 100), 240);
  EXPECT_GT(at(477, 200), 240);
  EXPECT_LT(at(240, 5), 10);  // the band above, clear of the badge
  EXPECT_LT(at(470, 7), 10);
  // The control bar's panel over the white picture: #0E1013 at 0.78, not a grey of black.
  const QColor bar = image.pixelColor(static_cast<int>(240 * dpr), static_cast<int>(258 * dpr));
  EXPECT_GT(bar.red(), 45);
  EXPECT_LT(bar.red(), 90);
  EXPECT_GT(bar.blue(), bar.red()) << "the panel's dark is blue-tinted";

  // The app's Show: the answer says whether the window came to the front. A hidden window is not
  // brought forward, though it still has its handle.
  {
    std::ostringstream text;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    logger(target::kWatchWindow)->sinks().push_back(sink);
    auto said = [&](const char* part) { return text.str().find(part) != std::string::npos; };
    window.input(watch_input::Show{});
    EXPECT_TRUE(spin_until([&] { return said("watch: raised on the app's Show front=true"); }, 10000)) << text.str();
    window.hide();
    window.input(watch_input::Show{});
    EXPECT_TRUE(said("watch: raised on the app's Show front=false")) << text.str();
    logger(target::kWatchWindow)->sinks().pop_back();
    window.show();
    ASSERT_TRUE(spin_until([&] { return window.isExposed(); }, 10000));
  }

  window.close();  // the close button: the state decides the reason
  ASSERT_TRUE(spin_until([&] { return closed == 1; }, 5000));
  ASSERT_FALSE(lines.empty());
  const auto* last = std::get_if<FromWatchClosed>(&lines.back());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->reason, "user");
  bool stop = false;
  while (auto c = rx.try_recv().item) {
    stop = stop || std::holds_alternative<SessionStop>(*c);
  }
  EXPECT_TRUE(stop);
}

// A decoded picture is drawn on the loop's next pass, not after the toolkit's idle wait for an
// update request; pictures that came together are drawn once, with the newest.
TEST(WatchWindowOnScreen, ANewPictureIsDrawnOnTheNextPassOnceForPicturesThatCameTogether) {
  auto [tx, rx] = base::channel<SessionCommand>();
  auto slot = std::make_shared<stream_media::LatestFrameSlot>();
  WatchWindow window(inputs(std::move(tx), slot), "Ann", "Raid", false, UiLang::En);
  int swaps = 0;
  ASSERT_TRUE(shown_and_painted(window, swaps));

  const auto decoded = stream_media::Decoded{stream_media::VideoCodec::H264, false, 64, 36};
  for (const auto& [pictures, luma] : std::vector<std::pair<int, std::uint8_t>>{{1, 235}, {3, 16}}) {
    swaps = 0;
    for (int i = 0; i < pictures; ++i) {
      slot->put(flat(i + 1 == pictures ? luma : 126, 10 * luma + i));
      window.decodeEvent(std::chrono::steady_clock::now(), decoded);
    }
    QCoreApplication::processEvents();  // one pass, not waiting
    EXPECT_EQ(swaps, 1) << pictures << " pictures";
    const QImage image = window.grabFramebuffer();
    ASSERT_FALSE(image.isNull());
    const double dpr = window.devicePixelRatio();
    EXPECT_NEAR(brightness(image, static_cast<int>(240 * dpr), static_cast<int>(150 * dpr)), luma == 235 ? 255 : 0, 12)
        << pictures << " pictures";
  }
}

// A remembered place counts when its corner is on a screen; the window still opens wholly inside
// the screen's free area, shrunk when the place is larger than it.
TEST(WatchWindowOnScreen, TheWindowOpensInsideTheScreensFreeArea) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect free = screen->availableGeometry();
  const double dpr = screen->devicePixelRatio();
  auto physical = [&](int x, int y, int w, int h) {
    return WindowRect{static_cast<std::int32_t>(x * dpr), static_cast<std::int32_t>(y * dpr),
                      static_cast<std::uint32_t>(w * dpr), static_cast<std::uint32_t>(h * dpr)};
  };
  struct Case {
    const char* what;
    WindowRect place;
    QSize size;  // the size it opens with
  } cases[] = {
      {"past the bottom right", physical(free.right() - 300, free.bottom() - 200, 1120, 700), {1120, 700}},
      {"larger than the screen", physical(free.left(), free.top(), free.width() + 400, free.height() + 300),
       free.size()},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = base::channel<SessionCommand>();
    WatchWindowInputs in = inputs(std::move(tx), std::make_shared<stream_media::LatestFrameSlot>());
    in.place = c.place;
    WatchWindow window(std::move(in), "Ann", "Raid", false, UiLang::En);
    window.show();
    ASSERT_TRUE(spin_until([&] { return window.isExposed(); }, 10000)) << c.what;
    ASSERT_TRUE(spin_until([&] { return window.size() == c.size && free.contains(window.geometry()); }, 5000))
        << c.what << ": " << window.x() << "," << window.y() << " " << window.width() << "x" << window.height()
        << " in " << free.x() << "," << free.y() << " " << free.width() << "x" << free.height();
  }
}

}  // namespace
}  // namespace tovrin::stream
