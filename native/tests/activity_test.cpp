// The activity answer over made-up window and process snapshots.

#include <gtest/gtest.h>

#include "native/src/activity/activity.h"

namespace tovrin::native::activity {
namespace {

// Checks how choose() picks the running game from process snapshots, an optional Steam report and
// the previous answer, and how fold_windows() reduces raw windows to such snapshots. The inputs
// are built by hand and passed straight in, so no real windows or Steam client are involved. This
// rectangle serves as the monitor that window rectangles are measured against.
const Rect kScreen{0, 0, 1920, 1080};

// Monitor and decoration are filled in for a foreground process alone; otherwise both keep the
// struct's defaults and the decorated argument has no effect.
ProcessWindows process(std::uint32_t pid, std::string path, std::string title, bool fg = false,
                       Rect window = {0, 0, 800, 600}, bool decorated = true) {
  ProcessWindows p;
  p.pid = pid;
  p.path = std::move(path);
  p.title = std::move(title);
  p.window = window;
  p.foreground = fg;
  if (fg) {
    p.monitor = kScreen;
    p.decorated = decorated;
  }
  return p;
}

std::optional<std::string> name_of(const std::optional<Candidate>& c) {
  return c ? std::optional<std::string>(c->name) : std::nullopt;
}

// The browser fills the screen in the foreground, yet the background game wins through its
// steamapps\common folder. Its title loses the version and the bracketed tag.
TEST(Activity, GameFoldersAndSteamWinOverTheForegroundBrowser) {
  const auto game = process(10, "c:\\games\\steamapps\\common\\ex\\ex.exe", "Example Game - v1.2.3 [Early Access]");
  const auto browser = process(11, "c:\\program files\\google\\chrome.exe", "News", true, kScreen, false);
  EXPECT_EQ(name_of(choose({browser, game}, std::nullopt, std::nullopt, std::nullopt)), "Example Game");
  // With the Steam client reporting it, the Steam name wins over the title.
  const os::SteamApp steam{570, std::string("Dota 2")};
  auto c = choose({browser, game}, steam, std::nullopt, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "Dota 2");
  EXPECT_EQ(c->steam_app, std::optional<std::uint32_t>(570));
  // The name and app id come from Steam, but the pid still comes from the matching process record.
  EXPECT_EQ(c->pid, std::optional<std::uint32_t>(10));
  // Linux paths count the same.
  const auto linux_game = process(12, "/home/u/.steam/steamapps/common/ex/ex", "Example Game | Build 1234");
  EXPECT_EQ(name_of(choose({linux_game}, std::nullopt, std::nullopt, std::nullopt)), "Example Game");
}

TEST(Activity, FullScreenForegroundProgramsByTheirFileName) {
  struct Case {
    const char* path;
    Rect window;
    bool decorated;
    std::optional<std::string> answer;
  };
  // The titles are empty, which leaves the file name as the source: underscores become spaces,
  // runs of spaces shrink to one, words get capitals, and only the last extension goes, so .v2
  // stays. The leading dot of .hidden does not start an extension. A window one pixel beyond each
  // monitor edge still counts as full screen.
  const Case cases[] = {
      {"c:\\apps\\my_game-x64.exe", kScreen, false, "My Game-x64"},
      {"c:\\apps\\ultra   fast_racer.v2.exe", {-1, -1, 1921, 1081}, false, "Ultra Fast Racer.v2"},
      {"c:\\apps\\.hidden", kScreen, false, ".hidden"},
      {"c:\\apps\\captioned.exe", kScreen, true, "Captioned"},              // a decorated window matching exactly
      {"c:\\apps\\captioned.exe", {0, 0, 1919, 1080}, true, std::nullopt},  // one pixel short
      {"c:\\apps\\windowed.exe", {100, 100, 900, 700}, false, std::nullopt},
      {"c:\\windows\\explorer.exe", kScreen, false, std::nullopt},  // never a game
      {"c:\\apps\\photos.scr", kScreen, false, std::nullopt},       // a screen saver
  };
  for (const auto& c : cases) {
    const auto p = process(20, c.path, "", true, c.window, c.decorated);
    EXPECT_EQ(name_of(choose({p}, std::nullopt, std::nullopt, std::nullopt)), c.answer) << c.path;
  }
}

TEST(Activity, APreviousGameStaysWhileItIsStillThere) {
  auto game = process(30, "c:\\apps\\shooter.exe", "", true, kScreen, false);
  auto first = choose({game}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(first && first->by_full_screen);
  // first is both the previous answer and the expected result, so its flag must match a game that
  // is now in the background.
  first->foreground = false;
  // Alt-tab to the desktop: the game is minimised (full_screen stays set for its record).
  auto away = process(30, "c:\\apps\\shooter.exe", "", false);
  away.full_screen = true;
  const auto desktop = process(31, "c:\\windows\\explorer.exe", "", true);
  EXPECT_EQ(choose({desktop, away}, std::nullopt, std::nullopt, first), first);
  // A plain window now: it is dropped.
  away.full_screen = false;
  EXPECT_EQ(choose({desktop, away}, std::nullopt, std::nullopt, first), std::nullopt);
  // The same pid under another path is another program.
  auto reused = process(30, "c:\\apps\\other.exe", "", false);
  reused.full_screen = true;
  EXPECT_EQ(choose({desktop, reused}, std::nullopt, std::nullopt, first), std::nullopt);
}

TEST(Activity, SteamToolsAndWindowlessSteamGames) {
  EXPECT_EQ(choose({}, os::SteamApp{431960, std::string("Wallpaper Engine")}, std::nullopt, std::nullopt),
            std::nullopt);
  EXPECT_EQ(choose({}, os::SteamApp{1493710, std::string("Proton Experimental")}, std::nullopt, std::nullopt),
            std::nullopt);
  // Surrounding spaces and the trademark sign are stripped. With no processes passed in, there is
  // no pid to report.
  auto c = choose({}, os::SteamApp{1245620, std::string("  Elden Ring\u2122  ")}, std::nullopt, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "Elden Ring");
  EXPECT_EQ(c->pid, std::nullopt);
  // The previous Steam answer stays while Steam still reports the app.
  EXPECT_EQ(choose({}, os::SteamApp{1245620, std::nullopt}, std::nullopt, c), c);
  EXPECT_EQ(choose({}, std::nullopt, std::nullopt, c), std::nullopt);
}

// Each program would otherwise qualify as an undecorated full-screen window. The paths cover upper
// case, a name without extension, and one named through the third argument, which matches despite
// its capitals.
TEST(Activity, OwnProgramsAreNeverTheAnswer) {
  for (const char* own :
       {"c:\\tovrin\\TOVRIN.EXE", "c:\\tovrin\\tovrin-stream.exe", "/opt/tovrin/tovrin", "c:\\x\\MyHost.exe"}) {
    const auto p = process(40, own, "Tovrin", true, kScreen, false);
    EXPECT_EQ(choose({p}, std::nullopt, std::string("myhost.exe"), std::nullopt), std::nullopt) << own;
  }
}

TEST(Activity, NamesAreShortened) {
  const std::string long_title(60, 'x');
  const auto p = process(50, "c:\\epic games\\long\\long.exe", long_title);
  auto c = choose({p}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(c);
  // 60 letters become 47 plus an ellipsis, 48 characters in all.
  EXPECT_EQ(c->name, std::string(47, 'x') + "\u2026");
}

std::optional<std::string> fixed_path(std::uint32_t pid) {
  return pid == 7 ? std::optional<std::string>("C:\\Games\\Steamapps\\Common\\G\\G.EXE") : std::nullopt;
}

TEST(Activity, WindowsFoldIntoOneRecordPerProcess) {
  std::vector<WindowInfo> w(5);
  w[0] = {7, "", {0, 0, 10, 10}, kScreen, true, false, false, false};
  w[1] = {7, "Game Window", {0, 0, 1920, 1080}, kScreen, true, false, false, false};
  w[2] = {8, "Palette", {0, 0, 10, 10}, kScreen, true, true, false, false};  // a tool window
  w[3] = {9, "Own", {0, 0, 10, 10}, kScreen, true, false, false, false};
  w[4] = {0, "No pid", {0, 0, 10, 10}, kScreen, true, false, false, false};
  std::size_t counted = 0;
  // Index 1 marks the foreground window and 9 is the own pid. Of five windows the tool window and
  // the one with pid 0 are left out, so three count; both windows of pid 7 then merge, taking the
  // title from the second as the first has none.
  auto p = fold_windows(w, std::size_t{1}, 9, &fixed_path, &counted);
  EXPECT_EQ(counted, 3u);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].pid, 7u);
  EXPECT_EQ(p[0].path, std::optional<std::string>("c:\\games\\steamapps\\common\\g\\g.exe"));
  EXPECT_EQ(p[0].title, "Game Window");
  EXPECT_TRUE(p[0].foreground);
  EXPECT_TRUE(p[0].full_screen);
  EXPECT_EQ(p[0].monitor, kScreen);
  EXPECT_TRUE(p[1].own);
  // The own process keeps its record, but the window title "Own" is not copied into it.
  EXPECT_EQ(p[1].title, "");
  EXPECT_EQ(p[1].path, std::nullopt);
}

}  // namespace
}  // namespace tovrin::native::activity
