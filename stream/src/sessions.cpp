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

}  // namespace

WatchInput watch_input_from_line(ToWatch message) {
  return WatchInput(std::move(message));
}

void log_version_banner() {
  logger(target::kMain)->info("{} {} libopus={}", kHelperName, kHelperVersion, opus_get_version_string());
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
