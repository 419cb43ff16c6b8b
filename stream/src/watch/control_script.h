#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "stream/src/control_record.h"
#include "stream/src/watch/control_sender.h"

namespace spdlog {
class logger;
}

namespace tovrin::stream {

/// Time as the script runner sees it; tests hand in one that does not really sleep.
class ScriptClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ScriptClock() = default;
  virtual Clock::time_point now() = 0;
  virtual void sleep_until(Clock::time_point at) = 0;
};

struct ScriptStart {};
using ScriptTrigger = base::Sender<ScriptStart>;

/// Plays the script's steps through the sender once control mode starts. True when every step
/// ran; false when control mode ended (or the session went) on the way, or it never started.
bool run_control_script(base::Receiver<ScriptStart> start, const std::vector<ControlStep>& steps, ControlSender& sender,
                        ScriptClock& clock, spdlog::logger& log);

/// The pointer position of a circle's point `i` at `hz` points a second.
std::pair<std::uint16_t, std::uint16_t> circle_point(std::uint32_t i, std::uint32_t hz);

/// Reads and parses TOVRIN_DEV_CONTROL_SCRIPT and starts "tovrin-control-script" with it. None
/// without a script, and always in a build without developer hooks: a script takes control of
/// the streamer's game without the viewer doing anything.
std::optional<ScriptTrigger> load_control_script(std::shared_ptr<ControlSender> sender);

}  // namespace tovrin::stream
