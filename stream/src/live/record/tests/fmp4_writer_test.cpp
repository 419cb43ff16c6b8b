/*
 * Drives the fragmented MP4 writer with tiny handmade H.264 units and filler sound, then parses
 * the bytes it wrote and checks box sizes, field offsets and sample tables. Opening a writer over
 * a byte vector stores the init segment at once; pushed samples stay buffered until a fragment is
 * cut, and write_index flushes what is left and appends the seek index. The helpers fragments and
 * runs turn the bytes back into per-track lists. Video times count 90000 ticks a second and sound
 * times 48000, so the expected numbers mix both scales.
 */
#include "stream/src/live/record/fmp4_writer.h"

#include <gtest/gtest.h>

#include "stream/src/live/record/tests/boxes.h"
#include "stream/src/live/record/tests/test_media.h"

namespace tovrin::stream {
namespace {

using testing::be16;
using testing::be32;
using testing::be64;
using testing::Box;
using testing::children;
using testing::MemorySink;
using testing::of_type;
using Bytes = std::vector<std::uint8_t>;

// Bytes 1 to 3 (0x64, 0x00, 0x2A) must reappear in the avcC box, so changing them means changing
// the init segment test too.
const Bytes kSps{0x67, 0x64, 0x00, 0x2A, 0xAC, 0xD9};
const Bytes kPps{0x68, 0xEE, 0x3C, 0x80};

// Puts a four-byte start code before each NAL unit. The writer replaces it with a four-byte
// length, so a unit of n bytes takes n + 4 bytes in a sample.
Bytes annexb(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& nal : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}
// The slice is three bytes long, so with the stored parameter sets left out this unit becomes a
// 7-byte sample.
Bytes key_unit(const Bytes& sps = kSps, const Bytes& pps = kPps) {
  return annexb({sps, pps, {0x65, 0x88, 0x84}});
}
// One four-byte slice and no parameter sets: an 8-byte sample once the length is in front.
Bytes delta_unit() {
  return annexb({{0x41, 0x9A, 0x02, 0x03}});
}

// The order is Mix, Game, Voices, giving track ids 2, 3 and 4 after the video's 1. Only Mix has
// 192000, which lets the init segment test notice swapped tracks.
std::array<SoundTrackConfig, 3> sound() {
  return {SoundTrackConfig{{0x11, 0x90}, 192000}, SoundTrackConfig{{0x11, 0x90}, 128000},
          SoundTrackConfig{{0x11, 0x90}, 128000}};
}

// The sink writes through the address of file, so callers declare the vector before the writer and
// it outlives it. A budget makes the sink run out of room; the default never does in these tests.
std::unique_ptr<Fmp4Writer> open(Bytes& file, std::size_t budget = SIZE_MAX, std::uint16_t w = 320,
                                 std::uint16_t h = 240) {
  auto made = Fmp4Writer::write_init(std::make_unique<MemorySink>(&file, budget), key_unit(), w, h, sound());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Fmp4Writer>>(made));
  // If write_init returned an error, std::get throws here and the calling test fails instead of
  // going on with no writer.
  return std::move(std::get<std::unique_ptr<Fmp4Writer>>(made));
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On a missing box
// the caller gets an empty Box and carries on, so later mismatches may only follow from this first
// failure.
Box only(const std::vector<Box>& boxes, const std::string& type) {
  auto found = of_type(boxes, type);
  EXPECT_EQ(found.size(), 1u) << type;
  return found.empty() ? Box{} : found[0];
}

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodesAndTrimsZeros) {
  // The two 9s precede the first start code and belong to no unit. Four zeros follow {0x67, 1}:
  // three are part of the next start code and the spare one is trimmed. Two start codes in a row
  // near the end give the empty third unit.
  const Bytes bytes{9, 9, 0, 0, 1, 0x67, 1, 0, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0, 0, 0, 1, 0x65};
  const auto units = annexb_nal_units(bytes);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 1}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 2}));
  EXPECT_TRUE(units[2].empty());
  EXPECT_EQ(Bytes(units[3].begin(), units[3].end()), (Bytes{0x65}));
  // Without a start code there are no units, whatever the bytes are.
  EXPECT_TRUE(annexb_nal_units(Bytes{1, 2, 3, 0, 0}).empty());
}

