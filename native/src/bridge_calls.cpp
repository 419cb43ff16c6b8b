/*
 * Maps the numeric call ids of the bridge to the functions that carry them out, and runs them.
 * Both runners look up the table entry, check that its kind fits, and decode the arguments into a
 * job that no longer needs the argument buffer. A synchronous job then runs on the caller's thread
 * and its message is returned; an asynchronous one runs on the pool and its message is posted to a
 * port. Exceptions from decoding or from a body become failure messages. An id is a row's position
 * in the table, so moving a row changes what callers reach.
 */
#include "native/src/bridge_calls.h"

#include <memory>

#include "native/src/bridge_dispatch.h"
#include "native/src/bridge_runtime.h"
#include "native/src/call_bodies.h"

namespace tovrin::native {
namespace {

// Makes one plain function per body, so bodies with different parameters all fit the same pointer
// column of the table. It only prepares the job; the body runs when the job is called.
template <auto Body>
Job prepare(Decoder& d) {
  return prepare_call(d, Body);
}

// Short names that keep the kind column of the table narrow.
constexpr CallKind S = CallKind::Sync;
constexpr CallKind A = CallKind::Async;

// clang-format off
const std::array<CallEntry, kCallCount> kCalls{{
    {"activity_sample",            A, false, false, &prepare<&calls::activity_sample>},
    {"audio_default_input",        A, true,  false, &prepare<&calls::audio_default_input>},
    {"audio_default_output",       A, true,  false, &prepare<&calls::audio_default_output>},
    {"audio_sessions_snapshot",    A, true,  false, &prepare<&calls::audio_sessions_snapshot>},
    {"capture_chain_configure",    S, false, false, &prepare<&calls::capture_chain_configure>},
    {"capture_chain_gain",         S, false, false, &prepare<&calls::capture_chain_gain>},
    {"capture_chain_health",       S, false, false, &prepare<&calls::capture_chain_health>},
    {"capture_chain_level_error",  S, false, false, &prepare<&calls::capture_chain_level_error>},
    {"capture_chain_seed_gain",    S, false, false, &prepare<&calls::capture_chain_seed_gain>},
    {"capture_chain_set_learning", S, false, false, &prepare<&calls::capture_chain_set_learning>},
    {"capture_chain_state",        S, false, false, &prepare<&calls::capture_chain_state>},
    {"capture_chain_strong_reset", S, false, false, &prepare<&calls::capture_chain_strong_reset>},
    {"capture_chain_strong_state", S, false, false, &prepare<&calls::capture_chain_strong_state>},
    {"capture_endpoints",          A, true,  false, &prepare<&calls::capture_endpoints>},
    {"duck_watch_start",           A, true,  true,  &prepare<&calls::duck_watch_start>},
    {"duck_watch_stop",            A, false, false, &prepare<&calls::duck_watch_stop>},
    {"ducking_preference",         S, true,  false, &prepare<&calls::ducking_preference>},
    {"endpoint_set_mute",          A, true,  false, &prepare<&calls::endpoint_set_mute>},
    {"endpoint_set_volume",        A, true,  false, &prepare<&calls::endpoint_set_volume>},
    {"endpoint_state",             A, true,  false, &prepare<&calls::endpoint_state>},
    {"foreground_process_name",    A, false, false, &prepare<&calls::foreground_process_name>},
    {"init_app",                   A, false, false, &prepare<&calls::init_app>},
    {"input_idle_millis",          A, false, false, &prepare<&calls::input_idle_millis>},
    {"mic_consent",                S, false, false, &prepare<&calls::mic_consent>},
    {"mic_probe_read",             S, false, false, &prepare<&calls::mic_probe_read>},
    {"mic_probe_start",            A, true,  false, &prepare<&calls::mic_probe_start>},
    {"mic_probe_stop",             A, false, false, &prepare<&calls::mic_probe_stop>},
    {"process_state",              S, false, false, &prepare<&calls::process_state>},
    {"ptt_capture",                S, true,  true,  &prepare<&calls::ptt_capture>},
    {"ptt_capture_shortcut",       S, true,  true,  &prepare<&calls::ptt_capture_shortcut>},
    {"ptt_label",                  S, false, false, &prepare<&calls::ptt_label>},
    {"ptt_stop",                   S, false, false, &prepare<&calls::ptt_stop>},
    {"ptt_watch",                  S, true,  true,  &prepare<&calls::ptt_watch>},
    {"registry_read_bytes",        A, true,  false, &prepare<&calls::registry_read_bytes>},
    {"registry_read_string",       A, true,  false, &prepare<&calls::registry_read_string>},
    {"registry_write_bytes",       A, true,  false, &prepare<&calls::registry_write_bytes>},
    {"registry_write_string",      A, true,  false, &prepare<&calls::registry_write_string>},
    {"render_chain_configure",     S, false, false, &prepare<&calls::render_chain_configure>},
    {"render_chain_state",         S, false, false, &prepare<&calls::render_chain_state>},
    {"render_record_start",        S, false, false, &prepare<&calls::render_record_start>},
    {"render_record_take",         S, false, false, &prepare<&calls::render_record_take>},
    {"set_ducking_preference",     A, true,  false, &prepare<&calls::set_ducking_preference>},
    {"test_tone_play",             A, true,  false, &prepare<&calls::test_tone_play>},
    {"voice_note_cancel",          S, false, false, &prepare<&calls::voice_note_cancel>},
    {"voice_note_decode",          A, true,  false, &prepare<&calls::voice_note_decode>},
    {"voice_note_finish",          S, false, false, &prepare<&calls::voice_note_finish>},
    {"voice_note_start",           S, true,  true,  &prepare<&calls::voice_note_start>},
}};
// clang-format on

std::string kind_name(CallKind kind) {
  // Used only in the failure text for a call made through the wrong entry point.
  return kind == CallKind::Sync ? "sync" : "async";
}

// Owns an argument buffer from the moment an export receives it.
using ArgBuffer = std::unique_ptr<std::uint8_t[]>;

// Takes ownership of args and frees it on return, also when prepare or finish throws. It is
// released with delete[], so it must have been allocated with new[]. A negative length is read as
// 0, which keeps the cast from turning -1 into a huge size.
Job decode(const CallEntry& call, std::uint8_t* args, std::int32_t length, std::int32_t written) {
  ArgBuffer owned(args);
  Decoder d(args, length < 0 ? 0 : static_cast<std::size_t>(length));
  Job job = call.prepare(d);
  // Runs after the arguments are read and before the job is handed out, so if it throws, the body
  // does not run.
  d.finish(written);
  // The buffer is gone once this returns, so the job must hold its own copies of the arguments and
  // no pointers into args.
  return job;
}

}  // namespace

const std::array<CallEntry, kCallCount>& call_table() {
  return kCalls;
}

// Ids start at 1: id 1 is the first row, activity_sample, at index 0, and id kCallCount is the
// last. Zero, negative and larger ids give null, and the check comes before the cast because a
// negative id would wrap.
const CallEntry* find_call(std::int32_t id) {
  if (id < 1 || id > kCallCount) {
    return nullptr;
  }
  return &kCalls[static_cast<std::size_t>(id - 1)];
}

std::uint32_t content_hash() {
  return kContentHash;
}

// Takes over args on every path, so the caller must not use or free it afterwards. The body runs
// on the calling thread, which is held until it ends.
Bytes run_sync_call(std::int32_t id, std::uint8_t* args, std::int32_t length, std::int32_t written) noexcept {
  try {
    const CallEntry* call = find_call(id);
    if (!call || call->kind != CallKind::Sync) {
      // decode is not reached on this path, so the buffer is freed here.
      ArgBuffer dropped(args);
      // A known id of the other kind is named in the text: id 1 gives "call id 1 is not a
      // synchronous call (activity_sample is async)". An unknown id gets no part in parentheses.
      return failure_message("call id " + std::to_string(id) + " is not a synchronous call" +
                             (call ? " (" + std::string(call->name) + " is " + kind_name(call->kind) + ")" : ""));
    }
    Job job = decode(*call, args, length, written);
    return job();
  } catch (const std::exception& e) {
    return failure_message(failure_text(e));
  } catch (...) {
    return failure_message("unknown failure");
  }
}

// Returns without waiting for the body; the outcome goes to port. Arguments are decoded before the
// hand-over, on the calling thread, so the buffer is already freed when this returns. A wrong id,
// bad arguments and a throwing body are all answered with a failure message, so the waiting side
// hears of them too.
void run_async_call(std::int32_t id, std::int64_t port, std::uint8_t* args, std::int32_t length,
                    std::int32_t written) noexcept {
  try {
    const CallEntry* call = find_call(id);
    if (!call || call->kind != CallKind::Async) {
      ArgBuffer dropped(args);
      post_or_warn(port,
                   failure_message("call id " + std::to_string(id) + " is not an asynchronous call" +
                                   (call ? " (" + std::string(call->name) + " is " + kind_name(call->kind) + ")" : "")),
                   "failure");
      return;
    }
    Job job;
    // A decoding failure is answered here and nothing is queued.
    try {
      job = decode(*call, args, length, written);
    } catch (const std::exception& e) {
      post_or_warn(port, failure_message(failure_text(e)), "failure");
      return;
    }
    std::string name(call->name);
    // The lambda owns the job and the name, because this function has usually returned by the time
    // the pool runs it.
    run_on_pool([job = std::move(job), port, name = std::move(name)] {
      Bytes message;
      // The outer handlers do not cover code that runs later on a pool thread, so the body's
      // exceptions have to be caught inside the lambda.
      try {
        message = job();
      } catch (const std::exception& e) {
        message = failure_message(failure_text(e));
      } catch (...) {
        message = failure_message("unknown failure");
      }
      // Reached after success and failure alike, so the job posts a single message either way.
      post_or_warn(port, message, "result of " + name);
    });
  } catch (const std::exception& e) {
    // Catches what is thrown on the calling thread outside the inner try, such as a failed
    // hand-over to the pool.
    post_or_warn(port, failure_message(failure_text(e)), "failure");
  } catch (...) {
    post_or_warn(port, failure_message("unknown failure"), "failure");
  }
}

}  // namespace tovrin::native
