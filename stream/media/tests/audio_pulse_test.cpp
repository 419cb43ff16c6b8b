/*
 * Runs game audio capture against a live PulseAudio server that has a sink named test_sink. A
 * child pacat process plays a tone, and collect captures twice: once only that process tree, where
 * the tone must be heard, and once everything but it, where near silence must arrive. The tone
 * lasts six seconds, which has to cover the 300 ms wait, 150 blocks of 20 ms and then 25 more.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "stream/media/capture/game_audio.h"

// POSIX leaves this declaration to the program; passing it on lets pacat inherit the test's
// environment.
extern char** environ;

namespace tovrin::stream_media {
namespace {

double rms(const float* v, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    s += static_cast<double>(v[i]) * v[i];
  }
  // An empty block counts as silence instead of dividing by zero.
  return n ? std::sqrt(s / static_cast<double>(n)) : 0.0;
}

// Plays six seconds of tone into test_sink from a child process.
pid_t play_tone() {
  const std::string path = "/tmp/tovrin-tone-" + std::to_string(getpid()) + ".raw";
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 48000 * 6; ++i) {
      const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 48000.0));
      out.write(reinterpret_cast<const char*>(&v), sizeof v);
      out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  std::vector<std::string> args = {"pacat",        "--playback",         "--raw", "--format=float32le", "--rate=48000",
                                   "--channels=2", "--device=test_sink", path};
  // These pointers refer into args, which must stay unchanged until the spawn; the closing null
  // ends the list.
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "pacat", nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  return pid;
}

std::vector<GameAudioFrame> collect(const LoopbackTarget& target, int blocks) {
  auto [tx, rx] = base::channel<GameAudioFrame>();
  auto capture = start_game_audio(target, std::move(tx));
  // EXPECT rather than ASSERT, because a gtest ASSERT cannot return from a function with a result;
  // the check below leaves by hand.
  EXPECT_TRUE(capture.ok()) << (capture.ok() ? "" : capture.error().message);
  std::vector<GameAudioFrame> out;
  if (!capture.ok()) {
    return out;
  }
  while (static_cast<int>(out.size()) < blocks) {
    auto got = rx.recv_for(std::chrono::seconds(5));
    // Five seconds without a block, or a closed channel, ends the collection early, and the caller
    // notices by the block count.
    if (got.status != base::RecvStatus::Item) {
      break;
    }
    out.push_back(*got.item);
  }
  stop_game_audio(std::move(capture.value()));
  // The capture thread drops its sender when it ends.
  while (rx.recv_for(std::chrono::seconds(2)).status == base::RecvStatus::Item) {
  }
  // The drain above stops on a timeout as well as on closing, so this check tells the two apart.
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10)).status, base::RecvStatus::Closed);
  return out;
}

TEST(PulseAudio, GameAudioOfOneProcessTreeOrAllOthers) {
  const pid_t player = play_tone();
  ASSERT_GT(player, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let its stream appear
  const auto target = static_cast<std::uint32_t>(player);
  // A per-stream monitor starts delivering only after what the stream had queued: give it 3 s.
  const auto own = collect({LoopbackTarget::Mode::Process, target}, 150);
  const auto others = collect({LoopbackTarget::Mode::AllBut, target}, 25);
  // The player is stopped and reaped before the first ASSERT on the results, which could otherwise
  // return and leave it running.
  kill(player, SIGTERM);
  waitpid(player, nullptr, 0);

  ASSERT_EQ(own.size(), 150u);
  double loudest = 0;
  for (std::size_t i = 0; i < own.size(); ++i) {
    // The loudest block is what counts, since the first ones may be silent while the monitor
    // starts up.
    loudest = std::max(loudest, rms(own[i].samples.data(), own[i].samples.size()));
    if (i > 0) {
      EXPECT_EQ(own[i].position - own[i - 1].position, 960u);
    }
  }
  // A sine of amplitude 0.5 has an RMS of about 0.35, which leaves room above 0.2.
  EXPECT_GT(loudest, 0.2);
  ASSERT_EQ(others.size(), 25u);
  for (const auto& b : others) {
    // Holds only while nothing else plays audibly on the server.
    EXPECT_LT(rms(b.samples.data(), b.samples.size()), 0.01);
  }
}

}  // namespace
}  // namespace tovrin::stream_media
