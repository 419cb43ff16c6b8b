// The operations of the native client, one per bridge call, in call order.
#include "app/bridge/native_lib.h"

#include <QDir>
#include <QFileInfo>

#include "app/bridge/call_handler.h"

namespace tovrin::app {
namespace {

using bridge::call;
using bridge::callAsync;
using bridge::callStream;
using bridge::callSync;
using bridge::encode;

// The `utf8`, `qt` and `bytes` helpers translate between Qt's types and the std types that cross
// the bridge. A QString holds UTF-16, so text is transcoded in both directions. The overloads for
// optionals keep an absent value absent instead of turning it into an empty string or array.
std::string utf8(const QString& s) {
  return s.toStdString();
}
std::optional<std::string> utf8(const std::optional<QString>& s) {
  return s ? std::optional<std::string>(s->toStdString()) : std::nullopt;
}
QString qt(const std::string& s) {
  return QString::fromStdString(s);
}
std::optional<QString> qt(const std::optional<std::string>& s) {
  return s ? std::optional<QString>(qt(*s)) : std::nullopt;
}
native::Bytes bytes(const QByteArray& b) {
  return native::Bytes(b.begin(), b.end());
}
std::optional<native::Bytes> bytes(const std::optional<QByteArray>& b) {
  return b ? std::optional<native::Bytes>(bytes(*b)) : std::nullopt;
}
// Widening is exact, since a double can hold any float, but it does not restore decimal digits: a
// reply of 0.1f reads 0.10000000149 as a double.
std::optional<double> widened(const std::optional<float>& v) {
  return v ? std::optional<double>(*v) : std::nullopt;
}

// The task is a by-value parameter, so this coroutine's frame owns it while suspended; callers
// pass a temporary, which a reference would outlive. The call itself is made in the caller's
// argument list, so the bound check happens before this coroutine is entered.
QCoro::Task<std::optional<QString>> optionalText(QCoro::Task<std::optional<std::string>> task) {
  const std::optional<std::string> value = co_await std::move(task);
  co_return qt(value);
}

}  // namespace

NativeLib::NativeLib(QString libraryPath) : binding_(std::move(libraryPath)) {}

NativeLib::~NativeLib() = default;

// `absoluteFilePath` makes the result absolute, as the constructor requires of its path. A folder
// of `/opt/app` gives `/opt/app/libtovrin_app_native.so`.
QString NativeLib::besideHostProgram(const QString& hostProgramFolder) {
  return QDir(QFileInfo(hostProgramFolder).absoluteFilePath()).filePath(QString::fromUtf8(kNativeLibraryFile));
}

void NativeLib::loadAhead(const QString& libraryPath) {
  NativeBinding::loadAhead(libraryPath);
}

QCoro::Task<void> NativeLib::init() {
  // The bind has to complete before `init_app` is issued, because the entry points come from
  // `binding_.api()`. A bind that throws ends the coroutine here and `init_app` is not called; a
  // failing `init_app` reaches the awaiting caller, and nothing here takes the binding back.
  auto binding = binding_.bind();
  co_await std::move(binding);
  auto initApp = callAsync<void>(binding_.api(), call("init_app"), {});
  co_await std::move(initApp);
}

room::audio::NativeAudioHooks NativeLib::audioHooks() const {
  return binding_.audioHooks();
}

// The operations evaluate this as an argument of their bridge call, in a plain function rather
// than a coroutine. An unbound library therefore throws at the call itself, also for operations
// that return a task or a stream. `init` and `audioHooks` go to the binding directly.
const NativeApi& NativeLib::bound() const {
  return binding_.api();
}

// The asynchronous operations follow this shape: `call` names the operation, the template argument
// is the type the reply is decoded to, and the last argument holds the encoded parameters, `{}`
// for none. The name, the parameter types with their order and the reply type must all match the
// library's side.
QCoro::Task<std::optional<QString>> NativeLib::activitySample() {
  return optionalText(callAsync<std::optional<std::string>>(bound(), call("activity_sample"), {}));
}
QCoro::Task<std::optional<QString>> NativeLib::audioDefaultInput() {
  return optionalText(callAsync<std::optional<std::string>>(bound(), call("audio_default_input"), {}));
}
QCoro::Task<std::optional<QString>> NativeLib::audioDefaultOutput() {
  return optionalText(callAsync<std::optional<std::string>>(bound(), call("audio_default_output"), {}));
}
QCoro::Task<std::vector<AudioEndpointSnapshot>> NativeLib::audioSessionsSnapshot() {
  return callAsync<std::vector<AudioEndpointSnapshot>>(bound(), call("audio_sessions_snapshot"), {});
}
void NativeLib::captureChainConfigure(const CaptureSettings& settings) {
  callSync<void>(bound(), call("capture_chain_configure"), encode(settings));
}
std::optional<double> NativeLib::captureChainGain() {
  return widened(callSync<std::optional<float>>(bound(), call("capture_chain_gain"), {}));
}
CaptureHealth NativeLib::captureChainHealth() {
  return callSync<CaptureHealth>(bound(), call("capture_chain_health"), {});
}
std::optional<double> NativeLib::captureChainLevelError() {
  return widened(callSync<std::optional<float>>(bound(), call("capture_chain_level_error"), {}));
}
// The cast chooses the type that is encoded, so it is part of the call's format and not just a
// loss of precision. Passing the double on would encode a different argument.
void NativeLib::captureChainSeedGain(double gain) {
  callSync<void>(bound(), call("capture_chain_seed_gain"), encode(static_cast<float>(gain)));
}
void NativeLib::captureChainSetLearning(bool learning) {
  callSync<void>(bound(), call("capture_chain_set_learning"), encode(learning));
}
CaptureState NativeLib::captureChainState() {
  return callSync<CaptureState>(bound(), call("capture_chain_state"), {});
}
void NativeLib::captureChainStrongReset() {
  callSync<void>(bound(), call("capture_chain_strong_reset"), {});
}
// The reply is one unsigned byte, so the int is from 0 to 255.
int NativeLib::captureChainStrongState() {
  return callSync<std::uint8_t>(bound(), call("capture_chain_strong_state"), {});
}
QCoro::Task<std::vector<EndpointState>> NativeLib::captureEndpoints() {
  return callAsync<std::vector<EndpointState>>(bound(), call("capture_endpoints"), {});
}

// Two kinds of message come back: events through the port opened here, and a single answer to the
// start call through the one-shot callback. The stream is returned before either arrives, so the
// two may come in either order and `Gate` carries what one callback must know of the other.
EventStreamPtr<DuckEvent> NativeLib::duckWatchStart() {
  const NativeApi& api = bound();
  // The answer is not awaited, but a refusal must not end the stream silently: it becomes the
  // stream's error. The library may let the sink go (its end) before the answer arrives, so the
  // end waits for the answer.
  struct Gate {
    // Set by the answer callback, whatever the answer says; from then on an end message is passed
    // straight to the stream.
    bool answered = false;
    // Set when an end message came first. The answer callback then ends the stream, unless the
    // answer is a refusal.
    bool endPending = false;
  };
  auto stream = EventStream<DuckEvent>::make();
  auto gate = std::make_shared<Gate>();
  // The handler owns the stream and the gate, so an open port keeps both alive even when the
  // caller has dropped its pointer. Closing the port through `onClose` removes the handler and
  // that ownership with it.
  std::int64_t port = ReplyPorts::open([stream, gate](native::Bytes message) {
    // A first byte of 2 is the end message. Only that one is held back before the answer; events
    // are delivered at once, so early ones are not lost. An empty message must be ruled out before
    // its first byte is read.
    if (!message.empty() && message[0] == 2 && !gate->answered) {
      gate->endPending = true;
      return;
    }
    bridge::deliverEvent(*stream, message);
  });
  stream->onClose([port] { ReplyPorts::close(port); });
  // The pending answer must not keep a stream alive that nobody uses any more, so its callback
  // holds only a weak pointer and drops the answer when the stream is gone.
  std::weak_ptr<EventStream<DuckEvent>> weak = stream;
  try {
    bridge::issueOneShot(api, call("duck_watch_start"), encode(native::StreamSinkPort{port}),
                         [weak, gate](native::Bytes message) {
                           gate->answered = true;
                           auto s = weak.lock();
                           if (!s) {
                             return;
                           }
                           try {
                             // An error reply makes the decoding throw, and the exception becomes
                             // the stream's error. Example: end message, then refusal. The end is
                             // only noted, `fail` runs, and the return skips the pending end, so
                             // the listener sees the reason and not a plain finish.
                             bridge::decodeReply<void>(message.data(), message.size(), true);
                           } catch (...) {
                             s->fail(std::current_exception());
                             return;
                           }
                           if (gate->endPending) {
                             s->end();
                           }
                         });
  } catch (...) {
    // The call could not be issued, yet the port is already in the table and its handler owns the
    // stream. The stream is cancelled before the error goes on to the caller.
    stream->cancel();
    throw;
  }
  return stream;
}

QCoro::Task<void> NativeLib::duckWatchStop() {
  return callAsync<void>(bound(), call("duck_watch_stop"), {});
}
std::optional<std::int64_t> NativeLib::duckingPreference() {
  // The library's value is unsigned 32-bit; the wider signed type holds its whole range, so
  // 4294967295 stays positive.
  auto v = callSync<std::optional<std::uint32_t>>(bound(), call("ducking_preference"), {});
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}
QCoro::Task<void> NativeLib::endpointSetMute(const QString& deviceId, bool muted) {
  return callAsync<void>(bound(), call("endpoint_set_mute"), encode(utf8(deviceId), muted));
}
QCoro::Task<void> NativeLib::endpointSetVolume(const QString& deviceId, double volume) {
  return callAsync<void>(bound(), call("endpoint_set_volume"), encode(utf8(deviceId), static_cast<float>(volume)));
}
QCoro::Task<EndpointState> NativeLib::endpointState(const QString& deviceId, bool capture) {
  return callAsync<EndpointState>(bound(), call("endpoint_state"), encode(utf8(deviceId), capture));
}

namespace {
QCoro::Task<QString> text(QCoro::Task<std::string> task) {
  const std::string value = co_await std::move(task);
  co_return qt(value);
}
QCoro::Task<std::optional<QByteArray>> optionalBytes(QCoro::Task<std::optional<native::Bytes>> task) {
  const std::optional<native::Bytes> value = co_await std::move(task);
  // Only a missing value gives `nullopt`. A value that exists with zero length comes back as a
  // present, empty array, so callers can tell the two apart.
  if (!value) {
    co_return std::nullopt;
  }
  co_return QByteArray(reinterpret_cast<const char*>(value->data()), static_cast<qsizetype>(value->size()));
}
}  // namespace

QCoro::Task<QString> NativeLib::foregroundProcessName() {
  return text(callAsync<std::string>(bound(), call("foreground_process_name"), {}));
}
QCoro::Task<std::optional<std::uint64_t>> NativeLib::inputIdleMillis() {
  return callAsync<std::optional<std::uint64_t>>(bound(), call("input_idle_millis"), {});
}
MicConsent NativeLib::micConsent(const QString& executablePath) {
  return callSync<MicConsent>(bound(), call("mic_consent"), encode(utf8(executablePath)));
}
std::vector<ProbeReading> NativeLib::micProbeRead() {
  return callSync<std::vector<ProbeReading>>(bound(), call("mic_probe_read"), {});
}
QCoro::Task<std::vector<ProbeMic>> NativeLib::micProbeStart(bool includeBluetooth, const QStringList& exclude) {
  std::vector<std::string> ids;
  for (const QString& id : exclude) {
    ids.push_back(utf8(id));
  }
  // The ids are encoded ahead of the flag, the reverse of this method's parameters. The encoded
  // order is the call's format, so it must not be lined up with the signature.
  return callAsync<std::vector<ProbeMic>>(bound(), call("mic_probe_start"), encode(ids, includeBluetooth));
}
QCoro::Task<void> NativeLib::micProbeStop() {
  return callAsync<void>(bound(), call("mic_probe_stop"), {});
}
native::ChildState NativeLib::processState(std::uint32_t processId) {
  return callSync<native::ChildState>(bound(), call("process_state"), encode(processId));
}
EventStreamPtr<PttKey> NativeLib::pttCapture() {
  return callStream<PttKey>(bound(), call("ptt_capture"));
}
EventStreamPtr<PttShortcut> NativeLib::pttCaptureShortcut() {
  return callStream<PttShortcut>(bound(), call("ptt_capture_shortcut"));
}
QString NativeLib::pttLabel(const PttKey& key) {
  return qt(callSync<std::string>(bound(), call("ptt_label"), encode(key)));
}
void NativeLib::pttStop() {
  callSync<void>(bound(), call("ptt_stop"), {});
}
EventStreamPtr<PttEvent> NativeLib::pttWatch(const std::optional<PttKey>& key,
                                             const std::vector<PttBinding>& bindings) {
  // `callStream` takes the arguments themselves, where `callAsync` and `callSync` take an already
  // encoded block; do not wrap these in `encode`.
  return callStream<PttEvent>(bound(), call("ptt_watch"), key, bindings);
}
QCoro::Task<std::optional<QByteArray>> NativeLib::registryReadBytes(const QString& keyPath, const QString& valueName) {
  return optionalBytes(callAsync<std::optional<native::Bytes>>(bound(), call("registry_read_bytes"),
                                                               encode(utf8(keyPath), utf8(valueName))));
}
QCoro::Task<std::optional<QString>> NativeLib::registryReadString(const QString& keyPath, const QString& valueName) {
  return optionalText(callAsync<std::optional<std::string>>(bound(), call("registry_read_string"),
                                                            encode(utf8(keyPath), utf8(valueName))));
}
QCoro::Task<void> NativeLib::registryWriteBytes(const QString& keyPath, const QString& valueName,
                                                const std::optional<QByteArray>& value) {
  // A missing value is encoded as missing and stays distinct from an empty array.
  return callAsync<void>(bound(), call("registry_write_bytes"), encode(utf8(keyPath), utf8(valueName), bytes(value)));
}
QCoro::Task<void> NativeLib::registryWriteString(const QString& keyPath, const QString& valueName,
                                                 const std::optional<QString>& value) {
  return callAsync<void>(bound(), call("registry_write_string"), encode(utf8(keyPath), utf8(valueName), utf8(value)));
}
void NativeLib::renderChainConfigure(bool enabled, double boostDb) {
  callSync<void>(bound(), call("render_chain_configure"), encode(enabled, static_cast<float>(boostDb)));
}
RenderState NativeLib::renderChainState() {
  return callSync<RenderState>(bound(), call("render_chain_state"), {});
}
QCoro::Task<void> NativeLib::setDuckingPreference(std::optional<std::uint32_t> value) {
  return callAsync<void>(bound(), call("set_ducking_preference"), encode(value));
}
QCoro::Task<void> NativeLib::testTonePlay(const std::optional<QString>& deviceId,
                                          const std::optional<QString>& deviceName,
                                          const std::vector<std::int16_t>& samples) {
  // The rate travels with the samples but is fixed, so samples made at another rate must be
  // converted by the caller first. The braces fix its type to 32 bits, which a bare 48000 would
  // leave to the literal's own type.
  return callAsync<void>(bound(), call("test_tone_play"),
                         encode(utf8(deviceId), utf8(deviceName), samples, std::uint32_t{48000}));
}
void NativeLib::voiceNoteCancel() {
  callSync<void>(bound(), call("voice_note_cancel"), {});
}
QCoro::Task<DecodedVoiceNote> NativeLib::voiceNoteDecode(const QByteArray& file) {
  // `bytes` copies the file while the call is being made, so the encoded argument does not refer
  // to the caller's array.
  return callAsync<DecodedVoiceNote>(bound(), call("voice_note_decode"), encode(bytes(file)));
}
void NativeLib::voiceNoteFinish() {
  callSync<void>(bound(), call("voice_note_finish"), {});
}
EventStreamPtr<VoiceNoteEvent> NativeLib::voiceNoteStart(const std::optional<QString>& microphone) {
  return callStream<VoiceNoteEvent>(bound(), call("voice_note_start"), utf8(microphone));
}

}  // namespace tovrin::app
