/*
 * Writes one MP4 file in fragments, with a video track and three sound tracks, so media reaches
 * the sink while the recording runs. write_init writes the header, with the codec data but no
 * samples, and returns the writer. push_video and push_audio queue samples in tracks_, and each
 * may trigger write_fragment, which writes the queue as one moof and mdat pair. write_index comes
 * last: it writes what is still queued and adds a seek table built from index_. offset_ follows
 * the file position, because the seek table needs the place of each moof.
 */
#include "stream/src/live/record/fmp4_writer.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tovrin::stream {

namespace {

// Boxes are assembled in memory and written with one call; sizes are patched when a box closes.
class Boxes {
 public:
  void u8(std::uint32_t v) { out_.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u24(std::uint32_t v) {
    u8(v >> 16);
    u16(v & 0xFFFF);
  }
  void u32(std::uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void fourcc(std::string_view t) { out_.insert(out_.end(), t.begin(), t.begin() + 4); }
  // Returns the box's offset, not a pointer, since the vector may move as it grows. The zero size
  // is a placeholder for close.
  std::size_t open(std::string_view type) {
    const std::size_t at = out_.size();
    u32(0);
    fourcc(type);
    return at;
  }
  std::size_t open_full(std::string_view type, std::uint8_t version, std::uint32_t flags) {
    const std::size_t at = open(type);
    u8(version);
    u24(flags);
    return at;
  }
  // The size runs from the box's start to the current end of the buffer, so inner boxes must be
  // closed first and nothing may be added to the box later. A header of 8 bytes with 4 of payload
  // stores 12, high byte first.
  void close(std::size_t at) {
    const auto size = static_cast<std::uint32_t>(out_.size() - at);
    for (int i = 0; i < 4; ++i) {
      out_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    }
  }
  // The identity transform: the first two nonzero values are 1.0 in 16.16 fixed point, the last is
  // 1.0 in 2.30.
  void matrix() {
    for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) {
      u32(v);
    }
  }
  std::size_t size() const { return out_.size(); }
  const std::vector<std::uint8_t>& data() const { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

struct TrackInfo {
  std::string_view name;
  std::string_view handler;
  std::uint32_t timescale;
  std::uint32_t tkhd_flags;
  std::uint16_t alternate_group;
  std::uint16_t volume;
};

// The order is fixed: the index plus one is the track ID, index 0 is treated as video, and
// push_audio adds 1 to reach the sound tracks. Flags 3 mark a track enabled and in the movie, 2
// leaves it disabled, so Mix is the sound that plays by default. The shared alternate group 1
// tells players to pick one sound track.
constexpr std::array<TrackInfo, Fmp4Writer::kTracks> kTrackInfo{{
    {"Video", "vide", 90000, 3, 0, 0},
    {"Mix", "soun", 48000, 3, 1, 0x0100},
    {"Game", "soun", 48000, 2, 1, 0x0100},
    {"Voices", "soun", 48000, 2, 1, 0x0100},
}};

// Key samples depend on no other sample; the other value says the sample depends on others and is
// not a sync point. write_fragment also compares against kKeyFlags to find seek points.
constexpr std::uint32_t kKeyFlags = 0x02000000;
constexpr std::uint32_t kNonKeyFlags = 0x01010000;

bool equal(ByteView a, const std::vector<std::uint8_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void write_avc1(Boxes& b, const std::vector<std::uint8_t>& sps, const std::vector<std::uint8_t>& pps,
                std::uint16_t width, std::uint16_t height) {
  const auto avc1 = b.open("avc1");
  b.zeros(6);
  b.u16(1);
  b.zeros(16);
  b.u16(width);
  b.u16(height);
  b.u32(0x00480000);
  b.u32(0x00480000);
  b.u32(0);
  b.u16(1);
  b.zeros(32);
  b.u16(0x0018);
  b.u16(0xFFFF);
  const auto avcc = b.open("avcC");
  b.u8(1);
  // Profile, compatibility and level are copied from the SPS, which write_init has checked to be
  // at least 4 bytes long.
  b.u8(sps[1]);
  b.u8(sps[2]);
  b.u8(sps[3]);
  // The low two bits, 3, announce four-byte NAL lengths, the size push_video writes. The next
  // byte's low five bits announce one SPS.
  b.u8(0xFF);
  b.u8(0xE1);
  b.u16(static_cast<std::uint32_t>(sps.size()));
  b.bytes(sps);
  b.u8(1);
  b.u16(static_cast<std::uint32_t>(pps.size()));
  b.bytes(pps);
  b.close(avcc);
  b.close(avc1);
}

void write_mp4a(Boxes& b, const SoundTrackConfig& config) {
  const auto n = static_cast<std::uint32_t>(config.audio_specific_config.size());
  const auto mp4a = b.open("mp4a");
  b.zeros(6);
  b.u16(1);
  b.zeros(8);
  b.u16(2);
  b.u16(16);
  b.u16(0);
  b.u16(0);
  // The sample rate in 16.16 fixed point: 0xBB80 is 48000, the timescale of the sound tracks.
  b.u32(0xBB800000);
  const auto esds = b.open_full("esds", 0, 0);
  b.u8(0x03);
  // Lengths nest, so they must change together. With a config of 2 bytes the inner descriptor
  // holds 17; the outer holds 3 + (2 + 17) + 3 = 25.
  b.u8(23 + n);
  b.u16(0);
  b.u8(0);
  b.u8(0x04);
  b.u8(15 + n);
  b.u8(0x40);
  b.u8(0x15);
  b.u24(1536);
  b.u32(config.bits_per_second);
  b.u32(config.bits_per_second);
  b.u8(0x05);
  b.u8(n);
  b.bytes(config.audio_specific_config);
  b.u8(0x06);
  b.u8(1);
  b.u8(2);
  b.close(esds);
  b.close(mp4a);
}

void write_trak(Boxes& b, std::size_t index, std::uint16_t width, std::uint16_t height,
                const std::vector<std::uint8_t>& sps, const std::vector<std::uint8_t>& pps,
                const std::array<SoundTrackConfig, 3>& sound) {
  const TrackInfo& info = kTrackInfo[index];
  const bool video = index == 0;
  const auto trak = b.open("trak");
  const auto tkhd = b.open_full("tkhd", 0, info.tkhd_flags);
  b.u32(0);
  b.u32(0);
  b.u32(static_cast<std::uint32_t>(index + 1));
  b.u32(0);
  b.u32(0);
  b.zeros(8);
  b.u16(0);
  b.u16(info.alternate_group);
  b.u16(info.volume);
  b.u16(0);
  b.matrix();
  // Width and height are 16.16 fixed point, hence the shift; sound tracks have none.
  b.u32(video ? std::uint32_t{width} << 16 : 0);
  b.u32(video ? std::uint32_t{height} << 16 : 0);
  b.close(tkhd);

  const auto mdia = b.open("mdia");
  const auto mdhd = b.open_full("mdhd", 0, 0);
  b.u32(0);
  b.u32(0);
  b.u32(info.timescale);
  b.u32(0);
  b.u16(0x55C4);
  b.u16(0);
  b.close(mdhd);
  const auto hdlr = b.open_full("hdlr", 0, 0);
  b.u32(0);
  b.fourcc(info.handler);
  b.zeros(12);
  b.bytes(ByteView(reinterpret_cast<const std::uint8_t*>(info.name.data()), info.name.size()));
  b.u8(0);
  b.close(hdlr);

  const auto minf = b.open("minf");
  if (video) {
    const auto vmhd = b.open_full("vmhd", 0, 1);
    b.zeros(8);
    b.close(vmhd);
  } else {
    const auto smhd = b.open_full("smhd", 0, 0);
    b.zeros(4);
    b.close(smhd);
  }
  const auto dinf = b.open("dinf");
  const auto dref = b.open_full("dref", 0, 0);
  b.u32(1);
  // Flag 1 says the media is in this same file, so no address follows.
  b.close(b.open_full("url ", 0, 1));
  b.close(dref);
  b.close(dinf);
  const auto stbl = b.open("stbl");
  const auto stsd = b.open_full("stsd", 0, 0);
  b.u32(1);
  if (video) {
    write_avc1(b, sps, pps, width, height);
  } else {
    write_mp4a(b, sound[index - 1]);
  }
  b.close(stsd);
  // These tables are mandatory even though they are empty here: the samples are described in the
  // fragments. stsz needs a second zero, as a sample size field precedes its count.
  for (std::string_view empty : {"stts", "stsc"}) {
    const auto box = b.open_full(empty, 0, 0);
    b.u32(0);
    b.close(box);
  }
  const auto stsz = b.open_full("stsz", 0, 0);
  b.u32(0);
  b.u32(0);
  b.close(stsz);
  const auto stco = b.open_full("stco", 0, 0);
  b.u32(0);
  b.close(stco);
  b.close(stbl);
  b.close(minf);
  b.close(mdia);
  b.close(trak);
}

}  // namespace

Fmp4Writer::Fmp4Writer(std::unique_ptr<ByteSink> sink, std::vector<std::uint8_t> sps, std::vector<std::uint8_t> pps,
                       std::uint64_t offset)
    : sink_(std::move(sink)), sps_(std::move(sps)), pps_(std::move(pps)), offset_(offset) {}

std::variant<std::unique_ptr<Fmp4Writer>, IoError> Fmp4Writer::write_init(
    std::unique_ptr<ByteSink> sink, ByteView keyframe, std::uint16_t width, std::uint16_t height,
    const std::array<SoundTrackConfig, 3>& sound) {
  std::vector<std::uint8_t> sps;
  std::vector<std::uint8_t> pps;
  for (ByteView unit : annexb_nal_units(keyframe)) {
    if (unit.empty()) {
      continue;
    }
    // The first SPS and PPS win. They are stored without start codes, and push_video later
    // compares against these copies.
    if (nal_type(unit) == kNalSps && sps.empty()) {
      sps.assign(unit.begin(), unit.end());
    } else if (nal_type(unit) == kNalPps && pps.empty()) {
      pps.assign(unit.begin(), unit.end());
    }
  }
  if (sps.empty() || pps.empty()) {
    return IoError{0, "the first keyframe has no SPS and PPS"};
  }
  if (sps.size() < 4) {
    return IoError{0, "short SPS"};
  }
  for (const auto& track : sound) {
    // The esds descriptors carry one-byte lengths.
    if (track.audio_specific_config.size() > 232) {
      return IoError{0, "AudioSpecificConfig too long"};
    }
  }

  Boxes b;
  const auto ftyp = b.open("ftyp");
  b.fourcc("isom");
  b.u32(0x200);
  for (std::string_view brand : {"isom", "iso6", "avc1", "mp41"}) {
    b.fourcc(brand);
  }
  b.close(ftyp);

  const auto moov = b.open("moov");
  const auto mvhd = b.open_full("mvhd", 0, 0);
  b.u32(0);
  b.u32(0);
  b.u32(1000);
  b.u32(0);
  b.u32(0x00010000);
  b.u16(0x0100);
  b.zeros(10);
  b.matrix();
  b.zeros(24);
  // The next free track ID, one above the four in use; it must grow with kTracks.
  b.u32(5);
  b.close(mvhd);
  for (std::size_t i = 0; i < kTracks; ++i) {
    write_trak(b, i, width, height, sps, pps, sound);
  }
  const auto mvex = b.open("mvex");
  for (std::uint32_t id = 1; id <= kTracks; ++id) {
    const auto trex = b.open_full("trex", 0, 0);
    // The defaults stay zero, so each fragment has to state duration and size for its samples, and
    // flags for video.
    b.u32(id);
    b.u32(1);
    b.u32(0);
    b.u32(0);
    b.u32(0);
    b.close(trex);
  }
  b.close(mvex);
  b.close(moov);

  if (auto error = sink->write_all(b.data())) {
    return *error;
  }
  if (auto error = sink->flush()) {
    return *error;
  }
  // The header's size is the file offset of the first moof.
  return std::unique_ptr<Fmp4Writer>(new Fmp4Writer(std::move(sink), std::move(sps), std::move(pps), b.size()));
}

std::variant<Fmp4Writer::Pushed, IoError> Fmp4Writer::push_video(ByteView unit, std::uint64_t ts, bool keyframe) {
  const auto units = annexb_nal_units(unit);
  if (keyframe) {
    for (ByteView nal : units) {
      // Reported before anything is queued or changed, because the header holds a single SPS and
      // the new one would not match it.
      if (!nal.empty() && nal_type(nal) == kNalSps && !equal(nal, sps_)) {
        return Pushed::SpsChanged;
      }
    }
  }
  std::uint64_t dts = ts;
  // Decode times must rise strictly. After 9000, a sample stamped 8990 is moved to 9001.
  if (video_has_previous_ && ts <= video_last_dts_) {
    dts = video_last_dts_ + 1;
  }
  Track& video = tracks_[0];
  if (!video.samples.empty()) {
    // A sample's duration is known only when the next one arrives, so it is filled in here, before
    // the fragment can be written.
    const std::uint64_t gap = dts - video_last_dts_;
    const auto duration = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(gap, 1, UINT32_MAX));
    video.samples.back().duration = duration;
    last_video_duration_ = duration;
    // 90000 ticks are one second. With samples every 3000 ticks from 0, the one at 90000 sends out
    // the 30 before it and then opens the next fragment.
    if (dts >= video.base_dts + 90000) {
      if (auto error = write_fragment()) {
        return *error;
      }
    }
  }
  if (video.samples.empty()) {
    video.base_dts = dts;
  }
  std::uint32_t size = 0;
  for (ByteView nal : units) {
    if (nal.empty()) {
      continue;
    }
    const auto type = nal_type(nal);
    // Parameter sets equal to those in the header are left out. A differing PPS stays in the
    // sample.
    if ((type == kNalSps && equal(nal, sps_)) || (type == kNalPps && equal(nal, pps_))) {
      continue;
    }
    const auto n = static_cast<std::uint32_t>(nal.size());
    // Each start code gives way to a four-byte length, high byte first, so the sample size grows
    // by 4 + n per NAL unit.
    for (int shift = 24; shift >= 0; shift -= 8) {
      video.data.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    video.data.insert(video.data.end(), nal.begin(), nal.end());
    size += 4 + n;
  }
  video.samples.push_back({size, 0, keyframe ? kKeyFlags : kNonKeyFlags});
  video_last_dts_ = dts;
  video_has_previous_ = true;
  return Pushed::Pushed;
}

IoResult Fmp4Writer::push_audio(SoundTrack which, ByteView frame, std::uint64_t dts, std::uint32_t duration) {
  const std::size_t t = static_cast<std::size_t>(which) + 1;
  Track& mix = tracks_[1];
  // 96000 ticks are two seconds of sound, while arriving video cuts a fragment about every second.
  // With frames of 1024 ticks, 94 queued frames make 96256, and the next Mix frame triggers the
  // write.
  if (which == SoundTrack::Mix && !mix.samples.empty() && mix.end_dts - mix.base_dts >= 96000) {
    // Without video the sound would pile up; the newest video sample waits for its duration.
    Track& video = tracks_[0];
    std::optional<std::pair<std::vector<std::uint8_t>, Sample>> held;
    if (!video.samples.empty()) {
      const Sample last = video.samples.back();
      video.samples.pop_back();
      const auto from = video.data.end() - static_cast<std::ptrdiff_t>(last.size);
      held.emplace(std::vector<std::uint8_t>(from, video.data.end()), last);
      video.data.erase(from, video.data.end());
    }
    if (auto error = write_fragment()) {
      // After a failure the held sample goes back to the end of the queue, so its bytes and its
      // entry match again.
      if (held) {
        video.data.insert(video.data.end(), held->first.begin(), held->first.end());
        video.samples.push_back(held->second);
      }
      return error;
    }
    if (held) {
      video.data = std::move(held->first);
      video.samples.push_back(held->second);
      // The held sample now opens the new fragment, and its own decode time is the last one
      // recorded.
      video.base_dts = video_last_dts_;
    }
  }
  Track& track = tracks_[t];
  // Only the first frame's time is stored per fragment; the frames after it follow back to back by
  // their durations.
  if (track.samples.empty()) {
    track.base_dts = dts;
    track.end_dts = dts;
  }
  track.data.insert(track.data.end(), frame.begin(), frame.end());
  track.samples.push_back({static_cast<std::uint32_t>(frame.size()), duration, 0});
  track.end_dts += duration;
  return std::nullopt;
}

IoResult Fmp4Writer::write_fragment() {
  std::size_t trafs = 0;
  // The moof size must be known before it is built, as the data offsets inside count from its
  // start. 24 is the moof header plus mfhd; 64 is traf, tfhd, tfdt and trun without samples. With
  // 30 video samples and 47 frames in one sound track: 24 + 64 + 360 + 64 + 376 = 888, so video
  // data begins at 896. A change to the fields below must be matched here.
  std::size_t moof_size = 24;
  std::uint64_t data_size = 0;
  for (std::size_t t = 0; t < kTracks; ++t) {
    if (!tracks_[t].samples.empty()) {
      ++trafs;
      moof_size += 64 + tracks_[t].samples.size() * (t == 0 ? 12 : 8);
      data_size += tracks_[t].data.size();
    }
  }
  if (trafs == 0) {
    return std::nullopt;
  }
  // 32-bit box sizes: a fragment never comes near 4 GiB (one second of video).
  Boxes b;
  const auto moof = b.open("moof");
  const auto mfhd = b.open_full("mfhd", 0, 0);
  b.u32(sequence_number_);
  b.close(mfhd);
  std::uint64_t data_offset = moof_size + 8;
  std::array<std::optional<IndexEntry>, kTracks> entries;
  std::uint8_t traf_number = 0;
  for (std::size_t t = 0; t < kTracks; ++t) {
    const Track& track = tracks_[t];
    if (track.samples.empty()) {
      continue;
    }
    // Counts only the tracks present: in a fragment without video, the first sound track is number
    // 1.
    ++traf_number;
    const bool video = t == 0;
    const auto traf = b.open("traf");
    const auto tfhd = b.open_full("tfhd", 0, 0x020000);
    b.u32(static_cast<std::uint32_t>(t + 1));
    b.close(tfhd);
    const auto tfdt = b.open_full("tfdt", 1, 0);
    b.u64(track.base_dts);
    b.close(tfdt);
    const auto trun = b.open_full("trun", 0, video ? 0x000701 : 0x000301);
    b.u32(static_cast<std::uint32_t>(track.samples.size()));
    b.u32(static_cast<std::uint32_t>(data_offset));
    std::uint64_t time = track.base_dts;
    for (std::size_t i = 0; i < track.samples.size(); ++i) {
      const Sample& s = track.samples[i];
      b.u32(s.duration);
      b.u32(s.size);
      if (video) {
        b.u32(s.flags);
        // Video is indexed at the fragment's first key sample, with its position counted from 1. A
        // fragment without one gets no video entry.
        if (!entries[t] && s.flags == kKeyFlags) {
          entries[t] = IndexEntry{time, offset_, static_cast<std::uint16_t>(i + 1), traf_number};
        }
      }
      time += s.duration;
    }
    if (!video) {
      entries[t] = IndexEntry{track.base_dts, offset_, 1, traf_number};
    }
    b.close(trun);
    b.close(traf);
    data_offset += track.data.size();
  }
  b.close(moof);

  std::uint8_t header[8];
  const auto mdat_size = static_cast<std::uint32_t>(8 + data_size);
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(mdat_size >> (24 - 8 * i));
  }
  std::memcpy(header + 4, "mdat", 4);
  if (auto error = sink_->write_all(b.data())) {
    return error;
  }
  if (auto error = sink_->write_all(ByteView(header, 4))) {
    return error;
  }
  if (auto error = sink_->write_all(ByteView(header + 4, 4))) {
    return error;
  }
  // The data must follow in track order, the order in which data_offset was added up.
  for (const Track& track : tracks_) {
    if (!track.samples.empty()) {
      if (auto error = sink_->write_all(track.data)) {
        return error;
      }
    }
  }
  if (auto error = sink_->flush()) {
    return error;
  }
  // The index, offset, sequence number and queues change only after all writes and the flush have
  // succeeded; on an error the samples stay queued.
  for (std::size_t t = 0; t < kTracks; ++t) {
    if (entries[t]) {
      index_[t].push_back(*entries[t]);
    }
  }
  offset_ += b.size() + 8 + data_size;
  ++sequence_number_;
  for (Track& track : tracks_) {
    track.data.clear();
    track.samples.clear();
  }
  return std::nullopt;
}

IoResult Fmp4Writer::write_index() {
  Track& video = tracks_[0];
  if (!video.samples.empty()) {
    // The last sample has no successor to time it, so it borrows the previous duration, or 1 if
    // there was none.
    video.samples.back().duration = std::max<std::uint32_t>(last_video_duration_, 1);
  }
  if (auto error = write_fragment()) {
    return error;
  }
  Boxes b;
  const auto mfra = b.open("mfra");
  for (std::size_t t = 0; t < kTracks; ++t) {
    if (index_[t].empty()) {
      continue;
    }
    const auto tfra = b.open_full("tfra", 1, 0);
    b.u32(static_cast<std::uint32_t>(t + 1));
    // This field makes the sample number two bytes wide and the traf and trun numbers one byte
    // each, matching the writes below.
    b.u32(0x00000001);
    b.u32(static_cast<std::uint32_t>(index_[t].size()));
    for (const IndexEntry& e : index_[t]) {
      b.u64(e.time);
      b.u64(e.moof_offset);
      b.u8(e.traf_number);
      b.u8(1);
      b.u16(e.sample_number);
    }
    b.close(tfra);
  }
  const auto mfro = b.open_full("mfro", 0, 0);
  // The size of the whole mfra, where the 4 stands for this field itself. It ends the file, so a
  // reader can step back from there to the table. One track with two entries gives 8 + 64 + 16 =
  // 88.
  b.u32(static_cast<std::uint32_t>(b.size() + 4 - mfra));
  b.close(mfro);
  b.close(mfra);
  if (auto error = sink_->write_all(b.data())) {
    return error;
  }
  offset_ += b.size();
  return sink_->flush();
}

}  // namespace tovrin::stream
