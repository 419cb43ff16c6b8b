/*
 * Turns the audio code's errors into text, putting Opus status codes through the library's own
 * messages and the other kinds through fixed wording or the stored text.
 */
#include "stream/media/audio/audio_error.h"

#include <opus/opus.h>

namespace tovrin::stream_media {

std::string opus_error_text(int code) {
  return opus_strerror(code);
}

std::string AudioError::to_string() const {
  switch (kind) {
    case Kind::NoInputDevice:
      return "no input device (microphone) found";
    case Kind::NoOutputDevice:
      return "no output device (speakers) found";
    case Kind::NoDeviceMatching:
      return "no device matching " + text;
    case Kind::Device:
      return "audio device error: " + text;
    case Kind::Opus:
      return opus_too_large ? "opus packet larger than 512 bytes" : "opus: " + opus_error_text(opus_code);
    case Kind::Resampler:
      return "resampler: " + text;
    // Leaving the switch gives ThreadGone the text below, which also serves a kind outside the
    // enum.
    case Kind::ThreadGone:
      break;
  }
  return "audio thread stopped unexpectedly";
}

}  // namespace tovrin::stream_media
