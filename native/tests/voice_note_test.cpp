// Voice notes: the Ogg page layout (checked against libogg's own parser), the reader's errors,
// the encoder and the tone source, decoding with its limits, and the bridge calls.

#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include <cmath>
#include <cstring>

#include "native/src/bridge_calls.h"
#include "native/src/voice/ogg.h"
#include "native/src/voice/voice_note.h"
#include "native/tests/bridge_harness.h"

namespace tovrin::native {
namespace {

using namespace voice;
using testing::action_of;
using testing::payload_of;
using testing::text_of;

// Reads four bytes, lowest first. The top byte is cast before its shift, because shifting an int
// by 24 could reach the sign bit. There is no bounds check, so at + 3 must lie inside b.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// One page as libogg sees it. flags is the raw header byte: 1 marks a continued packet, 2 the
// first page, 4 the last. packets holds the packets that end on this page.
struct ParsedPage {
  int flags;
  std::int64_t granule;
  long sequence;
  std::vector<Bytes> packets;
};

// libogg verifies each page's checksum itself, so a page it returns is a valid page.
std::vector<ParsedPage> parse_with_libogg(const Bytes& file, long* bad_pages = nullptr) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  // The buffer belongs to sync. The whole file goes in with one write, so the loop below never has
  // to feed more.
  char* buf = ogg_sync_buffer(&sync, static_cast<long>(file.size()));
  std::memcpy(buf, file.data(), file.size());
  ogg_sync_wrote(&sync, static_cast<long>(file.size()));
  std::vector<ParsedPage> pages;
  ogg_page page;
  ogg_stream_state st;
  bool started = false;
  long bad = 0;
  while (true) {
    // Returns 1 for a page, 0 when it wants more bytes and a negative value when it had to skip
    // some. With the whole file already supplied, 0 means the end, so a page cut short at the end
    // is not counted as bad.
    const int r = ogg_sync_pageout(&sync, &page);
    if (r == 0) {
      break;
    }
    if (r < 0) {
      ++bad;
      continue;
    }
    if (!started) {
      // The stream takes the serial of the first page. libogg refuses pages with another serial,
      // so such a page would still be listed here, but without packets.
      ogg_stream_init(&st, ogg_page_serialno(&page));
      started = true;
    }
    ParsedPage p{page.header[5], ogg_page_granulepos(&page), ogg_page_pageno(&page), {}};
    ogg_stream_pagein(&st, &page);
    ogg_packet pkt;
    while (ogg_stream_packetout(&st, &pkt) == 1) {
      // The packet's bytes are copied because the pointer leads into memory of st, which the next
      // page may overwrite.
      p.packets.emplace_back(pkt.packet, pkt.packet + pkt.bytes);
    }
    pages.push_back(std::move(p));
  }
  // st is initialised only once a page has been found; clearing it otherwise would work on
  // indeterminate pointers.
  if (started) {
    ogg_stream_clear(&st);
  }
  ogg_sync_clear(&sync);
  if (bad_pages) {
    *bad_pages = bad;
  }
  return pages;
}

// The left side is taken by value and extended, so chains such as head + tags + page leave the
// named operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A page of any content, for files the writer would never make.
Bytes make_raw_page(std::uint8_t flags, std::uint64_t granule, std::uint32_t serial, std::uint32_t seq,
                    const Bytes& lacing, const Bytes& data) {
  // The fixed header is 27 bytes: capture pattern, version, flags, then granule at offset 6,
  // serial at 14, sequence at 18, checksum at 22 and segment count at 26. Numbers are stored
  // lowest byte first.
  Bytes p = {'O', 'g', 'g', 'S', 0, flags};
  for (int i = 0; i < 8; ++i)
    p.push_back(static_cast<std::uint8_t>(granule >> (8 * i)));
  for (int i = 0; i < 4; ++i)
    p.push_back(static_cast<std::uint8_t>(serial >> (8 * i)));
  for (int i = 0; i < 4; ++i)
    p.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
  // Ogg computes the checksum with its own field set to zero, so zeros hold the place until the
  // whole page is built.
  for (int i = 0; i < 4; ++i)
    p.push_back(0);
  // The count is a single byte, so a caller may pass at most 255 lacing values; more would wrap.
  p.push_back(static_cast<std::uint8_t>(lacing.size()));
  p = p + lacing + data;
  const std::uint32_t crc = ogg_crc(p.data(), p.size());
  // Patched in last: a change to the page after this point would make the checksum wrong.
  for (int i = 0; i < 4; ++i)
    p[22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  return p;
}

Bytes make_page(std::uint8_t flags, std::uint64_t granule, std::uint32_t serial, std::uint32_t seq,
                const std::vector<Bytes>& packets) {
  Bytes lacing, data;
  for (const auto& pk : packets) {
    // A packet is laced as one 255 for each full 255 bytes, then the remainder, which is written
    // even when it is 0. So 510 bytes give 255, 255, 0; without the final 0 the packet would count
    // as continuing on the next page. All packets must fit on this one page.
    lacing.insert(lacing.end(), pk.size() / 255, 255);
    lacing.push_back(static_cast<std::uint8_t>(pk.size() % 255));
    data = data + pk;
  }
  return make_raw_page(flags, granule, serial, seq, lacing, data);
}

Bytes opus_head(std::uint8_t channels, std::uint16_t pre_skip) {
  // The 19-byte Opus identification header: magic, version 1, channel count, pre-skip, input rate,
  // output gain and mapping family. The rate bytes 0x80, 0xBB, 0, 0 are 48000, lowest byte first.
  Bytes h = {'O',
             'p',
             'u',
             's',
             'H',
             'e',
             'a',
             'd',
             1,
             channels,
             static_cast<std::uint8_t>(pre_skip),
             static_cast<std::uint8_t>(pre_skip >> 8),
             0x80,
             0xBB,
             0,
             0,
             0,
             0,
             0};
  return h;
}

Bytes opus_tags(std::string_view vendor) {
  // Magic, vendor length, vendor text and a comment count of zero. For the vendor "tovrin" that is
  // 8 + 4 + 6 + 4 = 22 bytes.
  Bytes t = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  for (int i = 0; i < 4; ++i)
    t.push_back(static_cast<std::uint8_t>(vendor.size() >> (8 * i)));
  t.insert(t.end(), vendor.begin(), vendor.end());
  for (int i = 0; i < 4; ++i)
    t.push_back(0);
  return t;
}

// Records `packets` packets of a tone without waiting on the clock: each pause moves time on.
FinishedNote record_tone_packets(double frequency, std::uint64_t packets, std::vector<float>* levels = nullptr) {
  // State 0 keeps the recording running, 1 finishes it and 2 cancels it.
  RecordingState state{0};
  std::int64_t now = 0;
  std::uint64_t due = 0;
  Pace pace{[&] { return now; },
            [&] {
              // The finish is stored one pause after time has reached its end, so the full length
              // is visible first. For 25 packets due goes 10, 20, 25 and the fourth pause stores
              // 1. From kMaxPackets upwards no finish is ever stored, and the recorder has to stop
              // at its own limit.
              if (due >= packets && packets < kMaxPackets) {
                state.store(1);
              }
              due = std::min(due + 10, packets);
              // A packet lasts 10 ms, so 100 packets put the clock at 1000.
              now = static_cast<std::int64_t>(due) * 10;
            }};
  LevelFn level = [&](float db) {
    if (levels)
      levels->push_back(db);
    return true;
  };
  auto outcome = record_tone(frequency, state, level, pace);
  // EXPECT rather than ASSERT, since an ASSERT cannot return from a function with a result. On
  // failure the caller gets an empty note.
  EXPECT_TRUE(std::holds_alternative<FinishedNote>(outcome));
  return std::holds_alternative<FinishedNote>(outcome) ? std::get<FinishedNote>(outcome) : FinishedNote{};
}

std::vector<std::int16_t> wav_samples(const Bytes& wav) {
  // Skips the 44-byte header. A shorter wav would make the unsigned subtraction wrap, so callers
  // check the size first.
  std::vector<std::int16_t> s((wav.size() - 44) / 2);
  std::memcpy(s.data(), wav.data() + 44, s.size() * 2);
  return s;
}

TEST(OggPages, ChecksumIsTheOggCrc) {
  const std::string check = "123456789";
  // This value pins the Ogg variant of CRC-32: bits not reflected, start value zero, no final
  // inversion. The zlib variant gives 0xCBF43926 for the same digits.
  EXPECT_EQ(ogg_crc(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x89A1897Fu);
}

TEST(OggPages, HeaderPagesAndLastPageOfAnEmptyRecording) {
  Bytes file = OggWriter(0xA1B2C3D4, 312).finish();
  long bad = 0;
  auto pages = parse_with_libogg(file, &bad);
  EXPECT_EQ(bad, 0);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].flags, 2);
  EXPECT_EQ(pages[1].flags, 0);
  EXPECT_EQ(pages[2].flags, 4);
  for (long i = 0; i < 3; ++i) {
    EXPECT_EQ(pages[static_cast<std::size_t>(i)].sequence, i);
  }
  ASSERT_EQ(pages[0].packets.size(), 1u);
  EXPECT_EQ(pages[0].packets[0], opus_head(1, 312));
  ASSERT_EQ(pages[1].packets.size(), 1u);
  EXPECT_EQ(pages[1].packets[0], opus_tags("tovrin"));
  EXPECT_EQ(pages[1].packets[0].size(), 22u);
  EXPECT_TRUE(pages[2].packets.empty());
  // The granule position includes the pre-skip, so a recording without audio ends at 312 and not
  // at 0.
  EXPECT_EQ(pages[2].granule, 312);
  EXPECT_EQ(u32_at(file, 14), 0xA1B2C3D4u);
  // The last page has no segments: header only.
  EXPECT_EQ(file.size(), (27 + 1 + 19) + (27 + 1 + 22) + 27u);
}

TEST(OggPages, PacketsSplitIntoPagesByCountAndByLacing) {
  // Serial 5, pre-skip 100. The packets below are sized to hit both page limits: 50 packets, then
  // 255 lacing values.
  OggWriter w(5, 100);
  std::vector<Bytes> sent;
  for (int i = 0; i < 51; ++i)
    sent.push_back(Bytes(40, static_cast<std::uint8_t>(i)));
  sent.push_back(Bytes(255, 0xEE));  // laced 255, 0
  sent.push_back(Bytes(510, 0xDD));  // 255, 255, 0
  for (int i = 0; i < 3; ++i)
    sent.push_back(Bytes(100 * 255, static_cast<std::uint8_t>(i)));  // 101 values each
  for (const auto& p : sent)
    w.add_packet(p, 480);
  // finish consumes the writer, hence the move; w is not used afterwards.
  Bytes file = std::move(w).finish();
  long bad = 0;
  auto pages = parse_with_libogg(file, &bad);
  EXPECT_EQ(bad, 0);
  ASSERT_GE(pages.size(), 5u);
  EXPECT_EQ(pages[2].packets.size(), 50u);  // the 51st packet opened a new page
  // 100 + 24000 = 24100: the position after the last packet that ends on this page.
  EXPECT_EQ(pages[2].granule, 100 + 50 * 480);
  std::vector<Bytes> got;
  for (std::size_t i = 2; i < pages.size(); ++i) {
    for (auto& p : pages[i].packets)
      got.push_back(p);
    // Only the last page carries a flag. The continued bit stays clear too, because the writer
    // starts a new page instead of splitting a packet.
    EXPECT_EQ(pages[i].flags, i + 1 == pages.size() ? 4 : 0);
  }
  EXPECT_EQ(got, sent);
  // 51 + 2 + 3 = 56 packets, so 100 + 56 * 480 = 26980.
  EXPECT_EQ(pages.back().granule, static_cast<std::int64_t>(100 + sent.size() * 480));
  // 1 + 2 + 3 + 101 + 101 lacing values fill page 3; a third 101 would pass 255.
  ASSERT_EQ(pages.size(), 5u);
  // The 51st small packet, the 255-byte and 510-byte ones and two of the large ones, using 208
  // lacing values; the third large one would make 309.
  EXPECT_EQ(pages[3].packets.size(), 5u);
  EXPECT_EQ(pages[4].packets.size(), 1u);

  auto read = read_ogg_opus(file);
  ASSERT_TRUE(std::holds_alternative<OggOpusStream>(read));
  const auto& s = std::get<OggOpusStream>(read);
  ASSERT_EQ(s.packets.size(), sent.size());
  // Packet 51 is the 255-byte one, which comes back whole only if its closing lacing value of 0 is
  // read correctly.
  EXPECT_EQ(Bytes(s.packets[51].begin(), s.packets[51].end()), sent[51]);
  // The reader takes the pre-skip off the last granule: 26980 - 100 = 26880.
  EXPECT_EQ(s.total_samples, sent.size() * 480);
  EXPECT_EQ(s.pre_skip, 100);
}

TEST(OggReader, ErrorsOfBrokenFiles) {
  OggWriter w(9, 312);
  w.add_packet(Bytes(30, 1), 480);
  const Bytes good = std::move(w).finish();
  // Valid header pages for the handmade files. Pages from make_page have correct checksums, so
  // those cases get past the checksum and fail on their structure.
  const auto head = make_page(2, 0, 9, 0, {opus_head(1, 312)});
  const auto tags = make_page(0, 0, 9, 1, {opus_tags("x")});

  // Each edit works on a fresh copy of good, so the cases do not build on one another.
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  struct Case {
    const char* what;
    Bytes file;
    OggError error;
  };
  // Order of checks matters here: a changed version byte also spoils the checksum, yet the
  // expected answer is NotOgg. In the handmade pages granule 792 is the pre-skip of 312 plus one
  // packet of 480.
  std::vector<Case> cases = {
      {"empty", {}, OggError::Truncated},
      {"cut mid-page", Bytes(good.begin(), good.end() - 10), OggError::Truncated},
      {"cut in a header", Bytes(good.begin(), good.begin() + 20), OggError::Truncated},
      {"stray byte", with([](Bytes& b) { b.push_back('X'); }), OggError::NotOgg},
      {"stray Og", with([](Bytes& b) {
         // These two bytes could be the start of another page, so the file counts as cut short;
         // the X above cannot start one.
         b.insert(b.end(), {'O', 'g'});
       }),
       OggError::Truncated},
      {"not ogg", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0}, OggError::NotOgg},
      {"version", with([](Bytes& b) { b[4] = 1; }), OggError::NotOgg},
      {"data byte", with([](Bytes& b) { b[b.size() - 3] ^= 0x40; }), OggError::Damaged},
      {"checksum byte", with([](Bytes& b) { b[22] ^= 1; }), OggError::Damaged},
      {"granule byte", with([](Bytes& b) { b[8] ^= 1; }), OggError::Damaged},
      {"no last page flag", head + tags + make_page(0, 792, 9, 2, {Bytes(30, 1)}), OggError::Truncated},
      {"headers only", head, OggError::Truncated},
      {"not opus", make_page(2, 0, 9, 0, {Bytes(19, 'x')}) + tags + make_page(4, 0, 9, 2, {}), OggError::NotOpus},
      {"three channels", make_page(2, 0, 9, 0, {opus_head(3, 0)}) + tags + make_page(4, 0, 9, 2, {}),
       OggError::NotOpus},
      {"no tags", head + make_page(0, 0, 9, 1, {Bytes(8, 'x')}) + make_page(4, 0, 9, 2, {}), OggError::NotOpus},
      {"other serial", head + tags + make_page(4, 792, 10, 2, {Bytes(30, 1)}), OggError::NotOpus},
      {"continued flag", head + tags + make_page(1, 792, 9, 2, {Bytes(30, 1)}) + make_page(4, 792, 9, 3, {}),
       OggError::NotOpus},
      {"open packet", head + tags + make_raw_page(4, 792, 9, 2, Bytes{255}, Bytes(255, 1)), OggError::NotOpus},
  };

