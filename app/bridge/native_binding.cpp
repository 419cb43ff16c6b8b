#include "app/bridge/native_binding.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QMutex>
#include <QtConcurrent>

#include <QCoro/QCoroFuture>

#include <dlfcn.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/bridge/native_errors.h"
#include "app/bridge/reply_ports.h"
#include "native/src/call_list.h"

namespace tovrin::app {

namespace {

// A load's outcome: the handle, or the loader's reason (dlerror is per thread, so it is read there).
struct Loaded {
  void* handle = nullptr;
  std::string error;
};

Loaded loadLibrary(const QByteArray& file) {
  void* handle = ::dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle) {
    return {handle, {}};
  }
  const char* why = ::dlerror();
  Loaded failed{nullptr, why ? why : "the native library could not be loaded"};
  // A second call frees this thread's record of the failure: the pool's thread may still be
  // alive, holding it, when the process ends.
  ::dlerror();
  return failed;
}

QFuture<Loaded> startLoad(const QByteArray& file) {
  return QtConcurrent::run([file] { return loadLibrary(file); });
}

// Loads started ahead, by path, until an init takes them.
struct AheadLoads {
  QMutex mutex;
  std::map<QByteArray, QFuture<Loaded>> byFile;
};

AheadLoads& aheadLoads() {
  static AheadLoads loads;
  return loads;
}

std::optional<QFuture<Loaded>> takeAhead(const QByteArray& file) {
  AheadLoads& loads = aheadLoads();
  QMutexLocker lock(&loads.mutex);
  auto it = loads.byFile.find(file);
  if (it == loads.byFile.end()) {
    return std::nullopt;
  }
  QFuture<Loaded> load = it->second;
  loads.byFile.erase(it);
  return load;
}

template <typename F>
bool bindSymbol(void* handle, const char* name, F& out) {
  void* symbol = ::dlsym(handle, name);
  out = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

}  // namespace

NativeBinding::NativeBinding(QString libraryPath) : path_(std::move(libraryPath)) {}

// The library stays loaded for the rest of the process; its threads may still post.
NativeBinding::~NativeBinding() = default;

void NativeBinding::loadAhead(const QString& libraryPath) {
  if (!QFileInfo(libraryPath).isAbsolute()) {
    return;
  }
  const QByteArray file = QFile::encodeName(libraryPath);
  AheadLoads& loads = aheadLoads();
  QMutexLocker lock(&loads.mutex);
  if (!loads.byFile.contains(file)) {
    loads.byFile.emplace(file, startLoad(file));
  }
}

QCoro::Task<void> NativeBinding::bind() {
  if (api_ || binding_) {
    throw NativeStateError("the native bridge must not be initialised twice");
  }
  if (!QFileInfo(path_).isAbsolute()) {
    throw NativeStateError("the native library path is not absolute: " + path_.toStdString());
  }
  const QByteArray file = QFile::encodeName(path_);
  // The load runs on a worker: the event loop goes on meanwhile.
  binding_ = true;
  std::optional<QFuture<Loaded>> ahead = takeAhead(file);
  QFuture<Loaded> load = ahead ? *ahead : startLoad(file);
  const Loaded loaded = co_await load;
  binding_ = false;
  void* handle = loaded.handle;
  if (!handle) {
    throw std::runtime_error(loaded.error);
  }
  auto api = std::make_unique<NativeApi>();
  const char* missing = nullptr;
  auto need = [&](const char* name, auto& out) {
    if (!missing && !bindSymbol(handle, name, out)) {
      missing = name;
    }
  };
  need("bridge_content_hash", api->contentHash);
  need("bridge_call_sync", api->callSync);
  need("bridge_call_async", api->callAsync);
  need("bridge_buffer_alloc", api->bufferAlloc);
  need("bridge_result_free", api->resultFree);
  need("bridge_set_post", api->setPost);
  if (missing) {
    throw std::runtime_error(std::string("the native library lacks ") + missing + " (opened by path " +
                             file.toStdString() + ")");
  }
  // Optional: a library without a chain simply offers no hook for it.
  auto& h = api->hooks;
  bindSymbol(handle, "tovrin_capture_initialize", h.captureInitialize);
  bindSymbol(handle, "tovrin_capture_installed", h.captureInstalled);
  bindSymbol(handle, "tovrin_capture_process", h.captureProcess);
  bindSymbol(handle, "tovrin_render_initialize", h.renderInitialize);
  bindSymbol(handle, "tovrin_render_installed", h.renderInstalled);
  bindSymbol(handle, "tovrin_render_process", h.renderProcess);

  const auto ours = static_cast<std::int32_t>(native::kContentHash);
  const auto theirs = static_cast<std::int32_t>(api->contentHash());
  if (ours != theirs) {
    throw NativeStateError(
        "the application and the native library were built from different bridge descriptions "
        "(application fingerprint " +
        std::to_string(ours) + ", library fingerprint " + std::to_string(theirs) + ")");
  }
  api->setPost(&ReplyPorts::post);
  api_ = std::move(api);
}

const NativeApi& NativeBinding::api() const {
  if (!api_) {
    throw NativeStateError("the native bridge has not been initialised");
  }
  return *api_;
}

room::audio::NativeAudioHooks NativeBinding::audioHooks() const {
  return api_ ? api_->hooks : room::audio::NativeAudioHooks{};
}

}  // namespace tovrin::app
