/*
 * Drives the decode loop with scripted decoders and a fake clock, then checks its events, log
 * lines and decoder openings. A Script tells the fakes how to answer each unit and records what
 * the loop did, and a Harness ties it to a loop, an event channel and a captured log. In most
 * tests units are handed straight to the loop on the test's own thread, so each effect is complete
 * when the call returns and no real time passes. One test runs the loop on a thread of its own to
 * check how it ends. Timestamp unwrapping and the slot for the newest frame are tested separately.
 */
#include "stream/media/decode/decode_loop.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <deque>
#include <sstream>
#include <thread>

#include "stream/media/tests/test_clips.h"

namespace tovrin::stream_media {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Empty means that the decoder took the unit but has no picture yet, which is not an error; Fail
// is a refused unit.
enum class Outcome { Picture, Empty, Fail };

// What the fakes do, shared by the test and every decoder the loop opens.
struct Script {
  std::deque<Outcome> main;  // per feed of the main decoder; Picture when empty
  std::deque<Outcome> soft;  // per unit of OpenH264; Picture when empty
  // When false, the loop must not even try to open the main decoder; main_open_fails lets it try
  // and then refuses.
  bool main_available = true;
  bool main_open_fails = false;  // H.264 and AV1 alike
  bool av1_open_fails = false;
  bool soft_fails = false;
  Clock::duration work = 0ms;  // time each feed takes on the fake clock
  // Moves only when a test or a feed of the main decoder moves it, so waits of many seconds cost
  // nothing and limits can be hit exactly.
  Clock::time_point now{};
  // Every attempt to open a main decoder, the failed ones included, with the codec and size asked
  // for.
  std::vector<std::tuple<VideoCodec, std::uint32_t, std::uint32_t>> opens;
  int main_feeds = 0;
  int soft_feeds = 0;
};

// A black NV12 picture: full-size luma of 16, and half-height chroma of 128 with an odd height
// rounded up. For 640x360 that is 230400 and 115200 bytes.
Nv12Picture picture(std::uint32_t w, std::uint32_t h) {
  return Nv12Picture{std::make_shared<std::vector<std::uint8_t>>(w * h, 16),
                     std::make_shared<std::vector<std::uint8_t>>(w * ((h + 1) / 2), 128), w, h};
}

class FakeMain final : public MfDecoder {
 public:
  // Keeps a reference to the script, which must therefore outlive every decoder the loop holds.
  FakeMain(Script& s, VideoCodec codec, std::uint32_t w, std::uint32_t h) : s_(s), codec_(codec), w_(w), h_(h) {}
  base::Result<std::vector<Nv12Picture>> feed(ByteView, std::int64_t) override {
    // Counting and clock movement come before the outcome is chosen, so a failed feed is counted
    // and takes its time like a good one.
    ++s_.main_feeds;
    s_.now += s_.work;
    Outcome o = Outcome::Picture;
    if (!s_.main.empty()) {
      o = s_.main.front();
      s_.main.pop_front();
    }
    if (o == Outcome::Fail) {
      return base::make_error("fake", "feed refused");
    }
    std::vector<Nv12Picture> out;
    if (o == Outcome::Picture) {
      out.push_back(picture(w_, h_));
    }
    return out;
  }
  bool on_gpu() const override { return false; }
  VideoCodec codec() const override { return codec_; }
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }

 private:
  Script& s_;
  VideoCodec codec_;
  std::uint32_t w_;
  std::uint32_t h_;
};

class FakeSoft final : public SoftH264Decoder {
 public:
  explicit FakeSoft(Script& s) : s_(s) {}
  // Pictures are 640x360 here, while tests with unreadable or missing headers get 1920x1080 from
  // the main decoder, so the size in an event also tells which decoder made it. The scripted work
  // time is not applied.
  SoftDecodeResult decode(ByteView) override {
    ++s_.soft_feeds;
    Outcome o = Outcome::Picture;
    if (!s_.soft.empty()) {
      o = s_.soft.front();
      s_.soft.pop_front();
    }
    if (o == Outcome::Fail) {
      return {"bad unit", std::nullopt};
    }
    if (o == Outcome::Empty) {
      return {};
    }
    return {std::nullopt, picture(640, 360)};
  }

 private:
  Script& s_;
};

