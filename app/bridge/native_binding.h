#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>

#include "native/src/bridge_api.h"
#include "room/audio/native_hooks.h"

namespace tovrin::app {

/// The entry points of a bound library.
struct NativeApi {
  std::uint32_t (*contentHash)() = nullptr;
  BridgeResultMessage (*callSync)(std::int32_t, std::uint8_t*, std::int32_t, std::int32_t) = nullptr;
  void (*callAsync)(std::int32_t, std::int64_t, std::uint8_t*, std::int32_t, std::int32_t) = nullptr;
  std::uint8_t* (*bufferAlloc)(std::int32_t) = nullptr;
  void (*resultFree)(std::uint8_t*, std::uint32_t) = nullptr;
  void (*setPost)(BridgePostFn) = nullptr;
  room::audio::NativeAudioHooks hooks;
};

/// Opens the native library by its absolute path, finds its entry points and checks that it was
/// built from the same bridge description. Unbound until `bind` succeeds; never unbound after.
class NativeBinding {
 public:
  explicit NativeBinding(QString libraryPath);
  ~NativeBinding();
  NativeBinding(const NativeBinding&) = delete;
  NativeBinding& operator=(const NativeBinding&) = delete;

  /// Starts loading the library at `libraryPath` on a worker; the next `bind` of that path takes
  /// the load.
  static void loadAhead(const QString& libraryPath);

  /// Loads (on a worker), binds and hands the library the reply poster. Fails when bound or
  /// binding already, when the file cannot be loaded, an entry point is missing or the
  /// fingerprint differs.
  QCoro::Task<void> bind();
  bool isBound() const { return api_ != nullptr; }
  /// Throws NativeStateError while unbound.
  const NativeApi& api() const;
  /// Empty hooks while unbound.
  room::audio::NativeAudioHooks audioHooks() const;

 private:
  QString path_;
  std::unique_ptr<NativeApi> api_;
  bool binding_ = false;
};

}  // namespace tovrin::app
