/*
 * Decides which running process is a game and what title to show for it. process_entries folds a
 * window scan into one entry per process; classify_activity then drops known non-games and keeps
 * what lies in a game library or fills its monitor, helped by the running app that read_steam_app
 * takes from Steam's registry file. Titles are cleaned and cut as UTF-32 code points and returned
 * as UTF-8. The rules are constant tables in lower case, so text must be lowered before it is
 * compared with them. Nothing is kept between calls.
 */
#include "os/process/game_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tovrin::os {

namespace {

// Names must be lower case and end in ".exe", since is_excluded_process lowers its input and adds
// that ending to a bare name. The array size must match the list: a larger one would leave empty
// names at the end, and an empty file name would match them.
constexpr std::array<std::string_view, 81> kNotGames = {"explorer.exe",
                                                        "dwm.exe",
                                                        "lockapp.exe",
                                                        "logonui.exe",
                                                        "searchhost.exe",
                                                        "searchapp.exe",
                                                        "shellexperiencehost.exe",
                                                        "startmenuexperiencehost.exe",
                                                        "applicationframehost.exe",
                                                        "textinputhost.exe",
                                                        "screenclippinghost.exe",
                                                        "snippingtool.exe",
                                                        "taskmgr.exe",
                                                        "chrome.exe",
                                                        "msedge.exe",
                                                        "firefox.exe",
                                                        "opera.exe",
                                                        "brave.exe",
                                                        "vivaldi.exe",
                                                        "iexplore.exe",
                                                        "arc.exe",
                                                        "vlc.exe",
                                                        "mpv.exe",
                                                        "mpc-hc.exe",
                                                        "mpc-hc64.exe",
                                                        "mpc-be64.exe",
                                                        "potplayermini64.exe",
                                                        "wmplayer.exe",
                                                        "microsoft.media.player.exe",
                                                        "obs64.exe",
                                                        "winword.exe",
                                                        "excel.exe",
                                                        "powerpnt.exe",
                                                        "outlook.exe",
                                                        "onenote.exe",
                                                        "acrobat.exe",
                                                        "acrord32.exe",
                                                        "windowsterminal.exe",
                                                        "cmd.exe",
                                                        "powershell.exe",
                                                        "pwsh.exe",
                                                        "conhost.exe",
                                                        "wezterm-gui.exe",
                                                        "alacritty.exe",
                                                        "mintty.exe",
                                                        "code.exe",
                                                        "devenv.exe",
                                                        "discord.exe",
                                                        "slack.exe",
                                                        "teams.exe",
                                                        "ms-teams.exe",
                                                        "zoom.exe",
                                                        "spotify.exe",
                                                        "steam.exe",
                                                        "steamwebhelper.exe",
                                                        "epicgameslauncher.exe",
                                                        "epicwebhelper.exe",
                                                        "riotclientservices.exe",
                                                        "riotclientux.exe",
                                                        "riotclientuxrender.exe",
                                                        "riot client.exe",
                                                        "battle.net.exe",
                                                        "battle.net launcher.exe",
                                                        "galaxyclient.exe",
                                                        "upc.exe",
                                                        "ubisoftconnect.exe",
                                                        "eadesktop.exe",
                                                        "wallpaper32.exe",
                                                        "wallpaper64.exe",
                                                        "webwallpaper32.exe",
                                                        "losslessscaling.exe",
                                                        "vrmonitor.exe",
                                                        "vrserver.exe",
                                                        "vrcompositor.exe",
                                                        "vrwebhelper.exe",
                                                        "vc_redist.x64.exe",
                                                        "vc_redist.x86.exe",
                                                        "dxsetup.exe",
                                                        "unitycrashhandler64.exe",
                                                        "unitycrashhandler32.exe",
                                                        "crashreportclient.exe"};

// The activity sample also leaves out remote desktops, virtual machines, messengers, viewers and editors.
constexpr std::array<std::string_view, 28> kNotGamesActivityExtra = {
    "mstsc.exe",      "msrdc.exe",        "vmconnect.exe",   "vmware.exe",
    "vmware-vmx.exe", "virtualboxvm.exe", "virtualbox.exe",  "microsoft.photos.exe",
    "telegram.exe",   "whatsapp.exe",     "viber.exe",       "signal.exe",
    "skype.exe",      "messenger.exe",    "element.exe",     "i_view64.exe",
    "i_view32.exe",   "xnview.exe",       "xnviewmp.exe",    "honeyview.exe",
    "imageglass.exe", "mspaint.exe",      "paintdotnet.exe", "photoshop.exe",
    "sumatrapdf.exe", "notepad.exe",      "notepad++.exe",   "foxitpdfreader.exe"};

// Folders are lower case with backslashes, the form path_contains compares against. The backslash
// at both ends makes the match cover whole folder names, so "\my epic games backup\" does not
// count as "\epic games\".
constexpr std::array<std::string_view, 10> kGameFolders = {
    "\\steamapps\\common\\", "\\epic games\\", "\\gog galaxy\\games\\", "\\gog games\\",
    "\\riot games\\",        "\\ea games\\",   "\\origin games\\",      "\\ubisoft game launcher\\games\\",
    "\\xboxgames\\",         "\\battle.net\\"};

// App ids that is_steam_tool rejects without looking at a name, so they are caught even when
// Steam's file gives none.
constexpr std::array<std::uint32_t, 9> kSteamToolApps = {7,      753,     228980,  250820, 431960,
                                                         993090, 1070560, 1391110, 1628350};

// The spaces are part of each separator, so the hyphen in "Half-Life" does not split a title.
constexpr std::array<std::u32string_view, 4> kSeparators = {U" - ", U" \u2013 ", U" \u2014 ", U" | "};
// These count as a version only when a digit follows: "build 1234" does, "update" alone does not.
constexpr std::array<std::u32string_view, 6> kVersionWords = {U"ver",   U"ver.",   U"build",
                                                              U"patch", U"update", U"version"};
// Matched at the start of a lower-cased title suffix, and only up to a word boundary. Entries may
// hold several words, with single spaces as collapse_spaces leaves them.
constexpr std::array<std::u32string_view, 36> kNoiseWords = {
    U"early access",    U"demo",          U"beta",        U"alpha",        U"playtest",      U"directx",
    U"direct3d",        U"d3d",           U"dx9",         U"dx10",         U"dx11",          U"dx12",
    U"vulkan",          U"opengl",        U"64-bit",      U"32-bit",       U"64 bit",        U"x64",
    U"win64",           U"shipping",      U"development", U"debug",        U"steam",         U"epic games",
    U"ubisoft connect", U"ea app",        U"battle.net",  U"gog galaxy",   U"xbox",          U"microsoft store",
    U"unity",           U"unreal engine", U"multiplayer", U"singleplayer", U"single player", U"fps"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Taking the byte as unsigned char matters: std::tolower is undefined for negative values, which
  // bytes of non-ASCII UTF-8 would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// UTF-8 to scalar values; invalid bytes become U+FFFD.
std::u32string decode(std::string_view text) {
  std::u32string out;
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    // Steps over one or two UTF-16 units, so a surrogate pair becomes a single element and later
    // lengths count code points.
    i += U16_LENGTH(c);
  }
  return out;
}

std::string encode(std::u32string_view text) {
  icu::UnicodeString s;
  for (char32_t c : text) {
    s.append(static_cast<UChar32>(c));
  }
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool is_white(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_letter_or_number(char32_t c) {
  if (c < 0x80) {
    return std::isalnum(static_cast<int>(c)) != 0;
  }
  const auto type = u_charType(static_cast<UChar32>(c));
  // The alphabetic property does not cover decimal digits, so the number categories are tested
  // beside it.
  return u_isUAlphabetic(static_cast<UChar32>(c)) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
         type == U_OTHER_NUMBER;
}

bool ascii_digit(char32_t c) {
  return c >= U'0' && c <= U'9';
}

// A space is written only in front of a later word, so leading and trailing white space vanishes
// and any run between words becomes one space: "  A \t B " gives "A B".
std::u32string collapse_spaces(std::u32string_view text) {
  std::u32string out;
  std::u32string piece;
  auto flush = [&] {
    if (!piece.empty()) {
      if (!out.empty()) {
        out.push_back(U' ');
      }
      out += piece;
      piece.clear();
    }
  };
  for (char32_t c : text) {
    if (is_white(c)) {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  return out;
}

// The result points into the caller's text. Passing a temporary, as blank() and is_steam_tool()
// do, works only because the view is used up within the same expression.
std::u32string_view trim(std::u32string_view text) {
  while (!text.empty() && is_white(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_white(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::u32string_view trim_end(std::u32string_view text) {
  while (!text.empty() && is_white(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_bracket(char32_t c) {
  return c == U'(' || c == U')' || c == U'[' || c == U']';
}

// Removes brackets from both ends without pairing them: "[Demo)" gives "Demo". Brackets inside the
// text stay.
std::u32string_view strip_brackets(std::u32string_view text) {
  while (!text.empty() && is_bracket(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_bracket(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Maps code point by code point, so the result has as many elements as the input.
std::u32string lower(std::u32string_view text) {
  std::u32string out;
  for (char32_t c : text) {
    out.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
  return out;
}

// Zero-width characters, direction marks and the byte order mark. They are not white space, so
// collapse_spaces would leave them in the title.
bool invisible_format(char32_t c) {
  return c == 0xFEFF || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Tells whether a title suffix is decoration, such as a version, a store or a graphics API.
// Expects lower-case text without outer spaces: a leading space makes the first word empty and
// nothing matches.
bool is_noise(std::u32string_view s) {
  std::size_t word_end = 0;
  while (word_end < s.size() && !is_white(s[word_end])) {
    ++word_end;
  }
  const auto word = s.substr(0, word_end);
  bool skip_version_number = false;
  if (std::find(kVersionWords.begin(), kVersionWords.end(), word) != kVersionWords.end()) {
    auto rest = s.substr(word_end);
    while (!rest.empty() && is_white(rest.front())) {
      rest.remove_prefix(1);
    }
    if (!rest.empty() && ascii_digit(rest.front())) {
      return true;
    }
    // A version word without a number is no version, but the text may still match a noise word
    // below.
    skip_version_number = true;
  }
  if (!skip_version_number && !word.empty()) {
    const bool with_v = word.front() == U'v';
    const auto number = with_v ? word.substr(1) : word;
    // A version starts with a digit after an optional "v" and holds only ASCII letters, digits,
    // '-', '.' and '_'. It also needs the "v" or a dot: "v2" and "1.0.3b" pass, while "2" and
    // "2024" do not, so a sequel number or a year stays in the title.
    const bool shaped =
        !number.empty() && ascii_digit(number.front()) && std::all_of(number.begin(), number.end(), [](char32_t c) {
          return c < 0x80 && (std::isalnum(static_cast<int>(c)) || c == U'-' || c == U'.' || c == U'_');
        });
    if (shaped && (with_v || number.find(U'.') != std::u32string_view::npos)) {
      return true;
    }
  }
  for (auto noise : kNoiseWords) {
    // The character after the match must not be a letter or digit: "demo (x64)" is noise,
    // "demolition" is not.
    if (s.starts_with(noise) && (s.size() == noise.size() || !is_letter_or_number(s[noise.size()]))) {
      return true;
    }
  }
  return false;
}

// Keeps the result within 48 code points: a text of 60 becomes its first 47 and an ellipsis.
// Trimming before the ellipsis avoids a space in front of it, so the result can be shorter than
// 48.
std::u32string truncate32(std::u32string_view text) {
  if (text.size() <= 48) {
    return std::u32string(text);
  }
  std::u32string out(trim_end(text.substr(0, 47)));
  out.push_back(U'\u2026');
  return out;
}

// Splits at the last slash of either kind, so Windows and Unix paths both work. A path that ends
// in a slash gives an empty name.
std::string file_name_of(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool blank(std::string_view text) {
  return trim(decode(text)).empty();
}

}  // namespace

bool is_blank_text(std::string_view text) {
  return blank(text);
}

// Compares the bare file name, not a path, so callers cut the folders off first. The extra list
// applies only to the activity sample; the main list applies under both rule sets.
bool is_excluded_process(std::string_view file_name, GameRules rules) {
  const std::string name = ascii_lower(file_name);
  // Screen savers fill the monitor just as a game does, and their names vary, so the extension
  // decides.
  if (name.ends_with(".scr")) {
    return true;
  }
  auto listed = [&](std::string_view candidate) {
    if (std::find(kNotGames.begin(), kNotGames.end(), candidate) != kNotGames.end()) {
      return true;
    }
    return rules == GameRules::ActivitySample && std::find(kNotGamesActivityExtra.begin(), kNotGamesActivityExtra.end(),
                                                           candidate) != kNotGamesActivityExtra.end();
  };
  if (listed(name)) {
    return true;
  }
  // Lets a name without an extension match the Windows list: "firefox" is tried as "firefox.exe".
  // A name with any dot in it is not tried again.
  return name.find('.') == std::string::npos && listed(name + ".exe");
}

// Only the path has its slashes turned; `folder` must already use backslashes and lower case. So
// "/home/u/steamapps/common/x/x" contains "\steamapps\common\".
bool path_contains(std::string_view lower_path, std::string_view folder) {
  std::string path(lower_path);
  std::replace(path.begin(), path.end(), '/', '\\');
  return path.find(folder) != std::string::npos;
}

bool in_game_library(std::string_view lower_path) {
  return std::any_of(kGameFolders.begin(), kGameFolders.end(),
                     [&](std::string_view folder) { return path_contains(lower_path, folder); });
}

// The id is checked first because the name may be absent; an unlisted id without a name counts as
// a game. Names that carry a version, such as "Proton 9.0", are matched by their beginning.
bool is_steam_tool(std::uint32_t app_id, const std::optional<std::string>& name) {
  if (std::find(kSteamToolApps.begin(), kSteamToolApps.end(), app_id) != kSteamToolApps.end()) {
    return true;
  }
  if (!name) {
    return false;
  }
  const std::string n = encode(lower(trim(decode(*name))));
  return n == "steam" || n == "wallpaper engine" || n == "lossless scaling" || n.starts_with("proton") ||
         n.starts_with("steamvr") || n.starts_with("steamworks") || n.starts_with("steam linux runtime");
}

// Normalises the characters first, then peels noise off the end, one separator at a time. "Foo -
// Bar - v1.2 | Demo" loses "Demo", then "v1.2", and stops at "Bar", giving "Foo - Bar". The length
// is cut last, so a long decoration cannot push the real name out. The result can be empty, which
// callers must handle.
std::string clean_game_title(std::string_view title, GameRules rules) {
  std::u32string mapped;
  for (char32_t c : decode(title)) {
    if (c == 0x00A9 || c == 0x00AE || c == 0x2122) {
      continue;
    }
    if (rules == GameRules::ActivitySample && invisible_format(c)) {
      continue;
    }
    // Control characters turn into spaces rather than vanish, which keeps the words around them
    // apart; collapse_spaces then merges the extra ones.
    mapped.push_back(c < 0x20 || (c >= 0x7F && c <= 0x9F) ? U' ' : c);
  }
  std::u32string text = collapse_spaces(mapped);
  for (;;) {
    std::size_t at = std::u32string::npos;
    std::size_t length = 0;
    for (auto separator : kSeparators) {
      const auto found = text.rfind(separator);
      // Keeps the rightmost hit over all separators, so the last part of the title is judged first
      // whichever separator precedes it.
      if (found != std::u32string::npos && (at == std::u32string::npos || found > at)) {
        at = found;
        length = separator.size();
      }
    }
    if (at == std::u32string::npos) {
      break;
    }
    const std::u32string_view prefix(text.data(), at);
    if (trim(prefix).empty()) {
      break;
    }
    std::u32string_view suffix = std::u32string_view(text).substr(at + length);
    // The activity sample also trims inside the brackets: "( demo )" becomes "demo" and is
    // removed. Under the other rules it becomes " demo ", which is_noise does not match, so it
    // stays.
    if (rules == GameRules::ActivitySample) {
      suffix = trim(strip_brackets(trim(suffix)));
    } else {
      suffix = strip_brackets(suffix);
    }
    if (!is_noise(lower(suffix))) {
      break;
    }
    // The prefix is a view into `text`, so it is copied to a new string before `text` is replaced.
    text = std::u32string(trim_end(prefix));
  }
  return encode(truncate32(text));
}

// Makes a title from the file name when no better one exists: "my_cool-game.exe" gives "My
// Cool-game". Spaces and underscores part the words, a hyphen does not, and only the first letter
// of a word changes.
std::string title_from_exe(std::string_view file_name) {
  const std::u32string name = decode(file_name_of(file_name));
  const auto dot = name.rfind(U'.');
  // A dot at the very start is part of the name, not an extension; cutting there would leave
  // nothing.
  const std::u32string stem = (dot == std::u32string::npos || dot == 0) ? name : name.substr(0, dot);
  std::string out;
  std::u32string piece;
  auto flush = [&] {
    if (piece.empty()) {
      return;
    }
    icu::UnicodeString first;
    first.append(static_cast<UChar32>(piece.front()));
    // The root locale keeps the result the same on every system; under Turkish rules "i" would get
    // a dotted capital. The full mapping may yield more than one character, hence the string
    // instead of a single code point.
    first.toUpper(icu::Locale::getRoot());
    std::string head;
    first.toUTF8String(head);
    if (!out.empty()) {
      out.push_back(' ');
    }
    out += head + encode(std::u32string_view(piece).substr(1));
    piece.clear();
  };
  for (char32_t c : stem) {
    if (is_white(c) || c == U'_') {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  return truncate_title(out);
}

std::string truncate_title(std::string_view text) {
  return encode(truncate32(decode(text)));
}

// Merges windows into one entry per process, in the order in which a process first appears. That
// order matters: classify_activity falls back to the first candidate when none is in the
// foreground.
std::vector<ProcessEntry> process_entries(const std::vector<ScannedWindow>& windows, std::uint32_t own_pid,
                                          ImagePathOf path_of) {
  std::vector<ProcessEntry> entries;
  // Holds indices rather than pointers, because `entries` may move its elements as it grows.
  std::unordered_map<std::uint32_t, std::size_t> by_pid;
  for (const auto& window : windows) {
    if (window.pid == 0) {
      continue;
    }
    const bool own = window.pid == own_pid;
    // Our own process keeps its entry but with an empty title and no path lookup;
    // classify_activity skips it by the `own` flag.
    const std::string title = own ? std::string() : window.title;
    auto it = by_pid.find(window.pid);
    if (it == by_pid.end()) {
      ProcessEntry entry;
      entry.title = title;
      entry.pid = window.pid;
      entry.own = own;
      // The lookup runs once per process, on its first window. An unknown or empty path stays
      // unset. The path is stored in lower case, which the folder and name checks rely on.
      if (!own && path_of) {
        if (auto path = path_of(window.pid); path && !path->empty()) {
          entry.path = ascii_lower(*path);
        }
      }
      // The rectangles and frame flag come only from a foreground window, so for a background
      // process they keep their defaults.
      if (window.foreground) {
        entry.foreground = true;
        entry.window_rect = window.window;
        entry.monitor_rect = window.monitor;
        entry.framed = window.framed;
      }
      // The size before the push is the index the new entry is about to get.
      by_pid.emplace(window.pid, entries.size());
      entries.push_back(std::move(entry));
      continue;
    }
    auto& entry = entries[it->second];
    if (window.foreground) {
      entry.foreground = true;
      entry.window_rect = window.window;
      entry.monitor_rect = window.monitor;
      entry.framed = window.framed;
      // The foreground window's title replaces an earlier one, unless it is blank; a blank title
      // would lose a usable name from another window. A background window only fills a title that
      // is still blank.
      if (!blank(title)) {
        entry.title = title;
      }
    } else if (blank(entry.title) && !blank(title)) {
      entry.title = title;
    }
  }
  return entries;
}

std::optional<DetectedGame> classify_activity(const std::vector<ProcessEntry>& entries,
                                              const std::optional<SteamApp>& steam,
                                              const std::optional<std::string>& own_image_name) {
  // An app id of 0 means that nothing runs, and tools such as a compatibility layer do not count
  // as the game.
  const bool steam_game = steam && steam->app_id != 0 && !is_steam_tool(steam->app_id, steam->name);
  std::optional<std::string> steam_title;
  if (steam_game && steam->name) {
    auto cleaned = clean_game_title(*steam->name);
    if (!cleaned.empty()) {
      steam_title = cleaned;
    }
  }
  struct Candidate {
    DetectedGame game;
    bool foreground = false;
  };
  std::vector<Candidate> candidates;
  for (const auto& entry : entries) {
    if (entry.own) {
      continue;
    }
    const std::string image = entry.path ? file_name_of(*entry.path) : std::string();
    // Without a path there is no name to check, so such an entry passes here and must earn its
    // place by filling the monitor.
    if (!image.empty() && is_excluded_process(image, GameRules::SourceList)) {
      continue;
    }
    // Compares by name as well as by the `own` flag, so another running copy of our program is not
    // taken for a game.
    if (!image.empty() && own_image_name && ascii_lower(image) == ascii_lower(*own_image_name)) {
      continue;
    }
    Candidate candidate;
    const std::string path = entry.path.value_or("");
    // Tested before the general library check, because only this branch ties the process to the
    // running Steam app and its title. When Steam gave no title, the entry's own is used further
    // down.
    if (steam_game && path_contains(path, kSteamCommonFolder)) {
      if (steam_title) {
        candidate.game.title = *steam_title;
      }
      candidate.game.steam_app_id = steam->app_id;
    } else if (!in_game_library(path)) {
      const Rect& w = entry.window_rect;
      const Rect& m = entry.monitor_rect;
      // Outside a game library a process must be in front and cover its whole monitor. A framed
      // window must match the monitor exactly: on a 1920x1080 screen a maximised one reaching from
      // -8, -8 to 1928, 1088 covers it but is rejected, while a frameless one of that size passes.
      // An empty monitor rectangle never counts as covered.
      const bool covers = !m.empty() && w.left <= m.left && w.top <= m.top && w.right >= m.right &&
                          w.bottom >= m.bottom && (!entry.framed || w == m);
      if (!entry.foreground || !covers) {
        continue;
      }
    }
    // Without a Steam title the cleaned window title is tried, then the file name. A process that
    // yields neither is dropped, so a returned game has a title.
    if (candidate.game.title.empty()) {
      candidate.game.title = clean_game_title(entry.title);
      if (candidate.game.title.empty() && entry.path) {
        candidate.game.title = title_from_exe(image);
      }
      if (candidate.game.title.empty()) {
        continue;
      }
    }
    candidate.game.path = entry.path;
    candidate.game.pid = entry.pid;
    candidate.foreground = entry.foreground;
    candidates.push_back(std::move(candidate));
  }
  // Steam may report a running game while no process was matched to it, for example when its path
  // is unknown. It is added with no path or pid and not as foreground, so a foreground candidate
  // still wins.
  if (steam_game && steam_title && std::none_of(candidates.begin(), candidates.end(), [&](const Candidate& c) {
        return c.game.steam_app_id == steam->app_id;
      })) {
    candidates.push_back(Candidate{DetectedGame{*steam_title, std::nullopt, std::nullopt, steam->app_id}, false});
  }
  // The foreground candidate wins; otherwise the first in entry order does, with the entry added
  // for Steam coming last.
  for (const auto& c : candidates) {
    if (c.foreground) {
      return c.game;
    }
  }
  if (!candidates.empty()) {
    return candidates.front().game;
  }
  return std::nullopt;
}

// ---- Steam's registry.vdf ----

namespace {

// A KeyValues text node: a string value or a block of children (keys compared without case,
// as the registry they mirror).
struct VdfNode {
  std::string value;
  std::vector<std::pair<std::string, VdfNode>> children;
  // Returns the first match in file order, so a later duplicate key is ignored. The pointer refers
  // into this node and is valid only while the tree lives unchanged.
  const VdfNode* child(std::string_view name) const {
    for (const auto& [key, node] : children) {
      if (ascii_lower(key) == ascii_lower(name)) {
        return &node;
      }
    }
    return nullptr;
  }
};

// Recursive parser for nested pairs of quoted strings. next() cuts the text into tokens and
// advances pos_, which the nested parse_block calls share, so a child block leaves off exactly
// where its parent goes on. One parser reads its text once.
class VdfParser {
 public:
  explicit VdfParser(std::string text) : text_(std::move(text)) {}
  // Reads a key, then a string or a nested block, until the block ends. The text may end only at
  // depth 0 and a closing brace is valid only deeper, so unbalanced braces fail the parse. For "A"
  // { "B" "1" } the outer call reads A and the brace, and the inner call stores B and returns at
  // the closing brace.
  bool parse_block(VdfNode& node, int depth) {
    for (;;) {
      std::string key;
      const int token = next(key);
      if (token == kEnd) {
        return depth == 0;
      }
      if (token == kClose) {
        return depth > 0;
      }
      if (token != kString) {
        return false;
      }
      std::string value;
      const int after = next(value);
      VdfNode child;
      if (after == kString) {
        child.value = std::move(value);
      } else if (after == kOpen) {
        // The depth limit bounds the recursion, so a deeply nested file fails the parse instead of
        // exhausting the stack.
        if (depth > 32 || !parse_block(child, depth + 1)) {
          return false;
        }
      } else {
        return false;
      }
      node.children.emplace_back(std::move(key), std::move(child));
    }
  }

 private:
  static constexpr int kEnd = 0, kString = 1, kOpen = 2, kClose = 3, kBad = 4;
  int next(std::string& out) {
    for (;;) {
      while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
        ++pos_;
      }
      if (text_.compare(pos_, 2, "//") == 0) {
        pos_ = text_.find('\n', pos_);
        // A comment on the last line has no newline. The position must go back to the text's size,
        // since compare() throws for one beyond it.
        if (pos_ == std::string::npos) {
          pos_ = text_.size();
        }
        continue;
      }
      break;
    }
    if (pos_ >= text_.size()) {
      return kEnd;
    }
    const char c = text_[pos_++];
    if (c == '{') {
      return kOpen;
    }
    if (c == '}') {
      return kClose;
    }
    if (c != '"') {
      return kBad;
    }
    out.clear();
    while (pos_ < text_.size() && text_[pos_] != '"') {
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      // \n and \t become control characters; any other character stands for itself, which turns a
      // double backslash into one.
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) {
        ++pos_;
        out.push_back(text_[pos_] == 'n' ? '\n' : text_[pos_] == 't' ? '\t' : text_[pos_]);
      } else {
        out.push_back(text_[pos_]);
      }
      ++pos_;
    }
    // The text ended before the closing quote, so the half-read string is refused.
    if (pos_ >= text_.size()) {
      return kBad;
    }
    ++pos_;
    return kString;
  }
  std::string text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Returns the running app's id, with its name when the file has one. A file that is absent, does
// not parse or names no running app gives nothing; a missing name alone does not, since the id is
// still useful.
std::optional<SteamApp> read_steam_app(const std::string& registry_vdf_path) {
  std::ifstream file(registry_vdf_path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::ostringstream content;
  content << file.rdbuf();
  VdfNode root;
  if (!VdfParser(content.str()).parse_block(root, 0)) {
    return std::nullopt;
  }
  const VdfNode* steam = &root;
  for (const char* key : {"Registry", "HKCU", "Software", "Valve", "Steam"}) {
    steam = steam->child(key);
    if (!steam) {
      return std::nullopt;
    }
  }
  const VdfNode* running = steam->child("RunningAppID");
  // Only digits are accepted, and at most ten, the length of 4294967295. That keeps strtoull from
  // overflowing, and the range check below then refuses ten-digit values that do not fit 32 bits.
  if (!running || running->value.empty() ||
      !std::all_of(running->value.begin(), running->value.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      running->value.size() > 10) {
    return std::nullopt;
  }
  const unsigned long long id = std::strtoull(running->value.c_str(), nullptr, 10);
  if (id == 0 || id > 0xFFFFFFFFull) {
    return std::nullopt;
  }
  SteamApp app{static_cast<std::uint32_t>(id), std::nullopt};
  const VdfNode* apps = steam->child("Apps");
  // The app's block is keyed by its id in decimal, so the text just read serves as the key.
  const VdfNode* entry = apps ? apps->child(running->value) : nullptr;
  const VdfNode* name = entry ? entry->child("Name") : nullptr;
  if (name) {
    std::string text = name->value;
    // Trailing NUL characters go first, because they would otherwise shield the white space before
    // them from the trim. A name of white space alone stays unset.
    while (!text.empty() && text.back() == '\0') {
      text.pop_back();
    }
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) {
      app.name = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    }
  }
  return app;
}

std::string steam_registry_path() {
  const char* home = std::getenv("HOME");
  // Without HOME the path starts at the root directory; if no file is there, read_steam_app
  // reports no running app.
  return std::string(home ? home : "") + "/.steam/registry.vdf";
}

}  // namespace tovrin::os
