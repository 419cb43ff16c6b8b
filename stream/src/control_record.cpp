/*
 * Converts control records to and from a fixed little-endian byte layout, writes them as
 * comma-separated text, and reads scripts of control steps. Encoding, decoding and the text form
 * share the same kind numbers, which follow the order of the record's variant. The key table links
 * key names to the codes that scripts put into their steps. HeldInputs separately tracks which
 * keys and buttons are down.
 */
#include "stream/src/control_record.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace tovrin::stream {

namespace {

// Record length by kind number; 0 is not a kind. The first 16 bytes are common: kind, flag, a
// 16-bit code, the 32-bit seq at 4 and the 64-bit time at 8. Kinds 5 and 7 end there, while the
// wheel needs 22 for a 32-bit input_seq and a 16-bit delta.
constexpr std::size_t kLengths[8] = {0, 20, 20, 20, 22, 16, 20, 16};

// Low byte first: 0x1234 is stored as 34 12. The put helpers write into existing bytes, so the
// vector must already have its full length.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}
void put64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}
// The get helpers check no bounds; decode_control_record compares the size with the kind's length
// before it calls them.
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before the shift, as a top byte of 0x80 or more would not fit
  // a signed int.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t get64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

std::vector<ControlKeyName> make_keys() {
  std::vector<ControlKeyName> keys;
  // Runs parallel to kLetterNames, so both must keep the same order: the first entry belongs to
  // KeyA, the last to KeyZ.
  static constexpr std::uint16_t kLetters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  static const char* const kLetterNames[26] = {"KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
                                               "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR",
                                               "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
  for (int i = 0; i < 26; ++i) {
    keys.push_back({kLetterNames[i], kLetters[i]});
  }
  static const char* const kDigitNames[10] = {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
                                              "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};
  // Digit0 comes after Digit9 in the codes, not before Digit1: 1 to 9 take 0x02 to 0x0A and 0
  // takes 0x0B.
  keys.push_back({kDigitNames[0], 0x0B});
  for (int i = 1; i < 10; ++i) {
    keys.push_back({kDigitNames[i], static_cast<std::uint16_t>(0x01 + i)});
  }
  static const char* const kFNames[12] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};
  // F1 to F10 run from 0x3B to 0x44; F11 and F12 lie outside that run and are added by hand.
  for (int i = 0; i < 10; ++i) {
    keys.push_back({kFNames[i], static_cast<std::uint16_t>(0x3B + i)});
  }
  keys.push_back({kFNames[10], 0x57});
  keys.push_back({kFNames[11], 0x58});
  // The 0x8000 bit separates keys whose lower bits are the same, such as ControlLeft 0x001D and
  // ControlRight 0x801D.
  const ControlKeyName rest[] = {
      {"ArrowUp", 0x8048},      {"ArrowDown", 0x8050},    {"ArrowLeft", 0x804B},  {"ArrowRight", 0x804D},
      {"Space", 0x0039},        {"Enter", 0x001C},        {"Escape", 0x0001},     {"Tab", 0x000F},
      {"Backspace", 0x000E},    {"ShiftLeft", 0x002A},    {"ShiftRight", 0x0036}, {"ControlLeft", 0x001D},
      {"ControlRight", 0x801D}, {"AltLeft", 0x0038},      {"AltRight", 0x8038},   {"Home", 0x8047},
      {"End", 0x804F},          {"PageUp", 0x8049},       {"PageDown", 0x8051},   {"Insert", 0x8052},
      {"Delete", 0x8053},       {"Backquote", 0x0029},    {"Minus", 0x000C},      {"Equal", 0x000D},
      {"BracketLeft", 0x001A},  {"BracketRight", 0x001B}, {"Backslash", 0x002B},  {"Semicolon", 0x0027},
      {"Quote", 0x0028},        {"Comma", 0x0033},        {"Period", 0x0034},     {"Slash", 0x0035}};
  keys.insert(keys.end(), std::begin(rest), std::end(rest));
  return keys;
}

// A line's text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Taken as unsigned so that bytes from 0x80 up are not mistaken for control characters; UTF-8
  // text passes through unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The words are views into text, so they are valid only as long as it is. Runs of blanks count as
// one gap, and a text of blanks gives no words.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) {
      ++i;
    }
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) {
      ++i;
    }
    if (i > start) {
      words.push_back(text.substr(start, i - start));
    }
  }
  return words;
}

