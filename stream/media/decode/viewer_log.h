#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace tovrin::stream_media {

inline constexpr std::string_view kDecodeTarget = "tovrin_client::viewer::decode";
inline constexpr std::string_view kMfDecodeTarget = "tovrin_client::viewer::mf_decode";
inline constexpr std::string_view kAwakeTarget = "tovrin_client::viewer::awake";

/// The logger of a target, made from the default logger's sinks on first use.
std::shared_ptr<spdlog::logger> viewer_logger(std::string_view target);

}  // namespace tovrin::stream_media
