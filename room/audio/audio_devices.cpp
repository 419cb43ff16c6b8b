/*
 * Asks the sound server for its sources, sinks and default names, and turns its change events into
 * a Change for the listener. A query keeps its result struct on the caller's stack, sends the
 * request under the loop's lock and waits while the callbacks fill the struct and signal. Events
 * come through the subscription made in open: onEvent passes on only which list changed, so a
 * listener that wants the new list has to ask for it.
 */
#include "room/audio/audio_devices.h"

#include <pulse/pulseaudio.h>

namespace tovrin::room::audio {

namespace {
struct ListQuery {
  const PulseLoop* loop;
  std::vector<AudioDevice> devices;
};

// Called once per source, then a last time with eol set and no info; that last call signals the
// waiting query.
void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<ListQuery*>(userdata);
  if (eol || !info) {
    q->loop->signal();
    return;
  }
  if (info->monitor_of_sink == PA_INVALID_INDEX && info->name) {
    q->devices.push_back({info->name, info->description ? info->description : ""});
  }
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* q = static_cast<ListQuery*>(userdata);
  if (eol || !info) {
    q->loop->signal();
    return;
  }
  if (info->name) {
    q->devices.push_back({info->name, info->description ? info->description : ""});
  }
}

struct ServerQuery {
  const PulseLoop* loop;
  DefaultDevices defaults;
};

// A null info leaves both names empty but still signals.
void on_server(pa_context*, const pa_server_info* info, void* userdata) {
  auto* q = static_cast<ServerQuery*>(userdata);
  if (info) {
    q->defaults.input = info->default_source_name ? info->default_source_name : "";
    q->defaults.output = info->default_sink_name ? info->default_sink_name : "";
  }
  q->loop->signal();
}

base::Error list_failed(const char* what) {
  return base::make_error("pulse", std::string(what) + " not listed");
}
}  // namespace

base::Result<std::unique_ptr<AudioDevices>> AudioDevices::open(const std::string& server) {
  auto loop = PulseLoop::connect("tovrin devices", server, kPulseLimit);
  if (!loop) {
    return loop.error();
  }
  std::unique_ptr<AudioDevices> self(new AudioDevices(std::move(loop).value()));
  // Declared after self, so an early return releases the lock before the loop it refers to is
  // destroyed.
  PulseLoop::Lock lock(*self->loop_);
  pa_context_set_subscribe_callback(
      self->loop_->context(),
      [](pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* userdata) {
        onEvent(static_cast<int>(t), userdata);
      },
      self.get());
  // onEvent takes a device event that is not a sink's for a source's, so another facility here
  // needs its own branch there.
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
  if (!self->loop_->wait(pa_context_subscribe(self->loop_->context(), mask, nullptr, nullptr))) {
    return base::make_error("pulse", "device changes not followed");
  }
  return self;
}

AudioDevices::~AudioDevices() {
  {
    // The callback holds a raw pointer to this object, so it is removed first; the inner scope
    // releases the lock before the loop goes.
    PulseLoop::Lock lock(*loop_);
    pa_context_set_subscribe_callback(loop_->context(), nullptr, nullptr);
  }
  loop_.reset();
}

void AudioDevices::onEvent(int type, void* userdata) {
  auto* self = static_cast<AudioDevices*>(userdata);
  const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const int kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  std::optional<Change> change;
  // Tested before the kind, because a new default arrives as a CHANGE event: 0x17 is server plus
  // change and gives Defaults, while 0x20 is sink plus remove and gives Outputs.
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    change = Change::Defaults;
  } else if (kind != PA_SUBSCRIPTION_EVENT_CHANGE) {
    // Volume and state changes of a device do not change the lists.
    change = facility == PA_SUBSCRIPTION_EVENT_SINK ? Change::Outputs : Change::Inputs;
  }
  if (!change) {
    return;
  }
  // Held during the call, so setListener waits for a running listener, and a listener must not
  // call setListener itself.
  std::lock_guard guard(self->mutex_);
  if (self->listener_) {
    self->listener_(*change);
  }
}

void AudioDevices::setListener(Listener listener) {
  std::lock_guard guard(mutex_);
  listener_ = std::move(listener);
}

base::Result<std::vector<AudioDevice>> AudioDevices::inputs() const {
  ListQuery q{loop_.get(), {}};
  PulseLoop::Lock lock(*loop_);
  if (!loop_->wait(pa_context_get_source_info_list(loop_->context(), on_source, &q))) {
    return list_failed("microphones");
  }
  // A member of a local is not moved implicitly, hence std::move.
  return std::move(q.devices);
}

base::Result<std::vector<AudioDevice>> AudioDevices::outputs() const {
  ListQuery q{loop_.get(), {}};
  PulseLoop::Lock lock(*loop_);
  if (!loop_->wait(pa_context_get_sink_info_list(loop_->context(), on_sink, &q))) {
    return list_failed("speakers");
  }
  return std::move(q.devices);
}

base::Result<DefaultDevices> AudioDevices::defaults() const {
  ServerQuery q{loop_.get(), {}};
  PulseLoop::Lock lock(*loop_);
  if (!loop_->wait(pa_context_get_server_info(loop_->context(), on_server, &q))) {
    return base::make_error("pulse", "default devices not read");
  }
  return q.defaults;
}

}  // namespace tovrin::room::audio