TEST(Fmp4Writer, InitSegmentMatchesTheBoxTables) {
  Bytes file;
  auto writer = open(file);
  const auto top = children(file, 0, file.size());
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].type, "ftyp");
  // 8 bytes of header, 4 of major brand, 4 of minor version and four compatible brands of 4 bytes
  // each make 32.
  EXPECT_EQ(top[0].size, 32u);
  EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 12), "isom");
  EXPECT_EQ(be32(file, 12), 0x200u);
  EXPECT_EQ(std::string(file.begin() + 16, file.begin() + 32), "isomiso6avc1mp41");
  EXPECT_EQ(writer->offset(), file.size());

  const auto moov = children(file, top[1]);
  // One mvhd, four trak and one mvex, in that order; the track loop below relies on it when it
  // reads moov[i + 1].
  ASSERT_EQ(moov.size(), 6u);
  EXPECT_EQ(moov[0].type, "mvhd");
  EXPECT_EQ(moov[0].size, 108u);
  EXPECT_EQ(be32(file, moov[0].at + 20), 1000u);
  // The last field of mvhd is the next free track id, one past the four in use.
  EXPECT_EQ(be32(file, moov[0].at + 104), 5u);
  EXPECT_EQ(moov[5].type, "mvex");
  // 8 bytes of header plus one 32-byte trex for each of the four tracks.
  EXPECT_EQ(moov[5].size, 136u);

  struct Expect {
    const char* name;
    const char* handler;
    std::uint32_t timescale, flags;
    std::uint16_t group, volume;
  };
  // Flag 1 means enabled and 2 means used in the movie, so Mix is the sound that plays by default
  // while Game and Voices are present but off. The shared group 1 marks the three as alternatives
  // to each other. Volume 0x100 is 1.0 in 8.8 fixed point.
  const Expect tracks[] = {{"Video", "vide", 90000, 3, 0, 0},
                           {"Mix", "soun", 48000, 3, 1, 0x100},
                           {"Game", "soun", 48000, 2, 1, 0x100},
                           {"Voices", "soun", 48000, 2, 1, 0x100}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(tracks[i].name);
    const Box& trak = moov[i + 1];
    ASSERT_EQ(trak.type, "trak");
    const auto in_trak = children(file, trak);
    const Box tkhd = only(in_trak, "tkhd");
    EXPECT_EQ(tkhd.size, 92u);
    // The mask removes the version byte that shares this word with the flags.
    EXPECT_EQ(be32(file, tkhd.at + 8) & 0xFFFFFF, tracks[i].flags);
    EXPECT_EQ(be32(file, tkhd.at + 20), i + 1);
    EXPECT_EQ(be16(file, tkhd.at + 42), tracks[i].group);
    EXPECT_EQ(be16(file, tkhd.at + 44), tracks[i].volume);
    // Width and height are 16.16 fixed point, hence the shift; sound tracks have no picture and
    // hold 0.
    EXPECT_EQ(be32(file, tkhd.at + 84), i == 0 ? 320u << 16 : 0u);
    EXPECT_EQ(be32(file, tkhd.at + 88), i == 0 ? 240u << 16 : 0u);
    const auto mdia = children(file, only(in_trak, "mdia"));
    const Box mdhd = only(mdia, "mdhd");
    EXPECT_EQ(mdhd.size, 32u);
    EXPECT_EQ(be32(file, mdhd.at + 20), tracks[i].timescale);
    EXPECT_EQ(be16(file, mdhd.at + 28), 0x55C4);
    const Box hdlr = only(mdia, "hdlr");
    const std::string name = tracks[i].name;
    // 32 bytes come before the name and one terminating zero after it, so "Video" gives 38.
    EXPECT_EQ(hdlr.size, 33u + name.size());
    EXPECT_EQ(std::string(file.begin() + static_cast<std::ptrdiff_t>(hdlr.at + 16),
                          file.begin() + static_cast<std::ptrdiff_t>(hdlr.at + 20)),
              tracks[i].handler);
    EXPECT_EQ(std::string(file.begin() + static_cast<std::ptrdiff_t>(hdlr.at + 32),
                          file.begin() + static_cast<std::ptrdiff_t>(hdlr.at + 32 + name.size())),
              name);
    EXPECT_EQ(file[hdlr.at + hdlr.size - 1], 0);
    const auto minf = children(file, only(mdia, "minf"));
    EXPECT_EQ(only(minf, i == 0 ? "vmhd" : "smhd").size, i == 0 ? 20u : 16u);
    EXPECT_EQ(only(minf, "dinf").size, 36u);
    const auto stbl = children(file, only(minf, "stbl"));
    ASSERT_EQ(stbl.size(), 5u);
    // 16 bytes hold only the header, version with flags, and a count, so this table has no
    // entries. The samples are described in the fragments instead.
    EXPECT_EQ(stbl[1].size, 16u);
    EXPECT_EQ(stbl[3].size, 20u);
    // The children of stsd start after its 8-byte header, 4 bytes of version and flags, and the
    // 4-byte entry count.
    const auto entries = children(file, stbl[0], 16);
    ASSERT_EQ(entries.size(), 1u);
    if (i == 0) {
      EXPECT_EQ(entries[0].type, "avc1");
      // An avc1 entry has 86 bytes of fixed fields, its header included, before its child boxes.
      const auto avcc = children(file, entries[0], 86);
      ASSERT_EQ(avcc.size(), 1u);
      // 19 is the 8-byte header, 6 fixed bytes, a 2-byte SPS length, the PPS count and a 2-byte
      // PPS length. With 6 bytes of SPS and 4 of PPS the box is 29 bytes.
      EXPECT_EQ(avcc[0].size, 19u + kSps.size() + kPps.size());
      EXPECT_EQ(entries[0].size, 86u + avcc[0].size);
      const std::size_t c = avcc[0].at + 8;
      // Version 1, then profile, compatibility and level copied from the SPS. The low two bits of
      // 0xFF hold the length size minus one, so 3 means four-byte lengths; the low five bits of
      // 0xE1 say there is one SPS.
      EXPECT_EQ((Bytes{file[c], file[c + 1], file[c + 2], file[c + 3], file[c + 4], file[c + 5]}),
                (Bytes{1, 0x64, 0x00, 0x2A, 0xFF, 0xE1}));
      EXPECT_EQ(be16(file, entries[0].at + 32), 320);
      EXPECT_EQ(be16(file, entries[0].at + 34), 240);
    } else {
      // A 2-byte AudioSpecificConfig: esds 39 bytes, descriptor lengths 25, 17 and 2.
      EXPECT_EQ(entries[0].type, "mp4a");
      EXPECT_EQ(entries[0].size, 75u);
      const Box esds = children(file, entries[0], 36).at(0);
      EXPECT_EQ(esds.size, 39u);
      // Skips the header plus version and flags. The outer descriptor starts here, the next one 5
      // bytes on and the decoder config 20 bytes on; the one-byte lengths keep these offsets
      // fixed.
      const std::size_t d = esds.at + 12;
      EXPECT_EQ((Bytes{file[d], file[d + 1], file[d + 5], file[d + 6], file[d + 7], file[d + 8]}),
                (Bytes{0x03, 25, 0x04, 17, 0x40, 0x15}));
      EXPECT_EQ(be32(file, d + 12), i == 1 ? 192000u : 128000u);
      EXPECT_EQ((Bytes{file[d + 20], file[d + 21], file[d + 22], file[d + 23]}), (Bytes{0x05, 2, 0x11, 0x90}));
    }
  }
}

