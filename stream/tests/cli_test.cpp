/*
 * Feeds argument lists to the command-line parser and checks which of its two results comes back:
 * a filled Cli when the run should go on, or an exit code when it should end at once. In these
 * cases the code is 0 for help and version text and 2 for a refused command line. The parser
 * prints that text itself, so the tests capture the standard streams around the call to see where
 * it went.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "stream/src/cli.h"

namespace tovrin::stream {
namespace {

std::variant<Cli, int> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tovrin-stream");
  // The pointers borrow from the strings in args, so they are gathered only after the insert,
  // which can move those strings.
  std::vector<const char*> argv;
  for (const auto& a : args) {
    argv.push_back(a.c_str());
  }
  return parse_cli(static_cast<int>(argv.size()), argv.data());
}

TEST(Cli, AppPidIsPlainUnsigned32BitDecimal) {
  // 4294967295 is the largest 32-bit value, and one more is refused instead of wrapping to 0. A
  // leading zero does not mean octal: 010 is ten, not eight. As 0 itself is accepted, refusal
  // needs a flag of its own.
  struct Case {
    const char* text;
    std::uint32_t pid;  // 0 with `refused`
    bool refused;
  } cases[] = {
      {"0", 0, false},
      {"5", 5, false},
      {"010", 10, false},
      {"4294967295", 4294967295u, false},
      {"", 0, true},
      {"0x10", 0, true},
      {"+5", 0, true},
      {"-1", 0, true},
      {"4294967296", 0, true},
      {" 5", 0, true},
      {"5 ", 0, true},
      {"1e3", 0, true},
      {"99999999999999999999", 0, true},
  };
  for (const char* command : {"sources", "live", "watch"}) {
    for (const auto& c : cases) {
      auto parsed = parse({command, "--app-pid", c.text});
      if (c.refused) {
        ASSERT_TRUE(std::holds_alternative<int>(parsed)) << command << " '" << c.text << "'";
        EXPECT_EQ(std::get<int>(parsed), 2) << command << " '" << c.text << "'";
      } else {
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << command << " '" << c.text << "'";
        EXPECT_EQ(std::get<Cli>(parsed).app_pid, c.pid) << command << " '" << c.text << "'";
      }
    }
  }
}

TEST(Cli, HelpWithoutANameIsTheProgramsHelp) {
  testing::internal::CaptureStdout();
  auto parsed = parse({"help"});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<int>(parsed));
  EXPECT_EQ(std::get<int>(parsed), 0);
  EXPECT_NE(out.find("Tovrin's game stream helper"), std::string::npos) << out;
  for (const char* sub : {"probe", "sources", "live", "watch", "recinfo"}) {
    EXPECT_NE(out.find(sub), std::string::npos) << sub << "\n" << out;
  }

  testing::internal::CaptureStdout();
  parsed = parse({"help", "recinfo"});
  const std::string one = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::get<int>(parsed), 0);
  EXPECT_NE(one.find("Also decode it and list the sync marks' flashes and clicks"), std::string::npos) << one;
  EXPECT_NE(one.find("tovrin-stream recinfo"), std::string::npos) << one;
}

TEST(Cli, VersionHelpAndParseErrorsEndTheRunWithTheirCodeAndStream) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool toStdout;  // the text goes to standard output (help, version) or only to standard error
  };
  // The empty list is a run with nothing but the program name. An --app-pid placed before the
  // subcommand is refused, because the option belongs to the subcommand, and probe does not take
  // it at all.
  const Case cases[] = {
      {{"--version"}, 0, true},
      {{"-V"}, 0, true},
      {{"--help"}, 0, true},
      {{"-h"}, 0, true},
      {{"help"}, 0, true},
      {{"help", "sources"}, 0, true},
      {{"live", "-h"}, 0, true},
      {{}, 2, false},
      {{"sources"}, 2, false},
      {{"live"}, 2, false},
      {{"watch"}, 2, false},
      {{"--app-pid", "5", "live"}, 2, false},
      {{"bogus"}, 2, false},
      {{"sources", "--app-pid", "x"}, 2, false},
      {{"sources", "--app-pid", "4294967296"}, 2, false},
      {{"recinfo"}, 2, false},
      {{"probe", "--app-pid", "1"}, 2, false},
      {{"watch", "--app-pid"}, 2, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) {
      shown += a + " ";
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto parsed = parse(c.args);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << shown;
    EXPECT_EQ(std::get<int>(parsed), c.code) << shown;
    // The two sides must agree in both directions: a row with code 2 has toStdout false, so
    // standard output has to be empty, and a help row has to leave something there.
    EXPECT_EQ(out.empty(), !c.toStdout) << shown << "\n" << out;
    if (!c.toStdout) {
      EXPECT_FALSE(err.empty()) << shown;
    }
  }
  testing::internal::CaptureStdout();
  (void)parse({"--version"});
  // Compared whole, newline included, so a new program version has to be entered here too.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tovrin-stream 0.205.0\n");
}

}  // namespace
}  // namespace tovrin::stream