DecoderSource fake_source(Script& s) {
  return DecoderSource{
      [&s] { return s.main_available; },
      [&s](VideoCodec codec, std::uint32_t w, std::uint32_t h) -> base::Result<std::unique_ptr<MfDecoder>> {
        // Recorded before the failure check, so that tests can tell a refused opening from one
        // never tried.
        s.opens.emplace_back(codec, w, h);
        if (s.main_open_fails || (codec == VideoCodec::Av1 && s.av1_open_fails)) {
          return base::make_error("fake", "no decoder");
        }
        return std::unique_ptr<MfDecoder>(std::make_unique<FakeMain>(s, codec, w, h));
      },
      [&s]() -> base::Result<std::unique_ptr<SoftH264Decoder>> {
        if (s.soft_fails) {
          return base::make_error("fake", "no openh264");
        }
        return std::unique_ptr<SoftH264Decoder>(std::make_unique<FakeSoft>(s));
      },
      [&s] { return s.now; },
  };
}

// A loop over the fakes with its log lines and events at hand.
struct Harness {
  // The setup runs before the loop is made, so the loop sees the changed script from its first
  // call. Each test still calls start() itself, because some expect it to fail.
  explicit Harness(bool cpu = false, std::function<void(Script&)> setup = {}) {
    if (setup) {
      setup(script);
    }
    auto [tx, rx] = base::channel<DecodeEvent>();
    events = std::move(rx);
    log = std::make_shared<spdlog::logger>("decode-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    log->set_level(spdlog::level::debug);
    // Only the message text is kept, without time or level, so count() can look for exact wording.
    log->set_pattern("%v");
    loop = std::make_unique<DecodeLoop>(slot, std::move(tx), cpu, fake_source(script), log);
  }

  // Stamps the unit with the fake clock and passes it to the loop on the calling thread. The
  // default bytes are a start code and the header of an H.264 IDR slice, and the fakes never look
  // at them. Timestamps step by 3000, which is a thirtieth of a second at 90 kHz.
  void unit(VideoCodec codec, bool key, Bytes bytes = {0, 0, 0, 1, 0x65}) {
    ReceivedUnit u;
    u.arrival = script.now;
    u.bytes = std::make_shared<const Bytes>(std::move(bytes));
    u.timestamp = ts;
    ts += 3000;
    u.codec = codec;
    u.keyframe = key;
    loop->handle(u);
  }
  void h264(bool key) { unit(VideoCodec::H264, key); }

  // Takes out everything queued so far, so each call shows only the events since the one before.
  std::vector<DecodeEvent> drain() {
    std::vector<DecodeEvent> out;
    while (true) {
      auto r = events.try_recv();
      if (r.status != base::RecvStatus::Item) {
        return out;
      }
      out.push_back(*r.item);
    }
  }
  int count(std::string_view text) const {
    const std::string all = lines.str();
    int n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
      ++n;
    }
    return n;
  }

  Script script;
  std::shared_ptr<LatestFrameSlot> slot = std::make_shared<LatestFrameSlot>();
  base::Receiver<DecodeEvent> events;
  std::ostringstream lines;
  std::shared_ptr<spdlog::logger> log;
  // Declared after the script, the slot and the log, and so destroyed before them while its
  // decoders still refer to the script.
  std::unique_ptr<DecodeLoop> loop;
  std::uint32_t ts = 0;
};

const DecodeEvent kKey = KeyframeNeeded{};
const DecodeEvent kAv1Gone = Av1Unavailable{};
DecodeEvent decoded(VideoCodec codec, bool cpu, std::uint32_t w, std::uint32_t h) {
  return Decoded{codec, cpu, w, h};
}

TEST(DecodeLoop, CpuChoiceUsesOpenH264Only) {
  Harness h(true);
  ASSERT_TRUE(h.loop->start());
  h.h264(true);
  h.h264(false);
  EXPECT_EQ(h.count("H.264 decode: openh264 on the CPU, as chosen"), 1);
  EXPECT_TRUE(h.script.opens.empty());
  const auto cpu = decoded(VideoCodec::H264, true, 640, 360);
  EXPECT_EQ(h.drain(), (std::vector<DecodeEvent>{cpu, cpu}));
  ASSERT_NE(h.slot->peek(), nullptr);
  // Two pictures were put in and nobody took them, so the newest one, number 2, is still there to
  // be seen.
  EXPECT_EQ(h.slot->peek()->generation, 2u);
}

