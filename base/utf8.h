#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrin::base {

/// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// Appends the UTF-8 bytes of one code point (the caller passes a scalar value).
void append_utf8(std::string& out, std::uint32_t code_point);

/// At most `max_bytes` bytes, never ending inside a character.
std::string truncate_utf8(std::string_view text, std::size_t max_bytes);

/// Invalid sequences replaced with U+FFFD, so the text can be written as JSON or logged.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace tovrin::base