TEST(Fmp4Writer, RefusesKeyframesWithoutUsableParameterSets) {
  struct Case {
    Bytes unit;
    const char* error;
  };
  // In order: no PPS, no SPS, no start code at all, and an SPS that ends before its level byte,
  // which avcC needs.
  const Case cases[] = {{annexb({kSps, {0x65, 1}}), "the first keyframe has no SPS and PPS"},
                        {annexb({kPps, {0x65, 1}}), "the first keyframe has no SPS and PPS"},
                        {Bytes{0x12, 0x00, 0x0A}, "the first keyframe has no SPS and PPS"},
                        {annexb({{0x67, 0x64, 0x00}, kPps}), "short SPS"}};
  for (const Case& c : cases) {
    Bytes file;
    auto made = Fmp4Writer::write_init(std::make_unique<MemorySink>(&file), c.unit, 64, 64, sound());
    ASSERT_TRUE(std::holds_alternative<IoError>(made));
    EXPECT_EQ(std::get<IoError>(made).message, c.error);
    // The parameter sets are checked before anything is written, so a refusal leaves no partial
    // init segment.
    EXPECT_TRUE(file.empty());
  }
}

// The fragments of a file as (moof, mdat) pairs after the init segment.
std::vector<std::pair<Box, Box>> fragments(const Bytes& file) {
  std::vector<std::pair<Box, Box>> out;
  const auto top = children(file, 0, file.size());
  // Writing the bound as i + 1 < size keeps top[i + 1] in range and does not wrap around when
  // there are no boxes.
  for (std::size_t i = 0; i + 1 < top.size(); ++i) {
    if (top[i].type == "moof") {
      EXPECT_EQ(top[i + 1].type, "mdat");
      out.emplace_back(top[i], top[i + 1]);
    }
  }
  return out;
}

