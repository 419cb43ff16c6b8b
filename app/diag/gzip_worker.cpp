#include "app/diag/gzip_worker.h"

#include <QMetaObject>
#include <QPointer>

#include <zlib.h>

#include <memory>

#include "base/named_thread.h"

namespace tovrin::app {

namespace {

/// Owns a deflate stream for its life.
struct Deflater {
  z_stream z{};
  bool ok = false;
  Deflater() { ok = deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok) {
      deflateEnd(&z);
    }
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

}  // namespace

std::optional<std::string> gzipBytes(const std::string& data) {
  Deflater d;
  if (!d.ok) {
    return std::nullopt;
  }
  std::string out(deflateBound(&d.z, uLong(data.size())) + 32, '\0');
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  d.z.avail_in = uInt(data.size());
  d.z.next_out = reinterpret_cast<Bytef*>(out.data());
  d.z.avail_out = uInt(out.size());
  if (deflate(&d.z, Z_FINISH) != Z_STREAM_END) {
    return std::nullopt;
  }
  out.resize(d.z.total_out);
  return out;
}

void gzipOnWorker(QByteArray data, QObject* context, std::function<void(std::optional<QByteArray>)> done) {
  // The relay lives on the loop until the answer is in, so the worker always has somewhere to
  // post it; the caller's callback and guard are touched only on the loop.
  auto* relay = new QObject();
  auto guard = QPointer<QObject>(context);
  auto deliver = [relay, guard, done = std::move(done)](std::optional<QByteArray> result) {
    if (guard) {
      done(std::move(result));
    }
    relay->deleteLater();
  };
  // A deep copy: the worker must not share the loop's implicitly shared buffer.
  auto input = std::make_shared<std::string>(data.constData(), size_t(data.size()));
  base::spawn_detached("tovrin-gzip", [input, relay, deliver = std::move(deliver)]() mutable {
    std::optional<std::string> packed = gzipBytes(*input);
    input.reset();
    std::optional<QByteArray> result;
    if (packed) {
      result = QByteArray(packed->data(), qsizetype(packed->size()));
    }
    QMetaObject::invokeMethod(
        relay, [deliver = std::move(deliver), result = std::move(result)]() mutable { deliver(std::move(result)); },
        Qt::QueuedConnection);
  });
}

}  // namespace tovrin::app
