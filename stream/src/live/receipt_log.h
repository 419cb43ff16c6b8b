#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovrin::stream {

/// The control receipt file beside the inject log: its extension becomes "receipt.csv".
std::filesystem::path receipt_path(const std::filesystem::path& inject_log);

/// The parts of an X input event a receipt reads.
struct ReceiptInput {
  std::uint8_t type = 0;    // the X event type, without the sent-event bit
  std::uint8_t detail = 0;  // keycode or button
  std::int16_t x = 0;       // in the window
  std::int16_t y = 0;
};

/// One receipt: what the window got, as the controller's records name it.
struct Receipt {
  std::string_view name;
  std::int32_t a = 0;
  std::int32_t b = 0;
  bool operator==(const Receipt&) const = default;
};

/// Keys by set-1 scan code with the extended flag in `b`; buttons and moves with the position;
/// the wheel in notches (positive away from the user); focus changes. None for other events.
std::optional<Receipt> receipt_of(const ReceiptInput& input);
/// "name,a,b,time_us" and a newline.
std::string receipt_line(const Receipt& receipt, std::uint64_t time_us);

/// The process's one receipt file, shared by every test-pattern window behind a lock. Opening a
/// new one flushes and closes the one before.
base::Result<bool> open_receipt_log(const std::filesystem::path& path);
/// Appends one line when a file is open; a failed write is dropped.
void write_receipt(const Receipt& receipt, std::uint64_t time_us);
void flush_receipt_log();

/// The receipt file the environment asks for: only a developer build reads
/// TOVRIN_DEV_CONTROL_INJECT_LOG, since the file holds a viewer's keystrokes.
std::optional<std::filesystem::path> receipt_path_from_env();

}  // namespace tovrin::stream