  for (const auto& c : cases) {
    auto r = read_ogg_opus(c.file);
    ASSERT_TRUE(std::holds_alternative<OggError>(r)) << c.what;
    EXPECT_EQ(std::get<OggError>(r), c.error) << c.what;
    // The decoder must pass the reader's error on, with its text after the prefix, instead of
    // reporting one of its own.
    auto d = decode_voice_note(c.file);
    ASSERT_FALSE(d.ok()) << c.what;
    EXPECT_EQ(d.error().message, "cannot play: " + std::string(to_string(c.error))) << c.what;
  }
}

TEST(VoiceNote, ToneRecordingDecodesToItsFullLength) {
  std::vector<float> levels;
  FinishedNote note = record_tone_packets(880, 100, &levels);
  EXPECT_EQ(note.duration_ms, 1000u);
  EXPECT_EQ(note.waveform.size(), 96u);
  // 1000 ms at one level per 50 ms, which is one for every five packets.
  ASSERT_EQ(levels.size(), 20u);  // every 50 ms
  for (float db : levels) {
    // The expected level is about -12.04 dB.
    EXPECT_NEAR(db, 20 * std::log10(0.25f), 0.1f);
  }

  auto read = read_ogg_opus(note.ogg);
  ASSERT_TRUE(std::holds_alternative<OggOpusStream>(read));
  // 100 packets of 480 samples, without the pre-skip.
  EXPECT_EQ(std::get<OggOpusStream>(read).total_samples, 48000u);

  auto decoded = decode_voice_note(note.ogg);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  const Bytes& wav = decoded.value().wav;
  EXPECT_EQ(decoded.value().duration_ms, 1000u);
  ASSERT_EQ(wav.size(), 44u + 2 * 48000);  // the encoder's tail is flushed: nothing cut at the end
  EXPECT_EQ(Bytes(wav.begin(), wav.begin() + 4), (Bytes{'R', 'I', 'F', 'F'}));
  // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36, plus the samples. Offset 24
  // holds the sample rate and offset 40 the length of the sample data.
  EXPECT_EQ(u32_at(wav, 4), 36u + 2 * 48000);
  EXPECT_EQ(u32_at(wav, 24), 48000u);
  EXPECT_EQ(u32_at(wav, 40), 2u * 48000);
  EXPECT_EQ(decoded.value().waveform.size(), 96u);

  // 880 Hz: about 1760 sign changes a second; count over the middle half second.
  auto s = wav_samples(wav);
  int crossings = 0;
  std::int16_t peak = 0;
  // Samples 12000 to 36000 are 0.25 s to 0.75 s, away from the codec's start and end. Half a
  // second of 880 Hz has 440 cycles with two sign changes each, so 880. Starting above 0 also
  // keeps i - 1 in range.
  for (std::size_t i = 12000; i < 36000; ++i) {
    crossings += (s[i - 1] < 0) != (s[i] < 0);
    peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(s[i])));
  }
  EXPECT_NEAR(crossings, 880, 30);
  EXPECT_GT(peak, 2000);
  // The end of the file carries the tone too, not the encoder's silence.
  std::int16_t tail = 0;
  // The last 240 samples are the final 5 ms.
  for (std::size_t i = s.size() - 240; i < s.size(); ++i)
    tail = std::max<std::int16_t>(tail, std::abs(s[i]));
  EXPECT_GT(tail, 1000);
}

