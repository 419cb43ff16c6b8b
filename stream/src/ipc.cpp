/*
 * Carries messages as lines: LineReader cuts a descriptor's bytes into lines, read_lines skips
 * what is no message, and IpcWriter sends lines out from its own thread. Senders serialize on
 * their own thread and only queue the result, so a slow output does not hold them up. Lines and
 * flush marks share one queue, and that order is what lets flush tell that earlier lines were
 * dealt with.
 */
#include "stream/src/ipc.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include <unistd.h>

#include "stream/src/log.h"

namespace tovrin::stream {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view strip(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

void log_skipped(std::size_t bytes, const JsonFailure& failure) {
  logger(target::kIpc)
      ->warn("ipc: skipped a line that is not a message bytes={} category={} line={} column={}", bytes,
             failure.category, failure.line, failure.column);
}

// Loops until one line parses as a Message, so bad input costs a warning and not the stream. A
// read error and the end of input look the same to the caller; only the log tells them apart.
template <typename Message>
std::optional<Message> read_lines(LineReader& reader, MessageParser<Message> parse) {
  std::string line;
  std::string error;
  for (;;) {
    std::size_t overlong = 0;
    const auto status = reader.read_line(line, overlong, error);
    if (status == LineReader::Status::Error) {
      logger(target::kIpc)->warn("ipc: reading stdin failed; taking it as the end error={}", error);
      return std::nullopt;
    }
    if (status == LineReader::Status::Eof) {
      return std::nullopt;
    }
    if (overlong != 0) {
      log_skipped(overlong, JsonFailure{"data", 1, LineReader::kMaxLineBytes});
      continue;
    }
    // Stripping also removes the '\r' of a CRLF line. Sizes and columns logged from here on refer
    // to the stripped text.
    const auto text = strip(line);
    if (text.empty()) {
      continue;
    }
    JsonFailure failure;
    auto value = parse_strict(text, &failure);
    if (!value) {
      log_skipped(text.size(), failure);
      continue;
    }
    auto message = parse(*value);
    if (!message) {
      // The parser gives no position, so the end of the text is reported as the column.
      log_skipped(text.size(), JsonFailure{"data", 1, text.size()});
      continue;
    }
    return message;
  }
}

}  // namespace

// Serves lines from buffer_ starting at start_ and reads more only when no full line is left
// there. Consumed bytes are erased just before a read, so many short lines in one chunk do not
// each move the buffer.
LineReader::Status LineReader::read_line(std::string& line, std::size_t& overlong, std::string& error) {
  line.clear();
  overlong = 0;
  std::size_t dropped = 0;
  for (;;) {
    const auto newline = buffer_.find('\n', start_);
    const std::size_t available = (newline == std::string::npos ? buffer_.size() : newline) - start_;
    if (newline != std::string::npos || (eof_ && available > 0)) {
      // `dropped` must be 0 too: the tail of a cut line can be short and would otherwise pass as a
      // line of its own. With full reads into an empty buffer, a line of 5242880 bytes is dropped
      // at 4259840 and ends with 983040 left, so `overlong` is 5242880.
      if (dropped == 0 && available <= kMaxLineBytes) {
        line.assign(buffer_, start_, available);
      } else {
        overlong = dropped + available;
      }
      start_ += available + (newline != std::string::npos ? 1 : 0);
      return Status::Line;
    }
    if (eof_) {
      // The input ended right after a drop: report the cut line once. `dropped` is local, so the
      // next call returns Eof.
      if (dropped != 0) {
        overlong = dropped;
        return Status::Line;
      }
      return Status::Eof;
    }
    // Keep memory bounded on a line without end: count what is past the limit and let it go.
    if (available > kMaxLineBytes) {
      dropped += available;
      buffer_.clear();
      start_ = 0;
    } else if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    ssize_t got = 0;
    do {
      got = ::read(fd_, buffer_.data() + old, kReadChunk);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // Takes back the room added for the read, so the unfilled bytes never count as input.
      buffer_.resize(old);
      error = std::strerror(errno);
      return Status::Error;
    }
    buffer_.resize(old + static_cast<std::size_t>(got));
    // A read of 0 bytes only sets the flag; the next pass hands out an unfinished last line before
    // Eof.
    if (got == 0) {
      eof_ = true;
    }
  }
}

std::optional<ToLive> read_to_live_lines(LineReader& reader) {
  return read_lines<ToLive>(reader, &read_to_live);
}
std::optional<ToWatch> read_to_watch_lines(LineReader& reader) {
  return read_lines<ToWatch>(reader, &read_to_watch);
}

IpcWriter::IpcWriter(int fd) : fd_(fd) {
  auto [tx, rx] = base::channel<Item>();
  sender_ = std::move(tx);
  auto shared = std::make_shared<base::Receiver<Item>>(std::move(rx));
  thread_ = base::NamedThread("ipc-writer", [this, shared] { run(std::move(*shared)); });
}

IpcWriter::~IpcWriter() {
  // Must come before the join: run leaves its loop when recv gives nothing, which needs the sender
  // gone.
  sender_.reset();
  thread_.join_for();
}

void IpcWriter::run(base::Receiver<Item> items) {
  bool failed = false;
  while (auto item = items.recv()) {
    if (auto* mark = std::get_if<FlushMark>(&*item)) {
      // Answered even after a failed write, so a flush does not wait out its limit on a closed
      // output.
      mark->reply->send(true);
      continue;
    }
    // Keeps taking items after a failure, so the queue does not pile up.
    if (failed) {
      continue;
    }
    auto& line = std::get<std::string>(*item);
    line.push_back('\n');
    std::size_t done = 0;
    // write may take only part of a line; `done` moves on by what was taken until the line feed is
    // out.
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        failed = true;
        // A write of 0 sets no errno, so EIO stands in for it.
        logger(target::kIpc)->warn("ipc: output closed; dropping lines error={}", std::strerror(n < 0 ? errno : EIO));
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
}

void IpcWriter::queue_line(std::string line) {
  (void)sender_.send(Item(std::move(line)));
}

void IpcWriter::send(const std::function<std::string()>& serialize) {
  std::string line;
  try {
    line = serialize();
  } catch (const std::exception& e) {
    logger(target::kIpc)->error("ipc: a message did not serialize error={}", e.what());
    return;
  }
  queue_line(std::move(line));
}

bool IpcWriter::flush(std::chrono::milliseconds limit) {
  auto [tx, rx] = base::oneshot<bool>();
  FlushMark mark{std::make_shared<base::OneShotSender<bool>>(std::move(tx))};
  // The mark queues behind the lines already sent, so its reply comes after the thread has handled
  // them.
  if (sender_.send(Item(std::move(mark))) != base::SendStatus::Sent) {
    return false;
  }
  return rx.recv_for(limit).status == base::RecvStatus::Item;
}

IpcWriter& ipc_out() {
  // Never destroyed: the writer serves the process to its very end.
  static IpcWriter* writer = new IpcWriter(STDOUT_FILENO);
  return *writer;
}

bool flush_output(std::chrono::milliseconds limit) {
  return ipc_out().flush(limit);
}

void send_from_live(const FromLive& message) {
  ipc_out().send([&] { return write_from_live(message); });
}
void send_from_watch(const FromWatch& message) {
  ipc_out().send([&] { return write_from_watch(message); });
}

}  // namespace tovrin::stream
