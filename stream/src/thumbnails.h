#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin::stream {

/// Fits a source into the 240 x 135 box without enlarging it; each side at least 1.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height);

/// Base64 of an 8-bit RGB PNG of the BGRX buffer; none when the buffer does not match the size,
/// is empty, or is one uniform colour (a covered or unpainted window is no thumbnail).
std::optional<std::string> encode_thumbnail(std::uint32_t width, std::uint32_t height,
                                            const std::vector<std::uint8_t>& bgrx);

/// Scales a full-size BGRX picture into its thumbnail size and encodes it.
std::optional<std::string> thumbnail_from_picture(std::uint32_t width, std::uint32_t height,
                                                  const std::vector<std::uint8_t>& bgrx);

/// The drawn picture of a test or fake source: frame, diagonal, eight bars shifted by `seed`.
std::optional<std::string> placeholder_thumbnail(std::uint32_t width, std::uint32_t height, std::uint32_t seed);

std::string base64_encode(std::string_view bytes);

/// One grab of target `index`, made on a "thumbnail" thread.
using GrabThumbnail = std::function<std::optional<std::string>(std::size_t index)>;

/// Runs `count` grabs on up to 4 threads and returns what came back before the deadline; late
/// results are dropped and their threads end on their own.
std::vector<std::optional<std::string>> capture_thumbnail(
    std::size_t count, const GrabThumbnail& grab, std::chrono::milliseconds budget = std::chrono::milliseconds(600));

}  // namespace tovrin::stream
