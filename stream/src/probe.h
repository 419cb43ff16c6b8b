#pragma once

#include <string>
#include <vector>

#include "stream/src/wire_enums.h"

namespace tovrin::stream {

struct Probe {
  std::vector<VideoCodec> encoders;
  std::vector<VideoCodec> decoders;
  bool x264 = false;              // written only when true
  bool hardware = false;          // a hardware encoder was found; written only when true
  bool hardware_decoder = false;  // the H.264 decoder runs on the graphics card; written only when true
};

/// What the system's encoder list holds: any hardware encoder, and a hardware AV1 one for BGRA frames.
/// Each listed encoder is logged; a list that cannot be read counts as empty.
struct EncoderFinding {
  bool hardware = false;
  bool av1 = false;
};
EncoderFinding find_encoders();

/// Never fails: what cannot be found is left out.
Probe probe_encoders();
std::string write_probe(const Probe& probe);
void write_probe_line(const Probe& probe);

/// "libtovrin-x264.so" in the folder of the running helper; the bare name when that folder is unknown.
std::string x264_dll_path();
/// Loads the library once per process by that absolute path and checks its build and exports.
bool x264_installed(const std::string& path);

inline constexpr int kX264Build = 165;

}  // namespace tovrin::stream
