/*
 * Turns the text of a camera failure into a CameraProblem by searching it for known fragments, and
 * maps that problem to the text key of the notice line.
 */
#include "app/voice/camera_problem.h"

#include <array>

namespace tovrin::app {
namespace {

struct Entry {
  CameraProblem problem;
  // Rows with fewer than four fragments are padded with nullptr, which the search skips.
  std::array<const char*, 4> texts;
};

// Browser and room-client names of the same failures; searched in this order.
constexpr Entry kEntries[] = {
    {CameraProblem::refused, {"NotAllowedError", "SecurityError", "PermissionDenied", nullptr}},
    {CameraProblem::notFound,
     {"NotFoundError", "DevicesNotFound", "OverconstrainedError", "at least 1 video or audio track should exist"}},
    {CameraProblem::busy, {"NotReadableError", "TrackStartError", "in use", nullptr}},
};

}  // namespace

CameraProblem cameraProblemOf(const QString& errorText) {
  for (const auto& entry : kEntries) {
    for (const char* text : entry.texts) {
      // A substring is enough, so "NotReadableError: device in use" gives busy, while
      // "notreadableerror" matches nothing and ends as failed.
      if (text != nullptr && errorText.contains(QLatin1String(text), Qt::CaseSensitive)) {
        return entry.problem;
      }
    }
  }
  return CameraProblem::failed;
}

CameraProblem cameraProblemOf(const std::exception& error) {
  return cameraProblemOf(QString::fromUtf8(error.what()));
}

TextKey cameraProblemLine(CameraProblem problem) {
  switch (problem) {
    case CameraProblem::notFound:
      return TextKey::cameraNoneLine;
    case CameraProblem::refused:
      return TextKey::cameraRefusedLine;
    case CameraProblem::busy:
      return TextKey::cameraBusyLine;
    case CameraProblem::notAllowed:
      return TextKey::cameraNotAllowedLine;
    // Leaves the switch for the final return, which also covers a value outside the enumerators.
    case CameraProblem::failed:
      break;
  }
  return TextKey::cameraFailedLine;
}

}  // namespace tovrin::app
