/*
 * Checks the text form of source ids, the size and content of thumbnails, the batch that captures
 * them against a deadline, and the list of sources built from windows, monitors and developer
 * switches. PNG results pass through decode_png_base64 so that single pixels can be compared. The
 * list tests share the windows and monitors of desktop(), whose handles 10 to 16, 100 and 101 come
 * back in the expected results; changing an entry there changes what those tests must expect.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "png_decode.h"
#include "stream/src/sources.h"
#include "stream/src/thumbnails.h"

namespace tovrin::stream {
namespace {

TEST(SourceId, FormatsAndParsesEveryForm) {
  // Each pair is checked in both directions. Window ids reach down to the lowest signed 64-bit
  // number, written as a subtraction because its digits alone do not fit a signed literal; monitor
  // ids reach up to 2^64 - 1.
  const std::pair<SourceId, const char*> round_trips[] = {
      {WindowSource{-9223372036854775807LL - 1}, "w:-9223372036854775808"},
      {WindowSource{4194311}, "w:4194311"},
      {MonitorSource{18446744073709551615ull}, "m:18446744073709551615"},
      {TestSource{1280, 720, TestVariant::Plain}, "test:1280x720"},
      {TestSource{1280, 720, TestVariant::Noise}, "test:1280x720:noise"},
      {TestSource{1920, 1080, TestVariant::Sync}, "test:1920x1080:sync"},
  };
  for (const auto& [id, text] : round_trips) {
    EXPECT_EQ(format_source_id(id), text);
    EXPECT_EQ(parse_source_id(text), id) << text;
  }
  // Besides missing parts, these hold numbers just past their range (2^63 for a window, 2^32 for a
  // width), signs, a space, a zero width, trailing letters and a capital X, none of which may be
  // read leniently.
  for (const char* bad : {"w:", "w:-", "w:+5", "w:12a", "w: 1", "w:9223372036854775808", "m:-1", "m:", "fake:1",
                          "test:", "test:0x720", "test:1280x", "test:x720", "test:1280x720:fast", "test:+1x1",
                          "test:4294967296x1", "test:1280X720", "monitor"}) {
    EXPECT_FALSE(parse_source_id(bad)) << bad;
  }
}

TEST(Thumbnails, FitRule) {
  // The box is 240 by 135 and pictures are only scaled down, so 200x100 stays as it is. 1080x1920
  // is bound by its height: 1080 * 135 / 1920 = 75.9, expected as 76. For 100000x1 the height
  // would come to almost nothing and is held at 1.
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> cases[] = {
      {1920, 1080, 240, 135}, {1080, 1920, 76, 135},  {200, 100, 200, 100},
      {100, 50, 100, 50},     {3840, 1600, 240, 100}, {100000, 1, 240, 1}};
  for (const auto& [w, h, tw, th] : cases) {
    EXPECT_EQ(thumbnail_size(w, h), std::make_pair(tw, th)) << w << "x" << h;
  }
}

TEST(Thumbnails, EncodesRgbPngAndRefusesUniformOrMisSizedPictures) {
  std::vector<std::uint8_t> bgrx(4 * 3 * 4, 0);
  // Twelve pixels of four bytes in the order blue, green, red, unused. Indexes 0 to 5 take the
  // first row and half of the second, so (0, 0) has red 200 and (3, 2), index 11, has red 10. In
  // the decoded RGB, red is byte 0.
  for (std::size_t i = 0; i < 12; ++i) {
    bgrx[i * 4 + 2] = i < 6 ? 200 : 10;              // red on the top half
    bgrx[i * 4 + 3] = static_cast<std::uint8_t>(i);  // the unused byte never matters
  }
  auto text = encode_thumbnail(4, 3, bgrx);
  ASSERT_TRUE(text);
  auto png = decode_png_base64(*text);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->color_type, SPNG_COLOR_TYPE_TRUECOLOR);
  EXPECT_EQ(png->width, 4u);
  EXPECT_EQ(png->at(0, 0)[0], 200);
  EXPECT_EQ(png->at(3, 2)[0], 10);

  // A picture of a single colour gives no thumbnail, and the differing fourth byte must not save
  // it. The next two calls are refused for their size: 4x4 needs 64 bytes where `bgrx` has 48, and
  // 0x0 has no pixels.
  std::vector<std::uint8_t> uniform(4 * 3 * 4, 7);
  uniform[3] = 1;  // only the unused byte differs
  EXPECT_FALSE(encode_thumbnail(4, 3, uniform));
  EXPECT_FALSE(encode_thumbnail(4, 4, bgrx));
  EXPECT_FALSE(encode_thumbnail(0, 0, {}));
}

TEST(Thumbnails, ScalesAFullPictureIntoTheBox) {
  const std::uint32_t w = 1920, h = 1080;
  std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(w) * h * 4, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = w / 2; x < w; ++x) {
      bgrx[(static_cast<std::size_t>(y) * w + x) * 4 + 1] = 255;  // green right half
    }
  }
  auto png = decode_png_base64(*thumbnail_from_picture(w, h, bgrx));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 240u);
  EXPECT_EQ(png->height, 135u);
  // The picture shrinks by 8, so columns 10 and 230 come from around 80 and 1840, far enough from
  // the colour edge at 960 that blending there cannot touch them.
  EXPECT_EQ(png->at(10, 60)[1], 0);
  EXPECT_EQ(png->at(230, 60)[1], 255);
}

TEST(Thumbnails, PlaceholderDrawsFrameDiagonalAndShiftedBars) {
  auto plain = decode_png_base64(*placeholder_thumbnail(1280, 720, 0));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->width, 240u);
  EXPECT_EQ(plain->height, 135u);
  const std::uint8_t frame[3] = {14, 16, 19};
  EXPECT_TRUE(std::equal(frame, frame + 3, plain->at(0, 0)));
  EXPECT_TRUE(std::equal(frame, frame + 3, plain->at(239, 70)));
  // Halfway across, the diagonal is halfway down: 120 * 135 / 240 = 67.5, so row 67 is on it.
  EXPECT_EQ(plain->at(120, 67)[0], 240);  // on the diagonal
  EXPECT_EQ(std::vector<int>(plain->at(5, 120), plain->at(5, 120) + 3), (std::vector<int>{192, 192, 192}));
  EXPECT_EQ(std::vector<int>(plain->at(235, 5), plain->at(235, 5) + 3), (std::vector<int>{52, 211, 153}));
  // A shift of 8 gives the same picture as 0, while a shift of 1 below changes the colour at the
  // left edge.
  auto sync = decode_png_base64(*placeholder_thumbnail(1280, 720, 8));
  EXPECT_EQ(sync->rgb, plain->rgb);
  auto shifted = decode_png_base64(*placeholder_thumbnail(1280, 720, 1));
  EXPECT_EQ(std::vector<int>(shifted->at(5, 120), shifted->at(5, 120) + 3), (std::vector<int>{192, 192, 0}));
  EXPECT_FALSE(placeholder_thumbnail(0, 720, 0));
}

TEST(ThumbnailBatch, KeepsOrderAndDropsWhatMissesTheDeadline) {
  EXPECT_TRUE(capture_thumbnail(0, [](std::size_t) { return std::optional<std::string>("x"); }).empty());

  // Items 0, 3 and 6 give nothing, yet keep their empty places, so a result can be matched to its
  // source by index.
  auto quick = capture_thumbnail(
      9, [](std::size_t i) { return i % 3 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(i)); },
      std::chrono::milliseconds(10000));
  ASSERT_EQ(quick.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(quick[i], i % 3 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(i)));
  }

  // Grab 0 never finishes in time: the batch returns at its deadline with the others.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The grab holds its own share of `release`, because the one for item 0 is still looping on the
  // flag after the batch has returned.
  auto slow = capture_thumbnail(
      3,
      [release](std::size_t i) {
        while (i == 0 && !release->load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::optional<std::string>(std::to_string(i));
      },
      std::chrono::milliseconds(300));
  // Lets the grab for item 0 leave its loop; its result comes too late to count.
  release->store(true);
  EXPECT_FALSE(slow[0]);
  EXPECT_EQ(slow[1], "1");
  EXPECT_EQ(slow[2], "2");
}

// A desktop of fixed windows and monitors.
class FakeDesktop : public os::Desktop {
 public:
  std::vector<os::WindowInfo> windows;
  std::vector<os::MonitorInfo> monitors;
  std::vector<os::ScannedWindow> scanned;
  std::vector<os::WindowInfo> list_windows() override { return windows; }
  std::vector<os::MonitorInfo> list_monitors() override { return monitors; }
  std::vector<os::ScannedWindow> scan_windows() override { return scanned; }
  std::optional<os::Picture> grab_window(std::uint64_t handle) override {
    if (handle == 12) {
      return std::nullopt;  // minimised
    }
    os::Picture p{320, 180, std::vector<std::uint8_t>(320 * 180 * 4, 0)};
    // One blue byte differs from the rest, since encode_thumbnail refuses a picture of a single
    // colour.
    p.bgrx[0] = 255;
    return p;
  }
  // Handle 0 is not the minimised window 12, so a monitor gets a picture whatever its handle.
  std::optional<os::Picture> grab_monitor(std::uint64_t) override { return grab_window(0); }
};

std::shared_ptr<FakeDesktop> desktop() {
  auto d = std::make_shared<FakeDesktop>();
  // The two numbers after the names are the handle and the process id. Process 42 is the app
  // itself and 700 the game. Tiny and Edge sit on either side of the smallest size that is listed:
  // 159 wide is dropped, 160x90 is kept.
  d->windows = {{"Editor", "editor", 10, 500, 800, 600},
                {"App window", "tovrin", 11, 42, 1200, 800},
                {"Game", "rungame", 12, 700, 1920, 1080},
                {"   ", "blank", 13, 501, 800, 600},
                {"Tiny", "tiny", 14, 502, 159, 400},
                {"Edge", "edge", 15, 503, 160, 90},
                {"Second game window", "RunGame", 16, 701, 640, 480}};
  d->monitors = {{"Display 1", 0, 100, 1920, 1080, 60, true, {0, 0, 1920, 1080}},
                 {"Display 2", 1, 101, 1080, 1920, 60, false, {1920, 0, 3000, 1920}}};
  return d;
}

TEST(BuildWindowSources, GameFirstThenWindowsThenMonitorsWithoutTheApp) {
  auto d = desktop();
  os::DetectedGame game{"Game", "/games/rungame", 700u, std::nullopt};
  // The monitors go in as 101, 100 and are expected back as 100, 101, so their order does not
  // depend on how the desktop reports them.
  auto entries = build_window_sources(d->windows, {d->monitors[1], d->monitors[0]}, game, 42);
  std::vector<std::pair<std::uint64_t, bool>> order;
  for (const auto& e : entries) {
    order.emplace_back(e.handle, e.detected);
  }
  // 16 belongs by file name (any case), 12 by pid; 11 is the app's, 13 blank, 14 too narrow.
  EXPECT_EQ(order, (std::vector<std::pair<std::uint64_t, bool>>{
                       {12, true}, {16, true}, {10, false}, {15, false}, {100, false}, {101, false}}));
  EXPECT_TRUE(entries[4].monitor);
}

TEST(ListSources, RealEntriesGetIdsAndThumbnails) {
  auto d = desktop();
  SourceOptions options;
  // With no registry file at this path, a Steam library on the test machine cannot mark a window
  // as the game and move it to the front.
  options.steam_registry = "/nonexistent/registry.vdf";
  auto list = list_sources(42, d, options);
  ASSERT_EQ(list.size(), 6u);  // 10, 12, 15, 16, then both monitors
  EXPECT_EQ(list[0].id, "w:10");
  EXPECT_EQ(list[0].exe, "editor");
  EXPECT_FALSE(list[0].detected);
  const auto game = std::find_if(list.begin(), list.end(), [](const SourceInfo& s) { return s.id == "w:12"; });
  ASSERT_NE(game, list.end());
  // Window 12 cannot be grabbed, but it stays in the list without a thumbnail.
  EXPECT_FALSE(game->thumbnail);
  EXPECT_TRUE(list[0].thumbnail);
  EXPECT_EQ(list[4].id, "m:100");
  EXPECT_EQ(list[4].kind, SourceKind::Monitor);
  EXPECT_FALSE(list[4].exe);
  EXPECT_TRUE(list[4].thumbnail);
  // A monitor has no program, and that is written as null. A missing thumbnail is treated
  // differently: its key is left out, as the fake:3 text in the next test shows.
  EXPECT_NE(write_source_list({list[4]}).find(R"("title":"Display 1","exe":null,"width":1920)"), std::string::npos);
}

TEST(ListSources, DeveloperTestAndFakeSources) {
  SourceOptions options;
  // The spaces around the spec must be trimmed before it is parsed.
  options.test_source = "  1920x1080:sync ";
  options.fake_sources = "1";
  auto list = list_sources(42, desktop(), options);
  // One test pattern and five fakes: with these switches the windows and monitors of desktop() are
  // not listed.
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].id, "test:1920x1080:sync");
  EXPECT_EQ(list[0].title, "Test pattern, sync marks");
  EXPECT_EQ(list[0].kind, SourceKind::TestPattern);
  EXPECT_TRUE(list[0].thumbnail);
  const char* ids[] = {"fake:1", "fake:2", "fake:3", "fake:5", "fake:6"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(list[i + 1].id, ids[i]);
  }
  // The test pattern takes index 0, so fake:3 is at index 3.
  EXPECT_FALSE(list[3].thumbnail);
  EXPECT_EQ(write_source_list({list[3]}),
            R"({"sources":[{"id":"fake:3","kind":"window","title":"Minimized window","exe":"sleepy.exe",)"
            R"("width":1024,"height":768,"detected":false}]})");
  EXPECT_FALSE(list[4].exe);

  // Fake switch ignored unless exactly 1; a test source set (even invalid) turns real thumbnails off.
  options.test_source = "not-a-spec";
  options.fake_sources = "yes";
  auto real = list_sources(42, desktop(), options);
  ASSERT_EQ(real.size(), 6u);
  EXPECT_EQ(real[0].id, "w:10");
  for (const auto& s : real) {
    EXPECT_FALSE(s.thumbnail) << s.id;
  }
  // A null desktop gives an empty list.
  EXPECT_TRUE(list_sources(42, nullptr, SourceOptions{}).empty());
}

}  // namespace
}  // namespace tovrin::stream
