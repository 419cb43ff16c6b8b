#include "app/ui/settings/back_route.h"

#include <algorithm>

namespace tovrin::app {

BackRoute::Step BackRoute::add(OnPop onPop) {
  const Step step = next_++;
  steps_.emplace_back(step, std::move(onPop));
  return step;
}

bool BackRoute::remove(Step step) {
  const auto it = std::find_if(steps_.begin(), steps_.end(), [step](const auto& s) { return s.first == step; });
  if (it == steps_.end())
    return false;
  steps_.erase(it);
  return true;
}

bool BackRoute::holds(Step step) const {
  return std::any_of(steps_.begin(), steps_.end(), [step](const auto& s) { return s.first == step; });
}

bool BackRoute::pop() {
  if (steps_.empty())
    return false;
  // Off the list before it runs: the action may add or remove steps of its own.
  auto [step, onPop] = std::move(steps_.back());
  steps_.pop_back();
  if (onPop)
    onPop(step);
  return true;
}

}  // namespace tovrin::app
