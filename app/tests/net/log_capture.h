#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace tovrin::app::testing {

/// Collects the lines of one logging category while alive ("net.ws: connect failed: ...").
class LogCapture {
 public:
  explicit LogCapture(const char* category);
  ~LogCapture();
  QStringList lines() const { return lines_; }
  int count(const QString& text) const { return static_cast<int>(lines_.count(text)); }
  bool anyContains(const QString& text) const;
  void clear() { lines_.clear(); }

 private:
  static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
  const char* category_;
  QStringList lines_;
  QtMessageHandler previous_;
};

}  // namespace tovrin::app::testing
