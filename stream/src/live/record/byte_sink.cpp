#include "stream/src/live/record/byte_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovrin::stream {

FileSink::~FileSink() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

IoResult FileSink::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int code = errno;
      return IoError{code, std::string("write: ") + std::strerror(code)};
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Writes go straight to the kernel, so a killed process loses nothing already written; a flush
// has nothing left to push. Syncing to the device is not needed for a crash of the process.
IoResult FileSink::flush() {
  return std::nullopt;
}

bool is_disk_full(const IoError& error) {
  return error.code == ENOSPC || error.code == EDQUOT;
}

}  // namespace tovrin::stream
