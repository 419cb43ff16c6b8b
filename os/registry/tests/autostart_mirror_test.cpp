/*
 * Checks how a Run command line becomes an Exec= value, first directly through desktop_exec and
 * then end to end. The end-to-end tests write registry values into a temporary folder and look at
 * the tovrin.desktop file that appears, changes or vanishes. One of them hands the result to the
 * system's own validator and is skipped where that tool is not installed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "os/registry/autostart_mirror.h"
#include "os/registry/registry.h"

namespace tovrin::os::registry {
namespace {

namespace fs = std::filesystem;

// Builds string data as the registry stores it: two bytes per character, low byte first, with a
// zero unit at the end. "A" gives 41 00 00 00. The high byte is fixed at 0, so only ASCII input
// comes out right.
Bytes utf16(const std::string& ascii) {
  Bytes b;
  for (char c : ascii) {
    b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(0);
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Quotes in the result depend on the path and not on the input: a path with a space keeps them,
// while one with only a percent sign loses them and has the sign doubled, since a single % starts
// a field code in Exec=. A missing closing quote, an empty program and a line break, even outside
// the quotes, each give none.
TEST(DesktopExec, QuotesAndEscapesByTheDesktopEntryRules) {
  struct Case {
    const char* run;
    std::optional<std::string> exec;
  } cases[] = {
      {"\"/opt/tovrin/tovrin\" --tray", "/opt/tovrin/tovrin --tray"},
      {"\"/opt/tovrin/tovrin\"", "/opt/tovrin/tovrin"},
      {"\"/home/ann/My Apps/tovrin\" --tray", "\"/home/ann/My Apps/tovrin\" --tray"},
      // Inside quotes '$', '`' and '\' take a backslash; the string escape then doubles it.
      {"\"/x/$HOME/a`b\\c\"", "\"/x/\\\\$HOME/a\\\\`b\\\\\\\\c\""},
      {"\"/x/100%/tovrin\"", "/x/100%%/tovrin"},
      {"/usr/bin/tovrin --tray", "/usr/bin/tovrin --tray"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\"/opt/tovrin/tovrin --tray", std::nullopt},
      {"\"\" --tray", std::nullopt},
      {"\"/opt/to\nvrin/tovrin\"", std::nullopt},
      {"\"/opt/tovrin/tovrin\"\r --tray", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_exec(c.run), c.exec) << c.run;
  }
}

class AutostartMirror : public ::testing::Test {
 protected:
  // Process id and test name keep parallel runs apart. Clearing first removes what an earlier run
  // with the same id may have left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tovrin-autostart-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Must match the autostart folder the tests pass to Registry.
  fs::path entry() const { return dir_ / "autostart" / "tovrin.desktop"; }
  fs::path dir_;
};

TEST_F(AutostartMirror, EntryPresentExactlyWhileTheValueIsOnAndNotDisabled) {
  Registry reg(dir_ / "data", dir_ / "autostart");
  ASSERT_TRUE(reg.write(kRunKey, kAutostartValue, Type::String, utf16("\"/opt/t v/tovrin\" --tray")).ok());
  ASSERT_TRUE(fs::exists(entry()));
  // The line breaks on both sides make this match the whole Exec line, not just a part of it.
  EXPECT_NE(read_file(entry()).find("\nExec=\"/opt/t v/tovrin\" --tray\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(entry().string() + ".tmp"));

  // Windows' disabled mark (odd first byte) takes the entry away; the enabled mark brings it back.
  ASSERT_TRUE(reg.write(kApprovalKey, kAutostartValue, Type::Binary, Bytes{0x03, 0, 0}).ok());
  EXPECT_FALSE(fs::exists(entry()));
  ASSERT_TRUE(reg.write(kApprovalKey, kAutostartValue, Type::Binary, Bytes{0x02, 0, 0}).ok());
  EXPECT_TRUE(fs::exists(entry()));
  ASSERT_TRUE(reg.write(kRunKey, kAutostartValue, Type::String, utf16("\"/opt/tovrin/tovrin\"")).ok());
  EXPECT_NE(read_file(entry()).find("\nExec=/opt/tovrin/tovrin\n"), std::string::npos);

  // The approval mark is still 0x02 here, so the entry goes away because of the missing Run value
  // alone.
  ASSERT_TRUE(reg.remove(kRunKey, kAutostartValue).ok());
  EXPECT_FALSE(fs::exists(entry()));
  // Other values never touch it.
  ASSERT_TRUE(reg.write(kRunKey, "Other", Type::String, utf16("\"/bin/other\"")).ok());
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(AutostartMirror, ACommandWithALineBreakIsRefusedAndNothingIsWritten) {
  Registry reg(dir_ / "data", dir_ / "autostart");
  ASSERT_TRUE(reg.write(kRunKey, kAutostartValue, Type::String, utf16("\"/opt/tovrin/tovrin\"")).ok());
  // Written as is, the text after the break would stand on its own line in the entry and open a
  // second group.
  auto refused = reg.write(kRunKey, kAutostartValue, Type::String, utf16("\"/opt/a\n[Desktop Entry]\"")).ok();
  EXPECT_FALSE(refused);
  // The earlier bytes are still stored, terminator included, so the refusal came before any
  // change.
  EXPECT_EQ(reg.read(Root::CurrentUser, kRunKey, kAutostartValue, Type::String).value().data,
            utf16("\"/opt/tovrin/tovrin\""));
  EXPECT_NE(read_file(entry()).find("\nExec=/opt/tovrin/tovrin\n"), std::string::npos);
  // A value that names no program leaves no entry behind.
  ASSERT_TRUE(reg.write(kRunKey, kAutostartValue, Type::String, utf16("\"/opt/tovrin")).ok());
  // The write itself succeeds, as only line breaks are refused; the quote that never closes makes
  // desktop_exec give none, which removes the earlier entry.
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(AutostartMirror, TheEntryPassesDesktopFileValidate) {
  const char* tool = "/usr/bin/desktop-file-validate";
  if (::access(tool, X_OK) != 0) {
    GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is not installed";
  }
  Registry reg(dir_ / "data", dir_ / "autostart");
  // A space, a dollar sign and a percent sign in one path bring quoting, escaping and doubling
  // together.
  ASSERT_TRUE(reg.write(kRunKey, kAutostartValue, Type::String, utf16("\"/home/a b/$x%/tovrin\" --tray")).ok());
  const std::string cmd =
      std::string(tool) + " '" + entry().string() + "' > '" + (dir_ / "validate.txt").string() + "' 2>&1";
  // Zero means that the command ran and the validator found no error; otherwise its captured
  // output becomes the failure message.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << read_file(dir_ / "validate.txt");
}

}  // namespace
}  // namespace tovrin::os::registry
