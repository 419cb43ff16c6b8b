#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tovrin::stream {

struct ControlKey {
  std::uint16_t code = 0;
  bool down = false;
  std::uint32_t input_seq = 0;
  bool operator==(const ControlKey&) const = default;
};
struct ControlButton {
  std::uint16_t code = 0;  // 1 left, 2 right, 3 middle
  bool down = false;
  std::uint32_t input_seq = 0;
  bool operator==(const ControlButton&) const = default;
};
struct ControlPointer {
  std::uint16_t x = 0;  // 0 left edge ... 65535 right edge
  std::uint16_t y = 0;
  bool operator==(const ControlPointer&) const = default;
};
struct ControlWheel {
  std::int16_t delta = 0;
  std::uint32_t input_seq = 0;
  bool operator==(const ControlWheel&) const = default;
};
struct ControlAlive {
  bool operator==(const ControlAlive&) const = default;
};
struct ControlMove {
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  bool operator==(const ControlMove&) const = default;
};
struct ControlLook {
  bool on = false;
  bool operator==(const ControlLook&) const = default;
};

/// Wire codes 1 to 7 in this order.
using ControlKind =
    std::variant<ControlKey, ControlButton, ControlPointer, ControlWheel, ControlAlive, ControlMove, ControlLook>;

struct ControlRecord {
  std::uint64_t time_us = 0;
  std::uint32_t seq = 0;
  ControlKind kind;
  bool operator==(const ControlRecord&) const = default;
};

std::vector<std::uint8_t> encode_control_record(const ControlRecord& record);
/// Nothing for an empty packet, an unknown kind, a wrong length or a flag byte above 1.
std::optional<ControlRecord> decode_control_record(const std::uint8_t* data, std::size_t size);
inline std::optional<ControlRecord> decode_control_record(const std::vector<std::uint8_t>& bytes) {
  return decode_control_record(bytes.data(), bytes.size());
}
/// "code,value,flag,x,y" with unused columns empty.
std::string format_control_record(const ControlRecord& record);

struct ControlKeyName {
  std::string_view name;  // the UI Events `code`
  std::uint16_t scan;     // set-1 make code; bit 15 for E0-prefixed keys
};
extern const std::vector<ControlKeyName> CONTROL_KEYS;
std::optional<std::uint16_t> control_key_code(std::string_view name);

enum class HeldKind : std::uint8_t { Key, Button };

/// What the viewer has sent down and not yet up, so every down pairs with one up.
class HeldInputs {
 public:
  /// True (and held) when it was not held yet.
  bool press(HeldKind kind, std::uint16_t code);
  /// True when it was held; every equal entry goes.
  bool release(HeldKind kind, std::uint16_t code);
  const std::vector<std::pair<HeldKind, std::uint16_t>>& held() const { return held_; }

 private:
  std::vector<std::pair<HeldKind, std::uint16_t>> held_;
};

/// Microseconds of the monotonic clock; stamps records on both sides.
std::uint64_t now_micros();

struct StepWait {
  std::uint32_t ms = 0;
  bool operator==(const StepWait&) const = default;
};
struct StepKey {
  std::uint16_t code = 0;
  bool down = false;
  bool operator==(const StepKey&) const = default;
};
struct StepPointer {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const StepPointer&) const = default;
};
struct StepMove {
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  bool operator==(const StepMove&) const = default;
};
struct StepWheel {
  std::int16_t notches = 0;
  bool operator==(const StepWheel&) const = default;
};
struct StepCircle {
  std::uint32_t ms = 0;
  std::uint32_t rate = 0;
  bool operator==(const StepCircle&) const = default;
};
struct StepButton {
  std::uint16_t button = 0;
  bool down = false;
  bool operator==(const StepButton&) const = default;
};
using ControlStep = std::variant<StepWait, StepKey, StepPointer, StepMove, StepWheel, StepCircle, StepButton>;

/// The developer control script; the error names the line, the failure and the line's text.
base::Result<std::vector<ControlStep>> parse_control_script(std::string_view text);

}  // namespace tovrin::stream
