/*
 * Checks the layout, formatting and style helpers behind the watch window by calling them with
 * fixed inputs and comparing whole results. No window, clock or state object is built, so the
 * tests share nothing and can run in any order. The larger tests are tables: the leading fields of
 * a row are passed to the helper and the rest hold what it must return, so a new edge case is
 * usually one more row. Text is compared byte for byte, including the middle dots, the
 * multiplication sign and the Ukrainian strings.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stream/src/watch/watch_view.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

// The picture keeps its shape, takes the largest size that fits and is centred. For 1920x1080 in
// 1120x700 the width limits it: 1120 * 9 / 16 = 630, and (700 - 630) / 2 leaves 35 above. With
// 1280x0 the height is taken as 1, so it becomes 1000 / 1280 = 0.78125 high.
TEST(WatchView, PictureArea) {
  struct Case {
    double w, h;
    std::uint32_t fw, fh;
    ViewRect area;
  };
  const std::vector<Case> cases = {
      {1120, 700, 1920, 1080, {0, 35, 1120, 630}},
      {1000, 1000, 1280, 720, {0, 218.75, 1000, 562.5}},
      {1120, 700, 0, 0, {0, 35, 1120, 630}},                  // no frame: 16:9
      {1000, 500, 500, 500, {250, 0, 500, 500}},              // bars at the sides
      {300, 200, 3, 2, {0, 0, 300, 200}},                     // scaled up
      {1000, 1000, 1280, 0, {0, 499.609375, 1000, 0.78125}},  // a zero side counts as 1
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.w << "x" << tc.h << " " << tc.fw << "x" << tc.fh);
    const ViewRect a = picture_area(tc.w, tc.h, tc.fw, tc.fh);
    EXPECT_DOUBLE_EQ(a.x, tc.area.x);
    EXPECT_DOUBLE_EQ(a.y, tc.area.y);
    EXPECT_DOUBLE_EQ(a.width, tc.area.width);
    EXPECT_DOUBLE_EQ(a.height, tc.area.height);
  }
}

// The codec and the CPU mark appear only when known, and a hardware decoder adds no mark of its
// own. Values are rounded for display: 59.6 fps reads 60, and 6543 kbps reads 6.5 Mbps.
TEST(WatchView, StatisticsLine) {
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    Size size;
    float fps;
    std::uint32_t kbps;
    std::optional<VideoCodec> codec;
    std::optional<bool> software;
    const char* line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, 0, std::nullopt, std::nullopt, "waiting for the picture"},
      {Size{{1920, 1080}}, 60, 6000, VideoCodec::H264, true, "1920×1080 · 60 fps · 6.0 Mbps · H.264 · CPU"},
      {Size{{1280, 720}}, 59.6f, 6543, VideoCodec::Av1, false, "1280×720 · 60 fps · 6.5 Mbps · AV1"},
      {Size{{640, 360}}, 0, 0, std::nullopt, std::nullopt, "640×360 · 0 fps · 0.0 Mbps"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(stats_line(tc.size, tc.fps, tc.kbps, tc.codec, tc.software), tc.line);
  }
}

TEST(WatchView, BadgeTimeAndVolume) {
  EXPECT_EQ(badge_time(7s), "0:07");
  // Part seconds are cut, not rounded up, and minutes run on past 59 without an hours field.
  EXPECT_EQ(badge_time(12min + 34s + 999ms), "12:34");
  EXPECT_EQ(badge_time(75min), "75:00");
  EXPECT_EQ(volume_percent(1.0f), 100);
  EXPECT_EQ(volume_percent(2.0f), 200);
  EXPECT_EQ(volume_percent(0.333f), 33);
  // The volume factor is held to 0..2 before it becomes a percentage, so 5.0 gives 200 and -1.0
  // gives 0.
  EXPECT_EQ(volume_percent(5.0f), 200);
  EXPECT_EQ(volume_percent(-1.0f), 0);
}

TEST(WatchView, BannerAndTitle) {
  const auto& en = watch_texts(UiLang::En);
  EXPECT_EQ(banner_text(ControlState::Controlling, std::nullopt, "Ann", en),
            "You control Ann's game · hold Esc 1 s to stop");
  // The duration is how long ago control ended. The notice shows below 3 s and is gone at exactly
  // 3 s.
  EXPECT_EQ(banner_text(ControlState::Off, 2900ms, "Ann", en), "Control taken back");
  EXPECT_EQ(banner_text(ControlState::Off, 3000ms, "Ann", en), std::nullopt);
  EXPECT_EQ(banner_text(ControlState::Granted, std::nullopt, "Ann", en), std::nullopt);
  EXPECT_EQ(banner_text(ControlState::Controlling, std::nullopt, "Ann", watch_texts(UiLang::Uk)),
            "Ти керуєш грою Ann · утримуй Esc 1 с, щоб зупинити");
  EXPECT_EQ(window_title("Ann", "Raid"), "Ann · Raid");
  EXPECT_EQ(window_title("Ann", ""), "Ann");
  // Without a name the stream's title is dropped too, and the fixed title is used.
  EXPECT_EQ(window_title("", "Raid"), "Tovrin stream");
}

TEST(WatchView, PanelWindowAndPictureStylesIgnoreTheTheme) {
  // Colours are compared with ==, so a rounded decimal such as 0.055 for 14 / 255 would fail.
  const Rgba dark{14.0 / 255, 16.0 / 255, 19.0 / 255, 1.0};
  for (const auto theme : {ViewerTheme::Dark, ViewerTheme::Light}) {
    const auto panel = panel_style(theme);
    ASSERT_TRUE(panel.background);
    EXPECT_EQ(*panel.background, (Rgba{dark.r, dark.g, dark.b, 0.78}));
    for (const double r : panel.border.radius) {
      EXPECT_EQ(r, 6.0);
    }
    EXPECT_EQ(panel.border.width, 0.0);
    EXPECT_EQ(panel.border.colour.a, 0.0);
    EXPECT_FALSE(panel.text);
    EXPECT_EQ(panel.shadow, ContainerStyle::Shadow{});
    EXPECT_TRUE(panel.snap);

    ContainerStyle window;
    // Only the background is set, so the comparison also expects the other compared properties at
    // their defaults.
    window.background = dark;
    EXPECT_EQ(window_style(theme), window);
    ContainerStyle picture;
    picture.background = Rgba{0, 0, 0, 1.0};
    EXPECT_EQ(picture_style(theme), picture);
  }
}

TEST(WatchView, FillNameReplacesEveryPlaceholder) {
  struct Case {
    const char* text;
    const char* name;
    const char* filled;
  };
  const Case cases[] = {
      {"You control {name}'s game · hold Esc 1 s to stop", "Ann", "You control Ann's game · hold Esc 1 s to stop"},
      {"{name} and {name}", "Bo", "Bo and Bo"},
      {"{name}{name}", "x", "xx"},
      {"no placeholder", "Ann", "no placeholder"},
      {"[{name}]", "", "[]"},
      {"{name}", "{name}", "{name}"},  // a name that looks like the placeholder is not filled again
      {"{nam", "Ann", "{nam"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_name(c.text, c.name), c.filled) << c.text;
  }
}

TEST(WatchView, StatusTextsInBothLanguages) {
  struct Case {
    WatchStatus::Kind kind;
    OverLine line;
    const char* en;
    const char* uk;
  };
  // The line field matters only for Over; the rows of other kinds carry StreamEnded and still
  // expect their own text.
  const std::vector<Case> cases = {
      {WatchStatus::Kind::Waiting, OverLine::StreamEnded, "Connecting…", "З’єднання…"},
      {WatchStatus::Kind::NotReaching, OverLine::StreamEnded, "The stream is not reaching you",
       "Трансляція до тебе не доходить"},
      {WatchStatus::Kind::CannotPlay, OverLine::StreamEnded, "This PC cannot play this stream",
       "Цей комп’ютер не може відтворити цю трансляцію"},
      {WatchStatus::Kind::Over, OverLine::StreamEnded, "Stream ended", "Трансляцію завершено"},
      {WatchStatus::Kind::Over, OverLine::ConnectionLost, "Connection lost", "З’єднання втрачено"},
      {WatchStatus::Kind::Over, OverLine::CouldNotConnect, "Could not connect to the stream",
       "Не вдалося з’єднатися з трансляцією"},
  };
  for (const auto& tc : cases) {
    WatchStatus status;
    status.kind = tc.kind;
    status.line = tc.line;
    EXPECT_EQ(status_text(status, watch_texts(UiLang::En)), tc.en);
    EXPECT_EQ(status_text(status, watch_texts(UiLang::Uk)), tc.uk);
  }
  WatchStatus showing;
  showing.kind = WatchStatus::Kind::Showing;
  EXPECT_EQ(status_text(showing, watch_texts(UiLang::En)), std::nullopt);
}

TEST(WatchView, EveryTextDiffersBetweenTheLanguages) {
  const auto& en = watch_texts(UiLang::En);
  const auto& uk = watch_texts(UiLang::Uk);
  // Reads the struct as a row of string pointers, which requires each member of WatchTexts to be a
  // const char*.
  const auto* e = reinterpret_cast<const char* const*>(&en);
  const auto* u = reinterpret_cast<const char* const*>(&uk);
  constexpr std::size_t rows = sizeof(WatchTexts) / sizeof(const char*);
  // Adding or removing a text changes this count and stops the build until the number is updated.
  static_assert(rows == 18);
  for (std::size_t i = 0; i < rows; ++i) {
    EXPECT_STRNE(e[i], u[i]) << "row " << i;
    EXPECT_GT(std::strlen(u[i]), 0u) << "row " << i;
  }
}

}  // namespace
}  // namespace tovrin::stream
