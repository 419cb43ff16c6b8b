#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

#include "devserver/store.h"

namespace tovrin::devserver {

/// The file types an upload may have; the ready frame lists the same.
inline constexpr const char* kUploadTypes[] = {"image/png", "image/jpeg", "image/gif", "image/webp", "audio/ogg"};

/// Longest message text, in UTF-16 code units as the clients count it.
inline constexpr qsizetype kMaxContent = 2000;

// Readers for a field of a request body or a frame: nullopt when it is missing or of another type.
std::optional<std::string> text(const Json& object, const char* key);
std::optional<std::int64_t> integer(const Json& object, const char* key);

/// A path segment or query value as a decimal integer.
std::optional<std::int64_t> decimal(const QString& s);

/// Length in code points.
qsizetype codePointLength(const std::string& s);

}  // namespace tovrin::devserver
