#pragma once

// The back-navigation entries of one navigation screen. Where the platform has a system back
// action, it removes the newest entry (an open section, a page) before it leaves the screen.

#include <QObject>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tovrin::app {

class BackRoute : public QObject {
  Q_OBJECT

 public:
  using Step = std::uint64_t;
  /// Runs when the back action removes its step; it gets the step it was registered with.
  using OnPop = std::function<void(Step)>;

  explicit BackRoute(QObject* parent = nullptr) : QObject(parent) {}

  /// Registers a step on top; never 0.
  Step add(OnPop onPop);
  /// Removes a step without running it; false when it was not there.
  bool remove(Step step);
  bool holds(Step step) const;
  std::size_t size() const { return steps_.size(); }
  /// The back action: removes the newest step, then runs it; false when there was none.
  bool pop();

  /// A screen that has been left is inactive: late removals no longer touch it.
  bool active() const { return active_; }
  void setActive(bool active) { active_ = active; }

 private:
  std::vector<std::pair<Step, OnPop>> steps_;
  Step next_ = 1;
  bool active_ = true;
};

}  // namespace tovrin::app
