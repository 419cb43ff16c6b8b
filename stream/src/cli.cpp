#include "stream/src/cli.h"

#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tovrin::stream {

namespace {

constexpr const char* kAppPidListHelp = "The app's process: its own windows are left out";
constexpr const char* kAppPidSessionHelp = "The app's process: the helper exits when it is gone";

}  // namespace

std::variant<Cli, int> parse_cli(int argc, const char* const* argv) {
  CLI::App app{"Tovrin's game stream helper", kHelperName};
  app.set_version_flag("-V,--version", std::string(kHelperName) + " " + kHelperVersion);
  app.require_subcommand(1);

  Cli cli;
  auto* probe = app.add_subcommand("probe", "Print one `Probe` line: the codecs this PC encodes and decodes");
  auto* sources = app.add_subcommand("sources", "Print one `SourceList` line: what can be captured");
  sources->add_option("--app-pid", cli.app_pid, kAppPidListHelp)->required()->type_name("APP_PID");
  auto* live = app.add_subcommand("live", "Send a stream, driven by `ToLive` lines on stdin");
  live->add_option("--app-pid", cli.app_pid, kAppPidSessionHelp)->required()->type_name("APP_PID");
  auto* watch = app.add_subcommand("watch", "Show a stream, driven by `ToWatch` lines on stdin");
  watch->add_option("--app-pid", cli.app_pid, kAppPidSessionHelp)->required()->type_name("APP_PID");
  auto* recinfo = app.add_subcommand(
      "recinfo",
      "Read a recording with Media Foundation and print one JSON line: duration, and per stream its samples and "
      "times. Exit 1 when it does not read to the end");
  recinfo->add_option("FILE", cli.file)->required()->type_name("FILE");
  recinfo->add_flag("--marks", cli.marks, "Also decode it and list the sync marks' flashes and clicks");
  std::vector<std::string> help_for;
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("COMMAND", help_for, "The subcommand whose help to print");

  if (argc <= 1) {
    std::cerr << app.help();
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  if (help->parsed()) {
    CLI::App* target = &app;
    for (const auto& name : help_for) {
      try {
        target = target->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "error: unrecognized subcommand '" << name << "'\n";
        return 2;
      }
    }
    std::cout << target->help();
    return 0;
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
    cli.command = Cli::Command::Recinfo;
  }
  return cli;
}

}  // namespace tovrin::stream
