#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stream/src/control_record.h"

namespace tovrin::stream {

/// One encoded control record on its way to the room.
struct OutgoingRecord {
  std::vector<std::uint8_t> bytes;
  bool reliable = false;
};

/// A file of one line per record sent (developer builds only: it records keystrokes).
class ControlSendLog {
 public:
  /// Opens TOVRIN_DEV_CONTROL_LOG for appending; none when unset, when it cannot be opened, or
  /// in a build without developer hooks.
  static std::unique_ptr<ControlSendLog> open_from_env();
  static std::unique_ptr<ControlSendLog> open(const std::string& path);
  ~ControlSendLog();
  ControlSendLog(const ControlSendLog&) = delete;
  ControlSendLog& operator=(const ControlSendLog&) = delete;

  void write(const ControlRecord& record, bool reliable);
  void flush();

 private:
  explicit ControlSendLog(std::FILE* file);
  std::mutex mutex_;
  std::FILE* file_;
};

/// Stamps, numbers, encodes and queues the viewer's control records. Numbering runs on across
/// grants for the life of the process.
class ControlSender {
 public:
  using Queue = std::function<bool(OutgoingRecord)>;  // false: the session's queue is closed
  ControlSender(Queue queue, std::unique_ptr<ControlSendLog> log, std::function<std::uint64_t()> now_micros);

  /// False when control mode is off (nothing happens) or the queue is closed.
  bool send(ControlKind kind, bool force_reliable = false);
  /// An alive record unless something was stamped within 100 ms; when nothing is sent, whether
  /// control mode is on.
  bool send_alive();
  void flush_log();

  void set_enabled(bool on) { enabled_.store(on); }
  bool enabled() const { return enabled_.load(); }

 private:
  Queue queue_;
  std::unique_ptr<ControlSendLog> log_;
  std::function<std::uint64_t()> now_micros_;
  std::atomic<std::uint64_t> last_sent_us_{0};
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<std::uint32_t> input_seq_{0};
  std::atomic<bool> enabled_{false};
};

}  // namespace tovrin::stream
