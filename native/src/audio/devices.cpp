// Default devices, microphone endpoints, endpoint volume and mute, and the audio sessions
// snapshot, on the sound server. Without a server there are no devices: defaults read as none
// and lists are empty.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "native/src/audio/devices.h"
#include "native/src/audio/lookup.h"
#include "native/src/call_bodies.h"

namespace tovrin::native {

namespace audio {

using os::audio::Device;
using os::audio::Pulse;

// Builds the caller's view of a device. `capture` is the role the caller asks for and is copied as
// given, not checked against the device.
EndpointState endpoint_state_of(const Device& d, bool capture) {
  EndpointState s;
  s.id = d.id;
  s.name = d.name;
  s.capture = capture;
  s.muted = d.muted;
  // Keeps the level within 0 to 1, so a device boosted to 1.5 reads as 1.0.
  s.volume = std::clamp(d.volume, 0.0f, 1.0f);
  s.peak = 0;  // metered by the caller, which knows the device's source
  s.bluetooth = d.bus == os::audio::Bus::Bluetooth;
  // A Bluetooth microphone running at 16000 Hz or less counts as hands-free even if the device is
  // not flagged so: 16000 does, 48000 does not. A rate of 0 does not count either.
  s.hands_free = d.hands_free || (s.bluetooth && capture && d.rate >= 1 && d.rate <= 16000);
  s.format = d.format;
  return s;
}

// Prefers the name of the executable that the exe link points to. That link may be unreadable, for
// example for another user's process, and then the kernel's short name from comm is used, which is
// cut to 15 bytes. If that cannot be read either, the result is empty.
std::string process_image_name(std::uint32_t pid) {
  if (pid == 0) {
    return {};
  }
  // With an error code the call reports a failure instead of throwing; the process can exit at any
  // moment.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (!ec) {
    std::string name = exe.filename().string();
    // A replaced executable reads as "<path> (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    // "game (deleted)" becomes "game". The strict size test keeps a name made of nothing but the
    // suffix from becoming empty.
    if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) {
      name.resize(name.size() - kDeleted.size());
    }
    return name;
  }
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// A missing server gives an empty list as a success, but a connected server that cannot list its
// sources gives an error.
base::Result<std::vector<EndpointState>> read_capture_endpoints() {
  auto p = Pulse::connect();
  if (!p) {
    return std::vector<EndpointState>();
  }
  auto sources = p.value()->sources();
  if (!sources) {
    return sources.error();
  }
  std::vector<EndpointState> out;
  std::vector<os::audio::PeakTarget> meters;
  for (const auto& d : sources.value()) {
    // A monitor source carries what a speaker plays, so it is no microphone. The two vectors grow
    // together, which ties peaks[i] to out[i] below.
    if (!d.monitor) {
      out.push_back(endpoint_state_of(d, true));
      meters.push_back({d.id});
    }
  }
  const auto peaks = p.value()->peaks(meters);
  // If fewer levels than devices come back, the remaining devices keep their peak of 0.
  for (std::size_t i = 0; i < out.size() && i < peaks.size(); ++i) {
    out[i].peak = peaks[i];
  }
  return out;
}

}  // namespace audio

