#pragma once

#include <cstdio>
#include <string>

namespace tovrin::testing {

/// What a shell command prints, with the trailing new lines and spaces cut (pactl answers).
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, f)) {
      out += buf;
    }
    pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

}  // namespace tovrin::testing