TEST(VoiceNote, RecordingStopsByItselfAt120Seconds) {
  // Asking for more than kMaxPackets keeps the helper from storing a finish, so only the
  // recorder's own limit can end this. 120000 ms at 10 ms a packet makes that limit 12000 packets.
  FinishedNote note = record_tone_packets(440, kMaxPackets + 500);
  EXPECT_EQ(note.duration_ms, 120000u);
  auto read = read_ogg_opus(note.ogg);
  ASSERT_TRUE(std::holds_alternative<OggOpusStream>(read));
  EXPECT_EQ(std::get<OggOpusStream>(read).total_samples, kMaxPackets * 480);
}

TEST(VoiceNote, EmptyRecordingDecodesToAHeaderOnlyWav) {
  // The finish is already set before the start, and the clock never moves, so no packet falls due.
  RecordingState state{1};
  Pace pace{[] { return std::int64_t{0}; }, [] {}};
  auto outcome = record_tone(
      440, state, [](float) { return true; }, pace);
  ASSERT_TRUE(std::holds_alternative<FinishedNote>(outcome));
  auto& note = std::get<FinishedNote>(outcome);
  EXPECT_EQ(note.duration_ms, 0u);
  EXPECT_TRUE(note.waveform.empty());
  auto d = decode_voice_note(note.ogg);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value().wav.size(), 44u);
  EXPECT_EQ(d.value().duration_ms, 0u);
  EXPECT_TRUE(d.value().waveform.empty());
}