TEST(DecodeLoop, StartWithoutOpenH264DecodesNothing) {
  Harness h(false, [](Script& s) { s.soft_fails = true; });
  EXPECT_FALSE(h.loop->start());
  EXPECT_EQ(h.count("openh264 decoder failed to start error=no openh264"), 1);
  // No main decoder was opened although one was available: without its fallback the loop does not
  // start at all.
  EXPECT_TRUE(h.script.opens.empty());
}

TEST(DecodeLoop, UnavailableOrUnopenableMainDecoderGoesToOpenH264) {
  // Both ways end on OpenH264 with the same event. They differ only in whether an opening was
  // tried and logged: never when unavailable, once when it fails.
  for (const bool available : {false, true}) {
    Harness h(false, [&](Script& s) {
      s.main_available = available;
      s.main_open_fails = true;
    });
    ASSERT_TRUE(h.loop->start());
    h.h264(true);
    EXPECT_EQ(h.script.opens.size(), available ? 1u : 0u);
    EXPECT_EQ(h.count("H.264 Media Foundation decoder would not open; openh264 decodes"), available ? 1 : 0);
    EXPECT_EQ(h.drain(), (std::vector<DecodeEvent>{decoded(VideoCodec::H264, true, 640, 360)}));
  }
}

TEST(DecodeLoop, ThreeFailuresInARowSwitchToOpenH264ForGood) {
  Harness h;
  ASSERT_TRUE(h.loop->start());
  ASSERT_EQ(h.script.opens.size(), 1u);  // open before the first unit
  const auto hw = decoded(VideoCodec::H264, false, 1920, 1080);

  // The picture shows that delta units are accepted at the start; the failure after it closes the
  // decoder and begins the wait for a keyframe.
  h.script.main = {Outcome::Picture, Outcome::Fail};
  h.h264(false);  // the first delta units go to the open decoder
  h.h264(false);  // failure 1
  EXPECT_EQ(h.drain(), (std::vector<DecodeEvent>{hw, kKey}));
  h.h264(false);  // dropped silently, no decoder
  h.h264(false);
  EXPECT_TRUE(h.drain().empty());
  // Still two feeds: the two units dropped in between never reached a decoder.
  EXPECT_EQ(h.script.main_feeds, 2);

  h.script.main = {Outcome::Fail};
  h.h264(true);  // a new decoder, failure 2
  h.script.main = {Outcome::Picture};
  h.h264(true);  // a picture between failures resets the count
  // After the reset the count begins again at 1, so these two failures bring it to 2, one short of
  // the switch.
  h.script.main = {Outcome::Fail, Outcome::Fail};
  h.h264(true);
  h.h264(true);
  EXPECT_EQ(h.loop->h264().failures, 2u);
  EXPECT_FALSE(h.loop->h264().use_openh264);
  h.script.main = {Outcome::Fail};
  h.h264(true);  // third in a row
  EXPECT_TRUE(h.loop->h264().use_openh264);
  // Four failures led to a new decoder: two before the good picture and two after it. The fifth,
  // third in a row, logs the switch instead.
  EXPECT_EQ(h.count("H.264 Media Foundation decode failed; a new decoder at the next keyframe"), 4);
  EXPECT_EQ(h.count("keeps failing; openh264 decodes from the next keyframe error=feed refused on_gpu=false "
                    "failures=3"),
            1);
  const std::size_t opens = h.script.opens.size();
  h.drain();
  h.h264(true);  // would decode in hardware, but the session stays on OpenH264
  EXPECT_EQ(h.script.opens.size(), opens);
  EXPECT_EQ(h.drain(), (std::vector<DecodeEvent>{decoded(VideoCodec::H264, true, 640, 360)}));
}

