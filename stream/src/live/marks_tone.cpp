/*
 * Makes a test picture and a test sound whose marks fall together, a white flash and a click at
 * the start of every 2 s. Both count from one MarksEpoch, so it does not matter which side starts
 * first. start_marks_tone fixes the epoch and starts a thread that sends numbered 20 ms blocks;
 * the block number alone decides a block's sound, its position and whether it falls in a gap. The
 * hooks read from the environment add gaps, clock drift or a steady sine. A MarksTone owns the
 * thread and ends it through a shared flag.
 */
#include "stream/src/live/marks_tone.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "stream/src/log.h"

namespace tovrin::stream {
namespace {

using namespace std::chrono_literals;

auto log() {
  return logger("tovrin_stream::live::marks");
}

// The same length appears below as 0.02 s, 20'000'000 ns and 960 frames at 48 kHz; they have to
// change together.
constexpr auto kBlock = 20ms;

// An optional leading "+", then digits only, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // std::from_chars takes no plus sign itself, so one is removed here: "+5" reads as 5, while "+"
  // and "++5" are refused.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::uint64_t split_mix64(std::uint64_t k) {
  std::uint64_t z = k + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void run_marks_tone(std::shared_ptr<std::atomic<bool>> stop, base::Sender<media::GameAudioFrame> frames,
                    std::chrono::steady_clock::time_point epoch, MarksHooks hooks) {
  const auto since = std::chrono::steady_clock::now() - epoch;
  // The first block is the next whole one after now. Started 50 ms after the epoch, 50 / 20 gives
  // 2, so n is 3, the block that begins at 60 ms and is due at its end, 80 ms.
  std::uint64_t n = static_cast<std::uint64_t>(since / kBlock) + 1;
  if (hooks.gaps) {
    log()->info("live: sync marks tone has gaps (spike) g={}", hooks.gaps->debug_text());
  }
  const double factor = 1.0 + hooks.drift_ppm / 1'000'000.0;
  bool was_silent = false;
  while (!stop->load()) {
    // Counted from the epoch and not from the last block, so late wake-ups do not add up. A
    // positive drift makes the factor larger and the blocks come sooner.
    const auto due = epoch + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(n + 1) * 0.02 / factor));
    std::this_thread::sleep_until(due);
    if (stop->load()) {
      break;
    }
    if (hooks.gaps) {
      const bool silent = hooks.gaps->in_gap(std::chrono::nanoseconds(n * 20'000'000));
      if (silent != was_silent) {
        log()->info("live: sync marks gap silent={} at_ms={}", silent, n * 20);
        was_silent = silent;
      }
      if (silent) {
        // The number moves on through a gap, so the next block sent carries a position that has
        // jumped by the silence.
        ++n;
        continue;
      }
    }
    media::GameAudioFrame block;
    block.samples = marks_block_values(n, hooks.sine);
    block.position = static_cast<std::uint32_t>(n * 960);
    if (frames.send(std::move(block)) == base::SendStatus::Closed) {
      break;
    }
    ++n;
  }
  log()->info("live: sync marks tone ended frames={}", n);
}

}  // namespace

std::chrono::steady_clock::time_point MarksEpoch::get() const {
  // A caller that loses the race waits in call_once until at_ is written, so both get the same
  // instant.
  std::call_once(once_, [this] { at_ = std::chrono::steady_clock::now(); });
  return at_;
}

bool Gaps::in_gap(std::chrono::nanoseconds t) const {
  const auto every_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(every);
  if (every_ns <= 0ns || t < 0ns) {
    return false;
  }
  const auto k = t / every_ns;
  const auto offset = t - k * every_ns;
  if (offset < 100ms) {
    return false;
  }
  // A random length is 100 to 1900 ms and hangs on the period number k, so all blocks of one
  // period agree on it. With a fixed gap of 300 ms every 2 s, t = 4.25 s gives k = 2 and offset
  // 250 ms, inside [100, 400).
  const auto length = random ? std::chrono::milliseconds(100 + split_mix64(static_cast<std::uint64_t>(k)) % 1801)
                             : std::chrono::duration_cast<std::chrono::milliseconds>(gap);
  return offset < 100ms + length;
}

std::string Gaps::debug_text() const {
  return "Gaps { gap: " + std::to_string(gap.count()) + "ms, every: " + std::to_string(every.count()) +
         "s, random: " + (random ? "true" : "false") + " }";
}

std::optional<Gaps> parse_sync_gaps(const char* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  std::string_view text(value);
  Gaps gaps;
  constexpr std::string_view kRandom = ",random";
  if (text.size() > 6 && text.ends_with(kRandom)) {
    gaps.random = true;
    text.remove_suffix(kRandom.size());
  }
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const auto gap = parse_unsigned(text.substr(0, slash));
  const auto every = parse_unsigned(text.substr(slash + 1));
  // Durations past these bounds cannot be held; they are as malformed as text.
  if (!gap || !every || *every == 0 || *gap > (1ull << 40) || *every > (1ull << 30)) {
    return std::nullopt;
  }
  gaps.gap = std::chrono::milliseconds(*gap);
  gaps.every = std::chrono::seconds(*every);
  return gaps;
}

