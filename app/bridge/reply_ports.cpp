/*
 * Routes the native library's messages to handlers on the event loop, through one mutex-guarded
 * table keyed by port number. `post` checks the port, copies the bytes and queues a call;
 * `deliver` then looks the port up again, so one closed in between drops its message. `open` and
 * `close` maintain the table both steps read.
 */
#include "app/bridge/reply_ports.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace tovrin::app {
namespace {

struct PortTable {
  std::mutex mutex;
  std::unordered_map<std::int64_t, std::shared_ptr<ReplyPorts::Handler>> handlers;
  std::int64_t next = 1;
};

PortTable& table() {
  static PortTable* t = new PortTable;  // posts may still arrive from library threads at exit
  return *t;
}

void deliver(std::int64_t port, std::vector<std::uint8_t> message) {
  // Taken out under the lock but run after it is released, as a handler may open or close ports
  // itself. The shared pointer keeps it alive if it closes its own port.
  std::shared_ptr<ReplyPorts::Handler> handler;
  {
    std::lock_guard lock(table().mutex);
    auto it = table().handlers.find(port);
    if (it == table().handlers.end()) {
      return;
    }
    handler = it->second;
  }
  (*handler)(std::move(message));
}

}  // namespace

std::int64_t ReplyPorts::open(Handler handler) {
  std::lock_guard lock(table().mutex);
  // Numbers count up and are not reused, so a late message cannot reach a newer port.
  std::int64_t port = table().next++;
  table().handlers.emplace(port, std::make_shared<Handler>(std::move(handler)));
  return port;
}

void ReplyPorts::close(std::int64_t port) {
  std::lock_guard lock(table().mutex);
  table().handlers.erase(port);
}

bool ReplyPorts::isOpen(std::int64_t port) {
  std::lock_guard lock(table().mutex);
  return table().handlers.count(port) != 0;
}

bool ReplyPorts::post(std::int64_t port, const std::uint8_t* data, std::uint32_t len) noexcept {
  try {
    {
      std::lock_guard lock(table().mutex);
      if (!table().handlers.count(port)) {
        return false;
      }
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
      return false;
    }
    std::vector<std::uint8_t> copy(data, data + len);
    return QMetaObject::invokeMethod(
        app, [port, copy = std::move(copy)]() mutable { deliver(port, std::move(copy)); }, Qt::QueuedConnection);
  } catch (...) {
    return false;
  }
}

}  // namespace tovrin::app
