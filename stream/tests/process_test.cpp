/*
 * Runs the helper program named by TOVRIN_STREAM_BIN as a child process and checks its exit code,
 * standard output and standard error. Tests that can hand over their input up front use run_child;
 * those that must act while the helper runs pair start_child with finish_child. A helper that
 * hangs is killed at the time limit and reported as code -1, so it fails the check for its code
 * instead of blocking the run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "run_process.h"

namespace {

// The variable is tested first because a std::string cannot be built from the null pointer that
// getenv returns when it is unset.
const std::string kHelper = std::getenv("TOVRIN_STREAM_BIN") ? std::getenv("TOVRIN_STREAM_BIN") : "";

// Each case of the command line is read in process (cli_test); here only that the program's exit
// code and streams carry what the parser decided, once per kind: every start of the sanitised
// helper costs seconds on a busy machine.
TEST(HelperProcess, VersionHelpAndParseErrors) {
  ASSERT_FALSE(kHelper.empty()) << "run through ctest, which names the helper";
  auto version = run_child(kHelper, {"-V"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "tovrin-stream 0.205.0\n");

  // Without a subcommand the usage text goes to standard error with code 2. Help that was asked
  // for, below, goes to standard output with code 0.
  auto bare = run_child(kHelper, {});
  EXPECT_EQ(bare.code, 2);
  EXPECT_TRUE(bare.out.empty());
  EXPECT_NE(bare.err.find("Tovrin's game stream helper"), std::string::npos);
  EXPECT_NE(bare.err.find("recinfo"), std::string::npos);

  auto help = run_child(kHelper, {"help", "sources"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("The app's process: its own windows are left out"), std::string::npos);

  // This is 2^32, one more than an unsigned 32-bit number can hold.
  auto error = run_child(kHelper, {"sources", "--app-pid", "4294967296"});
  EXPECT_EQ(error.code, 2);
  EXPECT_TRUE(error.out.empty());
  EXPECT_FALSE(error.err.empty());
}

// The helper in a folder of its own, optionally with an x264 library beside it.
std::string helper_in_folder(const std::string& name, const char* library_env) {
  namespace fs = std::filesystem;
  // The process id keeps test programs running side by side out of each other's folders. Within
  // one process the same name gives the same folder again, so it is emptied first; copy_file would
  // fail on a file left from an earlier call.
  const fs::path dir = fs::temp_directory_path() / ("tovrin-probe-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(kHelper, dir / "tovrin-stream");
  // `library_env` is the name of an environment variable that holds the library's path, not the
  // path itself. The copy gets the same file name whichever build it is.
  if (library_env) {
    fs::copy_file(std::getenv(library_env), dir / "libtovrin-x264.so");
  }
  return (dir / "tovrin-stream").string();
}

TEST(HelperProcess, ProbePrintsOneHonestLine) {
  // This machine's FFmpeg decodes AV1, so the viewer takes it unless an earlier viewer failed on it.
  const std::vector<std::string> noAv1{"TOVRIN_VIEWER_NO_AV1="};
  auto plain = run_child(helper_in_folder("none", nullptr), {"probe"}, "", noAv1);
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, "{\"encoders\":[\"h264\"],\"decoders\":[\"h264\"]}\n");

  // This empties and refills the folder of the run before, which is fine because run_child returns
  // only after that helper has ended.
  auto av1 = run_child(helper_in_folder("none", nullptr), {"probe"});
  EXPECT_EQ(av1.code, 0);
  EXPECT_EQ(av1.out, "{\"encoders\":[\"h264\"],\"decoders\":[\"h264\",\"av1\"]}\n");

  auto with = run_child(helper_in_folder("165", "TOVRIN_FAKE_X264_165"), {"probe"}, "", noAv1);
  EXPECT_EQ(with.code, 0);
  EXPECT_EQ(with.out, "{\"encoders\":[\"h264\"],\"decoders\":[\"h264\"],\"x264\":true}\n");

  // A library of the wrong build must give the same standard output and exit code as no library at
  // all. Just the log on standard error tells the two apart.
  auto wrong = run_child(helper_in_folder("164", "TOVRIN_FAKE_X264_164"), {"probe"}, "", noAv1);
  EXPECT_EQ(wrong.code, 0);
  EXPECT_EQ(wrong.out, plain.out);
  EXPECT_NE(wrong.err.find("x264 not available"), std::string::npos);
  EXPECT_NE(wrong.err.find("is x264 build 164, this helper wants 165"), std::string::npos);

  for (const char* name : {"none", "165", "164"}) {
    // The call is made for the path it returns: it sets the folder up once more, then parent_path
    // names that folder for removal.
    std::filesystem::remove_all(std::filesystem::path(helper_in_folder(name, nullptr)).parent_path());
  }
}

TEST(HelperProcess, ClosedStdoutIsNoFailure) {
  // With the read end closed, what the helper writes to standard output meets a broken pipe. Code
  // 0 also shows that SIGPIPE did not kill it, since finish_child reports death by a signal as -1.
  auto child = start_child(kHelper, {"probe"}, {}, /*close_stdout=*/true);
  ::close(child.in);
  // Marks the descriptor as closed, so that finish_child does not close the same number a second
  // time.
  child.in = -1;
  auto r = finish_child(child);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("ipc: output closed; dropping lines"), std::string::npos);
}

