/*
 * Turns the lines that reach the viewer helper into the window's input values, gives those values
 * a log form and runs the wait for the hello. dispatch_watch_line pulls parsed lines until a hello
 * or a stop arrives or the input ends; a line it drops goes through watch_input_from_line and
 * to_string on its way to the log, so a grant's token is masked there too. Both visits name their
 * alternatives without a generic fallback, so a new message type does not compile until it is
 * handled here.
 */
#include "stream/src/watch/watch_input.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace tovrin::stream {

namespace {

// Gathers the call operators of several lambdas in one object, so std::visit picks the handler by
// the alternative's type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string to_string(const Grant& grant) {
  // Doubled braces print as single ones, and {:?} quotes and escapes the name, so odd characters
  // in it cannot break up the log line.
  return fmt::format("Grant {{ to: {:?}, token: <token> }}", grant.to);
}

std::string to_string(const WatchInput& input) {
  return std::visit(Overloaded{
                        [](const watch_input::Prefs& p) {
                          return fmt::format("Prefs {{ show_stats: {}, volume: {}, lang: {} }}", p.show_stats, p.volume,
                                             p.lang == UiLang::Uk ? "uk" : "en");
                        },
                        [](const watch_input::Ended&) { return std::string("Ended"); },
                        [](const watch_input::Stop&) { return std::string("Stop"); },
                        [](const watch_input::Show&) { return std::string("Show"); },
                        [](const watch_input::Hello&) { return std::string("Hello"); },
                        [](const watch_input::Control& c) {
                          return c.grant ? "Control(Some(" + to_string(*c.grant) + "))" : std::string("Control(None)");
                        },
                        [](const watch_input::Eof&) { return std::string("Eof"); },
                        [](const watch_input::AppGone&) { return std::string("AppGone"); },
                    },
                    input);
}

WatchInput watch_input_from_line(const ToWatch& line) {
  return std::visit(Overloaded{
                        [](const ToWatchHello&) -> WatchInput { return watch_input::Hello{}; },
                        [](const ToWatchPrefs& p) -> WatchInput {
                          // A line without a language counts as English.
                          return watch_input::Prefs{p.show_stats, p.volume, p.lang.value_or(UiLang::En)};
                        },
                        [](const ToWatchEnded&) -> WatchInput { return watch_input::Ended{}; },
                        [](const ToWatchShow&) -> WatchInput { return watch_input::Show{}; },
                        [](const ToWatchControl& c) -> WatchInput {
                          // Both fields are dereferenced unchecked below, which relies on grant()
                          // being true only when both are set.
                          if (c.grant()) {
                            return watch_input::Control{Grant{*c.to, *c.token}};
                          }
                          return watch_input::Control{};
                        },
                        [](const ToWatchStop&) -> WatchInput { return watch_input::Stop{}; },
                    },
                    line);
}

HelloOrEnd dispatch_watch_line(const std::function<std::optional<ToWatch>()>& next_line, spdlog::logger& log) {
  while (auto line = next_line()) {
    if (auto* hello = std::get_if<ToWatchHello>(&*line)) {
      ToWatchHello filled = std::move(*hello);
      filled.lang = filled.lang.value_or(UiLang::En);
      filled.decoder = filled.decoder.value_or(StreamDecoder::Auto);
      return filled;
    }
    if (std::holds_alternative<ToWatchStop>(*line)) {
      return std::string(close_reason::kStop);
    }
    log.info("watch: a line before hello; ignored kind={}", to_string(watch_input_from_line(*line)));
  }
  return std::string(close_reason::kEof);
}

}  // namespace tovrin::stream
