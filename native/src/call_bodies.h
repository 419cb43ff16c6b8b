/*
 * Declares the functions that the bridge's calls end in, with signatures that follow the flags in
 * call_list.h. A call marked fallible returns Result, a streaming one also takes a Sink, and the
 * rest return a plain value or nothing. The capture chain bodies share one process-wide state with
 * the audio hook, so a setting takes effect at a later frame and not on return. A change of
 * signature has to go together with the call's row in the list and its entry in the call table.
 */
#pragma once

// The body of every bridge call, one function per call, named after it. The call table
// (bridge_calls.cpp) decodes the arguments and frames the result; a module provides only its
// bodies. Fallible calls return base::Result; its Error::message is the text the application
// receives. A body that throws produces a failure message.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "native/src/bridge_records.h"
#include "native/src/bridge_runtime.h"

namespace tovrin::native::calls {

using base::Result;
using Sink = std::shared_ptr<StreamSink>;

std::optional<std::string> activity_sample();
Result<std::optional<std::string>> audio_default_input();
Result<std::optional<std::string>> audio_default_output();
Result<std::vector<AudioEndpointSnapshot>> audio_sessions_snapshot();
void capture_chain_configure(CaptureSettings settings);
// Empty until a frame has been processed, and again after a seed until the hook has taken it up,
// so that an old gain is not mistaken for the seeded one.
std::optional<float> capture_chain_gain();
CaptureHealth capture_chain_health();
std::optional<float> capture_chain_level_error();
void capture_chain_seed_gain(float gain_db);
void capture_chain_set_learning(bool learning);
// Reading has a side effect: the input peak hold starts again from zero, so two pollers would each
// see only part of the peaks.
CaptureState capture_chain_state();
void capture_chain_strong_reset();
std::uint8_t capture_chain_strong_state();
Result<std::vector<EndpointState>> capture_endpoints();
// The sink is shared. End-of-stream goes out when the last copy is dropped, so a body that keeps
// its copy keeps the application's stream open.
Result<void> duck_watch_start(Sink sink);
void duck_watch_stop();
Result<std::optional<std::uint32_t>> ducking_preference();
Result<void> endpoint_set_mute(std::string endpoint_id, bool mute);
Result<void> endpoint_set_volume(std::string endpoint_id, float volume);
Result<EndpointState> endpoint_state(std::string endpoint_id, bool is_microphone);
std::string foreground_process_name();
void init_app();
std::optional<std::uint64_t> input_idle_millis();
MicConsent mic_consent(std::string program_path);
std::vector<ProbeReading> mic_probe_read();
Result<std::vector<ProbeMic>> mic_probe_start(std::vector<std::string> exclude, bool allow_bluetooth);
void mic_probe_stop();
ChildState process_state(std::uint32_t pid);
Result<void> ptt_capture(Sink sink);
Result<void> ptt_capture_shortcut(Sink sink);
std::string ptt_label(PttKey key);
void ptt_stop();
Result<void> ptt_watch(std::optional<PttKey> key, std::vector<PttBinding> bindings, Sink sink);
Result<std::optional<Bytes>> registry_read_bytes(std::string key_path, std::string value_name);
Result<std::optional<std::string>> registry_read_string(std::string key_path, std::string value_name);
Result<void> registry_write_bytes(std::string key_path, std::string value_name, std::optional<Bytes> value);
Result<void> registry_write_string(std::string key_path, std::string value_name, std::optional<std::string> value);
void render_chain_configure(bool enabled, float boost_db);
RenderState render_chain_state();
bool render_record_start(float seconds);
std::optional<RenderRecording> render_record_take();
Result<void> set_ducking_preference(std::optional<std::uint32_t> value);
Result<void> test_tone_play(std::optional<std::string> speaker_id, std::optional<std::string> speaker_name,
                            std::vector<std::int16_t> samples, std::uint32_t sample_rate);
void voice_note_cancel();
Result<DecodedVoiceNote> voice_note_decode(Bytes file);
void voice_note_finish();
Result<void> voice_note_start(std::optional<std::string> microphone, Sink sink);

}  // namespace tovrin::native::calls