TEST(VoiceNote, CancelAndClosedStreamGiveNothing) {
  // State 2 is a cancel set before the start; the result is monostate, not an empty note.
  RecordingState state{2};
  Pace pace{[] { return std::int64_t{0}; }, [] {}};
  EXPECT_TRUE(std::holds_alternative<std::monostate>(record_tone(
      440, state, [](float) { return true; }, pace)));
  RecordingState running{0};
  std::int64_t now = 0;
  // Each pause moves the clock by 100 ms, so a level falls due and the callback's false, meaning
  // nobody listens any more, can end the recording.
  Pace fast{[&] { return now; }, [&] { now += 100; }};
  EXPECT_TRUE(std::holds_alternative<std::monostate>(record_tone(
      440, running, [](float) { return false; }, fast)));
}

TEST(VoiceNote, DecodeRefusesStereoAndOversizedAndPlaysOtherVendors) {
  // 20 packets are 200 ms, or 9600 samples. The same packets are wrapped in different headers
  // below, so only the headers and the granule decide each outcome.
  FinishedNote note = record_tone_packets(440, 20);
  auto s = std::get<OggOpusStream>(read_ogg_opus(note.ogg));
  std::vector<Bytes> packets;
  for (auto p : s.packets)
    packets.emplace_back(p.begin(), p.end());

  Bytes other = make_page(2, 0, 3, 0, {opus_head(1, s.pre_skip)}) + make_page(0, 0, 3, 1, {opus_tags("libopus 1.3")}) +
                make_page(4, s.pre_skip + 9600, 3, 2, packets);
  auto played = decode_voice_note(other);
  ASSERT_TRUE(played.ok()) << played.error().message;
  EXPECT_EQ(played.value().duration_ms, 200u);
  EXPECT_EQ(played.value().wav.size(), 44u + 2 * 9600);

  Bytes stereo = make_page(2, 0, 3, 0, {opus_head(2, s.pre_skip)}) + make_page(0, 0, 3, 1, {opus_tags("x")}) +
                 make_page(4, s.pre_skip + 9600, 3, 2, packets);
  // The reader accepts two channels; the refusal of stereo comes from the decoder.
  EXPECT_TRUE(std::holds_alternative<OggOpusStream>(read_ogg_opus(stereo)));
  auto st = decode_voice_note(stereo);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "cannot play: not a mono voice message");

  // Tiny packets claiming hours: refused before anything is decoded.
  Bytes huge = make_page(2, 0, 3, 0, {opus_head(1, 0)}) + make_page(0, 0, 3, 1, {opus_tags("x")}) +
               make_page(4, 48000ull * 3600, 3, 2, packets);
  // The last granule claims 3600 s while the pages hold the same 20 packets, so the limit has to
  // act on the claimed length.
  auto h = decode_voice_note(huge);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message, "cannot play: the voice message is longer than 120 seconds");

  // The pages and headers are valid and only the packet is not: read as Opus, it announces 63
  // frames of 20 ms, far above the 120 ms a packet may last.
  Bytes garbage = make_page(2, 0, 3, 0, {opus_head(1, 0)}) + make_page(0, 0, 3, 1, {opus_tags("x")}) +
                  make_page(4, 960, 3, 2, {Bytes{0xFF, 0xFF, 0xFF}});
  auto g = decode_voice_note(garbage);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message, "cannot play: not a Tovrin voice message");
}

