/*
 * Pins the formats that carry remote input: the binary record, its text columns, the key table,
 * the pairing of held inputs and the script language that turns into steps. Expected bytes,
 * columns and error texts are written out by hand, because a round trip alone would still pass if
 * the encoder and the decoder changed together. The refusal cases mark the edges of what each
 * parser takes.
 */
#include <gtest/gtest.h>

#include "stream/src/control_record.h"

namespace tovrin::stream {
namespace {

TEST(ControlRecordBinary, KnownBytesAndRoundTripForEveryKind) {
  const ControlRecord key{1, 7, ControlKey{0x8048, true, 3}};
  // Kind 1, the down flag, then numbers with the low byte first: code 0x8048 as 48 80, sequence 7
  // in four bytes, time 1 in eight and the key's own 3 in four. That makes 1 + 1 + 2 + 4 + 8 + 4 =
  // 20 bytes.
  const std::vector<std::uint8_t> bytes = {0x01, 0x01, 0x48, 0x80, 0x07, 0, 0,    0, 0x01, 0,
                                           0,    0,    0,    0,    0,    0, 0x03, 0, 0,    0};
  EXPECT_EQ(encode_control_record(key), bytes);
  EXPECT_EQ(decode_control_record(bytes), key);

  const ControlRecord records[] = {
      {123456789012ull, 1, ControlButton{3, false, 9}},
      {2, 2, ControlPointer{0, 65535}},
      {3, 3, ControlWheel{-3, 4}},
      {4, 4, ControlAlive{}},
      {5, 5, ControlMove{-5, 2}},
      {6, 0xFFFFFFFFu, ControlLook{true}},
  };
  // The head takes 16 bytes, which is all that alive and look have. Button, pointer and move add
  // four, and wheel adds six.
  const std::size_t lengths[] = {20, 20, 22, 16, 20, 16};
  for (std::size_t i = 0; i < std::size(records); ++i) {
    const auto encoded = encode_control_record(records[i]);
    EXPECT_EQ(encoded.size(), lengths[i]);
    EXPECT_EQ(decode_control_record(encoded), records[i]) << i;
  }
  const auto wheel = encode_control_record(records[2]);
  // As a 16-bit two's complement number -3 is 0xFFFD, and the low byte goes first.
  EXPECT_EQ(wheel[20], 0xFD);
  EXPECT_EQ(wheel[21], 0xFF);
}

TEST(ControlRecordBinary, RefusesBadPackets) {
  // A length has to match its kind exactly: one byte more or less than 22 refuses a wheel record
  // instead of ignoring the excess or filling the gap.
  auto wheel = encode_control_record({0, 1, ControlWheel{1, 1}});
  auto longer = wheel;
  longer.push_back(0);
  auto shorter = wheel;
  shorter.pop_back();
  EXPECT_FALSE(decode_control_record(longer));   // 23 bytes
  EXPECT_FALSE(decode_control_record(shorter));  // 21 bytes
  EXPECT_TRUE(decode_control_record(wheel));     // 22 bytes

  auto alive = encode_control_record({0, 1, ControlAlive{}});
  // Byte 1 is a flag, so 2 is refused even for a kind that has no down state to carry.
  alive[1] = 2;
  EXPECT_FALSE(decode_control_record(alive));
  alive[1] = 1;
  EXPECT_TRUE(decode_control_record(alive));

  EXPECT_FALSE(decode_control_record(std::vector<std::uint8_t>{}));
  // Known kinds run from 1 to 7, so these are the values just outside and the largest one. The
  // packet has 20 bytes, a length that real kinds use, so the length alone does not explain the
  // refusal.
  for (std::uint8_t code : {0, 8, 255}) {
    std::vector<std::uint8_t> packet(20, 0);
    packet[0] = code;
    EXPECT_FALSE(decode_control_record(packet)) << int(code);
  }
}

TEST(ControlRecordText, FiveColumns) {
  // The columns are kind, code or wheel amount, on or off, x and y. Unused ones stay empty but
  // keep their commas, so the positions hold. Time 99 and sequence 42 are left out.
  struct Case {
    ControlKind kind;
    const char* text;
  } cases[] = {
      {ControlKey{30, true, 1}, "1,30,1,,"},
      {ControlButton{2, false, 1}, "2,2,0,,"},
      {ControlPointer{10, 20}, "3,,,10,20"},
      {ControlWheel{-3, 1}, "4,-3,,,"},
      {ControlAlive{}, "5,,,,"},
      {ControlMove{-5, 2}, "6,,,-5,2"},
      {ControlLook{true}, "7,,1,,"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_control_record({99, 42, c.kind}), c.text);
  }
}

TEST(ControlKeys, TableHoldsEightyKeysWithTheirScanCodes) {
  EXPECT_EQ(CONTROL_KEYS.size(), 80u);
  const std::pair<const char*, std::uint16_t> rows[] = {
      {"Escape", 0x0001},  {"Digit0", 0x000B}, {"KeyA", 0x001E},         {"Enter", 0x001C},
      {"F11", 0x0057},     {"F12", 0x0058},    {"ControlRight", 0x801D}, {"AltRight", 0x8038},
      {"ArrowUp", 0x8048}, {"Delete", 0x8053}, {"KeyZ", 0x002C},         {"Slash", 0x0035}};
  // Bit 0x8000 marks an extended key: ArrowUp is scan code 0x48 with that bit set. Names are
  // matched with their case, so keya finds nothing.
  for (const auto& [name, code] : rows) {
    EXPECT_EQ(control_key_code(name), code) << name;
  }
  EXPECT_FALSE(control_key_code("keya"));
  EXPECT_FALSE(control_key_code("Numpad0"));
}

TEST(HeldInputs, PairsEveryDownWithOneUp) {
  HeldInputs held;
  // Each call answers whether it changed anything, so a caller that forwards only the true ones
  // sends no repeated down and no stray up.
  EXPECT_TRUE(held.press(HeldKind::Key, 30));
  EXPECT_FALSE(held.press(HeldKind::Key, 30));
  EXPECT_TRUE(held.press(HeldKind::Button, 30));  // same code, other kind
  EXPECT_TRUE(held.release(HeldKind::Key, 30));
  EXPECT_FALSE(held.release(HeldKind::Key, 30));
  ASSERT_EQ(held.held().size(), 1u);
  EXPECT_EQ(held.held()[0].first, HeldKind::Button);
}

TEST(ControlScript, ParsesStepsAndExpandsTap) {
  auto parsed = parse_control_script(
      "tap KeyA\n"
      "# a comment\r\n"
      "\n"
      "wait 0   # trailing\n"
      "move 0 65535\n"
      "rel -32768 +32767\n"
      "wheel -100\n"
      "circle 1000 30\n"
      "button middle down\n"
      "up ArrowUp");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  // The tap becomes three steps, down, a wait of 30 and up, so eight script lines give ten steps.
  // The last line counts without a newline.
  const std::vector<ControlStep> expected = {
      StepKey{0x1E, true},     StepWait{30},    StepKey{0x1E, false}, StepWait{0},         StepPointer{0, 65535},
      StepMove{-32768, 32767}, StepWheel{-100}, StepCircle{1000, 30}, StepButton{3, true}, StepKey{0x8048, false}};
  EXPECT_EQ(parsed.value(), expected);

  for (const char* empty : {"", "# only\n\n   \n# comments"}) {
    auto steps = parse_control_script(empty);
    ASSERT_TRUE(steps.ok());
    EXPECT_TRUE(steps.value().empty());
  }
}

TEST(ControlScript, ErrorsNameLineMessageAndText) {
  // The quoted text is the line without its comment but with its spaces, and quotes and
  // backslashes in it are escaped. "-1" is a number out of range, while "1e3", "+" and a value too
  // big to hold are not numbers. When both the button name and the direction are wrong, the name
  // is reported.
  struct Case {
    const char* script;
    const char* error;
  } cases[] = {
      {"wait 1\n  move 10   # note", "line 2: move takes 2 word(s): \"  move 10   \""},
      {"wheel 101", "line 1: out of -100..=100: \"wheel 101\""},
      {"wait -1", "line 1: out of 0..=3600000: \"wait -1\""},
      {"circle 1000 0", "line 1: out of 1..=1000: \"circle 1000 0\""},
      {"wait 1e3", "line 1: not a number: \"wait 1e3\""},
      {"wait +", "line 1: not a number: \"wait +\""},
      {"wait 99999999999999999999", "line 1: not a number: \"wait 99999999999999999999\""},
      {"button left sideways", "line 1: a button goes down or up: \"button left sideways\""},
      {"button back down", "line 1: a button is left, right or middle: \"button back down\""},
      {"button back sideways", "line 1: a button is left, right or middle: \"button back sideways\""},
      {"down keya", "line 1: not a key control sends: \"down keya\""},
      {"jump 1", "line 1: unknown op: \"jump 1\""},
      {"Wait 1", "line 1: unknown op: \"Wait 1\""},
      {"tap \"Key\\A\"", "line 1: not a key control sends: \"tap \\\"Key\\\\A\\\"\""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_control_script(c.script);
    ASSERT_FALSE(parsed.ok()) << c.script;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

}  // namespace
}  // namespace tovrin::stream
