/*
 * Turns the command line into a Cli value or an exit code. The parser checks the words and prints
 * its own texts; the code after it handles the help subcommand and maps the subcommand that was
 * parsed to the enum. The process id stays text until parsing has succeeded, so that it is read as
 * plain decimal.
 */
#include "stream/src/cli.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

namespace tovrin::stream {

namespace {

constexpr const char* kAppPidListHelp = "The app's process: its own windows are left out";
constexpr const char* kAppPidSessionHelp = "The app's process: the helper exits when it is gone";

// The parser's own integer reading takes "" as 0, a leading 0 as octal and 0x as hex; a process
// id is plain decimal digits.
std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Too large a number fails here: 4294967296 is all digits but one above the 32-bit range.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The option writes into text by reference, so the string must live until parsing is over.
void add_app_pid(CLI::App* command, std::string& text, const char* help) {
  command->add_option("--app-pid", text, help)
      ->required()
      ->type_name("APP_PID")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // An empty string tells the parser that the value is fine; other text is the error it
            // reports.
            return decimal_u32(value) ? std::string() : "not an unsigned 32-bit decimal number: '" + value + "'";
          },
          "", "APP_PID"));
}

}  // namespace

std::variant<Cli, int> parse_cli(int argc, const char* const* argv) {
  CLI::App app{"Tovrin's game stream helper", kHelperName};
  app.set_version_flag("-V,--version", std::string(kHelperName) + " " + kHelperVersion);
  // Exactly one subcommand is needed, which the final choice of command relies on.
  app.require_subcommand(1);

  Cli cli;
  // Shared by sources, live and watch, as only one of them can be given in a run.
  std::string app_pid;
  auto* probe = app.add_subcommand("probe", "Print one `Probe` line: the codecs this PC encodes and decodes");
  auto* sources = app.add_subcommand("sources", "Print one `SourceList` line: what can be captured");
  add_app_pid(sources, app_pid, kAppPidListHelp);
  auto* live = app.add_subcommand("live", "Send a stream, driven by `ToLive` lines on stdin");
  add_app_pid(live, app_pid, kAppPidSessionHelp);
  auto* watch = app.add_subcommand("watch", "Show a stream, driven by `ToWatch` lines on stdin");
  add_app_pid(watch, app_pid, kAppPidSessionHelp);
  auto* recinfo = app.add_subcommand(
      "recinfo",
      "Read a recording with Media Foundation and print one JSON line: duration, and per stream its samples and "
      "times. Exit 1 when it does not read to the end");
  recinfo->add_option("FILE", cli.file)->required()->type_name("FILE");
  recinfo->add_flag("--marks", cli.marks, "Also decode it and list the sync marks' flashes and clicks");
  std::vector<std::string> help_for;
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("COMMAND", help_for, "The subcommand whose help to print");

  // Without arguments the help goes to stderr with exit code 2, ahead of the parser's own
  // complaint about a missing subcommand.
  if (argc <= 1) {
    std::cerr << app.help();
    return 2;
  }
  // The help and version exceptions derive from ParseError, so they must be caught before it or
  // they would end with 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints; the parser's own error code is dropped in favour of 2.
    app.exit(e);
    return 2;
  }

  if (help->parsed()) {
    // Walks down one name at a time: "help live" moves from the app to live and shows the path
    // "tovrin-stream live". With no names the target stays the app itself.
    CLI::App* target = &app;
    std::string path = kHelperName;
    for (const auto& name : help_for) {
      try {
        target = target->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "error: unrecognized subcommand '" << name << "'\n";
        return 2;
      }
      path += " " + name;
    }
    // Not `help()`: once a subcommand was parsed (here "help" itself) it prints that one's text.
    std::cout << target->get_formatter()->make_help(target, path, CLI::AppFormatMode::Normal);
    return 0;
  }
  if (!app_pid.empty()) {
    // Dereferenced without a test because the option's validator has already accepted this text
    // through the same function.
    cli.app_pid = *decimal_u32(app_pid);
  }
  if (probe->parsed()) {
    cli.command = Cli::Command::Probe;
  } else if (sources->parsed()) {
    cli.command = Cli::Command::Sources;
  } else if (live->parsed()) {
    cli.command = Cli::Command::Live;
  } else if (watch->parsed()) {
    cli.command = Cli::Command::Watch;
  } else {
    // Only recinfo is left: one subcommand is required, and help has returned above.
    cli.command = Cli::Command::Recinfo;
  }
  return cli;
}

}  // namespace tovrin::stream
