/*
 * Holds the cues as short scores of notes and renders them to sound in memory. A score goes
 * through synthesize, which mixes its notes into 16-bit samples at 48 kHz, and renderCueWav puts a
 * 44-byte WAV header in front of them. The test tone takes the same path but keeps the bare
 * samples. The same cue renders to the same bytes on each call, so a file on disk can be compared
 * with a fresh rendering.
 */
#include "app/sound/cues.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tovrin::app {
namespace {

// Times count from the start of the score, and notes may overlap: in the joined cue the second
// note starts at 110 ms while the first sounds until 140 ms.
struct Note {
  double hz;
  int startMs;
  int lengthMs;
};

struct Score {
  std::vector<Note> notes;
  double gain;
};

// The switch has no default branch, so a compiler that warns about unhandled enum values can point
// out a cue without notes. A value outside the enum gets an empty score, which renders to no
// samples.
Score scoreOf(Cue cue) {
  switch (cue) {
    case Cue::joined:
      return {{{523.25, 0, 140}, {783.99, 110, 190}}, 1};
    case Cue::left:
      return {{{783.99, 0, 140}, {523.25, 110, 190}}, 1};
    case Cue::friendJoined:
      return {{{659.25, 0, 90}, {880, 70, 150}}, 1};
    case Cue::friendLeft:
      return {{{880, 0, 90}, {659.25, 70, 150}}, 1};
    case Cue::friendLive:
      return {{{880, 0, 70}, {1174.66, 60, 140}}, 1};
    case Cue::muted:
      return {{{392, 0, 90}}, 1};
    case Cue::unmuted:
      return {{{587.33, 0, 90}}, 1};
    case Cue::deafened:
      return {{{587.33, 0, 70}, {392, 60, 110}}, 1};
    case Cue::undeafened:
      return {{{392, 0, 70}, {587.33, 60, 110}}, 1};
    case Cue::pttOn:
      return {{{1318.51, 0, 30}}, 0.5};
    case Cue::pttOff:
      return {{{987.77, 0, 30}}, 0.5};
    case Cue::message:
      return {{{1318.51, 0, 50}, {1046.5, 40, 120}}, 0.7};
    case Cue::voiceActivity:
      return {{{659.25, 0, 70}, {783.99, 60, 120}}, 0.7};
    case Cue::disconnected:
      return {{{659.25, 0, 110}, {523.25, 95, 110}, {392, 190, 110}}, 1};
    case Cue::reconnected:
      return {{{392, 0, 90}, {523.25, 80, 90}, {659.25, 160, 140}}, 1};
  }
  return {{}, 1};
}

std::vector<std::int16_t> synthesize(const Score& score) {
  int lengthMs = 0;
  for (const Note& n : score.notes) {
    lengthMs = std::max(lengthMs, n.startMs + n.lengthMs);
  }
  // At 48 samples per millisecond, the joined cue ends at max(0 + 140, 110 + 190) = 300 ms and
  // gives 14400 samples.
  const int count = lengthMs * 48;
  std::vector<std::int16_t> out(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const double t = i * 1000.0 / 48000.0;
    double sum = 0;
    for (const Note& n : score.notes) {
      // Time within the note. The sine also runs on it, so each note begins at phase zero wherever
      // it starts in the score.
      const double a = t - n.startMs;
      if (a < 0 || a >= n.lengthMs) {
        continue;
      }
      // The first 4 ms rise linearly from zero, which avoids a click at the onset.
      const double attack = std::min(a / 4.0, 1.0);
      // The fall is quadratic and reaches zero at the note's end: halfway through, the factor is
      // 0.5 squared, or 0.25.
      const double decay = std::pow(1.0 - a / n.lengthMs, 2);
      sum += attack * decay * std::sin(2 * std::numbers::pi * n.hz * a / 1000.0);
    }
    // std::round rounds halves away from zero.
    const double value = std::round(sum * score.gain * 0.125 * 32767.0);
    // One note at gain 1 peaks below 4096 (0.125 of full scale), and the scores here overlap at
    // most two notes, so the clamp only guards against louder scores.
    out[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
  }
  return out;
}

// WAV fields are little-endian whatever the byte order of the machine.
void put32(QByteArray& b, std::uint32_t v) {
  char raw[4];
  qToLittleEndian(v, raw);
  b.append(raw, 4);
}
void put16(QByteArray& b, std::uint16_t v) {
  char raw[2];
  qToLittleEndian(v, raw);
  b.append(raw, 2);
}

}  // namespace

const char* cueName(Cue cue) {
  switch (cue) {
    case Cue::joined:
      return "joined";
    case Cue::left:
      return "left";
    case Cue::friendJoined:
      return "friendJoined";
    case Cue::friendLeft:
      return "friendLeft";
    case Cue::friendLive:
      return "friendLive";
    case Cue::muted:
      return "muted";
    case Cue::unmuted:
      return "unmuted";
    case Cue::deafened:
      return "deafened";
    case Cue::undeafened:
      return "undeafened";
    case Cue::pttOn:
      return "pttOn";
    case Cue::pttOff:
      return "pttOff";
    case Cue::message:
      return "message";
    case Cue::voiceActivity:
      return "voiceActivity";
    case Cue::disconnected:
      return "disconnected";
    case Cue::reconnected:
      return "reconnected";
  }
  return "";
}

SoundGroup soundGroupOf(Cue cue) {
  switch (cue) {
    case Cue::joined:
    case Cue::left:
      return SoundGroup::myJoins;
    case Cue::friendJoined:
    case Cue::friendLeft:
    case Cue::voiceActivity:
      return SoundGroup::friendJoins;
    case Cue::friendLive:
      return SoundGroup::friendLive;
    case Cue::muted:
    case Cue::unmuted:
      return SoundGroup::mute;
    case Cue::deafened:
    case Cue::undeafened:
      return SoundGroup::deafen;
    case Cue::pttOn:
    case Cue::pttOff:
      return SoundGroup::pushToTalk;
    case Cue::message:
      return SoundGroup::messages;
    case Cue::disconnected:
    case Cue::reconnected:
      return SoundGroup::connection;
  }
  return SoundGroup::connection;
}

QByteArray renderCueWav(Cue cue) {
  const std::vector<std::int16_t> samples = synthesize(scoreOf(cue));
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  QByteArray wav;
  wav.reserve(static_cast<qsizetype>(44 + dataBytes));
  wav.append("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data header make 36. For 14400 samples that is 28800 + 36 = 28836, in a file of 28844
  // bytes.
  put32(wav, dataBytes + 36);
  wav.append("WAVE", 4);
  wav.append("fmt ", 4);
  put32(wav, 16);
  put16(wav, 1);
  put16(wav, 1);
  put32(wav, 48000);
  // Bytes per second: 48000 samples of 2 bytes in one channel. It must change together with the
  // rate, the channel count or the sample width.
  put32(wav, 96000);
  put16(wav, 2);
  put16(wav, 16);
  wav.append("data", 4);
  put32(wav, dataBytes);
  for (std::int16_t s : samples) {
    put16(wav, static_cast<std::uint16_t>(s));
  }
  return wav;
}

// The last note ends at 400 + 420 = 820 ms, which gives 39360 samples.
std::vector<std::int16_t> renderTestTonePcm() {
  return synthesize({{{523.25, 0, 240}, {659.25, 200, 240}, {783.99, 400, 420}}, 1});
}

}  // namespace tovrin::app
