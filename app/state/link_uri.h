#pragma once

#include <optional>

#include <QString>
#include <QUrl>

namespace tovrin::app {

/// The address a link text opens: "www." gains "https://"; only http and https are kept.
std::optional<QUrl> linkUri(const QString& text);

}  // namespace tovrin::app