TEST(Waveform, BarsSpreadPeaksOverNinetySixBytes) {
  EXPECT_TRUE(waveform_bars({}).empty());
  // 150 peaks over 96 bars are 1.5625 peaks a bar, so neighbouring bars can share a peak. The
  // values below fit 255 * (1 + dB / 50), which reaches 0 at -50 dB.
  std::vector<float> peaks(150, 0.0f);
  peaks[0] = 1.0f;      // 0 dB → 255
  peaks[149] = 0.01f;   // -40 dB → 51
  peaks[148] = 0.001f;  // bar 95 covers 148..150
  auto bars = waveform_bars(peaks);
  ASSERT_EQ(bars.size(), 96u);
  EXPECT_EQ(bars[0], 255);
  // The bar takes the louder of its two peaks, -40 dB and not -60 dB: 255 * 0.2 = 51. An average
  // would come out lower.
  EXPECT_EQ(bars[95], 51);
  EXPECT_EQ(bars[50], 0);                                      // -120 dB floors at 0
  std::vector<float> ten = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0.1f};  // -20 dB → 153
  auto few = waveform_bars(ten);
  int loud = 0;
  for (auto b : few)
    loud += b == 255;
  EXPECT_EQ(loud, 10);  // 96 / 10 = 9.6 bars a peak
  EXPECT_EQ(few[95], 153);
}