TEST(HelperProcess, RecinfoWithoutAReaderFailsHonestly) {
  // The command line is well formed and the work itself fails, hence code 1 and not the 2 of a
  // parse error.
  auto r = run_child(kHelper, {"recinfo", "missing.mp4"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("recinfo: cannot read the file"), std::string::npos);
}

// Splits the output at line feeds and parses each piece; text that is not JSON throws and so fails
// the test. Empty output gives no lines.
std::vector<nlohmann::json> lines_of(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  for (auto end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
    lines.push_back(nlohmann::json::parse(out.substr(start, end - start)));
  }
  // `start` stands just after the last line feed. For "1\n2" it is 2 while the size is 3, so an
  // unfinished last line is caught here.
  EXPECT_EQ(start, out.size()) << "every line ends with a line feed";
  return lines;
}

TEST(HelperProcess, SessionsAnswerOverTheLink) {
  auto live = run_child(kHelper, {"live", "--app-pid", "0"},
                        "{\"t\":\"quality\",\"d\":{\"quality\":{\"fps\":30,\"max_kbps\":1}}}\n"
                        "not json\n"
                        "{\"t\":\"start\",\"d\":{\"url\":\"u\",\"token\":\"secret-token\",\"source\":\"m:1\","
                        "\"quality\":{\"fps\":30,\"max_kbps\":6000},\"codec\":\"h264\",\"game_audio\":false}}\n");
  // A session that fails still exits with 0; the failure is told in the `reason` of its last line.
  EXPECT_EQ(live.code, 0);
  auto lines = lines_of(live.out);
  ASSERT_EQ(lines.size(), 2u);
  // nlohmann::json sorts object keys, so dump() puts "d" before "t" whatever order the helper
  // wrote. The stop_first check below compares the raw text, where "t" comes first.
  EXPECT_EQ(lines[0].dump(), R"({"d":{"reason":null,"state":"starting"},"t":"state"})");
  EXPECT_EQ(lines[1].dump(),
            R"({"d":{"reason":"failed: that screen is not there any more","state":"ended"},"t":"state"})");
  EXPECT_NE(live.err.find("no app pid; not watching one"), std::string::npos);
  EXPECT_NE(live.err.find("live: a line before start; ignored kind=quality"), std::string::npos);
  EXPECT_NE(live.err.find("tovrin-stream 0.205.0 libopus=libopus"), std::string::npos);
  // The token came in with the start line and must not turn up in the log.
  EXPECT_EQ(live.err.find("secret-token"), std::string::npos);

  auto stop_first = run_child(kHelper, {"live", "--app-pid", "0"}, "{\"t\":\"stop\"}\n");
  EXPECT_EQ(stop_first.code, 0);
  EXPECT_EQ(stop_first.out, "{\"t\":\"state\",\"d\":{\"state\":\"ended\",\"reason\":\"stop\"}}\n")
      << "no starting line";

  // Pairs what watch reads on standard input with the reason expected in its one closed line. The
  // first case sends nothing, so the helper meets the end of input straight away.
  struct Case {
    const char* input;
    const char* reason;
  } watch_cases[] = {{"", "eof"},
                     {"{\"t\":\"show\"}\n{\"t\":\"stop\"}\n", "stop"},
                     {"{\"t\":\"hello\",\"d\":{\"url\":\"u\",\"token\":\"t\",\"streamer\":\"s\",\"title\":\"x\","
                      "\"fullscreen\":false,\"show_stats\":false,\"volume\":1}}\n",
                      "eof"}};  // the input ends while the window is open
  for (const auto& c : watch_cases) {
    auto watch = run_child(kHelper, {"watch", "--app-pid", "0"}, c.input);
    EXPECT_EQ(watch.code, 0);
    // A hello opens the window, which may write status lines before it closes.
    std::vector<nlohmann::json> closed;
    for (auto& line : lines_of(watch.out)) {
      if (line["t"] == "closed") {
        closed.push_back(line);
      }
    }
    ASSERT_EQ(closed.size(), 1u) << c.reason;
    EXPECT_EQ(closed[0]["d"]["reason"], c.reason);
  }
}

// Reads the child's standard error until a line holding `text` has come, or `limit` passes.
bool wait_for_err_line(Child& child, const std::string& text, std::string& err,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  // One deadline covers the whole wait, so output that trickles in without the text cannot stretch
  // it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The line feed after the text must have come too; a line split over two reads is waited for
  // until it is whole.
  while (err.find(text) == std::string::npos || err.find('\n', err.find(text)) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{child.err, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char buffer[4096];
    const auto n = ::read(child.err, buffer, sizeof buffer);
    if (n <= 0) {
      return false;
    }
    // What is read here is gone from the pipe and will be missing from finish_child's outcome, so
    // it is kept in the caller's `err`.
    err.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

TEST(HelperProcess, SessionsStartWithoutTheMediaLibrariesTheyOpenLater) {
  // Decoding, recording and the LiveKit media platform load their libraries at first use: at the
  // session's first line none of them is mapped, nor what they bring along.
  const char* later[] = {"libavcodec.so",       "libavformat.so",      "libswscale.so", "libswresample.so",
                         "libgstreamer-1.0.so", "libgstwebrtc-1.0.so", "libnice.so"};
  for (const char* subcommand : {"live", "watch"}) {
    // Standard input is left open so that the session does not end on eof while its memory map is
    // read.
    auto child = start_child(kHelper, {subcommand, "--app-pid", "0"});
    std::string err;
    ASSERT_TRUE(wait_for_err_line(child, "tovrin-stream 0.205.0", err)) << subcommand << ": " << err;
    std::ifstream maps("/proc/" + std::to_string(child.pid) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    // A map that could not be read would give an empty string, and the checks for absent libraries
    // below would then pass without showing anything.
    ASSERT_NE(mapped.find("libQt6Core.so"), std::string::npos) << "the map was read";
    for (const char* library : later) {
      EXPECT_EQ(mapped.find(library), std::string::npos) << subcommand << " maps " << library;
    }
    ::close(child.in);
    child.in = -1;
    EXPECT_EQ(finish_child(child).code, 0) << subcommand;
  }
}

TEST(HelperProcess, EndsWhenTheAppProcessIsGone) {
  for (const char* subcommand : {"live", "watch"}) {
    // A child that just sleeps stands in for the app, giving a real process id that the test can
    // end at will. Reaping it with waitpid after the kill removes the id altogether, unlike the
    // zombie case further down.
    const pid_t app = ::fork();
    if (app == 0) {
      ::pause();
      ::_exit(0);
    }
    auto helper = start_child(kHelper, {subcommand, "--app-pid", std::to_string(app)});
    // Standard input stays open: only the app leaving can end the helper.
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    // finish_child closes the input only after the helper has ended or been killed, so eof cannot
    // be what ends it here.
    auto r = finish_child(helper);
    EXPECT_EQ(r.code, 0) << subcommand;
    EXPECT_NE(r.err.find("the app's process is gone pid=" + std::to_string(app)), std::string::npos) << r.err;
  }

  // An id that names no process counts as gone at once; a zombie child too.
  const pid_t zombie = ::fork();
  if (zombie == 0) {
    ::_exit(0);
  }
  ::usleep(100000);
  // The child has had time to exit but is not waited for until the end of the test, so its id
  // still exists as a zombie while the helper looks at it.
  auto helper = start_child(kHelper, {"live", "--app-pid", std::to_string(zombie)});
  auto r = finish_child(helper);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("the app's process is gone"), std::string::npos);
  ::waitpid(zombie, nullptr, 0);
}

}  // namespace
