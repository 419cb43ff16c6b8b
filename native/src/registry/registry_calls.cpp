// Registry values, the microphone consent, the ducking preference and the ducking watch.

#include <algorithm>

#include "base/utf8.h"
#include "native/src/call_bodies.h"
#include "native/src/registry/registry_access.h"

namespace tovrin::native {
namespace registry {
namespace {

using os::registry::ReadValue;
using os::registry::Registry;
using os::registry::Type;

// The shared read under the three typed readers. It keeps two outcomes apart: a failed read is an
// error, while a kind other than Found is a success holding none, so callers must test the result
// first and the optional second.
base::Result<std::optional<Bytes>> read_registry_value(Root root, const std::string& key, const std::string& name,
                                                       Type type) {
  auto r = Registry(Registry::default_folder()).read(root, key, name, type);
  if (!r) {
    return r.error();
  }
  if (r.value().kind != ReadValue::Kind::Found) {
    return std::optional<Bytes>();
  }
  return std::optional<Bytes>(std::move(r.value().data));
}

}  // namespace

// Decodes each UTF-8 sequence to a code point and emits it as one or two 16-bit units, low byte
// first. An empty text still gives the two zero bytes of the NUL unit.
Bytes encode_registry_string(const std::string& utf8) {
  Bytes out;
  auto unit = [&out](std::uint16_t u) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  // The text arrives through the bridge, which admits only valid UTF-8.
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    // The tests run from the longest form down, since a lead byte of 0xF0 would also pass the 0xC0
    // test. The mask strips the length marker and leaves the payload bits.
    if (c >= 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      len = 2;
    }
    // The bound on i + k keeps a sequence cut off at the end of the text from reading past it.
    for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k) {
      cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += len;
    // Code points above 0xFFFF need a surrogate pair. U+1F600 becomes 0xF600 after the
    // subtraction, which splits into 0xD83D and 0xDE00, stored as 3D D8 00 DE.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 | cp >> 10));
      unit(static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      unit(static_cast<std::uint16_t>(cp));
    }
  }
  unit(0);
  return out;
}

// Empty data gives an empty text, not none. Units after the first NUL are not looked at, so bad
// surrogates there do not matter.
std::optional<std::string> decode_registry_string(const Bytes& data) {
  std::string out;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const std::uint16_t u = static_cast<std::uint16_t>(data[i] | data[i + 1] << 8);
    if (u == 0) {
      break;
    }
    // A high surrogate must be followed by a complete low one; a pair cut off by the end of the
    // data fails the whole decode.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= data.size()) {
        return std::nullopt;
      }
      const std::uint16_t lo = static_cast<std::uint16_t>(data[i + 2] | data[i + 3] << 8);
      if (lo < 0xDC00 || lo > 0xDFFF) {
        return std::nullopt;
      }
      // The reverse of the split in the encoder: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      base::append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
      // Skips the low half; the loop's own step skips the high one.
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      base::append_utf8(out, u);
    }
  }
  return out;
}

// Reads under the current user. Stored data shorter than four bytes is an error rather than none,
// and bytes past the fourth are ignored.
base::Result<std::optional<std::uint32_t>> read_registry_dword(const std::string& key, const std::string& name) {
  auto r = read_registry_value(Root::CurrentUser, key, name, Type::Dword);
  if (!r) {
    return r.error();
  }
  if (!r.value()) {
    return std::optional<std::uint32_t>();
  }
  const Bytes& b = *r.value();
  if (b.size() < 4) {
    return base::make_error("registry", "DWORD shorter than 4 bytes");
  }
  // The top byte is widened to unsigned before its shift, because a uint8_t promotes to int and
  // 0x80 << 24 does not fit one. Bytes 01 02 00 00 read as 513.
  return std::optional<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24);
}

base::Result<std::optional<std::string>> read_registry_string(Root root, const std::string& key,
                                                              const std::string& name) {
  auto r = read_registry_value(root, key, name, Type::String);
  if (!r) {
    return r.error();
  }
  if (!r.value()) {
    return std::optional<std::string>();
  }
  // None from the decoder means malformed text, so it becomes an error here; passing it on would
  // look like a missing value.
  auto text = decode_registry_string(*r.value());
  if (!text) {
    return base::make_error("registry", "value is not UTF-16");
  }
  return std::optional<std::string>(std::move(*text));
}