// A signed run of digits that fits 64 bits, then within its bounds.
base::Result<std::int64_t> number(std::string_view word, std::int64_t low, std::int64_t high) {
  std::string_view digits = word;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign is refused here too, since nothing is left after it is removed.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::make_error("number", "not a number");
  }
  std::int64_t value = 0;
  // Read without its sign in an unsigned type, because the size of INT64_MIN, 9223372036854775808,
  // does not fit a signed one.
  std::uint64_t magnitude = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (r.ec != std::errc()) {
    return base::make_error("number", "not a number");
  }
  if (negative) {
    if (magnitude > 9223372036854775808ull) {
      return base::make_error("number", "not a number");
    }
    // INT64_MIN is set directly, as its positive counterpart cannot be held and negated.
    value = magnitude == 9223372036854775808ull ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) {
      return base::make_error("number", "not a number");
    }
    value = static_cast<std::int64_t>(magnitude);
  }
  // Both bounds are allowed. 70000 against 0 and 65535 gives "out of 0..=65535".
  if (value < low || value > high) {
    return base::make_error("number", fmt::format("out of {}..={}", low, high));
  }
  return value;
}

}  // namespace

const std::vector<ControlKeyName> CONTROL_KEYS = make_keys();

// Searches the table for an exact, case-sensitive match; "keya" finds nothing.
std::optional<std::uint16_t> control_key_code(std::string_view name) {
  for (const auto& key : CONTROL_KEYS) {
    if (key.name == name) {
      return key.scan;
    }
  }
  return std::nullopt;
}

std::vector<std::uint8_t> encode_control_record(const ControlRecord& record) {
  // The variant's order is therefore part of the byte format: moving an alternative would change
  // the kind numbers, which must agree with kLengths and the switch in decode_control_record.
  const std::size_t code = record.kind.index() + 1;
  // Starts as zeros, so fields a kind does not use go out as 0. ControlAlive needs no branch below
  // for that reason.
  std::vector<std::uint8_t> out(kLengths[code], 0);
  out[0] = static_cast<std::uint8_t>(code);
  put32(out, 4, record.seq);
  put64(out, 8, record.time_us);
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ControlKey> || std::is_same_v<K, ControlButton>) {
          out[1] = k.down ? 1 : 0;
          put16(out, 2, k.code);
          put32(out, 16, k.input_seq);
        } else if constexpr (std::is_same_v<K, ControlPointer>) {
          put16(out, 16, k.x);
          put16(out, 18, k.y);
        } else if constexpr (std::is_same_v<K, ControlWheel>) {
          put32(out, 16, k.input_seq);
          // The cast keeps the bit pattern, so a delta of -1 is written as FF FF and decoding
          // casts it back to -1.
          put16(out, 20, static_cast<std::uint16_t>(k.delta));
        } else if constexpr (std::is_same_v<K, ControlMove>) {
          put16(out, 16, static_cast<std::uint16_t>(k.dx));
          put16(out, 18, static_cast<std::uint16_t>(k.dy));
        } else if constexpr (std::is_same_v<K, ControlLook>) {
          out[1] = k.on ? 1 : 0;
        }
      },
      record.kind);
  return out;
}

