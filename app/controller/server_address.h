#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace tovrin::app {

/// The server address as typed, made into an http(s) URL with a host, or none.
std::optional<QUrl> normalizeServer(const QString& text);

}  // namespace tovrin::app