// One traf read back. The base is the decode time of the first sample in the track's own
// timescale, data_offset counts from the first byte of the moof, and flags stays empty for sound.
struct Run {
  std::uint32_t track_id;
  std::uint64_t base;
  std::int32_t data_offset;
  std::vector<std::uint32_t> durations, sizes, flags;
};
std::vector<Run> runs(const Bytes& file, const Box& moof) {
  std::vector<Run> out;
  for (const Box& traf : of_type(children(file, moof), "traf")) {
    const auto in = children(file, traf);
    Run run;
    run.track_id = be32(file, only(in, "tfhd").at + 12);
    // This flag makes data offsets relative to the moof, which is why the tests add moof.at to
    // them.
    EXPECT_EQ(be32(file, only(in, "tfhd").at + 8), 0x020000u);
    run.base = be64(file, only(in, "tfdt").at + 12);
    const Box trun = only(in, "trun");
    // 0x701 says that a data offset is present and each sample has a duration, size and flags.
    // Sound leaves out the flags, so its entries take 8 bytes instead of 12.
    const bool video = (be32(file, trun.at + 8) & 0xFFFFFF) == 0x701;
    const std::uint32_t count = be32(file, trun.at + 12);
    EXPECT_EQ(trun.size, 20 + count * (video ? 12 : 8));
    run.data_offset = static_cast<std::int32_t>(be32(file, trun.at + 16));
    for (std::uint32_t s = 0; s < count; ++s) {
      const std::size_t at = trun.at + 20 + s * (video ? 12 : 8);
      run.durations.push_back(be32(file, at));
      run.sizes.push_back(be32(file, at + 4));
      if (video) {
        run.flags.push_back(be32(file, at + 8));
      }
    }
    out.push_back(run);
  }
  return out;
}

