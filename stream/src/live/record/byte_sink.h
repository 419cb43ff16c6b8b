#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tovrin::stream {

/// A failed write or flush: the errno value (0 for invalid data) and a log-ready text.
struct IoError {
  int code = 0;
  std::string message;
};

using IoResult = std::optional<IoError>;

/// Where a part file's bytes go. Used by one thread (the recorder's).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual IoResult write_all(std::span<const std::uint8_t> bytes) = 0;
  [[nodiscard]] virtual IoResult flush() = 0;
};

/// A file written with plain POSIX calls, so a failure keeps its errno (ENOSPC tells a full disk).
class FileSink final : public ByteSink {
 public:
  /// Takes an open descriptor; closes it when dropped.
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  IoResult write_all(std::span<const std::uint8_t> bytes) override;
  IoResult flush() override;

 private:
  int fd_;
};

/// True for the errors that mean the volume is full.
bool is_disk_full(const IoError& error);

}  // namespace tovrin::stream
