#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tovrin::stream_media::testing {

/// Runs ffmpeg to make a clip in a fresh temporary folder and returns its bytes (empty on failure).
inline std::vector<std::uint8_t> make_clip(const std::string& ffmpeg_args, const std::string& file_name) {
  char pattern[] = "/tmp/tovrin-clip-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) {
    return {};
  }
  const std::string path = std::string(dir) + "/" + file_name;
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + ffmpeg_args + " '" + path + "'";
  std::vector<std::uint8_t> bytes;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(path.c_str());
  rmdir(dir);
  return bytes;
}

/// The frames of an IVF file (each one temporal unit).
inline std::vector<std::vector<std::uint8_t>> ivf_frames(const std::vector<std::uint8_t>& file) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t pos = 32;
  while (pos + 12 <= file.size()) {
    const std::size_t len =
        file[pos] | (file[pos + 1] << 8) | (file[pos + 2] << 16) | (static_cast<std::size_t>(file[pos + 3]) << 24);
    pos += 12;
    if (pos + len > file.size()) {
      break;
    }
    frames.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(pos),
                        file.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  }
  return frames;
}

}  // namespace tovrin::stream_media::testing