std::optional<ControlRecord> decode_control_record(const std::uint8_t* data, std::size_t size) {
  // The order matters: the size test allows reading the kind, the kind's range allows the table
  // lookup, and the exact length, at least 16, allows reading the flag byte.
  if (size == 0 || data[0] == 0 || data[0] > 7 || size != kLengths[data[0]] || data[1] > 1) {
    return std::nullopt;
  }
  ControlRecord record;
  record.seq = get32(data + 4);
  record.time_us = get64(data + 8);
  // A flag above 1 is refused for each kind, but kinds without a flag accept 1 and drop it.
  const bool flag = data[1] == 1;
  switch (data[0]) {
    case 1:
      record.kind = ControlKey{get16(data + 2), flag, get32(data + 16)};
      break;
    case 2:
      record.kind = ControlButton{get16(data + 2), flag, get32(data + 16)};
      break;
    case 3:
      record.kind = ControlPointer{get16(data + 16), get16(data + 18)};
      break;
    case 4:
      // The delta comes first in the struct although it lies after input_seq in the bytes.
      record.kind = ControlWheel{static_cast<std::int16_t>(get16(data + 20)), get32(data + 16)};
      break;
    case 5:
      record.kind = ControlAlive{};
      break;
    case 6:
      record.kind =
          ControlMove{static_cast<std::int16_t>(get16(data + 16)), static_cast<std::int16_t>(get16(data + 18))};
      break;
    // Only kind 7 gets here, since the check at the top has ruled out other numbers.
    default:
      record.kind = ControlLook{flag};
      break;
  }
  return record;
}

// Writes five columns: kind, code or wheel delta, flag, x and y, with unused ones left empty. Key
// 30 going down is "1,30,1,," and a move by -5, 3 is "6,,,-5,3". The seq, time and input_seq are
// left out.
std::string format_control_record(const ControlRecord& record) {
  const std::size_t code = record.kind.index() + 1;
  return std::visit(
      [&](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ControlKey> || std::is_same_v<K, ControlButton>) {
          return fmt::format("{},{},{},,", code, k.code, k.down ? 1 : 0);
        } else if constexpr (std::is_same_v<K, ControlPointer>) {
          return fmt::format("{},,,{},{}", code, k.x, k.y);
        } else if constexpr (std::is_same_v<K, ControlWheel>) {
          return fmt::format("{},{},,,", code, k.delta);
        } else if constexpr (std::is_same_v<K, ControlAlive>) {
          return fmt::format("{},,,,", code);
        } else if constexpr (std::is_same_v<K, ControlMove>) {
          return fmt::format("{},,,{},{}", code, k.dx, k.dy);
        } else {
          return fmt::format("{},,{},,", code, k.on ? 1 : 0);
        }
      },
      record.kind);
}

// Returns true only when the input was not yet held, so a repeated press can be told from a new
// one. The kind is part of the entry, so a key and a button with the same code are held
// separately.
bool HeldInputs::press(HeldKind kind, std::uint16_t code) {
  const auto entry = std::make_pair(kind, code);
  if (std::find(held_.begin(), held_.end(), entry) != held_.end()) {
    return false;
  }
  held_.push_back(entry);
  return true;
}

// Returns false when the input was not held. The remaining entries keep the order in which they
// were pressed.
bool HeldInputs::release(HeldKind kind, std::uint16_t code) {
  const auto entry = std::make_pair(kind, code);
  const auto before = held_.size();
  held_.erase(std::remove(held_.begin(), held_.end(), entry), held_.end());
  return held_.size() != before;
}