// The keyframe asked for after a failure may never come (the sender drops requests that come too
// close together): while delta units keep coming, the ask is repeated once a second.
TEST(DecodeLoop, WaitingForAKeyframeAsksAgainEverySecond) {
  Harness h;
  ASSERT_TRUE(h.loop->start());
  h.script.main = {Outcome::Fail};
  h.h264(false);  // failure: asks once
  EXPECT_EQ(h.drain(), (std::vector<DecodeEvent>{kKey}));
  for (int i = 0; i < 9; ++i) {
    h.script.now += std::chrono::milliseconds(100);
    h.h264(false);  // 100 .. 900 ms later: still waiting, quietly
  }
  EXPECT_TRUE(h.drain().empty());
  h.script.now += std::chrono::milliseconds(100);
  h.h264(false);  // a second after the ask
  h.script.now += std::chrono::milliseconds(500);
  h.h264(false);
  // The units at 1000 and 1500 ms give a single event: the first is due a second after the
  // original ask, and the second comes only half a second later.
  EXPECT_EQ(h.drain(), (std::vector<DecodeEvent>{kKey}));
  // Now at 2000 ms, a full second after the last ask, so another is due. The second runs from the
  // latest ask, not from the failure.
  h.script.now += std::chrono::milliseconds(500);
  h.h264(false);
  EXPECT_EQ(h.drain(), (std::vector<DecodeEvent>{kKey}));
  h.script.main = {Outcome::Picture};
  h.h264(true);  // the keyframe ends the wait
  h.script.now += std::chrono::seconds(5);
  h.h264(false);
  EXPECT_EQ(h.drain(), (std::vector<DecodeEvent>{decoded(VideoCodec::H264, false, 1920, 1080),
                                                 decoded(VideoCodec::H264, false, 1920, 1080)}));
  // The failed unit, the keyframe and the last delta unit; none of the units during the wait was
  // fed.
  EXPECT_EQ(h.script.main_feeds, 3);
}

TEST(DecodeLoop, ThirtyFeedsWithoutAPictureCountAsAFailure) {
  Harness h;
  ASSERT_TRUE(h.loop->start());
  // The script runs dry after 29 entries, so the 30th feed falls back to a picture, just before
  // the limit.
  h.script.main.assign(29, Outcome::Empty);
  for (int i = 0; i < 30; ++i) {
    h.h264(false);  // 29 empty, then a picture resets the count
  }
  EXPECT_EQ(h.loop->h264().empty_feeds, 0u);
  h.script.main.assign(30, Outcome::Empty);
  for (int i = 0; i < 30; ++i) {
    h.h264(false);
  }
  EXPECT_EQ(h.count("error=30 units without a picture"), 1);
  EXPECT_EQ(h.loop->h264().failures, 1u);
  EXPECT_EQ(h.drain().back(), kKey);
}

TEST(DecodeLoop, OpenH264ErrorsAskForKeyframesAndKeepTheDecoder) {
  Harness h(true);
  ASSERT_TRUE(h.loop->start());
  // All four units are delta units, and the picture after two errors shows that the decoder is
  // kept and fed without waiting for a keyframe. The empty result causes no event.
  h.script.soft = {Outcome::Fail, Outcome::Empty, Outcome::Fail, Outcome::Picture};
  for (int i = 0; i < 4; ++i) {
    h.h264(false);
  }
  EXPECT_EQ(h.drain(), (std::vector<DecodeEvent>{kKey, kKey, decoded(VideoCodec::H264, true, 640, 360)}));
  EXPECT_EQ(h.count("decode error; asking for a keyframe error=bad unit"), 2);
}

TEST(DecodeLoop, Av1ClosesTheH264DecoderAndWaitsForAKeyframe) {
  Harness h;
  ASSERT_TRUE(h.loop->start());
  // An AV1 delta unit is enough to close the H.264 decoder, but cannot open an AV1 one: that needs
  // a keyframe, so one is asked for.
  h.unit(VideoCodec::Av1, false, {0x12, 0x00});
  EXPECT_EQ(h.drain(), (std::vector<DecodeEvent>{kKey}));
  EXPECT_EQ(h.loop->h264().decoder, nullptr);
  ASSERT_EQ(h.script.opens.size(), 1u);  // only the H.264 one at start
  // A keyframe whose headers cannot be read opens at 1920 x 1080.
  h.unit(VideoCodec::Av1, true, {0x12, 0x00, 0x32, 0x01, 0xff});
  ASSERT_EQ(h.script.opens.size(), 2u);
  EXPECT_EQ(h.script.opens[1], std::make_tuple(VideoCodec::Av1, 1920u, 1080u));
  EXPECT_EQ(h.drain(), (std::vector<DecodeEvent>{decoded(VideoCodec::Av1, false, 1920, 1080)}));
  // A later H.264 keyframe opens a new H.264 decoder; H.264 leaves the AV1 one alone.
  h.h264(true);
  EXPECT_EQ(h.script.opens.size(), 3u);
  // A delta unit that gives a picture without a new opening shows that the AV1 decoder survived
  // the H.264 keyframe.
  h.unit(VideoCodec::Av1, false, {0x12, 0x00});
  EXPECT_EQ(h.script.opens.size(), 3u);
  EXPECT_EQ(h.drain().back(), decoded(VideoCodec::Av1, false, 1920, 1080));
}

