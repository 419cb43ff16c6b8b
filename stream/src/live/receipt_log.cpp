/*
 * Maps X input events to short named records and appends them as CSV lines to one file shared by
 * the process. receipt_of and receipt_line touch no shared state; opening, writing and flushing
 * all go through receipt_file under its mutex. Lines gather in an 8 KB buffer until it fills, a
 * flush is asked for, or another log takes over, and writes before a successful open do nothing.
 */
#include "stream/src/live/receipt_log.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include "os/input/xtest_input.h"

namespace tovrin::stream {
namespace {

// X event types (xproto.h), kept here so the mapping needs no display.
constexpr std::uint8_t kKeyPress = 2;
constexpr std::uint8_t kKeyRelease = 3;
constexpr std::uint8_t kButtonPress = 4;
constexpr std::uint8_t kButtonRelease = 5;
constexpr std::uint8_t kMotionNotify = 6;
constexpr std::uint8_t kFocusIn = 9;
constexpr std::uint8_t kFocusOut = 10;

// The buffer is declared before the stream because members are destroyed in reverse order: the
// stream's closing flush still needs it. Holding the pair by pointer keeps the buffer's address
// fixed when logs are swapped.
struct OpenReceipts {
  std::array<char, 8192> buffer{};
  std::ofstream out;
};

struct ReceiptFile {
  std::mutex mutex;
  std::unique_ptr<OpenReceipts> open;
};

ReceiptFile& receipt_file() {
  static ReceiptFile file;
  return file;
}

}  // namespace

std::filesystem::path receipt_path(const std::filesystem::path& inject_log) {
  auto path = inject_log;
  path.replace_extension("receipt.csv");
  return path;
}

std::optional<Receipt> receipt_of(const ReceiptInput& in) {
  switch (in.type) {
    case kKeyPress:
    case kKeyRelease: {
      const auto scan = os::input::scan_for_keycode(in.detail);
      // The low 15 bits are the code and the top bit becomes the flag: 0x801D gives a = 29, b = 1.
      return Receipt{in.type == kKeyPress ? "keydown" : "keyup", scan & 0x7FFF, (scan & 0x8000) != 0 ? 1 : 0};
    }
    case kButtonPress:
    case kButtonRelease: {
      const bool down = in.type == kButtonPress;
      switch (in.detail) {
        case 1:
          return Receipt{down ? "lbuttondown" : "lbuttonup", in.x, in.y};
        case 2:
          return Receipt{down ? "mbuttondown" : "mbuttonup", in.x, in.y};
        case 3:
          return Receipt{down ? "rbuttondown" : "rbuttonup", in.x, in.y};
        case 4:
        case 5:
          // A notch is a click; its release is no second notch.
          if (!down) {
            return std::nullopt;
          }
          return Receipt{"mousewheel", in.detail == 4 ? 1 : -1, 0};
        default:
          return std::nullopt;
      }
    }
    case kMotionNotify:
      return Receipt{"mousemove", in.x, in.y};
    case kFocusIn:
      return Receipt{"setfocus", 0, 0};
    case kFocusOut:
      return Receipt{"killfocus", 0, 0};
    default:
      return std::nullopt;
  }
}

std::string receipt_line(const Receipt& r, std::uint64_t time_us) {
  return fmt::format("{},{},{},{}\n", r.name, r.a, r.b, time_us);
}

base::Result<bool> open_receipt_log(const std::filesystem::path& path) {
  auto fresh = std::make_unique<OpenReceipts>();
  // Must come before the open, since libstdc++ ignores a buffer set on an open file.
  fresh->out.rdbuf()->pubsetbuf(fresh->buffer.data(), static_cast<std::streamsize>(fresh->buffer.size()));
  fresh->out.open(path, std::ios::app | std::ios::binary);
  // Returning here leaves the shared state untouched, so a log that is already open carries on.
  if (!fresh->out.is_open()) {
    return base::make_error("receipt", "cannot open " + path.string());
  }
  auto& file = receipt_file();
  std::lock_guard lock(file.mutex);
  if (file.open) {
    file.open->out.flush();
  }
  file.open = std::move(fresh);
  return true;
}

void write_receipt(const Receipt& receipt, std::uint64_t time_us) {
  auto& file = receipt_file();
  std::lock_guard lock(file.mutex);
  if (file.open) {
    file.open->out << receipt_line(receipt, time_us);
  }
}

void flush_receipt_log() {
  auto& file = receipt_file();
  std::lock_guard lock(file.mutex);
  if (file.open) {
    file.open->out.flush();
    // A stream in an error state discards later output, so without this one failed write would
    // silence the log for good.
    file.open->out.clear();  // a failed flush is dropped; the file stays for later sources
  }
}

std::optional<std::filesystem::path> receipt_path_from_env() {
#ifdef TOVRIN_DEVELOPER_HOOKS
  if (const char* log = std::getenv("TOVRIN_DEV_CONTROL_INJECT_LOG"); log != nullptr && *log != '\0') {
    return receipt_path(log);
  }
#endif
  return std::nullopt;
}

}  // namespace tovrin::stream
