/*
 * Builds the ICE settings of a room connection from two environment variables. The list is cut at
 * commas, each non-blank piece goes through parse_ice_url, and the first bad piece ends the whole
 * read with its error. Lookup is passed in as a function, so the same path runs on std::getenv or
 * on any other source of values. Errors and the log line leave out user names and passwords.
 */
#include "stream/src/ice.h"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "stream/src/log.h"

namespace tovrin::stream {

namespace {

constexpr const char* kIceVariable = "TOVRIN_STREAM_ICE";
constexpr const char* kRelayVariable = "TOVRIN_STREAM_FORCE_RELAY";

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

base::Error ice_error(std::string message) {
  return base::make_error("ice", std::move(message));
}

}  // namespace

base::Result<IceServer> parse_ice_url(std::string_view entry) {
  entry = trim(entry);
  const auto question = entry.find('?');
  // Without a '?', `question` is npos and substr takes the whole entry.
  const std::string_view url = entry.substr(0, question);
  std::string_view params = question == std::string_view::npos ? std::string_view{} : entry.substr(question + 1);
  const bool turn = url.starts_with("turn:") || url.starts_with("turns:");
  if (!turn && !url.starts_with("stun:")) {
    return ice_error(fmt::format("{}: an entry is not a stun:, turn: or turns: URL", kIceVariable));
  }
  IceServer server{std::string(url), {}, {}};
  while (!params.empty()) {
    const auto amp = params.find('&');
    const std::string_view param = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
    if (param.empty()) {
      continue;
    }
    // The first '=' splits, so "pass=a=b" gives the value "a=b". Values are taken as written,
    // without percent-decoding, and a repeated name overwrites the earlier value.
    const auto eq = param.find('=');
    if (eq == std::string_view::npos) {
      return ice_error(fmt::format("{}: a parameter without a value", kIceVariable));
    }
    const std::string_view name = param.substr(0, eq);
    const std::string_view value = param.substr(eq + 1);
    if (name == "user") {
      server.username = value;
    } else if (name == "pass") {
      server.password = value;
    } else {
      // Only the name: the value may be a secret given under a mistyped name.
      return ice_error(fmt::format("{}: unknown parameter {}", kIceVariable, quoted(name)));
    }
  }
  // Checked after the loop because user and pass may come in either order; "user=" with nothing
  // after it counts as missing. A stun: entry needs neither.
  if (turn && (server.username.empty() || server.password.empty())) {
    return ice_error(fmt::format("{}: a TURN URL needs user= and pass=", kIceVariable));
  }
  return server;
}

base::Result<IceSettings> ice_servers_from_env(const EnvLookup& env) {
  IceSettings settings;
  // Exactly "1" turns this on; "true" or " 1" leaves it off.
  settings.relay_only = env(kRelayVariable).value_or("") == "1";
  const auto value = env(kIceVariable);
  // An unset or blank variable leaves `servers` as none, which keeps the room client's own. A
  // value of "," gets past this test, yields two blank pieces and sets an empty list instead.
  if (value && !trim(*value).empty()) {
    std::vector<IceServer> servers;
    std::string_view rest = *value;
    for (;;) {
      const auto comma = rest.find(',');
      const auto piece = trim(rest.substr(0, comma));
      if (!piece.empty()) {
        auto parsed = parse_ice_url(piece);
        if (!parsed) {
          return parsed.error();
        }
        servers.push_back(std::move(parsed).value());
      }
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
    settings.servers = std::move(servers);
  }
  // Logs when something is really replaced, and lists only the URLs, which parse_ice_url has
  // already cut off before the '?'.
  if (settings.relay_only || (settings.servers && !settings.servers->empty())) {
    std::vector<std::string> urls;
    for (const auto& s : settings.servers.value_or(std::vector<IceServer>{})) {
      urls.push_back(s.url);
    }
    logger(target::kIce)
        ->info("stream room ICE from the test hooks urls=[{}] relay_only={}", fmt::join(urls, ", "),
               settings.relay_only);
  }
  return settings;
}

base::Result<IceSettings> ice_servers_from_env() {
  return ice_servers_from_env([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
}

}  // namespace tovrin::stream
