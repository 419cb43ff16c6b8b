/*
 * Checks the title clean-up, the exclusion tables, the choice of a game among processes, the
 * reading of Steam's registry file and the lookup of this process's own image. Most cases are
 * tables or hand-built values, so no real window or Steam installation is needed. The activity
 * tests cover two stages apart: windows folded into process entries, then entries classified into
 * a guess. Only the registry test writes a file, and only the last test asks about the running
 * process itself.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "os/process/game_rules.h"
#include "os/process/process_info.h"

namespace tovrin::os {
namespace {

// The table pairs decorations that must go with near misses that must stay. "Demo" is dropped but
// "Demolition" is kept, and "v1.2.3" or "1.0" counts as a version while a lone "2" may be a sequel
// number. Stripping repeats from the end, so "Game - DX12 - Shipping" loses both parts, yet "-
// Demo" stays because nothing would be left before it.
TEST(GameTitle, CleansDecorationsOffTheEnd) {
  const std::pair<const char*, const char*> cases[] = {
      {"Game - Demo", "Game"},
      {"Game - DX12 - Shipping", "Game"},
      {"Game | [DX12]", "Game"},
      {"Game - v1.2.3", "Game"},
      {"Game - 1.0", "Game"},
      {"Game - Build 12345", "Game"},
      {"Game - 2", "Game - 2"},
      {"Game - Update", "Game - Update"},
      {"Game - Demo Edition", "Game"},
      {"Game - Demolition", "Game - Demolition"},
      {"Game - d3d11", "Game - d3d11"},
      {"Game\u2122 - Steam", "Game"},
      {"Game - Level 1 - Demo", "Game - Level 1"},
      {"- Demo", "- Demo"},
      {"Example Game - v1.2.3 [Early Access]", "Example Game"},
      {"Example Game | Build 1234", "Example Game"},
      {"Example Game - Part 2", "Example Game - Part 2"},
      {"Example Game\u2122 - DX12", "Example Game"},
      {"  Spaced\t\tout\x01title  ", "Spaced out title"},
      {"Game \u2014 Beta", "Game"},
      {"Game \u2013 \u0434\u0435\u043c\u043e", "Game \u2013 \u0434\u0435\u043c\u043e"},
      {"Game - Demo\u00e9", "Game - Demo\u00e9"},  // a letter after the word: not noise
      {"\x01\x02\x7f", ""},
  };
  for (const auto& [title, cleaned] : cases) {
    // The raw title is printed on failure, since the loop gives all cases the same source line.
    EXPECT_EQ(clean_game_title(title), cleaned) << title;
  }
}

TEST(GameTitle, ActivitySampleFlavourDiffersInTwoPlaces) {
  // Invisible formatting characters are dropped only by the activity sample's rules.
  EXPECT_EQ(clean_game_title("Ga\u200bme"), "Ga\u200bme");
  EXPECT_EQ(clean_game_title("Ga\u200bme", GameRules::ActivitySample), "Game");
  // Spaces inside the brackets are trimmed only there.
  EXPECT_EQ(clean_game_title("Game - ( Demo )"), "Game - ( Demo )");
  EXPECT_EQ(clean_game_title("Game - ( Demo )", GameRules::ActivitySample), "Game");
  // Here both flavours agree: the bracketed part goes first and then the version behind it, as in
  // the table of the test above.
  EXPECT_EQ(clean_game_title("Example Game - v1.2.3 [Early Access]", GameRules::ActivitySample), "Example Game");
}

TEST(GameTitle, LengthAndFileNames) {
  const std::string sixty(60, 'a');
  // Sixty characters become 47 plus the ellipsis, 48 in total. The limit counts characters,
  // because the ellipsis alone takes three bytes in UTF-8.
  EXPECT_EQ(truncate_title(sixty), std::string(47, 'a') + "\u2026");
  EXPECT_EQ(truncate_title(std::string(48, 'b')), std::string(48, 'b'));
  // The first 47 characters are 46 letters and one space. The cut therefore ends in a blank, which
  // is trimmed before the ellipsis is added, leaving 47 characters.
  EXPECT_EQ(truncate_title(std::string(46, 'c') + "  xyz" + std::string(10, 'd')), std::string(46, 'c') + "\u2026");
  EXPECT_EQ(clean_game_title(sixty), std::string(47, 'a') + "\u2026");

  // Underscores and runs of spaces become one space, while hyphens stay. Only the last extension
  // is removed, so ".v2" survives in the racer's name, and a leading dot does not start an
  // extension. The sharp s has no single capital in the usual mapping and becomes "SS". A name
  // made only of underscores ends up empty.
  const std::pair<const char*, const char*> files[] = {{"my_game-x64.exe", "My Game-x64"},
                                                       {"my_game-win64.exe", "My Game-win64"},
                                                       {".hidden", ".hidden"},
                                                       {"ultra   fast_racer.v2.exe", "Ultra Fast Racer.v2"},
                                                       {"mygame.exe", "Mygame"},
                                                       {"game", "Game"},
                                                       {"/opt/games/\u00dfpiel.x86_64", "SSpiel"},
                                                       {"__", ""}};
  for (const auto& [file, title] : files) {
    EXPECT_EQ(title_from_exe(file), title) << file;
  }
}

TEST(GameRulesTables, ExcludedProcessesFoldersAndSteamTools) {
  EXPECT_TRUE(is_excluded_process("Chrome.EXE", GameRules::SourceList));
  EXPECT_TRUE(is_excluded_process("firefox", GameRules::SourceList));  // Linux names without ".exe"
  EXPECT_TRUE(is_excluded_process("bubbles.scr", GameRules::SourceList));
  // The same program is judged differently by the two lists, so callers must pass the flavour that
  // fits their purpose.
  EXPECT_FALSE(is_excluded_process("telegram.exe", GameRules::SourceList));
  EXPECT_TRUE(is_excluded_process("telegram.exe", GameRules::ActivitySample));
  EXPECT_FALSE(is_excluded_process("game.exe", GameRules::ActivitySample));
  // This name already has an extension, so ".exe" is not tried on it and the "firefox" match does
  // not apply.
  EXPECT_FALSE(is_excluded_process("firefox.sh", GameRules::SourceList));

  EXPECT_TRUE(in_game_library("c:\\program files\\epic games\\fortnite\\f.exe"));
  EXPECT_TRUE(in_game_library("/home/u/.local/share/steam/steamapps/common/portal/portal"));
  // A plain "games" folder is not a launcher's library.
  EXPECT_FALSE(in_game_library("/home/u/games/portal"));

  // The id alone is enough here; the next three cases use ids of no importance and are recognised
  // by name, with outer spaces ignored.
  EXPECT_TRUE(is_steam_tool(228980, std::nullopt));
  EXPECT_TRUE(is_steam_tool(1, std::string(" Wallpaper Engine ")));
  EXPECT_TRUE(is_steam_tool(2, std::string("Proton 8.0")));
  EXPECT_TRUE(is_steam_tool(3, std::string("Steam Linux Runtime 3.0 (sniper)")));
  EXPECT_FALSE(is_steam_tool(440, std::string("Team Fortress 2")));
}

// Builds an entry without going through process_entries, so nothing is lower-cased and `own` stays
// false. The default rectangles are all zero and therefore empty.
ProcessEntry entry(std::uint32_t pid, const char* title, std::optional<std::string> path, bool foreground = false,
                   Rect window = {}, Rect monitor = {}, bool framed = false) {
  ProcessEntry e;
  e.pid = pid;
  e.title = title;
  e.path = std::move(path);
  e.foreground = foreground;
  e.window_rect = window;
  e.monitor_rect = monitor;
  e.framed = framed;
  return e;
}

TEST(ActivityGuess, ClassifiesCandidates) {
  const Rect monitor{0, 0, 1920, 1080};
  // Lower case, in the form own_image_name() returns. The case with "TOVRIN-STREAM" relies on this
  // to show that the comparison ignores case.
  const std::optional<std::string> own = std::string("tovrin-stream");
  // The name states the rule under test. A frame decides how strictly the window is measured:
  // without one, -1,-1 to 1921,1081 covers the 1920 by 1080 monitor and counts, while a framed
  // window must match the monitor exactly.
  struct Case {
    const char* name;
    std::vector<ProcessEntry> entries;
    std::optional<SteamApp> steam;
    std::optional<DetectedGame> expected;
  } cases[] = {
      {"background library game beats a foreground browser",
       {entry(1, "Browser", "/usr/lib/chromium/chrome.exe", true, monitor, monitor),
        entry(2, "Quest - Demo", "d:\\epic games\\quest\\quest.exe")},
       std::nullopt,
       DetectedGame{"Quest", "d:\\epic games\\quest\\quest.exe", 2u, std::nullopt}},
      {"borderless full screen in the foreground, named by its title",
       {entry(3, "Indie Thing", "/home/u/bin/indie_thing", true, {-1, -1, 1921, 1081}, monitor)},
       std::nullopt,
       DetectedGame{"Indie Thing", "/home/u/bin/indie_thing", 3u, std::nullopt}},
      {"framed window one pixel short is not full screen",
       {entry(3, "Indie", "/x/indie", true, {0, 0, 1919, 1080}, monitor, true)},
       std::nullopt,
       std::nullopt},
      {"maximised framed window reaching past the edges is not full screen",
       {entry(3, "Indie", "/x/indie", true, {-8, -8, 1928, 1088}, monitor, true)},
       std::nullopt,
       std::nullopt},
      {"framed window exactly the monitor is full screen",
       {entry(3, "", "/x/indie_game", true, monitor, monitor, true)},
       std::nullopt,
       DetectedGame{"Indie Game", "/x/indie_game", 3u, std::nullopt}},
      {"background full-screen window of an ordinary folder is nothing",
       {entry(3, "Indie", "/x/indie", false, monitor, monitor)},
       std::nullopt,
       std::nullopt},
      {"the steam game takes its steam name",
       {entry(4, "WINDOW TITLE", "/s/steamapps/common/tf2/hl2_linux")},
       SteamApp{440, std::string("Team Fortress 2")},
       DetectedGame{"Team Fortress 2", "/s/steamapps/common/tf2/hl2_linux", 4u, 440u}},
      {"a steam tool is no game, and its folder alone still counts",
       {entry(4, "Wallpaper", "/s/steamapps/common/wp/wp")},
       SteamApp{431960, std::string("Wallpaper Engine")},
       DetectedGame{"Wallpaper", "/s/steamapps/common/wp/wp", 4u, std::nullopt}},
      {"a steam game without a window is the guess",
       {entry(5, "Notes", "/usr/bin/notes")},
       SteamApp{570, std::string("Dota 2 - Beta")},
       DetectedGame{"Dota 2", std::nullopt, std::nullopt, 570u}},
      {"another copy of the helper is never a game",
       {entry(6, "Viewer", "/opt/tovrin/TOVRIN-STREAM", true, monitor, monitor)},
       std::nullopt,
       std::nullopt},
      {"the foreground candidate wins over an earlier one",
       {entry(7, "First", "/g/epic games/a/a"), entry(8, "Second", "/g/gog games/b/b", true)},
       std::nullopt,
       DetectedGame{"Second", "/g/gog games/b/b", 8u, std::nullopt}},
      {"nothing at all", {}, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    // DetectedGame compares all its fields, so a wrong pid or Steam id fails a case even when the
    // title is right.
    EXPECT_EQ(classify_activity(c.entries, c.steam, own), c.expected) << c.name;
  }
}

// Stands in for the /proc lookup. It is a plain function because ImagePathOf is a function
// pointer, and its mixed-case answer lets the test see the path being lower-cased.
std::optional<std::string> fixed_path(std::uint32_t pid) {
  return pid == 20 ? std::optional<std::string>("/Games/Epic Games/Run/Run.x86_64") : std::nullopt;
}

// Five windows become two entries in order of first appearance: pid 20 has three of them, pid 30
// is the own process, and pid 0 is dropped.
TEST(ActivityGuess, ProcessEntriesMergeWindowsOfOneProcess) {
  std::vector<ScannedWindow> windows = {
      {20, "  ", {0, 0, 10, 10}, {}, false, false},
      {30, "Own helper window", {0, 0, 10, 10}, {}, false, false},
      {20, "Run Game", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true, true},
      {20, "Later title", {0, 0, 5, 5}, {}, false, false},
      {0, "No process", {0, 0, 5, 5}, {}, false, false},
  };
  auto entries = process_entries(windows, 30, &fixed_path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].pid, 20u);
  // The blank title of the first window is passed over, and the later title does not replace the
  // one already found.
  EXPECT_EQ(entries[0].title, "Run Game");
  EXPECT_EQ(entries[0].path, "/games/epic games/run/run.x86_64");
  EXPECT_TRUE(entries[0].foreground);
  EXPECT_TRUE(entries[0].framed);
  // The rectangle comes from the foreground window, although a smaller window of the same process
  // was seen before it.
  EXPECT_EQ(entries[0].window_rect, (Rect{0, 0, 1920, 1080}));
  EXPECT_TRUE(entries[1].own);
  // The own process keeps an entry but takes no title from its window.
  EXPECT_EQ(entries[1].title, "");
  EXPECT_FALSE(entries[1].path);
}

TEST(SteamRegistry, ReadsTheRunningAppFromRegistryVdf) {
  // The pid in the name keeps test processes running at the same time from sharing the file.
  const std::string path = ::testing::TempDir() + "registry-" + std::to_string(::getpid()) + ".vdf";
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // next read.
  auto write = [&](const std::string& text) { std::ofstream(path) << text; };
  write(R"("Registry"
{
	"HKCU"
	{
		"Software"
		{
			"Valve"
			{
				"Steam"
				{
					"RunningAppID"		"440"
					// a comment
					"apps"
					{
						"440"
						{
							"name"		"  Team \"Fortress\" 2 "
						}
					}
				}
			}
		}
	}
})");
  auto app = read_steam_app(path);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->app_id, 440u);
  // The outer spaces are trimmed and the escaped quotes are read as plain ones.
  EXPECT_EQ(app->name, "Team \"Fortress\" 2");

  write(R"("Registry" { "HKCU" { "Software" { "Valve" { "Steam" { "RunningAppID" "0" } } } } })");
  EXPECT_FALSE(read_steam_app(path));
  // An app without an entry under "apps" is still reported, only without a name.
  write(R"("Registry" { "HKCU" { "Software" { "Valve" { "Steam" { "RunningAppID" "570" } } } } })");
  ASSERT_TRUE(read_steam_app(path));
  EXPECT_FALSE(read_steam_app(path)->name);
  // This number exceeds 4294967295, the largest 32-bit value, and must give none instead of a
  // wrapped id.
  write(R"("Registry" { "HKCU" { "Software" { "Valve" { "Steam" { "RunningAppID" "99999999999" } } } } })");
  EXPECT_FALSE(read_steam_app(path));
  // Text that breaks off inside open blocks gives none.
  write(R"("Registry" { "HKCU" { )");
  EXPECT_FALSE(read_steam_app(path));
  std::remove(path.c_str());
  EXPECT_FALSE(read_steam_app(path));
}

TEST(ProcessInfo, OwnImage) {
  auto own = process_image_name(own_pid());
  ASSERT_TRUE(own);
  // This is the test program's own file name, so renaming the executable means changing this line
  // too.
  EXPECT_EQ(*own_image_name(), "os_process_tests");
  EXPECT_FALSE(process_image_path(0));
}

}  // namespace
}  // namespace tovrin::os
