#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stream/src/log.h"

namespace tovrin::stream {

// The live log's messages (from "live: " on) of one test with the given text in them.
class LiveLog {
 public:
  LiveLog() { logger(target::kLive)->sinks().push_back(sink_); }
  ~LiveLog() { logger(target::kLive)->sinks().pop_back(); }
  std::vector<std::string> lines_with(const std::string& part) const {
    std::vector<std::string> out;
    std::istringstream in(text_.str());
    for (std::string line; std::getline(in, line);) {
      if (const auto at = line.find("live: "); at != std::string::npos && line.find(part) != std::string::npos) {
        out.push_back(line.substr(at));
      }
    }
    return out;
  }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
};

}  // namespace tovrin::stream
