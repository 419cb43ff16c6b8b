#pragma once

// A hostile HTTP server on a thread of its own: it answers the first request with a head and then
// a body without end, written as fast as the client's socket takes it. The test's own thread
// stands for a busy UI thread while it waits in `takenWhileBusy`.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace tovrin::app::test {

class EndlessServer {
 public:
  /// How long a write may wait for the client before the client counts as no longer reading.
  static constexpr int kStallMs = 3000;

  explicit EndlessServer(QByteArray head) : head_(std::move(head)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  QUrl url(const QString& path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path)); }
  bool asked() const { return asked_; }
  qint64 written() const { return written_; }

  /// Blocks until the client stops taking the body in or has taken `limit` bytes of it, and
  /// gives what it took.
  qint64 takenWhileBusy(qint64 limit) {
    std::unique_lock lock(mutex_);
    limit_ = limit;
    changed_.wait(lock, [&] { return stalled_ || ended_ || written_ >= limit; });
    return written_;
  }

 private:
  void serve() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      finish(false);
      return;
    }
    QByteArray request;
    char buffer[4096];
    while (!request.contains("\r\n\r\n")) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(client);
        finish(false);
        return;
      }
      request.append(buffer, n);
    }
    asked_ = true;
    QByteArray chunk(64 * 1024, 'x');
    QByteArray out = head_ + chunk;
    qint64 offset = 0;
    bool stalled = false;
    while (!stop_) {
      pollfd p{client, POLLOUT, 0};
      const int ready = ::poll(&p, 1, kStallMs);
      if (ready == 0) {
        stalled = true;
        break;
      }
      const ssize_t n = ::send(client, out.constData() + offset, size_t(out.size() - offset), MSG_NOSIGNAL);
      if (n <= 0)
        break;
      offset += n;
      if (offset == out.size()) {
        out = chunk;
        offset = 0;
      }
      written_ += n;
      if (written_ >= limit_) {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
      }
    }
    if (stalled) {
      finish(true);
      // The client may read on once its thread is free: go on until it hangs up.
      while (!stop_) {
        pollfd p{client, POLLOUT, 0};
        if (::poll(&p, 1, 100) == 0)
          continue;
        const ssize_t n = ::send(client, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL);
        if (n <= 0)
          break;
      }
    }
    ::close(client);
    finish(false);
  }
  void finish(bool stalled) {
    std::lock_guard lock(mutex_);
    (stalled ? stalled_ : ended_) = true;
    changed_.notify_all();
  }

  QByteArray head_;
  int listener_ = -1;
  quint16 port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> asked_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<qint64> written_{0};
  std::atomic<qint64> limit_{std::numeric_limits<qint64>::max()};
  bool stalled_ = false;
  bool ended_ = false;
};

}  // namespace tovrin::app::test
