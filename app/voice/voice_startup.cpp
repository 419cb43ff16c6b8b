/*
 * Reads the switches of the native audio chains from the environment, then opens the voice
 * collaborators one after another, awaiting each before the next begins. The platform's
 * capabilities and the switches decide which chains are tried, and what really opened decides
 * which audio hooks the kit carries. Voice notes come last, and everything is handed back in one
 * VoiceStart.
 */
#include "app/voice/voice_startup.h"

#include <QProcessEnvironment>

#include "app/diag/logger.h"

namespace tovrin::app {

VoiceSwitches VoiceSwitches::fromEnvironment() {
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // A variable that is not set gives an empty string, which matches neither "off" nor "1", so it
  // closes no chain.
  return VoiceSwitches{env.value(QStringLiteral("TOVRIN_CAPTURE_CHAIN")),
                       env.value(QStringLiteral("TOVRIN_RENDER_CHAIN")), env.value(QStringLiteral("TOVRIN_VOICE_DSP"))};
}

QCoro::Task<VoiceStart> startVoice(NativeOpeners& openers, VoiceSwitches switches,
                                   std::function<QCoro::Task<bool>(bool bluetooth)> askMicPermission) {
  const Logger main("main");
  const Capabilities& caps = openers.capabilities();
  VoiceStart start;

  auto opening = openers.openPttHook();
  start.kit.hook = co_await std::move(opening);

  if (caps.nativeChains && switches.captureChain != QStringLiteral("off") && switches.voiceDsp != QStringLiteral("1")) {
    auto capture = openCaptureChain(openers);
    start.kit.captureChain = co_await std::move(capture);
  }
  main.info(QStringLiteral("capture chain: ") +
            (start.kit.captureChain ? QStringLiteral("on") : QStringLiteral("off")));
  if (caps.nativeChains && switches.renderChain != QStringLiteral("off")) {
    auto render = openRenderChain(openers);
    start.kit.renderChain = co_await std::move(render);
  }
  main.info(QStringLiteral("render hook: ") + (start.kit.renderChain ? QStringLiteral("on") : QStringLiteral("off")));
  start.kit.audioHooks = openers.lib().audioHooks();
  // The hooks follow the chain that really opened, not the switch: an attempt that gave no chain
  // also ends with these three null.
  if (!start.kit.captureChain) {
    start.kit.audioHooks.captureInitialize = nullptr;
    start.kit.audioHooks.captureInstalled = nullptr;
    start.kit.audioHooks.captureProcess = nullptr;
  }
  if (!start.kit.renderChain) {
    start.kit.audioHooks.renderInitialize = nullptr;
    start.kit.audioHooks.renderInstalled = nullptr;
    start.kit.audioHooks.renderProcess = nullptr;
  }

  auto notes = openers.openVoiceNotes();
  std::shared_ptr<VoiceNotes> opened = co_await std::move(notes);
  start.voiceNoteDecoder = opened;
  if (opened && caps.voiceNoteRecording) {
    if (caps.permissionPrompts && askMicPermission) {
      start.voiceNotes = std::make_shared<PermittedVoiceNotes>(opened, askMicPermission);
    } else {
      start.voiceNotes = opened;
    }
  }
  if (caps.permissionPrompts) {
    // Moved last, because the recorder above tests and copies the function; moving it earlier
    // could leave that test with an empty one.
    start.kit.askMicPermission = std::move(askMicPermission);
  }
  co_return start;
}

}  // namespace tovrin::app
