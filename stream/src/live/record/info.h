#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovrin::stream {

/// One stream of a recording as `recinfo` reports it.
struct StreamInfo {
  std::uint32_t index = 0;
  std::string kind;                 // "video" or "audio"
  std::optional<std::string> name;  // the track's handler name, when it has one
  bool is_default = false;
  std::uint64_t samples = 0;
  std::uint64_t keyframes = 0;
  std::optional<double> first_ms;
  std::optional<double> last_ms;
  double end_ms = 0.0;
};

/// Sync marks found by decoding: white flashes in the video, clicks in every sound stream.
struct MarksInfo {
  std::vector<double> flashes_ms;
  std::vector<std::vector<double>> clicks_ms;
  std::uint64_t frames = 0;
};

struct RecordingInfo {
  bool complete = false;
  double duration_ms = 0.0;
  std::vector<StreamInfo> streams;
  std::optional<MarksInfo> marks;
};

/// The summary, or the reader's failure text as the error's message.
using RecinfoResult = base::Result<RecordingInfo>;

/// Reads every packet without decoding. "complete" is true when reading reached the end without an
/// error and the file's boxes run whole to its end (a fragmented file closed by its index).
RecinfoResult read_recording_info(const std::string& path);
/// As `read_recording_info`, then decodes everything and lists the sync marks.
RecinfoResult run_recinfo(const std::string& path);

/// The summary as one compact JSON object, without a line end.
std::string recinfo_line(const RecordingInfo& info);

}  // namespace tovrin::stream
