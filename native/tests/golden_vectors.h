#pragma once

// Reads the shared file of bridge golden vectors: "<case> <hex>" a line, "#" starts a comment.

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tovrin::native::testing {

inline std::map<std::string, std::vector<std::uint8_t>> read_golden_vectors(const std::string& path) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream fields(line);
    std::string name;
    std::string hex;
    fields >> name >> hex;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    out[name] = bytes;
  }
  return out;
}

}  // namespace tovrin::native::testing