TEST(DecodeLoop, TwentyAv1FailuresGiveAv1UpOnce) {
  Harness h;
  ASSERT_TRUE(h.loop->start());
  // More failures than the limit of 20, so that a feed after giving up would fail as well and not
  // look like a recovery.
  h.script.main.assign(25, Outcome::Fail);
  for (int i = 0; i < 19; ++i) {
    h.unit(VideoCodec::Av1, true, {0x12, 0x00});
    h.unit(VideoCodec::Av1, false, {0x12, 0x00});  // ignored while waiting for a keyframe
  }
  auto events = h.drain();
  // One ask per failed keyframe; the delta units between them were neither fed nor counted as
  // failures.
  EXPECT_EQ(events, std::vector<DecodeEvent>(19, kKey));
  h.unit(VideoCodec::Av1, true, {0x12, 0x00});
  // The twentieth failure gives this event in place of another keyframe request.
  EXPECT_EQ(h.drain(), (std::vector<DecodeEvent>{kAv1Gone}));
  EXPECT_EQ(h.count("AV1 decode keeps failing; given up failures=20"), 1);
  const int feeds = h.script.main_feeds;
  h.unit(VideoCodec::Av1, true, {0x12, 0x00});
  EXPECT_EQ(h.script.main_feeds, feeds);
  EXPECT_TRUE(h.drain().empty());
}

TEST(DecodeLoop, Av1OpenFailureGivesUpAtOnce) {
  Harness h(false, [](Script& s) { s.av1_open_fails = true; });
  ASSERT_TRUE(h.loop->start());
  h.unit(VideoCodec::Av1, true, {0x12, 0x00});
  // The second keyframe must cause no new attempt and no second event.
  h.unit(VideoCodec::Av1, true, {0x12, 0x00});
  EXPECT_EQ(h.drain(), (std::vector<DecodeEvent>{kAv1Gone}));
  EXPECT_EQ(h.count("AV1 decoder failed to open; this PC cannot show AV1"), 1);
}

TEST(DecodeLoop, Av1SizeChangeReopensOnce) {
  // Real clips are needed here because the size is read from the AV1 headers. With -g 1 each frame
  // is a keyframe, so each could reopen the decoder.
  const auto small = testing::ivf_frames(testing::make_clip(
      "-f lavfi -i testsrc=size=320x240:rate=30 -frames:v 2 -pix_fmt yuv420p -c:v libaom-av1 -cpu-used 8 -g 1",
      "a.ivf"));
  const auto large = testing::ivf_frames(testing::make_clip(
      "-f lavfi -i testsrc=size=352x288:rate=30 -frames:v 1 -pix_fmt yuv420p -c:v libaom-av1 -cpu-used 8 -g 1",
      "b.ivf"));
  ASSERT_EQ(small.size(), 2u);
  ASSERT_EQ(large.size(), 1u);
  Harness h;
  ASSERT_TRUE(h.loop->start());
  h.unit(VideoCodec::Av1, true, small[0]);
  h.unit(VideoCodec::Av1, true, small[1]);  // same size: kept
  h.unit(VideoCodec::Av1, true, large[0]);
  // The H.264 decoder opened at the start, then one AV1 decoder per size; the second small frame
  // added none.
  ASSERT_EQ(h.script.opens.size(), 3u);
  EXPECT_EQ(h.script.opens[1], std::make_tuple(VideoCodec::Av1, 320u, 240u));
  EXPECT_EQ(h.script.opens[2], std::make_tuple(VideoCodec::Av1, 352u, 288u));
  EXPECT_EQ(h.count("AV1 size changed; new decoder size=352x288"), 1);
}

