#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

#include "os/capture/capture.h"

namespace tovrin::os::capture {

/// A display of solid-colour windows that a test changes while sources read it.
class FakeScreen final : public Screen, public std::enable_shared_from_this<FakeScreen> {
 public:
  struct Window {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t rgb = 0;  // 0xRRGGBB
    bool minimised = false;
  };

  void put(std::uint32_t id, Window window);
  void remove(std::uint32_t id);
  /// What every region reads.
  void set_screen_rgb(std::uint32_t rgb);
  /// How many pictures the sources have read so far.
  std::uint64_t reads() const;
  /// While held, every read waits inside the fake (a display that stopped answering).
  void hold_reads(bool held);
  /// How many reads wait in a hold now.
  int reads_waiting() const;

  base::Result<std::unique_ptr<Source>> open(const Target& target) override;
  std::unique_ptr<WindowWatch> watch(std::uint32_t window) override;

 private:
  friend class FakeSource;
  friend class FakeWatch;
  std::optional<Window> find(std::uint32_t id) const;

  mutable std::mutex mutex_;
  std::map<std::uint32_t, Window> windows_;
  std::uint32_t screen_rgb_ = 0;
  std::uint64_t reads_ = 0;
  bool held_ = false;
  int waiting_ = 0;
  std::condition_variable released_;
};

}  // namespace tovrin::os::capture