TEST(Fmp4Writer, VideoOneSecondApartCutsAFragment) {
  Bytes file;
  auto writer = open(file);
  const Bytes aac(200, 0x21);
  // Pushes 31 frames. The one at 90000 cuts the fragment and is not part of it, leaving 30 inside.
  for (std::uint64_t ts = 0; ts <= 90000; ts += 3000) {
    ASSERT_EQ(std::get<Fmp4Writer::Pushed>(writer->push_video(ts == 0 ? key_unit() : delta_unit(), ts, ts == 0)),
              Fmp4Writer::Pushed::Pushed);
    if (ts < 90000) {
      // Converts 90000 ticks to 48000: a frame step of 3000 becomes 1600.
      ASSERT_FALSE(writer->push_audio(SoundTrack::Mix, aac, ts * 48 / 90, 1024));
      ASSERT_FALSE(writer->push_audio(SoundTrack::Voices, Bytes(50, 0x22), ts * 48 / 90, 1024));
    }
  }
  const auto frags = fragments(file);
  ASSERT_EQ(frags.size(), 1u);
  const auto [moof, mdat] = frags[0];
  EXPECT_EQ(be32(file, moof.at + 8 + 12), 1u);  // mfhd sequence number
  const auto r = runs(file, moof);
  // Game received no samples, so it has no traf and the track ids skip 3.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].track_id, 1u);
  EXPECT_EQ(r[1].track_id, 2u);
  EXPECT_EQ(r[2].track_id, 4u);
  ASSERT_EQ(r[0].durations.size(), 30u);
  for (std::size_t i = 0; i < 30; ++i) {
    EXPECT_EQ(r[0].durations[i], 3000u);
    // The first value marks a sample that depends on no other; the second marks one that does and
    // is not a sync sample.
    EXPECT_EQ(r[0].flags[i], i == 0 ? 0x02000000u : 0x01010000u);
  }
  // The keyframe's sample leaves out the parameter sets stored in avcC.
  EXPECT_EQ(r[0].sizes[0], 4u + 3u);
  EXPECT_EQ(r[0].sizes[1], 4u + 4u);
  // 24 is the moof header plus mfhd. Each 64 is the traf header (8), tfhd (16), tfdt (20) and the
  // fixed part of trun (20). The total is 1056.
  EXPECT_EQ(moof.size, 24u + (64 + 30 * 12) + 2 * (64 + 30 * 8));
  EXPECT_EQ(r[0].data_offset, static_cast<std::int32_t>(moof.size + 8));
  const std::uint32_t video_bytes = 7 + 29 * 8;
  // Samples lie in the mdat track by track: 239 bytes of video, then all of Mix, then Voices. The
  // extra 8 is the mdat header.
  EXPECT_EQ(r[1].data_offset, static_cast<std::int32_t>(moof.size + 8 + video_bytes));
  EXPECT_EQ(r[2].data_offset, static_cast<std::int32_t>(moof.size + 8 + video_bytes + 30 * 200));
  EXPECT_EQ(mdat.size, 8u + video_bytes + 30 * 200 + 30 * 50);
  // The data offsets point at the samples: the keyframe's slice follows its length.
  EXPECT_EQ(be32(file, moof.at + r[0].data_offset), 3u);
  EXPECT_EQ(file[moof.at + static_cast<std::size_t>(r[0].data_offset) + 4], 0x65);
  EXPECT_EQ(file[moof.at + static_cast<std::size_t>(r[1].data_offset)], 0x21);
  EXPECT_EQ(writer->offset(), file.size());
}

TEST(Fmp4Writer, DecodeTimesStrictlyIncreaseAndTheLastSampleKeepsTheDuration) {
  Bytes file;
  auto writer = open(file);
  // The repeated and the backward time are moved to one past the previous sample, giving 1000,
  // 1001 and 1002. The last sample has no successor and repeats the duration before it.
  for (std::uint64_t ts : {1000u, 1000u, 999u}) {
    ASSERT_TRUE(std::holds_alternative<Fmp4Writer::Pushed>(writer->push_video(delta_unit(), ts, false)));
  }
  ASSERT_FALSE(writer->write_index());
  const auto r = runs(file, fragments(file).at(0).first);
  EXPECT_EQ(r.at(0).base, 1000u);
  EXPECT_EQ(r[0].durations, (std::vector<std::uint32_t>{1, 1, 1}));

  Bytes single;
  auto one = open(single);
  ASSERT_TRUE(std::holds_alternative<Fmp4Writer::Pushed>(one->push_video(key_unit(), 0, true)));
  ASSERT_FALSE(one->write_index());
  // A lone sample has no earlier duration to repeat, so it gets 3000 ticks, a thirtieth of a
  // second.
  EXPECT_EQ(runs(single, fragments(single).at(0).first).at(0).durations, (std::vector<std::uint32_t>{3000}));
}

