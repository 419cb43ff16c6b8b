#pragma once

#include <memory>
#include <vector>

namespace tovrin::os::awake {

/// Keeps the display and the session from going to sleep while asked.
class AwakeBackend {
 public:
  virtual ~AwakeBackend() = default;
  /// False when the request could not be made (the display may still blank).
  virtual bool set_execution_state() = 0;
  virtual void clear_execution_state() = 0;
};

/// Suspends the X screen saver (and with it DPMS) for as long as the request holds.
std::unique_ptr<AwakeBackend> make_x11_awake_backend();

/// Records the calls; `fail` makes the next requests fail.
class FakeAwakeBackend final : public AwakeBackend {
 public:
  enum class Call { Set, Clear };
  explicit FakeAwakeBackend(std::shared_ptr<std::vector<Call>> calls, bool fail = false)
      : calls_(std::move(calls)), fail_(fail) {}
  bool set_execution_state() override {
    calls_->push_back(Call::Set);
    return !fail_;
  }
  void clear_execution_state() override { calls_->push_back(Call::Clear); }

 private:
  std::shared_ptr<std::vector<Call>> calls_;
  bool fail_;
};

}  // namespace tovrin::os::awake
