/*
 * Routes Qt's log messages through one static handler to the single live capture, which keeps the
 * lines of its category; captures must not overlap, as each sets the shared pointer and its
 * destructor clears it.
 */
#include "app/tests/net/log_capture.h"

#include <cstring>

namespace tovrin::app::testing {

namespace {
LogCapture* active = nullptr;
}

LogCapture::LogCapture(const char* category) : category_(category) {
  active = this;
  previous_ = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture() {
  qInstallMessageHandler(previous_);
  active = nullptr;
}

bool LogCapture::anyContains(const QString& text) const {
  for (const QString& line : lines_) {
    if (line.contains(text))
      return true;
  }
  return false;
}

void LogCapture::handler(QtMsgType, const QMessageLogContext& context, const QString& message) {
  // Compared by text, since equal category names may sit at different addresses.
  if (active && context.category && std::strcmp(context.category, active->category_) == 0) {
    active->lines_.append(message);
  }
}

}  // namespace tovrin::app::testing
