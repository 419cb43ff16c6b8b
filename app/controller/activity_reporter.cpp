/*
 * Turns samples of the current activity into frames, sent only on change and at a limited rate.
 * `connected` forgets the last report, so a new link starts afresh.
 */
#include "app/controller/activity_reporter.h"

namespace tovrin::app {

namespace {

constexpr std::int64_t kActivityGapMs = 9'500;

}  // namespace

std::optional<ClientActivity> ActivityReporter::sampled(const std::optional<QString>& name, std::int64_t monoMs) {
  if (!reporting() || name == reported_)
    return std::nullopt;
  // After a report at 10000 ms, a change sampled at 19499 is dropped; at 19500 it passes.
  if (reportedAtMs_ && monoMs - *reportedAtMs_ < kActivityGapMs)
    return std::nullopt;
  return _report(name, monoMs);
}

ClientActivity ActivityReporter::_report(const std::optional<QString>& name, std::int64_t monoMs) {
  reported_ = name;
  reportedAtMs_ = monoMs;
  ClientActivity frame;
  frame.name = name;
  return frame;
}

void ActivityReporter::connected(bool supported) {
  linkReady_ = true;
  supported_ = supported;
  reported_.reset();
  reportedAtMs_.reset();
}

std::optional<ClientActivity> ActivityReporter::setEnabled(bool share, std::int64_t monoMs) {
  // Read before `share_` changes, because `reporting()` depends on it.
  const bool wasReporting = reporting() && reported_.has_value();
  share_ = share;
  if (!share && wasReporting)
    return _report(std::nullopt, monoMs);
  return std::nullopt;
}

void ActivityReporter::disconnected() {
  linkReady_ = false;
  reported_.reset();
}

}  // namespace tovrin::app
