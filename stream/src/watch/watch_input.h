#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "stream/src/watch_messages.h"

namespace spdlog {
class logger;
}

namespace tovrin::stream {

/// Leave to open the control connection. Its text form never shows the token.
struct Grant {
  std::string to;
  std::string token;
  bool operator==(const Grant&) const = default;
};
std::string to_string(const Grant& grant);

namespace watch_input {
struct Prefs {
  bool show_stats = false;
  float volume = 0;
  UiLang lang = UiLang::En;
  bool operator==(const Prefs&) const = default;
};
struct Ended {
  bool operator==(const Ended&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Show {
  bool operator==(const Show&) const = default;
};
struct Hello {
  bool operator==(const Hello&) const = default;
};
struct Control {
  std::optional<Grant> grant;
  bool operator==(const Control&) const = default;
};
struct Eof {
  bool operator==(const Eof&) const = default;
};
struct AppGone {
  bool operator==(const AppGone&) const = default;
};
}  // namespace watch_input

/// One message from the helper's inputs to the viewer window, in variant order.
using WatchInput = std::variant<watch_input::Prefs, watch_input::Ended, watch_input::Stop, watch_input::Show,
                                watch_input::Hello, watch_input::Control, watch_input::Eof, watch_input::AppGone>;

/// Its text form for log lines ("<token>" in place of a grant's token).
std::string to_string(const WatchInput& input);

/// A line after the hello as the window's input.
WatchInput watch_input_from_line(const ToWatch& line);

/// The hello, with its optional fields filled in, or the reason the input ended first.
using HelloOrEnd = std::variant<ToWatchHello, std::string>;

/// Waits for the hello on `next_line` (none: the input ended); lines before it are logged and
/// dropped, a stop ends the wait.
HelloOrEnd dispatch_watch_line(const std::function<std::optional<ToWatch>()>& next_line, spdlog::logger& log);

}  // namespace tovrin::stream
