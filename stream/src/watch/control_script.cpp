/*
 * Plays a parsed list of control steps through a ControlSender, on a detached thread that first
 * waits for a start signal. Loading the script yields the sending end of a channel; the runner
 * blocks on the receiving end, then walks the steps in order. Waits and circles push one running
 * schedule forward, and other steps send at once, so time lost in one step is made up in later
 * waits instead of adding up. The first step whose send reports false ends the run.
 */
#include "stream/src/watch/control_script.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

#include "base/named_thread.h"
#include "stream/src/log.h"

namespace tovrin::stream {

namespace {

// Same length as the sender's alive spacing, so slicing a wait any finer would only produce calls
// that the sender skips.
constexpr auto kAliveStep = std::chrono::milliseconds(100);

// Merges the lambdas into one visitor, so std::visit picks the handler by step type and a step
// type without a matching handler does not compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The key flag keeps the two code ranges apart: key 1 and button 1 are separate entries.
struct Held {
  bool key;
  std::uint16_t code;
  bool operator==(const Held&) const = default;
};

class SteadyScriptClock final : public ScriptClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep_until(Clock::time_point at) override { std::this_thread::sleep_until(at); }
};

}  // namespace

// One turn takes 2000 ms whatever the rate. At hz 100, point 50 falls at 500 ms, a quarter turn,
// which gives (32768, 49152). hz must not be 0; the circle step raises it to 1 before calling.
std::pair<std::uint16_t, std::uint16_t> circle_point(std::uint32_t i, std::uint32_t hz) {
  const double angle = 2 * std::numbers::pi * (1000.0 * i / hz) / 2000.0;
  auto axis = [](double v) { return static_cast<std::uint16_t>(std::clamp(std::round(v), 0.0, 65535.0)); };
  return {axis(32767.5 + 16384 * std::cos(angle)), axis(32767.5 + 16384 * std::sin(angle))};
}

bool run_control_script(base::Receiver<ScriptStart> start, const std::vector<ControlStep>& steps, ControlSender& sender,
                        ScriptClock& clock, spdlog::logger& log) {
  if (!start.recv()) {
    log.info("watch: control mode never came; the control script did not run");
    return false;
  }
  log.info("watch: control script started");
  // Taken after the start signal, so the time spent waiting for control mode does not count
  // against the script.
  auto schedule = clock.now();
  std::vector<Held> held;
  // Tracks what is down as a set: a repeated down adds no second entry, and an up without a down
  // changes nothing.
  auto hold = [&held](Held h, bool down) {
    const auto at = std::find(held.begin(), held.end(), h);
    if (down && at == held.end()) {
      held.push_back(h);
    } else if (!down && at != held.end()) {
      held.erase(at);
    }
  };
  bool going = true;
  for (const auto& step : steps) {
    going = std::visit(Overloaded{
                           [&](const StepWait& w) {
                             bool ok = true;
                             schedule += std::chrono::milliseconds(w.ms);
                             // While something is held, the wait is cut into slices with an alive
                             // attempt after each. A 250 ms wait begun on time wakes at 100 and
                             // 200 ms, then sleeps the last 50 below. With nothing held no attempt
                             // is made, so the end of control mode shows only at a later step.
                             while (ok && !held.empty() && clock.now() + kAliveStep < schedule) {
                               clock.sleep_until(clock.now() + kAliveStep);
                               ok = sender.send_alive();
                             }
                             // A script running late skips this sleep and catches up.
                             if (clock.now() < schedule) {
                               clock.sleep_until(schedule);
                             }
                             return ok;
                           },
                           [&](const StepKey& k) {
                             hold({true, k.code}, k.down);
                             return sender.send(ControlKey{k.code, k.down, 0});
                           },
                           [&](const StepButton& b) {
                             hold({false, b.button}, b.down);
                             return sender.send(ControlButton{b.button, b.down, 0});
                           },
                           [&](const StepPointer& p) {
                             return sender.send(ControlPointer{p.x, p.y});
                           },
                           [&](const StepWheel& w) {
                             return sender.send(ControlWheel{w.notches, 0});
                           },
                           [&](const StepMove& m) {
                             return sender.send(ControlMove{m.dx, m.dy});
                           },
                           [&](const StepCircle& c) {
                             const std::uint32_t hz = c.rate == 0 ? 1 : c.rate;
                             // Widened to 64 bits before multiplying; the division drops a partial
                             // point, so 1500 ms at 1 hz gives one point.
                             const std::uint64_t points = std::uint64_t{c.ms} * hz / 1000;
                             log.info("watch: control circle start points={} hz={}", points, hz);
                             bool ok = true;
                             for (std::uint64_t i = 0; ok && i < points; ++i) {
                               // Each point is timed from the circle's start, not from the
                               // previous point, so rounding does not build up: at 3 hz the
                               // offsets are 0, 333333 and 666666 microseconds.
                               clock.sleep_until(schedule + std::chrono::microseconds(i * 1'000'000 / hz));
                               const auto [x, y] = circle_point(static_cast<std::uint32_t>(i), hz);
                               ok = sender.send(ControlPointer{x, y});
                             }
                             // The circle takes its full length: 1000 ms at 100 hz sends its last
                             // point at 990 ms, then waits out the remaining 10.
                             schedule += std::chrono::milliseconds(c.ms);
                             if (clock.now() < schedule) {
                               clock.sleep_until(schedule);
                             }
                             log.info("watch: control circle end");
                             return ok;
                           },
                       },
                       step);
    if (!going) {
      break;
    }
  }
  log.info(going ? "watch: control script done" : "watch: control script cut short (control mode ended)");
  sender.flush_log();
  return going;
}

std::optional<ScriptTrigger> load_control_script([[maybe_unused]] std::shared_ptr<ControlSender> sender) {
#ifdef TOVRIN_DEVELOPER_HOOKS
  const char* path = std::getenv("TOVRIN_DEV_CONTROL_SCRIPT");
  if (path == nullptr) {
    return std::nullopt;
  }
  auto log = logger(target::kWatch);
  std::ifstream in(path);
  if (!in) {
    log->warn("watch: control script not read error={}", std::strerror(errno));
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto steps = parse_control_script(text.str());
  if (!steps.ok()) {
    log->warn("watch: control script refused error={}", steps.error().message);
    return std::nullopt;
  }
  log->info("watch: control script loaded ops={}", steps.value().size());
  auto [trigger, start] = base::channel<ScriptStart>();
  // The thread's body must be copyable; the receiver is not.
  auto start_in = std::make_shared<base::Receiver<ScriptStart>>(std::move(start));
  // The captures are copies or shared pointers because the detached thread can outlive this call.
  // The receiver is moved out inside, so the body can run only once.
  base::spawn_detached("tovrin-control-script", [start_in, steps = std::move(steps).value(), sender, log] {
    SteadyScriptClock clock;
    run_control_script(std::move(*start_in), steps, *sender, clock, *log);
  });
  return std::move(trigger);
#else
  return std::nullopt;
#endif
}

}  // namespace tovrin::stream