TEST(VoiceNote, ToneNamesAndResampler) {
  // The prefix must include the colon. Spaces around the number are ignored, and text that is no
  // number falls back to 440 Hz; without the prefix there is no tone at all.
  EXPECT_EQ(tone_frequency(std::string("tone:880")), 880.0);
  EXPECT_EQ(tone_frequency(std::string("tone:  660 ")), 660.0);
  EXPECT_EQ(tone_frequency(std::string("tone:abc")), 440.0);
  EXPECT_EQ(tone_frequency(std::string("tone 880")), std::nullopt);
  EXPECT_EQ(tone_frequency(std::string("tone")), std::nullopt);
  EXPECT_EQ(tone_frequency(std::nullopt), std::nullopt);

  LinearResampler r(44100);
  std::vector<float> in(44100, 0.5f), out;
  // Fed in 100 blocks of 10 ms, so the resampler must carry its position from block to block. A
  // constant input makes a wrong sample at a seam show up as a value other than 0.5.
  for (std::size_t i = 0; i < in.size(); i += 441)
    r.process(std::span(in.data() + i, 441), out);
  EXPECT_NEAR(static_cast<double>(out.size()), 48000.0, 2.0);
  for (float v : out) {
    ASSERT_FLOAT_EQ(v, 0.5f);
  }
}