TEST(Fmp4Writer, ParameterSetsCompareAgainstTheStoredOnes) {
  Bytes file;
  auto writer = open(file);
  Bytes other_sps = kSps;
  other_sps.back() ^= 1;
  // A changed SPS is reported and the frame is not stored: only the two later pushes show up in
  // the sample count below.
  EXPECT_EQ(std::get<Fmp4Writer::Pushed>(writer->push_video(key_unit(other_sps), 0, true)),
            Fmp4Writer::Pushed::SpsChanged);
  const Bytes other_pps{0x68, 0xEF};
  EXPECT_EQ(std::get<Fmp4Writer::Pushed>(writer->push_video(key_unit(kSps, other_pps), 0, true)),
            Fmp4Writer::Pushed::Pushed);
  // Both sets equal the stored ones and are left out, so the sample is empty but still counted.
  EXPECT_EQ(std::get<Fmp4Writer::Pushed>(writer->push_video(annexb({kSps, kPps}), 3000, false)),
            Fmp4Writer::Pushed::Pushed);
  ASSERT_FALSE(writer->write_index());
  const auto r = runs(file, fragments(file).at(0).first);
  ASSERT_EQ(r.at(0).sizes.size(), 2u);
  EXPECT_EQ(r[0].sizes[0], (4u + 2u) + (4u + 3u));  // the new PPS stays in the sample
  EXPECT_EQ(r[0].sizes[1], 0u);
}

TEST(Fmp4Writer, TwoSecondsOfSoundWithoutVideoHoldBackTheNewestVideoSample) {
  Bytes file;
  auto writer = open(file);
  ASSERT_TRUE(std::holds_alternative<Fmp4Writer::Pushed>(writer->push_video(key_unit(), 0, true)));
  ASSERT_TRUE(std::holds_alternative<Fmp4Writer::Pushed>(writer->push_video(delta_unit(), 3000, false)));
  std::uint64_t dts = 0;
  // 93 x 1024 is 95232, still short of two seconds at 48000, while 94 x 1024 is 96256. The 95th
  // packet therefore belongs to the next fragment.
  for (int i = 0; i < 95; ++i, dts += 1024) {
    ASSERT_FALSE(writer->push_audio(SoundTrack::Mix, Bytes(10, 1), dts, 1024));
  }
  const auto frags = fragments(file);
  ASSERT_EQ(frags.size(), 1u);
  const auto r = runs(file, frags[0].first);
  ASSERT_EQ(r.size(), 2u);
  // Only the frame at 0 is written, as the frame at 3000 gives it a duration. That second frame
  // waits for its own successor and opens the next fragment.
  EXPECT_EQ(r[0].durations, (std::vector<std::uint32_t>{3000}));
  EXPECT_EQ(r[1].durations.size(), 94u);  // 94 x 1024 >= 96000
  ASSERT_TRUE(std::holds_alternative<Fmp4Writer::Pushed>(writer->push_video(delta_unit(), 6000, false)));
  ASSERT_FALSE(writer->write_index());
  const auto second = runs(file, fragments(file).at(1).first);
  EXPECT_EQ(second.at(0).base, 3000u);
  EXPECT_EQ(second[0].durations, (std::vector<std::uint32_t>{3000, 3000}));
  EXPECT_EQ(second.at(1).base, 94u * 1024u);
}

