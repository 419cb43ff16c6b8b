#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>

namespace tovrin::devserver {

/// Per-user timers that end something unless it is taken up again in time: a member whose link
/// dropped gets this long to resume before the others are told it is gone.
class Grace {
 public:
  explicit Grace(int ms) : ms_(ms) {}

  /// Runs `end` after the grace unless `cancel` comes first; arming again restarts it.
  void arm(std::int64_t user, std::function<void()> end) {
    const std::uint64_t generation = ++generation_;
    armed_[user] = generation;
    QTimer::singleShot(ms_, &context_, [this, user, generation, end = std::move(end)] {
      const auto it = armed_.find(user);
      if (it == armed_.end() || it->second != generation)
        return;
      armed_.erase(it);
      end();
    });
  }
  void cancel(std::int64_t user) { armed_.erase(user); }
  void clear() { armed_.clear(); }

 private:
  int ms_;
  QObject context_;  // the timers go with this object
  std::map<std::int64_t, std::uint64_t> armed_;
  std::uint64_t generation_ = 0;
};

}  // namespace tovrin::devserver
