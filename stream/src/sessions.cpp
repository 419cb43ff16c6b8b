#include "stream/src/sessions.h"

#include <unistd.h>
#include <memory>

#include <opus/opus.h>

#include "base/channel.h"
#include "stream/src/app_pid.h"
#include "stream/src/cli.h"
#include "stream/src/ipc.h"
#include "stream/src/log.h"
#include "stream/src/thread_names.h"

namespace tovrin::stream {

namespace {

// The stream room sessions are not part of this build yet: a start or hello is answered
// honestly with an error and an end instead of pretending to stream.
constexpr const char* kLiveUnavailable = "Streaming is not available in this version of the helper yet";
constexpr const char* kLiveUnavailableReason = "streaming is not available in this helper yet";

template <typename Input, typename Message>
void start_stdin_thread(std::string_view name, base::Sender<Input> queue, std::optional<Message> (*read)(LineReader&),
                        Input (*wrap)(Message), Input eof) {
  spawn_detached(name, [queue = std::move(queue), read, wrap, eof]() mutable {
    LineReader reader(STDIN_FILENO);
    while (auto message = read(reader)) {
      if (queue.send(wrap(std::move(*message))) != base::SendStatus::Sent) {
        return;  // the session has ended
      }
    }
    (void)queue.send(std::move(eof));
  });
}

LiveInput wrap_live(ToLive message) {
  return LiveInput(std::move(message));
}

}  // namespace

WatchInput watch_input_from_line(ToWatch message) {
  return WatchInput(std::move(message));
}

void log_version_banner() {
  logger(target::kMain)->info("{} {} libopus={}", kHelperName, kHelperVersion, opus_get_version_string());
}

void run_live(std::uint32_t app_pid) {
  log_version_banner();
  auto [tx, rx] = base::channel<LiveInput>();
  start_stdin_thread<LiveInput, ToLive>(thread_name::kLiveStdin, tx, &read_to_live_lines, &wrap_live,
                                        LiveInput(LiveInputEof{}));
  base::Sender<LiveInput> gone = tx;
  watch_app_process(
      app_pid, AppGoneActions{[gone]() mutable { (void)gone.send(LiveInput(LiveInputAppGone{})); }, true, nullptr});
  tx.reset();

  auto log = logger(target::kLive);
  while (auto item = rx.recv()) {
    if (auto* message = std::get_if<ToLive>(&*item)) {
      if (std::holds_alternative<ToLiveStart>(*message)) {
        send_from_live(FromLiveState{LiveState::Starting, std::nullopt});
        log->warn("live: streaming is not available in this helper yet; ending");
        send_from_live(FromLiveError{kLiveUnavailable});
        send_from_live(FromLiveState{LiveState::Ended, std::string(kLiveUnavailableReason)});
        log->info("live: ended reason={}", kLiveUnavailableReason);
        return;
      }
      if (std::holds_alternative<ToLiveStop>(*message)) {
        return;
      }
      log->info("live: a line before start; ignored kind={}", to_live_kind(*message));
      continue;
    }
    return;  // end of input, the app gone
  }
}

void run_watch(std::uint32_t app_pid) {
  log_version_banner();
  auto [tx, rx] = base::channel<WatchInput>();
  base::Sender<WatchInput> gone = tx;
  watch_app_process(
      app_pid, AppGoneActions{[gone]() mutable { (void)gone.send(WatchInput(WatchInputAppGone{})); }, false, nullptr});
  start_stdin_thread<WatchInput, ToWatch>(thread_name::kWatchStdin, tx, &read_to_watch_lines, &watch_input_from_line,
                                          WatchInput(WatchInputEof{}));
  tx.reset();

  auto log = logger(target::kWatch);
  while (auto item = rx.recv()) {
    if (std::holds_alternative<WatchInputEof>(*item)) {
      send_from_watch(FromWatchClosed{std::string(close_reason::kEof)});
      return;
    }
    if (std::holds_alternative<WatchInputAppGone>(*item)) {
      return;
    }
    const auto& message = std::get<ToWatch>(*item);
    if (std::holds_alternative<ToWatchStop>(message)) {
      send_from_watch(FromWatchClosed{std::string(close_reason::kStop)});
      return;
    }
    if (std::holds_alternative<ToWatchHello>(message)) {
      log->warn("watch: the viewer is not available in this helper yet; closing");
      send_from_watch(FromWatchClosed{std::string(close_reason::kFailed)});
      return;
    }
    // Anything before the hello is ignored.
  }
}

}  // namespace tovrin::stream