// The bridge: a tone recording finished at once, cancelled, and replaced by a newer one.
TEST(VoiceNoteCalls, StartFinishCancelThroughTheBridge) {
  using testing::FakePorts;
  auto& ports = FakePorts::instance();
  // Call ids are the table position plus one. An unknown name gives -1.
  const auto id = [](std::string_view n) {
    for (int i = 0; i < kCallCount; ++i)
      if (call_table()[static_cast<std::size_t>(i)].name == n)
        return i + 1;
    return -1;
  };
  const std::int64_t done_port = ports.fresh_port();
  auto r = testing::call_sync(id("voice_note_start"),
                              testing::args_of(std::optional<std::string>("tone:440"), StreamSinkPort{done_port}));
  ASSERT_EQ(r, Bytes{0});
  EXPECT_EQ(testing::call_sync(id("voice_note_finish")), Bytes{0});
  auto msgs = ports.wait_end(done_port);
  // Guards the index below: the Done event is the message just before the end marker, and levels
  // may come ahead of it.
  ASSERT_GE(msgs.size(), 2u);
  const auto last = msgs.back();
  EXPECT_EQ(last, Bytes{2});
  const auto done = payload_of<VoiceNoteEvent>(msgs[msgs.size() - 2]);
  ASSERT_EQ(done.kind, VoiceNoteEvent::Kind::Done);

  const std::int64_t decode_port = testing::call_async(id("voice_note_decode"), testing::args_of(done.ogg));
  auto decoded = testing::wait_one(decode_port);
  ASSERT_EQ(action_of(decoded), 0) << text_of(decoded);
  // The length depends on how far the recording got before the finish, so it is compared with the
  // note's own and not with a fixed number.
  EXPECT_EQ(payload_of<DecodedVoiceNote>(decoded).durationMs, done.durationMs);

  const std::int64_t first = ports.fresh_port();
  const std::int64_t second = ports.fresh_port();
  ASSERT_EQ(testing::call_sync(id("voice_note_start"),
                               testing::args_of(std::optional<std::string>("tone:440"), StreamSinkPort{first})),
            Bytes{0});
  // Starting again while the first recording runs replaces it; the cancel below then ends the
  // second one.
  ASSERT_EQ(testing::call_sync(id("voice_note_start"),
                               testing::args_of(std::optional<std::string>("tone:440"), StreamSinkPort{second})),
            Bytes{0});
  EXPECT_EQ(testing::call_sync(id("voice_note_cancel")), Bytes{0});
  // Both streams must end, and neither may deliver a Done event. Levels are allowed but not
  // required, since their number depends on timing.
  for (auto port : {first, second}) {
    auto m = ports.wait_end(port);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), Bytes{2});  // end of stream
    for (const auto& e : m) {
      if (e != Bytes{2}) {
        EXPECT_EQ(payload_of<VoiceNoteEvent>(e).kind, VoiceNoteEvent::Kind::Level);
      }
    }
  }
}

}  // namespace
}  // namespace tovrin::native
