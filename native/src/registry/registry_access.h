#pragma once

// Typed registry reads and writes over the file-backed store, with the value encodings of the
// Windows registry (strings as UTF-16LE with one NUL unit, DWORDs as 4 little-endian bytes).

#include <optional>
#include <string>

#include "base/result.h"
#include "native/src/wire_codec.h"
#include "os/registry/registry.h"

namespace tovrin::native::registry {

using os::registry::Root;

base::Result<std::optional<std::uint32_t>> read_registry_dword(const std::string& key, const std::string& name);
base::Result<std::optional<std::string>> read_registry_string(Root root, const std::string& key,
                                                              const std::string& name);
base::Result<std::optional<Bytes>> read_registry_binary(const std::string& key, const std::string& name);
base::Result<void> write_registry_value(const std::string& key, const std::string& name, os::registry::Type type,
                                        const Bytes& data);
base::Result<void> delete_registry_value(const std::string& key, const std::string& name);

/// UTF-16LE text with one NUL unit at the end, as a string value is stored.
Bytes encode_registry_string(const std::string& utf8);
/// The text of stored UTF-16LE bytes (an odd last byte ignored, cut at the first NUL); none when
/// the units are not valid UTF-16.
std::optional<std::string> decode_registry_string(const Bytes& data);

}  // namespace tovrin::native::registry
