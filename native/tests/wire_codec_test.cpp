/*
 * Checks the wire format from both ends: encoded values are compared with stored byte vectors,
 * records are encoded and read back, and hand-written buffers are decoded to see what is accepted
 * and what is refused. Decoding goes through one helper that reads a single value and then
 * requires the buffer to be used up. The golden vectors fix the bytes themselves, which a round
 * trip can't do, since an encoder and decoder changed in the same way would still agree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "native/src/bridge_records.h"
#include "native/src/wire_codec.h"
#include "native/tests/golden_vectors.h"

namespace tovrin::native {
namespace {

Bytes hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) {
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

// The finish call after the read is what refuses leftover bytes: a float followed by one more byte
// reads well as a float and fails only there.
template <typename T>
T decode_all(const Bytes& buffer) {
  Decoder d(buffer.data(), buffer.size());
  T v = read_value<T>(d);
  d.finish(static_cast<std::int64_t>(buffer.size()));
  return v;
}

// Only a DecodeFailure passes; another exception, such as a failed allocation, fails the test.
template <typename T>
void expect_decode_fails(const Bytes& buffer) {
  EXPECT_THROW(decode_all<T>(buffer), DecodeFailure);
}

TEST(WireCodec, GoldenVectors) {
  const std::map<std::string, Bytes> golden = testing::read_golden_vectors(TOVRIN_WIRE_GOLDEN);
  const std::map<std::string, Bytes> ours{
      {"text_empty", encode_value(std::string())},
      {"text_abc", encode_value(std::string("abc"))},
      {"option_text_absent", encode_value(std::optional<std::string>())},
      {"option_text_empty", encode_value(std::optional<std::string>(""))},
      {"u16_1234", encode_value(std::uint16_t{0x1234})},
      {"i32_minus_2", encode_value(std::int32_t{-2})},
      {"u64_0102030405060708", encode_value(std::uint64_t{0x0102030405060708})},
      {"f32_one", encode_value(1.0f)},
      {"i16_list_1_minus_1", encode_value(std::vector<std::int16_t>{1, -1})},
      {"bool_true", encode_value(true)},
      {"ptt_event_ready", encode_value(PttEvent::ready())},
      {"ptt_event_held_true", encode_value(PttEvent::held_now(true))},
      {"ptt_shortcut_x2_ctrl", encode_value(PttShortcut{{PttKey::Kind::X2, 0}, true, false, false})},
      {"ptt_shortcut_key_65_ctrl", encode_value(PttShortcut{{PttKey::Kind::Key, 65}, true, false, false})},
      {"child_state_ended_3", encode_value(ChildState{ChildState::Kind::Ended, 3})},
      {"sink_port_minus_42", encode_value(StreamSinkPort{-42})},
  };
  // Equal sizes plus every name found below mean that both maps hold the same names, so a vector
  // added on one side alone fails the test.
  ASSERT_EQ(golden.size(), ours.size());
  for (const auto& [name, bytes] : ours) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(golden.count(name));
    EXPECT_EQ(bytes, golden.at(name));
  }
}

TEST(WireCodec, RecordSizesMatchTheirLayouts) {
  EXPECT_EQ(encode_value(CaptureSettings{}).size(), 21u);
  EXPECT_EQ(encode_value(CaptureState{}).size(), 54u);
  EXPECT_EQ(encode_value(CaptureHealth{}).size(), 17u);
  EXPECT_EQ(encode_value(RenderState{}).size(), 54u);
  EXPECT_EQ(encode_value(DuckEvent{}).size(), 5u);
}

TEST(WireCodec, RecordsRoundTrip) {
  AudioEndpointSnapshot endpoint{
      "id",  "Speakers", true, false, {{7, "game", AudioSessionState::Inactive, 0.5f, 1, true}}, "48000 Hz 2 ch 32 bit",
      0.75f, -3.5f,      0.25f};
  EXPECT_EQ(decode_all<AudioEndpointSnapshot>(encode_value(endpoint)), endpoint);
  VoiceNoteEvent done = VoiceNoteEvent::done({1, 2}, 1500, {9});
  EXPECT_EQ(decode_all<VoiceNoteEvent>(encode_value(done)), done);
  MicConsent consent{"Allow", std::nullopt, "Deny", ""};
  EXPECT_EQ(decode_all<MicConsent>(encode_value(consent)), consent);
  CaptureSettings settings{true, true, false, 2, 0.5f, false, true, 0.7f, 250, true, false, true};
  EXPECT_EQ(decode_all<CaptureSettings>(encode_value(settings)), settings);
  RenderRecording rec{48000, {0.5f, -0.25f}};
  EXPECT_EQ(decode_all<RenderRecording>(encode_value(rec)), rec);
}

TEST(WireCodec, LenientReadsTheWriterNeverProduces) {
  EXPECT_TRUE(decode_all<bool>(hex({2})));
  auto some = decode_all<std::optional<std::uint8_t>>(hex({7, 9}));
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(*some, 9);
  // NaN is unequal to itself, so the result can't be checked with EXPECT_EQ.
  float nan = decode_all<float>(encode_value(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_TRUE(std::isnan(nan));
  // The 9 sits at offset 3, after three flag bytes, and the four bytes after it are 1.0f in
  // little-endian order; the buffer has the 21 bytes the size test expects.
  EXPECT_EQ(decode_all<CaptureSettings>(hex({1, 1, 1, 9, 0, 0, 0x80, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}))
                .compressor,
            9);  // the body, not the codec, caps the mode
  // A session state the reader does not know is an expired session, not a lost snapshot.
  for (const Bytes& unknown : {hex({3, 0, 0, 0}), hex({0xff, 0xff, 0xff, 0xff})}) {
    Bytes session = encode_value(AudioSessionSnapshot{7, "game", AudioSessionState::Active, 0.5f, 1, true});
    // Offset 12 is four bytes of pid, four of string length and four for "game"; a name of another
    // length would move the state.
    std::copy(unknown.begin(), unknown.end(), session.begin() + 12);  // after the pid and the name
    // The fields after the state must come back unchanged, so an unknown state still has to
    // consume its four bytes.
    EXPECT_EQ(decode_all<AudioSessionSnapshot>(session),
              (AudioSessionSnapshot{7, "game", AudioSessionState::Expired, 0.5f, 1, true}));
  }
}

TEST(WireCodec, MalformedBuffersFail) {
  expect_decode_fails<float>(hex({0, 0, 0x80}));                           // ends inside an f32
  expect_decode_fails<float>(hex({0, 0, 0x80, 0x3f, 0}));                  // one byte left over
  // 0xc3 opens a two-byte sequence, but 0x28 is no continuation byte.
  expect_decode_fails<std::string>(hex({2, 0, 0, 0, 0xc3, 0x28}));         // not UTF-8
  expect_decode_fails<std::string>(hex({5, 0, 0, 0, 'a'}));                // shorter than its length
  expect_decode_fails<std::string>(hex({0xff, 0xff, 0xff, 0xff}));         // negative length
  // The count reads as 2147483647 with no bytes behind it, and must end in DecodeFailure, not in
  // an allocation error.
  expect_decode_fails<std::vector<float>>(hex({0xff, 0xff, 0xff, 0x7f}));  // huge count, no items
  expect_decode_fails<PttKey>(hex({7, 0, 0, 0}));
  expect_decode_fails<PttKey>(hex({4, 0, 0, 0}));
  // As a session state these four bytes decode to Expired; as a key kind they must fail.
  expect_decode_fails<PttKey>(hex({0xff, 0xff, 0xff, 0xff}));
  expect_decode_fails<ChildState>(hex({1, 0, 0, 0, 3}));
  // The flag says a value follows, but the four bytes of the number are absent.
  expect_decode_fails<std::optional<std::uint32_t>>(hex({1}));
}

TEST(WireCodec, StreamSinkPortText) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> port;
  };
  const Case cases[] = {
      {"17", 17},
      {"+17", 17},
      {"-17", -17},
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A port travels as a length-prefixed string, so the text rules are tested by encoding plain
    // text and decoding it as a port.
    Bytes buffer = encode_value(std::string(c.text));
    if (c.port) {
      EXPECT_EQ(decode_all<StreamSinkPort>(buffer).port, *c.port);
    } else {
      expect_decode_fails<StreamSinkPort>(buffer);
    }
  }
}

}  // namespace
}  // namespace tovrin::native