base::Result<std::optional<Bytes>> read_registry_binary(const std::string& key, const std::string& name) {
  return read_registry_value(Root::CurrentUser, key, name, Type::Binary);
}

// Stores the bytes as given, so the caller must have encoded them for the type: a string needs its
// NUL unit already, a DWORD its four little-endian bytes.
base::Result<void> write_registry_value(const std::string& key, const std::string& name, Type type, const Bytes& data) {
  return Registry(Registry::default_folder()).write(key, name, type, data);
}

base::Result<void> delete_registry_value(const std::string& key, const std::string& name) {
  return Registry(Registry::default_folder()).remove(key, name);
}

}  // namespace registry

namespace calls {
namespace {

// Holds no root, because mic_consent reads this same path under both the current user and the
// local machine.
constexpr const char* kConsentKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
constexpr const char* kAudioKey = "Software\\Microsoft\\Multimedia\\Audio";
constexpr const char* kDuckingValue = "UserDuckingPreference";

// Folds a failed read into none, so a caller cannot tell an unreadable consent from one that is
// not set.
std::optional<std::string> consent_value(registry::Root root, const std::string& key) {
  auto r = registry::read_registry_string(root, key, "Value");
  return r.ok() ? r.value() : std::nullopt;
}

}  // namespace

Result<std::optional<std::string>> registry_read_string(std::string key_path, std::string value_name) {
  return registry::read_registry_string(registry::Root::CurrentUser, key_path, value_name);
}

Result<std::optional<Bytes>> registry_read_bytes(std::string key_path, std::string value_name) {
  return registry::read_registry_binary(key_path, value_name);
}

// None deletes the value, whereas an empty string is written as a value holding just the NUL unit.
Result<void> registry_write_string(std::string key_path, std::string value_name, std::optional<std::string> value) {
  if (!value) {
    return registry::delete_registry_value(key_path, value_name);
  }
  return registry::write_registry_value(key_path, value_name, os::registry::Type::String,
                                        registry::encode_registry_string(*value));
}

// None deletes the value; an empty byte array is still written.
Result<void> registry_write_bytes(std::string key_path, std::string value_name, std::optional<Bytes> value) {
  if (!value) {
    return registry::delete_registry_value(key_path, value_name);
  }
  return registry::write_registry_value(key_path, value_name, os::registry::Type::Binary, *value);
}

// Collects four independent consent values without weighing them against each other; each may be
// none.
MicConsent mic_consent(std::string program_path) {
  const std::string non_packaged = std::string(kConsentKey) + "\\NonPackaged";
  // Backslashes separate registry keys, so the path must lose them to form a single key name:
  // C:\Apps\a.exe becomes C:#Apps#a.exe.
  std::replace(program_path.begin(), program_path.end(), '\\', '#');
  MicConsent c;
  c.user = consent_value(registry::Root::CurrentUser, kConsentKey);
  c.desktop_apps = consent_value(registry::Root::CurrentUser, non_packaged);
  c.this_app = consent_value(registry::Root::CurrentUser, non_packaged + "\\" + program_path);
  c.machine = consent_value(registry::Root::LocalMachine, kConsentKey);
  return c;
}

Result<std::optional<std::uint32_t>> ducking_preference() {
  return registry::read_registry_dword(kAudioKey, kDuckingValue);
}

// None removes the preference, after which ducking_preference has no value to find.
Result<void> set_ducking_preference(std::optional<std::uint32_t> value) {
  if (!value) {
    return registry::delete_registry_value(kAudioKey, kDuckingValue);
  }
  const std::uint32_t v = *value;
  // Low byte first, the order read_registry_dword expects: 3 is stored as 03 00 00 00.
  return registry::write_registry_value(kAudioKey, kDuckingValue, os::registry::Type::Dword,
                                        Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                              static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
}

// The sound server has no communications ducking to watch: the start says so, and its sink is
// let go at once, which ends the application's stream.
Result<void> duck_watch_start(Sink /*sink*/) {
  return base::make_error("duck_watch", "communications ducking is not available on this system");
}

// The start always fails, so there is no watch to end and a call at any time has no effect.
void duck_watch_stop() {}

}  // namespace calls
}  // namespace tovrin::native