double parse_sync_drift_ppm(const char* value) {
  if (value == nullptr) {
    return 0;
  }
  char* end = nullptr;
  const double ppm = std::strtod(value, &end);
  if (end == value || *end != '\0') {
    return 0;
  }
  // strtod also reads "inf" and "nan", and -1000000 ppm would make the factor 0, by which
  // run_marks_tone divides.
  const double factor = 1.0 + ppm / 1'000'000.0;
  return std::isfinite(ppm) && std::isfinite(factor) && factor > 0 ? ppm : 0;
}

MarksHooks MarksHooks::from_environment() {
  MarksHooks hooks;
  hooks.gaps = parse_sync_gaps(std::getenv("TOVRIN_DEV_STREAM_SYNC_GAPS"));
  hooks.drift_ppm = parse_sync_drift_ppm(std::getenv("TOVRIN_DEV_STREAM_SYNC_DRIFT_PPM"));
  const char* tone = std::getenv("TOVRIN_DEV_STREAM_SYNC_TONE");
  hooks.sine = tone != nullptr && std::string_view(tone) == "sine";
  return hooks;
}

std::array<float, media::GameAudioFrame::kValues> marks_block_values(std::uint64_t n, bool sine) {
  std::array<float, media::GameAudioFrame::kValues> values{};
  for (std::uint64_t j = 0; j < 960; ++j) {
    float v = 0;
    if (sine) {
      // The modulo comes before the conversion to float, which keeps the precision for large n;
      // 440 whole cycles fit in 48000 frames, so the wrap makes no jump.
      const float x = static_cast<float>((n * 960 + j) % 48000) / 48000.0f * 2764.6016f;
      v = std::sin(x) * 0.5f;
    } else {
      // The frame's time within the 2 s cycle, in ns. In block 0, frame 479 is at 9'979'166 and
      // still clicks, while frame 480 is at 10'000'000 and is silent. Block 100 starts at 0 again.
      const std::uint64_t t = (j * 1'000'000'000 / 48000 + n * 20'000'000) % 2'000'000'000;
      if (t <= 9'999'999) {
        v = std::sin(static_cast<float>(t) * 12566.371f / 1'000'000'000.0f) * 0.8f;
      }
    }
    values[j * 2] = v;
    values[j * 2 + 1] = v;
  }
  return values;
}

void paint_sync_flash(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t frame,
                      std::chrono::nanoseconds elapsed) {
  if (pixels.empty() || width == 0) {
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  if (seconds.count() % 2 == 0 && elapsed - seconds < 50ms) {
    std::fill(pixels.begin(), pixels.end(), 0x00FFFFFFu);
    return;
  }
  std::fill(pixels.begin(), pixels.end(), 0x00202020u);
  const std::size_t rows = pixels.size() / width;
  if (rows == 0) {
    return;
  }
  // With 1080 rows, frame 539 starts the band at row 1078 and the cut below leaves 2 of its 16
  // rows; frame 540 starts at the top again.
  const std::size_t first = (static_cast<std::size_t>(frame) * 2) % rows;
  const std::size_t last = std::min(first + 16, rows);
  std::fill(pixels.begin() + static_cast<std::ptrdiff_t>(first * width),
            pixels.begin() + static_cast<std::ptrdiff_t>(last * width), 0x00383838u);
}

MarksTone::MarksTone(std::shared_ptr<std::atomic<bool>> stop, base::NamedThread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

MarksTone::~MarksTone() {
  stop();
}

void MarksTone::stop() {
  if (stop_) {
    stop_->store(true);
  }
  if (thread_.running()) {
    // A block lasts 20 ms, so the flag is seen well within this.
    thread_.join_for(std::chrono::seconds(5));
  }
}

MarksTone start_marks_tone(base::Sender<media::GameAudioFrame> frames, const MarksEpoch& epoch, MarksHooks hooks) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const auto at = epoch.get();
  auto tx = std::make_shared<base::Sender<media::GameAudioFrame>>(std::move(frames));
  base::NamedThread thread;
  try {
    thread = base::NamedThread("tovrin-stream-marks-tone",
                               [stop, tx, at, hooks] { run_marks_tone(stop, std::move(*tx), at, hooks); });
  } catch (const std::system_error&) {
    // No thread: the feed gets no blocks, its channel closes with the sender here.
  }
  log()->info("live: sync marks tone started period_ms={} flash_ms={} click_ms={}", 2000, 50, 10);
  return MarksTone(std::move(stop), std::move(thread));
}

}  // namespace tovrin::stream