TEST(DecodeLoop, PaceReportEveryTenSecondsAndTheSlowMark) {
  Harness h;
  ASSERT_TRUE(h.loop->start());
  h.script.work = 16'667'000ns;  // exactly the mark: not slow
  for (int i = 0; i < 5; ++i) {
    h.h264(false);
    h.script.now += 1s;
  }
  h.script.work = 20ms;
  h.h264(false);
  h.script.now += 5s;
  h.h264(false);  // over 10 s after the start
  // The longest gap is between the arrivals of the sixth and seventh units: 20 ms of work plus 5 s
  // makes 5020. Those two units are also the slow ones, since 20 ms is over the mark. By the
  // seventh about 10.1 s have passed, which brings the report.
  EXPECT_EQ(h.count("viewer decode pace units=7 max_gap_ms=5020 max_work_ms=20 slow=2"), 1);
  h.h264(false);
  EXPECT_EQ(h.count("viewer decode pace"), 1);
}

TEST(DecodeLoop, TimestampsUnwrapBeforeTheyBecomeDecoderTime) {
  struct Case {
    std::vector<std::uint32_t> in;
    std::int64_t last;
  };
  // Each new value is taken as the nearest step from the last one. From 0xFFFFF000 to 0x800 is
  // 0x1800 forward, so the result passes 2^32; from 0x800 to 0xFFFFF000 is 0x1800 back, giving
  // -0x1000. The last row goes over the wrap, back across it and over again.
  const Case cases[] = {
      {{0, 3000, 6000}, 6000},
      {{0xFFFFF000u, 0x00000800u}, 0x100000800LL},  // a wrap goes forward
      {{0x00000800u, 0xFFFFF000u}, -0x1000},        // a small step back stays small
      {{0xFFFFF000u, 0x00000800u, 0xFFFFFC00u, 0x00001000u}, 0x100001000LL},
  };
  for (const auto& c : cases) {
    // A new unwrapper for each row, since it remembers the last value.
    TimestampUnwrapper u;
    std::int64_t last = 0;
    for (auto ts : c.in) {
      last = u.extend(ts);
    }
    EXPECT_EQ(last, c.last);
  }
  // From 90 kHz ticks to units of 100 ns, a factor of 1000/9: one second is 90000 ticks and
  // 10,000,000 units.
  EXPECT_EQ(decoder_time(90000), 10'000'000);
  EXPECT_EQ(decoder_time(0x100000800LL), 0x100000800LL * 1000 / 9);
}

TEST(DecodeLoop, ClosingTheUnitChannelEndsTheLoopAndClosesEvents) {
  Script s;
  auto [units_tx, units_rx] = base::channel<ReceivedUnit>();
  auto [events_tx, events_rx] = base::channel<DecodeEvent>();
  auto slot = std::make_shared<LatestFrameSlot>();
  // The thread owns its ends of both channels, while the slot and the script stay with the test.
  // They are used by reference, so the join must come before they go out of scope.
  std::thread thread([&, rx = std::move(units_rx), tx = std::move(events_tx)]() mutable {
    run_decode_loop(std::move(rx), slot, std::move(tx), true, fake_source(s));
  });
  ReceivedUnit u;
  u.bytes = std::make_shared<const Bytes>(Bytes{0, 0, 0, 1, 0x65});
  u.keyframe = true;
  units_tx.send(u);
  auto first = events_rx.recv_for(5s);
  ASSERT_EQ(first.status, base::RecvStatus::Item);
  EXPECT_EQ(*first.item, decoded(VideoCodec::H264, true, 640, 360));
  // Dropping the only sender closes the unit channel. The loop then returns and its event sender
  // goes with it, which the test sees as Closed.
  units_tx.reset();
  EXPECT_EQ(events_rx.recv_for(5s).status, base::RecvStatus::Closed);
  thread.join();
}

TEST(LatestFrameSlot, KeepsOnlyTheNewestPicture) {
  LatestFrameSlot slot;
  EXPECT_EQ(slot.take(), nullptr);
  // Each put replaces the picture before it, even if nobody took it, so a slow reader skips
  // straight to number 3. Taking empties the slot.
  for (std::uint64_t g = 1; g <= 3; ++g) {
    auto f = std::make_shared<DecodedFrame>();
    f->generation = g;
    slot.put(f);
  }
  auto taken = slot.take();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->generation, 3u);
  EXPECT_EQ(slot.take(), nullptr);
  EXPECT_EQ(to_string(*taken), "DecodedFrame { width: 0, height: 0, generation: 3, nv12: false }");
}

}  // namespace
}  // namespace tovrin::stream_media
