/*
 * Follows one level source at a time and keeps the level, the clipping state and the error for
 * display, emitting changed after each update. A source is a function that opens a stream, which
 * lets the meter open it again when the stream ends. The run number guards the callbacks: each new
 * subscription, cancellation or failure raises it, and callbacks with an older number do nothing.
 * The functions at the end build sources from the recorder, the speaking flag or the capture
 * chain.
 */
#include "app/sound/mic_meter.h"

#include <algorithm>
#include <cmath>

#include "app/net/error_detail.h"
#include "app/voice/chain_clients.h"

namespace tovrin::app {

namespace {

constexpr double kSilentDb = -120;
constexpr double kSpeakingDb = -12;
// At one reading every 50 ms this is 60 dB a second: from -12 to -120 the bar takes 36 readings,
// or 1.8 s.
constexpr double kFallPerReadingDb = 3;
constexpr std::int64_t kReadingMs = 50;

/// A stream fed by a repeating timer until it is cancelled.
EventStreamPtr<double> ticking(base::Timers& timers, std::function<double()> reading) {
  auto stream = EventStream<double>::make();
  // The timer holds the stream weakly, so it does not keep alive a stream that everyone else has
  // let go.
  std::weak_ptr<EventStream<double>> weak = stream;
  const auto id = timers.start_repeating(kReadingMs, [weak, reading = std::move(reading)] {
    if (auto s = weak.lock()) {
      s->push(reading());
    }
  });
  // The timers are captured by reference and must outlive the stream.
  stream->onClose([&timers, id] { timers.cancel(id); });
  return stream;
}

}  // namespace

MicMeter::MicMeter(const base::Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

MicMeter::~MicMeter() {
  dispose();
}

void MicMeter::notify() {
  if (!disposed_) {
    emit changed();
  }
}

void MicMeter::cancelSubscription() {
  // Raised before the cancel, so callbacks set off by cancelling are already stale.
  ++run_;
  if (auto s = std::exchange(subscription_, nullptr)) {
    s->cancel();
  }
}

void MicMeter::start(MicSource source) {
  cancelSubscription();
  source_ = std::move(source);
  error_.reset();
  level_ = kSilentDb;
  samples_ = 0;
  clip_ = ClipDetector{};
  clipping_ = false;
  subscribe();
  notify();
}

void MicMeter::subscribe() {
  if (!source_ || disposed_) {
    return;
  }
  const auto run = ++run_;
  subscription_ = source_();
  // This copy keeps the stream alive through listen even if a callback clears subscription_
  // meanwhile.
  auto stream = subscription_;
  stream->listen(
      [this, run](const double& db) {
        if (run != run_) {
          return;
        }
        // The level rises at once but falls by at most 3 dB a reading: after -12, a reading of
        // -120 shows -15. After a NaN the next reading is taken as it is, because std::max then
        // returns its first argument.
        ++samples_;
        // A NaN reading propagates: the bar shows it as empty.
        level_ = std::isnan(db) ? db : std::max(db, level_ - kFallPerReadingDb);
        // Clipping is judged on the raw reading, since the slowed fall would count one loud moment
        // several times.
        clipping_ = clip_.note(clock_.monotonic_ms(), db);
        notify();
      },
      [this, run](std::exception_ptr failure) {
        if (run != run_) {
          return;
        }
        try {
          std::rethrow_exception(failure);
        } catch (const MicCheckFailure& e) {
          error_ = e.reason();
        } catch (...) {
          error_ = errorDetailCore(std::current_exception());
        }
        subscription_ = nullptr;
        ++run_;
        // Without a source the meter stays stopped after a failure, until start is called with a
        // new one.
        source_ = nullptr;
        level_ = kSilentDb;
        notify();
      },
      [this, run] {
        if (run != run_) {
          return;
        }
        // A source that ends is started again.
        subscription_ = nullptr;
        if (source_ && !disposed_) {
          subscribe();
        }
      });
}

void MicMeter::stop() {
  // Nothing is running, so listeners are not notified.
  if (!source_ && !subscription_) {
    return;
  }
  cancelSubscription();
  source_ = nullptr;
  level_ = kSilentDb;
  notify();
}

void MicMeter::dispose() {
  if (disposed_) {
    return;
  }
  // Set before the cancel, so no signal goes out and no new subscription begins from here on.
  disposed_ = true;
  cancelSubscription();
  source_ = nullptr;
}

MicSource recorderLevels(std::shared_ptr<VoiceNotes> recorder, std::optional<QString> device) {
  return [recorder, device]() -> EventStreamPtr<double> {
    auto out = EventStream<double>::make();
    auto events = recorder->record(device);
    // Shared by the listeners and the close handler, so closing does not cancel a recorder whose
    // recording has already finished or failed.
    auto finished = std::make_shared<bool>(false);
    // The close handler of out holds events, and the listeners live in events: a strong pointer
    // here would form a cycle that keeps both alive.
    std::weak_ptr<EventStream<double>> weak = out;
    events->listen(
        [weak, finished](const NoteEvent& event) {
          auto s = weak.lock();
          if (const auto* level = std::get_if<NoteLevel>(&event)) {
            if (s) {
              s->push(level->level);
            }
          } else if (std::holds_alternative<NoteDone>(event)) {
            *finished = true;
          } else if (const auto* failed = std::get_if<NoteFailed>(&event)) {
            *finished = true;
            if (s) {
              s->fail(std::make_exception_ptr(MicCheckFailure(failed->reason)));
            }
          }
        },
        [weak, finished](std::exception_ptr error) {
          *finished = true;
          if (auto s = weak.lock()) {
            s->fail(std::make_exception_ptr(MicCheckFailure(errorDetailCore(error))));
          }
        },
        [weak, finished] {
          *finished = true;
          if (auto s = weak.lock()) {
            s->end();
          }
        });
    out->onClose([recorder, events, finished] {
      if (!*finished) {
        recorder->cancel();
      }
      events->cancel();
    });
    return out;
  };
}

MicSource speakingLevels(std::function<bool()> isSpeaking, base::Timers& timers) {
  return [isSpeaking, &timers] {
    return ticking(timers, [isSpeaking] { return isSpeaking() ? kSpeakingDb : kSilentDb; });
  };
}

MicSource chainLevels(std::function<std::optional<CaptureChainState>()> state, base::Timers& timers) {
  return [state, &timers] {
    // Made anew for each stream, so a restarted stream does not compare with an old frame count.
    auto previous = std::make_shared<std::optional<std::int64_t>>();
    return ticking(timers, [state, previous] {
      const auto now = state();
      if (!now || !now->installed) {
        return kSilentDb;
      }
      // The held peak counts only while frames advance; a stalled chain would go on showing its
      // last peak. Counts of 4800, 4800 and 9600 give silence, silence and then the peak, as the
      // first reading has nothing to compare with.
      const bool moved = previous->has_value() && **previous != now->frames;
      *previous = now->frames;
      return moved && std::isfinite(now->inPeakHoldDb) ? now->inPeakHoldDb : kSilentDb;
    });
  };
}

std::optional<MicSource> pickMicSource(bool inCall, std::function<std::optional<CaptureChainState>()> chainState,
                                       std::function<bool()> isSpeaking, std::shared_ptr<VoiceNotes> recorder,
                                       std::function<std::optional<QString>()> inputDevice, base::Timers& timers) {
  // In a call the recorder is not used. The chain comes first because it gives real levels, while
  // the speaking flag knows only two.
  if (inCall) {
    if (chainState) {
      return chainLevels(std::move(chainState), timers);
    }
    if (isSpeaking) {
      return speakingLevels(std::move(isSpeaking), timers);
    }
    return std::nullopt;
  }
  if (recorder) {
    // The device is asked for once, here, so a restarted stream records from the same one.
    return recorderLevels(std::move(recorder), inputDevice ? inputDevice() : std::nullopt);
  }
  return std::nullopt;
}

}  // namespace tovrin::app
