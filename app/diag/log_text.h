#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

#include "base/clock.h"

namespace tovrin::app {

/// The most characters of outside text (a server's message, a helper's error) one log line takes.
inline constexpr qsizetype kMaxOutsideText = 300;

/// Outside text made fit for one log line: control characters (line ends included) and the
/// characters that turn the direction of text are written as \u{XXXX}, so a line cannot be split,
/// recoloured or reordered; past `max` characters the rest is cut and its length told.
QString outsideText(const QString& text, qsizetype max = kMaxOutsideText);

/// A list from outside for one log line: each distinct item once, in order, at most `max` of them
/// (each as outsideText), then how many more there were: "h264, av1" or "h264, av1, … (+998)".
QString listForLog(const QStringList& items, qsizetype max = 8);

/// Keeps a line that may come for every frame from flooding the log: per kind, the first `burst`
/// lines of a window of `windowMs` pass; the rest are only counted, and when the window ends the
/// kind's summary gets the count (nothing when none was held back).
class LogRepeats {
 public:
  using Summary = std::function<void(qint64 heldBack)>;

  explicit LogRepeats(base::Timers& timers, int burst = 5, std::int64_t windowMs = 60000)
      : timers_(timers), burst_(burst), windowMs_(windowMs) {}
  ~LogRepeats();
  LogRepeats(const LogRepeats&) = delete;
  LogRepeats& operator=(const LogRepeats&) = delete;

  /// Whether this line of `kind` is logged; `summary` is the kind's, kept from its window's first line.
  bool admit(const QString& kind, Summary summary);

 private:
  struct Window {
    int passed = 0;
    qint64 held = 0;
    base::TimerId timer = 0;
    Summary summary;
  };
  base::Timers& timers_;
  int burst_;
  std::int64_t windowMs_;
  QHash<QString, Window> windows_;
};

}  // namespace tovrin::app
