/*
 * Turns control inputs into encoded records and hands them to a queue callback, with an optional
 * copy of each in a log file. Sending is gated by an atomic flag, and the counters are atomic too,
 * so threads sharing a sender get distinct numbers, though their records may reach the queue out
 * of number order.
 */
#include "stream/src/watch/control_sender.h"

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "stream/src/log.h"

namespace tovrin::stream {

namespace {

constexpr std::uint64_t kAliveSpacingUs = 100'000;

// Kinds that carry an input number and always go reliably; the rest are reliable only when the
// caller forces it.
template <typename T>
constexpr bool numbered = std::is_same_v<T, ControlKey> || std::is_same_v<T, ControlButton> ||
                          std::is_same_v<T, ControlWheel> || std::is_same_v<T, ControlLook>;

}  // namespace

std::unique_ptr<ControlSendLog> ControlSendLog::open_from_env() {
#ifdef TOVRIN_DEVELOPER_HOOKS
  const char* path = std::getenv("TOVRIN_DEV_CONTROL_LOG");
  if (path == nullptr || *path == '\0') {
    return nullptr;
  }
  auto log = open(path);
  if (!log) {
    logger(target::kWatch)->warn("watch: control send log not opened error={}", std::strerror(errno));
  }
  return log;
#else
  return nullptr;
#endif
}

std::unique_ptr<ControlSendLog> ControlSendLog::open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) {
    return nullptr;
  }
  // Fully buffered, so lines reach the file when the buffer fills, on flush() or on close, not per
  // record.
  std::setvbuf(file, nullptr, _IOFBF, 8192);
  return std::unique_ptr<ControlSendLog>(new ControlSendLog(file));
}

ControlSendLog::ControlSendLog(std::FILE* file) : file_(file) {}

ControlSendLog::~ControlSendLog() {
  std::fclose(file_);
}

void ControlSendLog::write(const ControlRecord& record, bool reliable) {
  const std::string line =
      fmt::format("{},{},{},{}\n", record.seq, format_control_record(record), record.time_us, reliable ? 1 : 0);
  std::lock_guard lock(mutex_);
  std::fputs(line.c_str(), file_);
}

void ControlSendLog::flush() {
  std::lock_guard lock(mutex_);
  std::fflush(file_);
}

ControlSender::ControlSender(Queue queue, std::unique_ptr<ControlSendLog> log,
                             std::function<std::uint64_t()> now_micros)
    : queue_(std::move(queue)), log_(std::move(log)), now_micros_(std::move(now_micros)) {}

// The gate comes first, so a refused call uses up no number. Both counters start at 1: key,
// pointer, key get seq 1, 2, 3, and the keys get input numbers 1 and 2. A record that a closed
// queue turns down has still used its number and is still logged.
bool ControlSender::send(ControlKind kind, bool force_reliable) {
  if (!enabled_.load()) {
    return false;
  }
  ControlRecord record;
  record.seq = seq_.fetch_add(1) + 1;
  const bool always_reliable = std::visit([](const auto& k) { return numbered<std::decay_t<decltype(k)>>; }, kind);
  if (always_reliable) {
    const std::uint32_t input = input_seq_.fetch_add(1) + 1;
    std::visit(
        [input](auto& k) {
          // The visitor is compiled for every kind, including those without this field.
          if constexpr (requires { k.input_seq; }) {
            k.input_seq = input;
          }
        },
        kind);
  }
  record.time_us = now_micros_();
  last_sent_us_.store(record.time_us, std::memory_order_relaxed);
  record.kind = std::move(kind);
  const bool reliable = always_reliable || force_reliable;
  const bool queued = queue_(OutgoingRecord{encode_control_record(record), reliable});
  if (log_) {
    log_->write(record, reliable);
  }
  return queued;
}

bool ControlSender::send_alive() {
  const std::uint64_t now = now_micros_();
  const std::uint64_t last = last_sent_us_.load(std::memory_order_relaxed);
  // Any record counts as a sign of life, not just alive ones. With the last stamp at 1,000,000, a
  // call at 1,099,999 sends nothing and one at 1,100,000 sends. A clock reading before the last
  // stamp also sends.
  if (now >= last && now - last < kAliveSpacingUs) {
    return enabled_.load();
  }
  return send(ControlAlive{});
}

void ControlSender::flush_log() {
  if (log_) {
    log_->flush();
  }
}

}  // namespace tovrin::stream
