/*
 * Checks how the AV1 helpers read, filter and rewrite temporal units, mostly on bitstreams built
 * by hand. Header bodies are packed bit by bit, wrapped with an OBU header byte and size, then
 * joined into units that hold exactly the shape a test needs. The writers for the sequence and
 * frame headers must agree with each other, since the flags and field widths in the first decide
 * which bits the second contains. Tests of refused input also compare the buffer with its earlier
 * contents, because a failed call has to leave it alone. The last test runs the helpers on a clip
 * from a real encoder.
 */
#include "stream/media/encode/av1_tools.h"

#include <gtest/gtest.h>

#include "stream/media/encode/av1_sequence_header.h"
#include "stream/media/tests/test_clips.h"

namespace tovrin::stream_media {
namespace {

// Packs fields most significant bit first with no alignment between them, so a field may cross a
// byte boundary. Unused low bits of the last byte stay zero.
class BitWriter {
 public:
  BitWriter& put(std::uint32_t value, unsigned bits) {
    // Counts down from the top bit, and a width of 0 writes nothing. On an empty writer put(5, 3)
    // sets bits 7 and 5 of the first byte, giving 0xA0.
    for (unsigned i = bits; i-- > 0;) {
      if (pos_ % 8 == 0) {
        bytes_.push_back(0);
      }
      bytes_.back() |= static_cast<std::uint8_t>(((value >> i) & 1u) << (7 - pos_ % 8));
      ++pos_;
    }
    return *this;
  }
  Bytes bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  unsigned pos_ = 0;
};

// Variations on the default sequence header. Set decoder_model only together with timing: the
// model's fields are nested inside the timing block, while its later one-bit flag is written
// without looking at timing.
struct SeqShape {
  bool timing = false;
  bool decoder_model = false;
  bool truncate_after_size = false;
};

// A 1920x1080 sequence header payload with order hints (7 bits) and per-frame screen tools.
Bytes seq_payload(SeqShape shape = {}) {
  BitWriter w;
  w.put(0, 3).put(0, 1).put(0, 1);  // profile, still, reduced
  w.put(shape.timing, 1);
  if (shape.timing) {
    w.put(1, 32).put(60, 32).put(0, 1);  // no equal picture interval
    w.put(shape.decoder_model, 1);
    if (shape.decoder_model) {
      // Lengths are stored minus one, so the value 4 comes back as the presentation_time_length of
      // 5 that ParseStatus expects.
      w.put(4, 5).put(1, 32).put(4, 5).put(4, 5);
    }
  }
  w.put(0, 1).put(0, 5);  // initial display delay, one operating point
  // Level 8 is above 7, which is what makes the single tier bit after it part of the header. With
  // a lower level that bit would shift every later field by one.
  w.put(0, 12).put(8, 5).put(0, 1);
  if (shape.decoder_model) {
    w.put(0, 1);
  }
  // The two 4-bit values give the width of the size fields minus one: 10 means 11 bits each. The
  // sizes are also stored minus one, so 1919 and 1079 stand for 1920x1080.
  w.put(10, 4).put(10, 4).put(1919, 11).put(1079, 11);
  if (!shape.truncate_after_size) {
    w.put(0, 1).put(0, 3).put(0, 4);  // no frame ids, sb/filter/edge, compound tools
    w.put(1, 1).put(0, 2);            // order hint on
    // Each "choose" bit leaves the decision to the frame header, which the parser reports as 2.
    // The integer mv bit is present only because screen tools are not forced off.
    w.put(1, 1).put(1, 1);            // choose screen tools, choose integer mv
    w.put(6, 3);                      // order hint bits 7
    w.put(0, 16);                     // fields not read
  }
  return w.bytes();
}

// Wraps a payload as an OBU that carries its own size. Type 1 becomes 0x0A and type 6 becomes
// 0x32, since 0x02 is the has-size flag.
Bytes obu(int type, const Bytes& payload) {
  Bytes out{static_cast<std::uint8_t>((type << 3) | 0x02)};
  std::size_t n = payload.size();
  // LEB128, seven bits at a time, low bits first: 200 becomes 0xC8 0x01. The body runs at least
  // once, so an empty payload still gets its size byte of 0.
  do {
    std::uint8_t b = n & 0x7F;
    n >>= 7;
    out.push_back(static_cast<std::uint8_t>(b | (n ? 0x80 : 0)));
  } while (n);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Writes the start of a frame header that fits seq_payload's choices; w and h count only when
// size_override is set. Type 0 is a key frame, 1 an inter frame, 2 intra-only and 3 a switch
// frame.
Bytes frame_payload(int frame_type, bool show, bool size_override, std::uint32_t w = 0, std::uint32_t h = 0) {
  BitWriter b;
  b.put(0, 1).put(frame_type, 2).put(show, 1);
  if (!show) {
    b.put(1, 1);  // showable
  }
  // A shown key frame and a switch frame are error resilient by definition, so the bit is absent
  // for them. Writing it anyway would move the size fields.
  if (!(frame_type == 0 && show) && frame_type != 3) {
    b.put(0, 1);  // error resilient
  }
  b.put(0, 1);  // disable cdf update
  b.put(0, 1);  // allow screen content tools
  // The seven zero bits are the order hint. Their number must equal the order hint length declared
  // in seq_payload.
  b.put(size_override, 1).put(0, 7);
  if (!(frame_type == 0 && show)) {
    b.put(0xFF, 8);
  }
  if (size_override) {
    // Eleven bits each, as in the sequence header, and again stored minus one.
    b.put(w - 1, 11).put(h - 1, 11);
  }
  b.put(0, 8);
  return b.bytes();
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// A temporal delimiter: type 2 with the size flag is 0x12, followed by a size of zero.
const Bytes kTd{0x12, 0x00};

TEST(Av1SequenceHeader, FrameSizes) {
  struct Case {
    const char* name;
    Bytes unit;
    bool found;
    std::uint32_t w, h;
  };
  const Bytes seq = obu(1, seq_payload());
  // A size is expected only when a readable sequence header comes with an intra frame, and the
  // frame's own size wins over the declared one. The nine-byte row spells the size 5 as 0x85,
  // seven 0x80 bytes and 0x00.
  const Case cases[] = {
      {"key frame, declared size", cat({kTd, seq, obu(6, frame_payload(0, true, false))}), true, 1920, 1080},
      {"key frame, own size", cat({kTd, seq, obu(6, frame_payload(0, true, true, 1280, 720))}), true, 1280, 720},
      {"intra-only frame header", cat({seq, obu(3, frame_payload(2, false, true, 640, 360))}), true, 640, 360},
      {"inter frame", cat({kTd, seq, obu(6, frame_payload(1, true, false))}), false, 0, 0},
      {"no sequence header", cat({kTd, obu(6, frame_payload(0, true, false))}), false, 0, 0},
      {"unsized OBUs", Bytes{0x08, 0x00, 0x00, 0x30, 0x10}, false, 0, 0},
      {"truncated sequence header",
       cat({obu(1, seq_payload({.truncate_after_size = true})), obu(6, frame_payload(0, true, false))}), false, 0, 0},
      {"decoder model info",
       cat({obu(1, seq_payload({.timing = true, .decoder_model = true})), obu(6, frame_payload(0, true, false))}),
       false, 0, 0},
      {"nine-byte size", cat({Bytes{0x0A, 0x85, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, seq_payload()}), false,
       0, 0},
  };
  for (const auto& c : cases) {
    const auto got = find_av1_sequence_header(c.unit);
    EXPECT_EQ(got.found, c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(got.width, c.w) << c.name;
      EXPECT_EQ(got.height, c.h) << c.name;
    }
  }
}

TEST(Av1SequenceHeader, ParseStatus) {
  const auto full = parse_av1_sequence_header(seq_payload());
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.max_width, 1920u);
  EXPECT_EQ(full.order_hint_bits, 7u);
  EXPECT_EQ(full.screen_content_tools, 2);
  EXPECT_EQ(full.integer_mv, 2);
  // The size fields end at bit 60, so only four padding bits follow before the payload runs out.
  // Status 0 marks this case: the later fields are lost, but the size already read is kept. Status
  // 2 below is for input too short to give a size.
  const auto truncated = parse_av1_sequence_header(seq_payload({.truncate_after_size = true}));
  EXPECT_EQ(truncated.status, 0);
  EXPECT_EQ(truncated.max_height, 1080u);
  const auto model = parse_av1_sequence_header(seq_payload({.timing = true, .decoder_model = true}));
  EXPECT_EQ(model.max_width, 1920u);
  EXPECT_TRUE(model.decoder_model_info_present);
  EXPECT_EQ(model.presentation_time_length, 5u);
  EXPECT_EQ(parse_av1_sequence_header(Bytes{}).status, 2);
  EXPECT_EQ(parse_av1_sequence_header(Bytes{0x00, 0x00}).status, 2);
}

TEST(Av1Obus, ParseShapes) {
  const Bytes seq = obu(1, seq_payload());
  const Bytes frame = obu(6, Bytes{0x10, 0x20});
  EXPECT_TRUE(parse_av1_obus(kTd).empty());
  EXPECT_FALSE(is_av1_packetizable(kTd));

  Bytes unit = cat({kTd, seq, frame});
  const auto obus = parse_av1_obus(unit);
  ASSERT_EQ(obus.size(), 2u);
  // The offset is 2 because the skipped delimiter still takes up two bytes of the unit. The OBU's
  // size includes its header and size bytes, not just the payload.
  EXPECT_EQ(obus[0], (Av1Obu{2, seq.size(), 1, true}));
  EXPECT_TRUE(drop_skipped_av1_obus(unit));
  EXPECT_EQ(unit, cat({seq, frame}));
  EXPECT_FALSE(drop_skipped_av1_obus(unit));

  // An unsized OBU in the middle swallows the rest.
  const Bytes swallow = cat({seq, Bytes{0x30, 0x10}, frame});
  const auto two = parse_av1_obus(swallow);
  ASSERT_EQ(two.size(), 2u);
  // 0x30 is type 6 without the size flag, so it runs to the end of the unit: its own 2 bytes plus
  // the 4 of the frame make 6.
  EXPECT_EQ(two[1].size, 2 + frame.size());
  EXPECT_FALSE(two[1].has_size_field);

  // The last OBU claims five payload bytes and has one. The whole unit is then refused, including
  // the good sequence header before it.
  EXPECT_TRUE(parse_av1_obus(cat({seq, Bytes{0x32, 0x05, 0x00}})).empty());
  // LEB128: nine bytes with the last one ending is fine, ten are not.
  EXPECT_EQ(parse_av1_obus(Bytes{0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}).size(), 1u);
  EXPECT_TRUE(parse_av1_obus(Bytes{0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}).empty());
}

TEST(Av1Obus, SequenceHeaderKeepAndPrepend) {
  const Bytes seq = obu(1, seq_payload());
  const Bytes frame = obu(6, Bytes{0x10});
  // A marker byte, to show that a unit without a sequence header leaves the kept one untouched.
  Bytes kept{0xEE};
  EXPECT_FALSE(keep_av1_sequence_header(frame, kept));
  EXPECT_EQ(kept, Bytes{0xEE});
  EXPECT_TRUE(keep_av1_sequence_header(cat({kTd, seq, frame}), kept));
  EXPECT_EQ(kept, seq);

  Bytes unit = frame;
  prepend_av1_sequence_header(unit, seq);
  EXPECT_EQ(unit, cat({seq, frame}));
  // A unit that already starts with a sequence header is left as it is, so prepending twice does
  // not double it.
  prepend_av1_sequence_header(unit, seq);
  EXPECT_EQ(unit, cat({seq, frame}));
  Bytes empty;
  prepend_av1_sequence_header(empty, seq);
  EXPECT_TRUE(empty.empty());

  std::uint32_t w = 0;
  std::uint32_t h = 0;
  EXPECT_TRUE(parse_av1_frame_size(unit, w, h));
  EXPECT_EQ(w, 1920u);
  EXPECT_EQ(h, 1080u);
  // Reduced still picture header: the size follows five bits of level.
  BitWriter reduced;
  // The value 8 gives 9-bit sizes, and 99 and 49 are stored minus one, hence 100x50.
  reduced.put(0, 3).put(1, 1).put(1, 1).put(0, 5).put(8, 4).put(8, 4).put(99, 9).put(49, 9);
  EXPECT_TRUE(parse_av1_frame_size(obu(1, reduced.bytes()), w, h));
  EXPECT_EQ(w, 100u);
  EXPECT_EQ(h, 50u);
  w = h = 7;
  EXPECT_FALSE(parse_av1_frame_size(obu(1, Bytes{0x00}), w, h));
  EXPECT_EQ(w, 7u);
}

// Twelve bytes: the length in little-endian order, then eight zero bytes of timestamp. A length of
// 300 starts with 0x2C 0x01.
Bytes ivf_frame_header(std::uint32_t length) {
  return Bytes{static_cast<std::uint8_t>(length),
               static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 24),
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0};
}

TEST(Av1Obus, ContainerShapesNormalise) {
  const Bytes seq = obu(1, seq_payload());
  const Bytes frame = obu(6, Bytes{0x10, 0x20, 0x30});
  const Bytes plain = cat({seq, frame});

  Bytes framed = cat({ivf_frame_header(static_cast<std::uint32_t>(plain.size())), plain});
  EXPECT_TRUE(strip_ivf_frame_header(framed));
  EXPECT_EQ(framed, plain);
  // The length must equal the bytes that follow exactly; one less is enough for the header not to
  // be recognised.
  Bytes off_by_one = cat({ivf_frame_header(static_cast<std::uint32_t>(plain.size() - 1)), plain});
  const Bytes before = off_by_one;
  EXPECT_FALSE(strip_ivf_frame_header(off_by_one));
  EXPECT_EQ(off_by_one, before);

  Bytes file_header(32, 0);
  std::copy_n("DKIF", 4, file_header.begin());
  // The frame length includes the delimiter's two bytes. Normalising removes both headers and then
  // the delimiter, which leaves the plain unit.
  Bytes file = cat({file_header, ivf_frame_header(static_cast<std::uint32_t>(plain.size() + 2)), kTd, plain});
  normalize_av1_access_unit(file);
  EXPECT_EQ(file, plain);

  // Annex B: temporal unit size, frame unit size, then OBUs with their lengths.
  auto leb = [](std::size_t n) { return Bytes{static_cast<std::uint8_t>(n)}; };
  const Bytes frame_unit = cat({leb(kTd.size()), kTd, leb(seq.size()), seq, leb(frame.size()), frame});
  // The outer size covers the inner size byte too: the frame unit is 24 bytes, so the temporal
  // unit is 25. The refused variant below says 26, one more than there is.
  Bytes annexb = cat({leb(frame_unit.size() + 1), leb(frame_unit.size()), frame_unit});
  EXPECT_TRUE(convert_av1_annexb(annexb));
  EXPECT_EQ(annexb, cat({kTd, seq, frame}));
  Bytes bad = cat({leb(frame_unit.size() + 2), leb(frame_unit.size()), frame_unit});
  const Bytes bad_before = bad;
  EXPECT_FALSE(convert_av1_annexb(bad));
  EXPECT_EQ(bad, bad_before);
}

TEST(Av1Obus, RealEncoderClip) {
  const auto clip = testing::make_clip(
      "-f lavfi -i testsrc=size=96x64:rate=10 -frames:v 3 -c:v libaom-av1 -cpu-used 8 -f ivf", "clip.ivf");
  const auto frames = testing::ivf_frames(clip);
  ASSERT_FALSE(frames.empty());
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  EXPECT_TRUE(parse_av1_frame_size(frames[0], w, h));
  EXPECT_EQ(w, 96u);
  EXPECT_EQ(h, 64u);
  const auto size = find_av1_sequence_header(frames[0]);
  EXPECT_TRUE(size.found);
  EXPECT_EQ(size.width, 96u);
  EXPECT_EQ(size.height, 64u);
  // The whole file up to its first frame comes out as that frame's OBUs, delimiter dropped.
  Bytes head(clip.begin(), clip.begin() + static_cast<long>(32 + 12 + frames[0].size()));
  normalize_av1_access_unit(head);
  Bytes expected = frames[0];
  drop_skipped_av1_obus(expected);
  EXPECT_EQ(head, expected);
  EXPECT_NE(head[0], 0x12);
}

}  // namespace
}  // namespace tovrin::stream_media
