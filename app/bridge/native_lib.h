#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/bridge/event_stream.h"
#include "app/bridge/native_binding.h"
#include "app/bridge/native_errors.h"
#include "native/src/bridge_records.h"
#include "room/audio/native_hooks.h"

namespace tovrin::app {

// The records that cross the bridge are the library's own value types: one coding on both sides.
using native::AudioEndpointSnapshot;
using native::AudioSessionSnapshot;
using native::AudioSessionState;
using native::CaptureHealth;
using native::CaptureSettings;
using native::CaptureState;
using native::DecodedVoiceNote;
using native::DuckEvent;
using native::EndpointState;
using native::MicConsent;
using native::ProbeMic;
using native::ProbeReading;
using native::PttBinding;
using native::PttEvent;
using native::PttKey;
using native::PttShortcut;
using native::RenderState;
using native::VoiceNoteEvent;

/// The file name of the native library; it ships beside the host program.
inline constexpr const char* kNativeLibraryFile = "libtovrin_app_native.so";

/// The application's one binding of the native audio library. Unbound until `init`; never
/// unbound after. Every operation but `init` throws NativeStateError at the call while unbound.
/// Synchronous operations run on the caller's thread (the event loop); asynchronous ones run on
/// the library's workers and complete on the event loop.
class NativeLib {
 public:
  /// `libraryPath` must be absolute; see besideHostProgram.
  explicit NativeLib(QString libraryPath);
  ~NativeLib();
  NativeLib(const NativeLib&) = delete;
  NativeLib& operator=(const NativeLib&) = delete;

  /// The library's absolute path in the folder of the host program (never the working directory
  /// or the loader's search path, which would let them supply the code).
  static QString besideHostProgram(const QString& hostProgramFolder);

  /// Starts loading the library at `libraryPath` on a worker, ahead of `init`: the loader's work
  /// (its own libraries included, some ten milliseconds) is then done beside the rest of start-up.
  /// The next `init` of that path takes the load; without one the load stays unused.
  static void loadAhead(const QString& libraryPath);

  /// Binds the library and runs init_app. Fails when bound already (the binding stays), when the
  /// file cannot be loaded, an entry point is missing or the library's fingerprint differs.
  QCoro::Task<void> init();
  bool isBound() const { return binding_.isBound(); }
  /// The six audio hooks of the bound library, for the media room's audio engine; empty hooks
  /// while unbound.
  room::audio::NativeAudioHooks audioHooks() const;

  QCoro::Task<std::optional<QString>> activitySample();
  QCoro::Task<std::optional<QString>> audioDefaultInput();
  QCoro::Task<std::optional<QString>> audioDefaultOutput();
  QCoro::Task<std::vector<AudioEndpointSnapshot>> audioSessionsSnapshot();
  void captureChainConfigure(const CaptureSettings& settings);
  std::optional<double> captureChainGain();
  CaptureHealth captureChainHealth();
  std::optional<double> captureChainLevelError();
  void captureChainSeedGain(double gain);
  void captureChainSetLearning(bool learning);
  CaptureState captureChainState();
  void captureChainStrongReset();
  int captureChainStrongState();
  QCoro::Task<std::vector<EndpointState>> captureEndpoints();
  /// Returns at once; a refused start reaches the stream as its error.
  EventStreamPtr<DuckEvent> duckWatchStart();
  QCoro::Task<void> duckWatchStop();
  std::optional<std::int64_t> duckingPreference();
  QCoro::Task<void> endpointSetMute(const QString& deviceId, bool muted);
  QCoro::Task<void> endpointSetVolume(const QString& deviceId, double volume);
  QCoro::Task<EndpointState> endpointState(const QString& deviceId, bool capture);
  QCoro::Task<QString> foregroundProcessName();
  QCoro::Task<std::optional<std::uint64_t>> inputIdleMillis();
  MicConsent micConsent(const QString& executablePath);
  std::vector<ProbeReading> micProbeRead();
  QCoro::Task<std::vector<ProbeMic>> micProbeStart(bool includeBluetooth, const QStringList& exclude);
  QCoro::Task<void> micProbeStop();
  // Qualified: app/update has a ChildState of its own.
  native::ChildState processState(std::uint32_t processId);
  EventStreamPtr<PttKey> pttCapture();
  EventStreamPtr<PttShortcut> pttCaptureShortcut();
  QString pttLabel(const PttKey& key);
  void pttStop();
  EventStreamPtr<PttEvent> pttWatch(const std::optional<PttKey>& key, const std::vector<PttBinding>& bindings);
  QCoro::Task<std::optional<QByteArray>> registryReadBytes(const QString& keyPath, const QString& valueName);
  QCoro::Task<std::optional<QString>> registryReadString(const QString& keyPath, const QString& valueName);
  QCoro::Task<void> registryWriteBytes(const QString& keyPath, const QString& valueName,
                                       const std::optional<QByteArray>& value);
  QCoro::Task<void> registryWriteString(const QString& keyPath, const QString& valueName,
                                        const std::optional<QString>& value);
  void renderChainConfigure(bool enabled, double boostDb);
  RenderState renderChainState();
  QCoro::Task<void> setDuckingPreference(std::optional<std::uint32_t> value);
  /// Always at 48000 samples per second.
  QCoro::Task<void> testTonePlay(const std::optional<QString>& deviceId, const std::optional<QString>& deviceName,
                                 const std::vector<std::int16_t>& samples);
  void voiceNoteCancel();
  QCoro::Task<DecodedVoiceNote> voiceNoteDecode(const QByteArray& file);
  void voiceNoteFinish();
  EventStreamPtr<VoiceNoteEvent> voiceNoteStart(const std::optional<QString>& microphone);

  using Api = NativeApi;

 private:
  const NativeApi& bound() const;

  NativeBinding binding_;
};

}  // namespace tovrin::app
