/*
 * Runs the line-based message link over real pipes: readers are fed by a background thread, and
 * the writer's output is read back from the other end. Bad input has to be skipped with a warning
 * that gives its size and position but not its text. On the output side, a message that fails to
 * build, a closed pipe or a blocked one must not hang or break the caller.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "stream/src/ipc.h"
#include "stream/src/log.h"

namespace tovrin::stream {
namespace {

// A pipe whose write end is filled by the test and then closed.
struct Input {
  int read_fd = -1;
  explicit Input(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd = fds[0];
    // A pipe holds a limited amount, so writing a long text before anyone reads would block the
    // test. The thread has its own copy of the bytes and owns the write end; closing it is what
    // the reader sees as end of input.
    std::thread([fd = fds[1], bytes] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
          break;
        }
        // A write may take only part of the bytes, so the next one goes on from there.
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }).detach();
  }
  ~Input() { ::close(read_fd); }
};

struct LogCapture {
  std::ostringstream text;
  // Declared after text because the sink keeps a reference to it. The destructor removes the
  // logger's last sink, so nothing else may push one there and leave it during a capture's life.
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
  LogCapture() { logger(target::kIpc)->sinks().push_back(sink); }
  ~LogCapture() { logger(target::kIpc)->sinks().pop_back(); }
};

TEST(LineLink, SkipsWhatIsNotAMessageAndKeepsReading) {
  LogCapture log;
  const std::string secret_garbage = "garbage-with-token-abc123";
  // Four lines are bad: the garbage, the unknown tag, the doubled value and the bad UTF-8, where
  // C3 needs a continuation byte and 28 is not one. With the two blank lines left out, four
  // warnings are expected.
  Input in("\n   \r\n" + secret_garbage + "\n" +                 // blank lines: no warning
           "{\"t\":\"nope\",\"d\":{}}\n" +                       // unknown tag
           "{\"t\":\"stop\"}{\"t\":\"stop\"}\n" +                // two values on one line
           "{\"t\":\"game_audio\",\"d\":{\"on\":\xC3\x28}}\n" +  // not UTF-8
           "{\"t\":\"game_audio\",\"d\":{\"on\":true}}\r\n" +    // CRLF reads like LF
           "{\"t\":\"stop\"}");                                  // last line without LF
  LineReader reader(in.read_fd);
  auto first = read_to_live_lines(reader);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ToLiveGameAudio>(*first).on, true);
  auto second = read_to_live_lines(reader);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<ToLiveStop>(*second));
  EXPECT_FALSE(read_to_live_lines(reader));  // end of input

  const std::string text = log.text.str();
  std::size_t warnings = 0;
  for (auto at = text.find("skipped a line"); at != std::string::npos; at = text.find("skipped a line", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 4u);
  // The size is that of the line without its newline, here 25.
  EXPECT_NE(text.find("bytes=" + std::to_string(secret_garbage.size()) + " category=syntax line=1 column="),
            std::string::npos);
  EXPECT_EQ(text.find("garbage"), std::string::npos) << "a line's text must never reach the log";
}

TEST(LineLink, OverlongLineIsSkippedWithBoundedMemory) {
  LogCapture log;
  // Ten bytes over the limit. The warning still gives the full length, so the reader has to count
  // the bytes it throws away.
  const std::string huge(LineReader::kMaxLineBytes + 10, 'x');
  Input in(huge + "\n{\"t\":\"watch_is_wrong\"}\n{\"t\":\"show\"}\n");
  LineReader reader(in.read_fd);
  auto message = read_to_watch_lines(reader);
  ASSERT_TRUE(message);
  EXPECT_TRUE(std::holds_alternative<ToWatchShow>(*message));
  EXPECT_NE(log.text.str().find("bytes=" + std::to_string(huge.size())), std::string::npos);
}

TEST(LineWriter, WritesWholeLinesInOrderAndFlushConfirms) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    IpcWriter writer(fds[1]);
    EXPECT_TRUE(writer.flush(std::chrono::milliseconds(5000)));  // nothing queued
    writer.queue_line(R"({"t":"a"})");
    writer.queue_line(R"({"t":"b"})");
    // Queuing does not promise that a line has been written; the flush does, and the read below
    // depends on it.
    EXPECT_TRUE(writer.flush(std::chrono::milliseconds(5000)));
  }
  ::close(fds[1]);
  char buffer[64] = {};
  const auto n = ::read(fds[0], buffer, sizeof buffer - 1);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "{\"t\":\"a\"}\n{\"t\":\"b\"}\n");
  ::close(fds[0]);
}

TEST(LineWriter, AMessageThatDoesNotSerializeIsLoggedAndDropped) {
  LogCapture log;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    IpcWriter writer(fds[1]);
    // The message is passed as a function that builds it, so a throw while building reaches the
    // writer, which logs it and carries on with the next one.
    writer.send([]() -> std::string { throw std::length_error("too long"); });
    writer.send([] { return std::string(R"({"t":"after"})"); });
    EXPECT_TRUE(writer.flush(std::chrono::milliseconds(5000)));
  }
  ::close(fds[1]);
  char buffer[64] = {};
  const auto n = ::read(fds[0], buffer, sizeof buffer - 1);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "{\"t\":\"after\"}\n");
  ::close(fds[0]);
  EXPECT_NE(log.text.str().find("[error] ipc: a message did not serialize error=too long"), std::string::npos)
      << log.text.str();
}

TEST(LineWriter, ClosedOutputDropsLinesOnceWarnedAndFlushStillAnswers) {
  // By default SIGPIPE would end the test process at the first write to a pipe without a reader;
  // ignored, the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  LogCapture log;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  IpcWriter writer(fds[1]);
  for (int i = 0; i < 3; ++i) {
    writer.queue_line("{}");
  }
  // Dropped lines count as dealt with, so the flush succeeds instead of waiting for a write that
  // cannot happen.
  EXPECT_TRUE(writer.flush(std::chrono::milliseconds(5000)));
  const std::string text = log.text.str();
  const auto first = text.find("ipc: output closed; dropping lines");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("ipc: output closed", first + 1), std::string::npos);
  ::close(fds[1]);
}

TEST(LineWriter, BlockedOutputMakesFlushFailWithinItsLimit) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int pipe_size = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(pipe_size, 0);
  {
    IpcWriter writer(fds[1]);
    // Twice what the pipe holds, with nobody reading: with a capacity of 65536 the line has 131072
    // bytes, so the write cannot complete and the short flush has to time out.
    writer.queue_line(std::string(static_cast<std::size_t>(pipe_size) * 2, 'x'));
    EXPECT_FALSE(writer.flush(std::chrono::milliseconds(100)));
    ::close(fds[0]);  // unblocks the writer so it can end
    EXPECT_TRUE(writer.flush(std::chrono::milliseconds(5000)));
  }
  ::close(fds[1]);
}

}  // namespace
}  // namespace tovrin::stream
