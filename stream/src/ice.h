#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovrin::stream {

struct IceServer {
  std::string url;
  std::string username;  // empty when not given
  std::string password;  // empty when not given; never logged
  bool operator==(const IceServer&) const = default;
};

/// What a room connection replaces of the room client's defaults.
struct IceSettings {
  std::optional<std::vector<IceServer>> servers;  // none: the room client's own
  bool relay_only = false;
  bool operator==(const IceSettings&) const = default;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

/// From TOVRIN_STREAM_ICE and TOVRIN_STREAM_FORCE_RELAY; an error text (never holding a user
/// name or password) when an entry is malformed.
base::Result<IceSettings> ice_servers_from_env(const EnvLookup& env);
base::Result<IceSettings> ice_servers_from_env();
base::Result<IceServer> parse_ice_url(std::string_view entry);

}  // namespace tovrin::stream