namespace calls {
namespace {

using audio::endpoint_state_of;
using os::audio::Pulse;

// std::clamp would let NaN through, so a non-finite value becomes full volume before it can reach
// the server.
float safe_volume(float v) {
  return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 1.0f;
}

// A device by id among the microphones, then the speakers.
base::Result<os::audio::Device> find_device(Pulse& p, const std::string& id) {
  // Microphones are searched first, so an id found in both lists means the microphone. An error in
  // listing them ends the search without a look at the speakers.
  auto sources = p.sources();
  if (!sources) {
    return sources.error();
  }
  for (auto& d : sources.value()) {
    if (d.id == id) {
      return d;
    }
  }
  auto sinks = p.sinks();
  if (!sinks) {
    return sinks.error();
  }
  for (auto& d : sinks.value()) {
    if (d.id == id) {
      return d;
    }
  }
  return base::make_error("device", "no such device (" + id + ")");
}

// Tells three cases apart: no server is a success with no device, a server that cannot name its
// defaults is an error, and an empty default name is again no device.
Result<std::optional<std::string>> default_device(bool capture) {
  return audio::run_device_lookup<std::optional<std::string>>(
      audio::default_device_lookups(), audio::kLookupTimeout, [capture]() -> Result<std::optional<std::string>> {
        auto p = Pulse::connect();
        if (!p) {
          return std::optional<std::string>();
        }
        auto d = p.value()->defaults();
        if (!d) {
          return base::make_error("pulse", std::string("no default ") + (capture ? "microphone" : "playback device") +
                                               " (" + d.error().message + ")");
        }
        const std::string& id = capture ? d.value().source : d.value().sink;
        return id.empty() ? std::optional<std::string>() : std::optional<std::string>(id);
      });
}

}  // namespace

Result<std::optional<std::string>> audio_default_input() {
  return default_device(true);
}

Result<std::optional<std::string>> audio_default_output() {
  return default_device(false);
}

// Listing and metering run together inside one time-limited lookup, so the limit covers both.
Result<std::vector<EndpointState>> capture_endpoints() {
  return audio::run_device_lookup<std::vector<EndpointState>>(audio::endpoint_lookups(), audio::kLookupTimeout,
                                                              audio::read_capture_endpoints);
}

// The device is found by id alone; `is_microphone` only shapes the returned state, including the
// hands-free rule. Without a server this is an error, not an empty answer, because the caller
// asked for one particular device.
Result<EndpointState> endpoint_state(std::string endpoint_id, bool is_microphone) {
  return audio::run_device_lookup<EndpointState>(
      audio::endpoint_lookups(), audio::kLookupTimeout,
      [id = std::move(endpoint_id), is_microphone]() -> Result<EndpointState> {
        auto p = Pulse::connect();
        if (!p) {
          return base::make_error("device", "no such device (" + p.error().message + ")");
        }
        auto d = find_device(*p.value(), id);
        if (!d) {
          return d.error();
        }
        EndpointState state = endpoint_state_of(d.value(), is_microphone);
        // A speaker's level is read on its monitor.
        const std::string source = d.value().capture ? d.value().id : d.value().monitor_source;
        // A device without a source to listen on keeps the peak of 0 it was built with.
        if (!source.empty()) {
          state.peak = p.value()->peaks({{source}}).front();
        }
        return state;
      });
}

namespace {

// Runs `act` on the endpoint of that id, on a time-boxed lookup thread.
Result<void> with_endpoint(
    std::string endpoint_id,
    std::function<Result<void>(Pulse& pulse, const os::audio::Device& device, const std::string& id)> act) {
  // The lookup needs a value to carry, so success travels as a bool that is dropped at the end;
  // only an error is passed on. The closure owns the id and the action, so it does not lean on
  // this function's locals.
  auto r = audio::run_device_lookup<bool>(audio::endpoint_lookups(), audio::kLookupTimeout,
                                          [id = std::move(endpoint_id), act = std::move(act)]() -> Result<bool> {
                                            auto p = Pulse::connect();
                                            if (!p) {
                                              return base::make_error("device",
                                                                      "no such device (" + p.error().message + ")");
                                            }
                                            auto d = find_device(*p.value(), id);
                                            if (!d) {
                                              return d.error();
                                            }
                                            // The connection and the device live only as long as
                                            // this closure, so the action must not keep references
                                            // to them.
                                            auto done = act(*p.value(), d.value(), id);
                                            if (!done) {
                                              return done.error();
                                            }
                                            return true;
                                          });
  if (!r) {
    return r.error();
  }
  return {};
}

}  // namespace

Result<void> endpoint_set_volume(std::string endpoint_id, float volume) {
  // Cleaned up before the lookup starts, so the closure carries a finite value from 0 to 1.
  const float v = safe_volume(volume);
  return with_endpoint(std::move(endpoint_id),
                       [v](Pulse& p, const os::audio::Device& d, const std::string& id) -> Result<void> {
                         // The device found decides whether a microphone or a speaker is set, so
                         // the caller need not say which it is.
                         auto set = p.set_volume(d.capture, id, v);
                         if (!set) {
                           return base::make_error("volume", "volume not set (" + set.error().message + ")");
                         }
                         return {};
                       });
}

Result<void> endpoint_set_mute(std::string endpoint_id, bool mute) {
  return with_endpoint(std::move(endpoint_id),
                       [mute](Pulse& p, const os::audio::Device& d, const std::string& id) -> Result<void> {
                         // Muting leaves the volume alone; the two are separate settings on the
                         // server.
                         auto set = p.set_mute(d.capture, id, mute);
                         if (!set) {
                           return base::make_error("mute", "mute not set (" + set.error().message + ")");
                         }
                         return {};
                       });
}

// Collects each speaker with the streams that play on it, then meters everything in a single
// request. No server gives an empty snapshot, and a failure to list the speakers fails the whole
// call.
Result<std::vector<AudioEndpointSnapshot>> audio_sessions_snapshot() {
  return audio::run_device_lookup<std::vector<AudioEndpointSnapshot>>(
      audio::session_lookups(), audio::kLookupTimeout, []() -> Result<std::vector<AudioEndpointSnapshot>> {
        auto p = Pulse::connect();
        if (!p) {
          return std::vector<AudioEndpointSnapshot>();
        }
        auto& server = *p.value();
        auto sinks = server.sinks();
        if (!sinks) {
          return sinks.error();
        }
        // Failing here is tolerated: no speaker is then marked as default. In the same way, a
        // failure to list the streams below leaves the speakers without sessions.
        const auto defaults = server.defaults();
        const std::string default_sink = defaults ? defaults.value().sink : std::string();
        auto inputs = server.sink_inputs();
        std::vector<AudioEndpointSnapshot> out;
        // Every level of the snapshot is metered at once, in one short window.
        std::vector<os::audio::PeakTarget> meters;
        for (const auto& d : sinks.value()) {
          AudioEndpointSnapshot e;
          e.id = d.id;
          e.name = d.name;
          // The server has one default speaker for every role.
          e.is_default = !default_sink.empty() && d.id == default_sink;
          e.is_default_comms = e.is_default;
          e.format = d.format;
          e.volume = std::clamp(d.volume, 0.0f, 1.0f);
          e.volume_db = d.volume_db;
          e.peak = 0;
          // The order of the targets is the contract with the read-back below: a speaker, then its
          // sessions, then the next speaker. With two sessions on the first speaker, its own level
          // is at 0, theirs at 1 and 2, and the second speaker's at 3.
          meters.push_back({d.monitor_source});
          if (inputs) {
            for (const auto& s : inputs.value()) {
              // A stream names its speaker by the server's index, not by the id string.
              if (s.device != d.index) {
                continue;
              }
              AudioSessionSnapshot snap;
              // Corked is the server's word for a paused stream.
              snap.state = s.corked ? AudioSessionState::Inactive : AudioSessionState::Active;
              snap.pid = s.pid;
              snap.peak = 0;
              // Adding the stream's index asks for that stream's share of the monitor, not the
              // whole mix.
              meters.push_back({d.monitor_source, s.index});
              snap.volume = std::clamp(s.volume, 0.0f, 1.0f);
              snap.muted = s.muted;
              snap.process_name = audio::process_image_name(s.pid);
              // The name the server gives is used only if the process itself yields none. Pid 0
              // leaves the name empty.
              if (snap.process_name.empty() && s.pid != 0) {
                snap.process_name = s.process_name;
              }
              e.sessions.push_back(std::move(snap));
            }
          }
          out.push_back(std::move(e));
        }
        const auto peaks = server.peaks(meters);
        // One running index walks the levels in the order the targets were added. Changing either
        // loop alone would give levels to the wrong speaker or session. If the list runs short,
        // the rest read 0.
        std::size_t next = 0;
        for (auto& e : out) {
          e.peak = next < peaks.size() ? peaks[next++] : 0.0f;
          for (auto& snap : e.sessions) {
            snap.peak = next < peaks.size() ? peaks[next++] : 0.0f;
          }
        }
        return out;
      });
}

}  // namespace calls
}  // namespace tovrin::native
