/*
 * Compresses bytes to GZIP in one in-memory pass, on the calling thread or on a worker that runs
 * the same routine and posts the result back; a zlib failure arrives as an empty optional.
 */
#include "app/diag/gzip_worker.h"

#include <zlib.h>

#include <memory>

#include "base/named_thread.h"

namespace tovrin::app {

namespace {

/// Owns a deflate stream for its life.
struct Deflater {
  z_stream z{};
  bool ok = false;
  // Adding 16 to the window bits makes zlib write a GZIP header and trailer instead of its own
  // wrapper.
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

std::optional<std::string> gzipBytes(std::string_view data) {
  Deflater d;
  if (!d.ok) {
    return std::nullopt;
  }
  // The single Z_FINISH call below must take all the input, so the buffer is sized for the worst
  // case up front.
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
  data.detach();
  auto input = std::make_shared<QByteArray>(std::move(data));
  onWorker<std::optional<QByteArray>>(
      "tovrin-gzip",
      [input]() -> std::optional<QByteArray> {
        auto packed = gzipBytes(std::string_view(input->constData(), size_t(input->size())));
        // Frees the raw bytes before the packed ones are copied, which lowers the peak memory.
        input->clear();
        if (!packed) {
          return std::nullopt;
        }
        return QByteArray(packed->data(), qsizetype(packed->size()));
      },
      context, std::move(done));
}

}  // namespace tovrin::app
