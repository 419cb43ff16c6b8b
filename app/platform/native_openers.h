#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>

#include "app/bridge/native_lib.h"
#include "app/bridge/shared_task.h"
#include "app/platform/capabilities.h"
#include "app/platform/ptt_hook.h"
#include "app/platform/voice_notes.h"

namespace tovrin::app {

/// Binds the native library once for the run and opens its clients. The push-to-talk hook's
/// opening binds it where the platform has the hook; every other native client waits for that
/// and takes a NoPttHook as the sign that the library is absent. Each opening runs once; later
/// callers share its result.
class NativeOpeners {
 public:
  NativeOpeners(Capabilities capabilities, QString libraryPath);
  NativeOpeners(const NativeOpeners&) = delete;
  NativeOpeners& operator=(const NativeOpeners&) = delete;

  const Capabilities& capabilities() const { return capabilities_; }
  NativeLib& lib() { return lib_; }

  /// Never fails: without the library, a NoPttHook with the reason.
  QCoro::Task<std::shared_ptr<PttHook>> openPttHook();
  /// None without voice notes on this platform or without the library.
  QCoro::Task<std::shared_ptr<VoiceNotes>> openVoiceNotes();
  /// True once the library is bound (after openPttHook); false when it is absent.
  QCoro::Task<bool> nativePresent();

 private:
  /// Binds the library; the failure's text, or none.
  QCoro::Task<std::optional<QString>> initLibrary();
  QCoro::Task<std::shared_ptr<PttHook>> doOpenPttHook();
  QCoro::Task<std::shared_ptr<VoiceNotes>> doOpenVoiceNotes();

  Capabilities capabilities_;
  NativeLib lib_;
  SharedTask<std::shared_ptr<PttHook>> hook_;
  SharedTask<std::shared_ptr<VoiceNotes>> notes_;
};

}  // namespace tovrin::app