TEST(Fmp4Writer, IndexPointsAtTheFirstSyncSampleOfEachFragment) {
  Bytes file;
  auto writer = open(file);
  // Fragment 1: key at 0. Fragment 2: two deltas, then a key at 96000. Fragment 3: no key.
  const std::pair<std::uint64_t, bool> frames[] = {{0, true},     {3000, false},   {90000, false},  {93000, false},
                                                   {96000, true}, {180000, false}, {183000, false}, {270000, false}};
  for (auto [ts, key] : frames) {
    ASSERT_TRUE(
        std::holds_alternative<Fmp4Writer::Pushed>(writer->push_video(key ? key_unit() : delta_unit(), ts, key)));
  }
  ASSERT_FALSE(writer->push_audio(SoundTrack::Game, Bytes(10, 1), 480, 1024));
  ASSERT_FALSE(writer->write_index());
  const auto frags = fragments(file);
  ASSERT_EQ(frags.size(), 4u);
  const auto top = children(file, 0, file.size());
  const Box mfra = top.back();
  ASSERT_EQ(mfra.type, "mfra");
  EXPECT_EQ(mfra.at + mfra.size, file.size());
  const auto in = children(file, mfra);
  // One tfra each for video and Game, then mfro. Mix and Voices had no samples and get no table.
  ASSERT_EQ(in.size(), 3u);
  const Box mfro = in.back();
  EXPECT_EQ(mfro.type, "mfro");
  // The size of mfra is repeated in the last four bytes of the file, so a reader can find the
  // index from the end.
  EXPECT_EQ(be32(file, mfro.at + 12), mfra.size);

  const Box video = in[0];
  EXPECT_EQ(be32(file, video.at + 12), 1u);
  EXPECT_EQ(be32(file, video.at + 16), 1u);
  ASSERT_EQ(be32(file, video.at + 20), 2u);
  // An entry is a 64-bit time, a 64-bit moof offset, one byte each for traf and trun number, and
  // two for the sample number: 20 bytes.
  EXPECT_EQ(video.size, 24u + 2 * 20);
  const std::size_t e1 = video.at + 24, e2 = e1 + 20;
  EXPECT_EQ(be64(file, e1), 0u);
  EXPECT_EQ(be64(file, e1 + 8), frags[0].first.at);
  EXPECT_EQ(be64(file, e2), 96000u);
  EXPECT_EQ(be64(file, e2 + 8), frags[1].first.at);
  EXPECT_EQ((Bytes{file[e2 + 16], file[e2 + 17]}), (Bytes{1, 1}));
  // Numbers count from 1: the key follows two deltas in its fragment.
  EXPECT_EQ(be16(file, e2 + 18), 3u);

  // Game's one sample went into the last fragment, as its second traf.
  const Box game = in[1];
  EXPECT_EQ(be32(file, game.at + 12), 3u);
  ASSERT_EQ(be32(file, game.at + 20), 1u);
  EXPECT_EQ(be64(file, game.at + 24), 480u);
  EXPECT_EQ(be64(file, game.at + 32), frags[3].first.at);
  EXPECT_EQ((Bytes{file[game.at + 40], file[game.at + 41]}), (Bytes{2, 1}));
  EXPECT_EQ(be16(file, game.at + 42), 1u);
  EXPECT_EQ(writer->offset(), file.size());
}

TEST(Fmp4Writer, EmptyPartEndsWithAnIndexOfOnlyMfro) {
  Bytes file;
  auto writer = open(file);
  const std::size_t init = file.size();
  ASSERT_FALSE(writer->write_index());
  // The 8-byte mfra header plus the 16-byte mfro; no empty fragment is written.
  ASSERT_EQ(file.size(), init + 24);
  const auto top = children(file, 0, file.size());
  ASSERT_EQ(top.back().type, "mfra");
  const auto in = children(file, top.back());
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].type, "mfro");
  EXPECT_EQ(in[0].size, 16u);
  EXPECT_EQ(be32(file, in[0].at + 12), 24u);
}

TEST(Fmp4Writer, AFailedFragmentKeepsOffsetAndReturnsTheError) {
  Bytes probe;
  // Opened only to measure the init segment.
  open(probe);
  Bytes file;
  // The init segment fits, but the 40 bytes left cannot hold even the moof, which is 24 + 64 + 12
  // bytes for one video sample.
  auto writer = open(file, probe.size() + 40);
  // Succeeds because the sample is only buffered; the write happens when the frame at 90000 cuts
  // the fragment.
  ASSERT_TRUE(std::holds_alternative<Fmp4Writer::Pushed>(writer->push_video(key_unit(), 0, true)));
  const auto before = writer->offset();
  auto pushed = writer->push_video(delta_unit(), 90000, false);
  ASSERT_TRUE(std::holds_alternative<IoError>(pushed));
  EXPECT_TRUE(is_disk_full(std::get<IoError>(pushed)));
  EXPECT_EQ(writer->offset(), before);
}

}  // namespace
}  // namespace tovrin::stream
