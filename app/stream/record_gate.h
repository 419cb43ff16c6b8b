#pragma once

#include <QSet>

#include <cstdint>
#include <optional>

namespace tovrin::app {

/// Why friends' voices may not be recorded now.
enum class GateShut { linkDown, memberObjects };

struct GateCheck {
  bool open = true;
  std::optional<GateShut> reason;
  std::optional<std::int64_t> waitMs;  // until the gate may open
  bool operator==(const GateCheck&) const = default;
};

/// Shut while the link is down or a member present objects to voice recording; opens 2 s after
/// the last objection, or at once on a `ready`.
class FriendsGate {
 public:
  static constexpr std::int64_t kReopenMs = 2000;

  GateCheck check(bool linkUp, std::int64_t nowMs, const QSet<qint64>& present, bool ready,
                  const QSet<qint64>& objecting);
  bool open() const { return open_; }

 private:
  bool open_ = true;
  std::optional<GateShut> reason_;
  std::optional<std::int64_t> sinceMs_;
};

}  // namespace tovrin::app
