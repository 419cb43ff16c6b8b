#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "app/proto/client_msg.h"

namespace tovrin::app {

/// Decides when an activity frame is due. Times are monotonic milliseconds: the 9.5 s gap must
/// not move when the wall clock does.
class ActivityReporter {
 public:
  explicit ActivityReporter(bool share) : share_(share) {}

  [[nodiscard]] std::optional<ClientActivity> sampled(const std::optional<QString>& name, std::int64_t monoMs);
  ClientActivity _report(const std::optional<QString>& name, std::int64_t monoMs);
  void connected(bool supported);
  /// Turning sharing off while something is reported on a ready link gives the "stopped" frame.
  [[nodiscard]] std::optional<ClientActivity> setEnabled(bool share, std::int64_t monoMs);
  void disconnected();

  bool share() const { return share_; }
  bool linkReady() const { return linkReady_; }
  bool supported() const { return supported_; }
  const std::optional<QString>& reported() const { return reported_; }
  bool reporting() const { return share_ && linkReady_ && supported_; }

 private:
  bool share_;
  bool linkReady_ = false;
  bool supported_ = false;
  std::optional<QString> reported_;
  std::optional<std::int64_t> reportedAtMs_;
};

}  // namespace tovrin::app