std::uint64_t now_micros() {
  // The steady clock does not jump when the system time is set, but its start is arbitrary, so
  // only differences between readings mean something.
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// Reads one step command per line and stops at the first bad line with its number; steps are
// returned only when the whole text is valid. Empty text gives an empty list.
base::Result<std::vector<ControlStep>> parse_control_script(std::string_view text) {
  std::vector<ControlStep> steps;
  std::size_t number_of_line = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto newline = text.find('\n', pos);
    // A newline at the very end does not start another line, so "wait 5\n" is one line.
    if (newline == std::string_view::npos && pos == text.size()) {
      break;
    }
    std::string_view line =
        text.substr(pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
    // After a last line without a newline, pos goes one past the size, which ends the loop.
    pos = newline == std::string_view::npos ? text.size() + 1 : newline + 1;
    // Counted before blank and comment lines are skipped, so the number in an error matches the
    // script.
    ++number_of_line;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // A # starts a comment anywhere in the line, even directly after a word.
    const auto hash = line.find('#');
    const std::string_view content = hash == std::string_view::npos ? line : line.substr(0, hash);
    const auto words = words_of(content);
    if (words.empty()) {
      continue;
    }
    auto failure = [&](const std::string& message) {
      return base::make_error("control_script",
                              fmt::format("line {}: {}: {}", number_of_line, message, quoted(content)));
    };
    const std::string_view op = words[0];
    struct Op {
      std::string_view name;
      std::size_t arguments;
    };
    static constexpr Op kOps[] = {{"wait", 1}, {"down", 1},  {"up", 1},     {"tap", 1},   {"move", 2},
                                  {"rel", 2},  {"wheel", 1}, {"circle", 2}, {"button", 2}};
    const auto* known = std::find_if(std::begin(kOps), std::end(kOps), [&](const Op& o) { return o.name == op; });
    if (known == std::end(kOps)) {
      return failure("unknown op");
    }
    // The branches below read words[1] and words[2] without a size check, so the counts in the
    // table must match what each op uses.
    if (words.size() != known->arguments + 1) {
      return failure(fmt::format("{} takes {} word(s)", op, known->arguments));
    }
    // num and key put their message here before they return nothing, and the caller hands it to
    // failure.
    std::string error;
    auto num = [&](std::string_view word, std::int64_t low, std::int64_t high) -> std::optional<std::int64_t> {
      auto parsed = number(word, low, high);
      if (!parsed) {
        error = parsed.error().message;
        return std::nullopt;
      }
      return parsed.value();
    };
    auto key = [&](std::string_view word) -> std::optional<std::uint16_t> {
      auto code = control_key_code(word);
      if (!code) {
        error = "not a key control sends";
      }
      return code;
    };
    if (op == "wait") {
      auto n = num(words[1], 0, 3600000);
      if (!n) {
        return failure(error);
      }
      // The range was checked by num, so the narrowing cast loses nothing; the casts in the
      // branches below rely on the same.
      steps.push_back(StepWait{static_cast<std::uint32_t>(*n)});
    } else if (op == "down" || op == "up" || op == "tap") {
      auto code = key(words[1]);
      if (!code) {
        return failure(error);
      }
      if (op == "tap") {
        // A tap becomes three steps: "tap KeyA" gives code 0x1E down, a wait of 30 and 0x1E up.
        steps.push_back(StepKey{*code, true});
        steps.push_back(StepWait{30});
        steps.push_back(StepKey{*code, false});
      } else {
        steps.push_back(StepKey{*code, op == "down"});
      }
    } else if (op == "move") {
      auto x = num(words[1], 0, 65535);
      if (!x) {
        return failure(error);
      }
      auto y = num(words[2], 0, 65535);
      if (!y) {
        return failure(error);
      }
      steps.push_back(StepPointer{static_cast<std::uint16_t>(*x), static_cast<std::uint16_t>(*y)});
    } else if (op == "rel") {
      // The limits are those of int16_t, the type the step stores, so negative movement is allowed
      // here, unlike in move.
      auto dx = num(words[1], -32768, 32767);
      if (!dx) {
        return failure(error);
      }
      auto dy = num(words[2], -32768, 32767);
      if (!dy) {
        return failure(error);
      }
      steps.push_back(StepMove{static_cast<std::int16_t>(*dx), static_cast<std::int16_t>(*dy)});
    } else if (op == "wheel") {
      auto n = num(words[1], -100, 100);
      if (!n) {
        return failure(error);
      }
      steps.push_back(StepWheel{static_cast<std::int16_t>(*n)});
    } else if (op == "circle") {
      // Both values start at 1, so a circle can have neither a zero length nor a zero rate.
      auto ms = num(words[1], 1, 3600000);
      if (!ms) {
        return failure(error);
      }
      auto rate = num(words[2], 1, 1000);
      if (!rate) {
        return failure(error);
      }
      steps.push_back(StepCircle{static_cast<std::uint32_t>(*ms), static_cast<std::uint32_t>(*rate)});
    } else {
      // Only button is left at this point. A new op in the table needs its own branch above, or it
      // would be read as a button.
      std::uint16_t button = 0;
      if (words[1] == "left") {
        button = 1;
      } else if (words[1] == "right") {
        button = 2;
      } else if (words[1] == "middle") {
        button = 3;
      } else {
        return failure("a button is left, right or middle");
      }
      if (words[2] != "down" && words[2] != "up") {
        return failure("a button goes down or up");
      }
      steps.push_back(StepButton{button, words[2] == "down"});
    }
  }
  return steps;
}

}  // namespace tovrin::stream
