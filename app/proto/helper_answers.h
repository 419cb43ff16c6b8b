/*
 * Describes the helper's answers as plain records, read from and written to bare JSON objects
 * without a tag envelope. SourceList nests SourceInfo, so a source is checked field by field as
 * part of its list. The using declarations let the field lists name req and opt without their
 * namespace.
 */
#pragma once

// The stream helper's one-line answers (`probe`, `sources`) and the records the helper frames
// share with the settings.

#include "app/proto/json_codec.h"

#include <QList>
#include <QString>

#include <optional>
#include <tuple>

namespace tovrin::app {

using proto_detail::opt;
using proto_detail::req;
using proto_detail::Show;

// All four fields are required, and as integers: a width of 640.0 is refused, not rounded.
struct WindowRect {
  qint64 x = 0;
  qint64 y = 0;
  qint64 width = 0;
  qint64 height = 0;
  TOVRIN_PROTO_RECORD(WindowRect)
  static constexpr auto fields() {
    return std::tuple{req("x", "x", &WindowRect::x), req("y", "y", &WindowRect::y),
                      req("width", "width", &WindowRect::width), req("height", "height", &WindowRect::height)};
  }
};

struct SourceInfo {
  QString id;
  SourceKind kind = SourceKind::window;
  QString title;
  qint64 width = 0;
  qint64 height = 0;
  bool detected = false;
  // Absent and null both read as no value, while an empty string stays a value. The same holds for
  // thumbnail.
  std::optional<QString> exe;
  std::optional<QString> thumbnail;
  TOVRIN_PROTO_RECORD(SourceInfo)
  static constexpr auto fields() {
    return std::tuple{req("id", "id", &SourceInfo::id),
                      req("kind", "kind", &SourceInfo::kind),
                      req("title", "title", &SourceInfo::title),
                      req("width", "width", &SourceInfo::width),
                      req("height", "height", &SourceInfo::height),
                      req("detected", "detected", &SourceInfo::detected),
                      opt("exe", "exe", &SourceInfo::exe),
                      opt("thumbnail", "thumbnail", &SourceInfo::thumbnail)};
  }
};

struct SourceList {
  // Required, so an answer with nothing to offer must carry an empty list, not drop the key.
  QList<SourceInfo> sources;
  TOVRIN_PROTO_RECORD(SourceList)
  static constexpr auto fields() { return std::tuple{req("sources", "sources", &SourceList::sources)}; }
};

struct Probe {
  QList<VideoCodec> encoders;
  QList<VideoCodec> decoders;
  // This and the next two flags are opt: a missing key reads as false and cannot be told from a
  // false that was sent.
  bool x264 = false;
  bool hardware = false;
  bool hardwareDecoder = false;
  TOVRIN_PROTO_RECORD(Probe)
  static constexpr auto fields() {
    return std::tuple{req("encoders", "encoders", &Probe::encoders), req("decoders", "decoders", &Probe::decoders),
                      opt("x264", "x264", &Probe::x264), opt("hardware", "hardware", &Probe::hardware),
                      opt("hardware_decoder", "hardwareDecoder", &Probe::hardwareDecoder)};
  }
};

}  // namespace tovrin::app
