#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.h"
#include "base/named_thread.h"
#include "stream/src/json_io.h"
#include "stream/src/live_messages.h"
#include "stream/src/watch_messages.h"

namespace tovrin::stream {

/// Reads standard input (or any descriptor) line by line as bytes.
class LineReader {
 public:
  enum class Status { Line, Eof, Error };
  /// A line longer than this is read to its end but kept only as a count: it is no message.
  static constexpr std::size_t kMaxLineBytes = 4u << 20;

  explicit LineReader(int fd) : fd_(fd) {}
  /// The next line without its line feed; the last line counts without one. `overlong` gets
  /// the length of a line that was cut.
  Status read_line(std::string& line, std::size_t& overlong, std::string& error);

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool eof_ = false;
};

/// The next line that is a message of the family; nothing at the end of input or on a read error.
/// Lines that are not messages are skipped with a warning that gives only their size and the
/// failure's position, never their text.
template <typename Message>
using MessageParser = std::optional<Message> (*)(const ParsedJson&);

std::optional<ToLive> read_to_live_lines(LineReader& reader);
std::optional<ToWatch> read_to_watch_lines(LineReader& reader);

/// The single writer of an output descriptor: a queue and the thread "ipc-writer".
class IpcWriter {
 public:
  explicit IpcWriter(int fd);
  ~IpcWriter();
  IpcWriter(const IpcWriter&) = delete;
  IpcWriter& operator=(const IpcWriter&) = delete;

  /// Queues one line (without its line feed); dropped without a word when the writer is gone.
  void queue_line(std::string line);
  /// Serializes one message on the calling thread and queues its line; one that does not
  /// serialize is logged and dropped, and the caller goes on.
  void send(const std::function<std::string()>& serialize);
  /// True when every line queued before was written (or dropped after the output failed) in time.
  bool flush(std::chrono::milliseconds limit);

 private:
  struct FlushMark {
    std::shared_ptr<base::OneShotSender<bool>> reply;
  };
  using Item = std::variant<std::string, FlushMark>;
  void run(base::Receiver<Item> items);

  int fd_;
  base::Sender<Item> sender_;
  base::NamedThread thread_;
};

/// The process's standard-output writer, made (with its thread) on first use.
IpcWriter& ipc_out();
bool flush_output(std::chrono::milliseconds limit);

void send_from_live(const FromLive& message);
void send_from_watch(const FromWatch& message);

}  // namespace tovrin::stream
