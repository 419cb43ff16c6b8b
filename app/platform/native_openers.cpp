/*
 * Opens the clients of one native library and makes sure its loading failure reaches callers as a
 * value, not an exception. The public openers go through shared tasks, so the private doOpen
 * functions hold the real work. Where the platform has the push-to-talk hook, voice notes wait for
 * the hook's opening to bind the library; elsewhere they bind it themselves.
 */
#include "app/platform/native_openers.h"

#include "app/diag/logger.h"
#include "app/net/task_tools.h"

namespace tovrin::app {
namespace {

QString errorText(std::exception_ptr error) {
  // Rethrowing is the way to reach the exception's type; one not derived from std::exception has
  // no text to give.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown");
  }
}

}  // namespace

// The shared tasks' lambdas capture this, so the object must outlive the openings it has started.
NativeOpeners::NativeOpeners(Capabilities capabilities, QString libraryPath)
    : capabilities_(std::move(capabilities)),
      lib_(std::move(libraryPath)),
      hook_([this] { return doOpenPttHook(); }),
      notes_([this] { return doOpenVoiceNotes(); }) {}

QCoro::Task<std::shared_ptr<PttHook>> NativeOpeners::openPttHook() {
  return hook_.get();
}

QCoro::Task<std::shared_ptr<VoiceNotes>> NativeOpeners::openVoiceNotes() {
  return notes_.get();
}

QCoro::Task<bool> NativeOpeners::nativePresent() {
  auto opening = openPttHook();
  const std::shared_ptr<PttHook> hook = co_await std::move(opening);
  // This is also false where the platform has no hook, since the opening then returns a NoPttHook
  // without trying the library.
  co_return dynamic_cast<NoPttHook*>(hook.get()) == nullptr;
}

QCoro::Task<std::optional<QString>> NativeOpeners::initLibrary() {
  // caught() turns a throwing init into a result, so the callers can branch on the text.
  auto binding = caught(lib_.init());
  const base::Caught<void> bound = co_await std::move(binding);
  co_return bound.ok() ? std::nullopt : std::optional<QString>(errorText(bound.error()));
}

QCoro::Task<std::shared_ptr<PttHook>> NativeOpeners::doOpenPttHook() {
  if (!capabilities_.pushToTalkHook) {
    co_return std::make_shared<NoPttHook>();
  }
  auto loading = initLibrary();
  const std::optional<QString> failure = co_await std::move(loading);
  if (failure) {
    const QString error = *failure;
    Logger("ptt").warning(QStringLiteral("push-to-talk library did not load: ") + error);
    co_return std::make_shared<NoPttHook>(QStringLiteral("the push-to-talk library did not load (") + error +
                                          QStringLiteral(")"));
  }
  co_return std::make_shared<WindowsPttHook>(PttOperations::of(lib_));
}

QCoro::Task<std::shared_ptr<VoiceNotes>> NativeOpeners::doOpenVoiceNotes() {
  if (!capabilities_.voiceNotes) {
    co_return std::shared_ptr<VoiceNotes>();
  }
  // With both flags set, as in Capabilities::current(), the binding is left to the hook's opening,
  // so initLibrary() is not run a second time from here.
  if (capabilities_.pushToTalkHook) {
    auto present = nativePresent();
    const bool bound = co_await std::move(present);
    // No log line is needed here: the hook's opening has already logged why the library did not
    // load.
    if (!bound) {
      co_return std::shared_ptr<VoiceNotes>();
    }
    co_return std::make_shared<NativeVoiceNotes>(lib_);
  }
  auto loading = initLibrary();
  const std::optional<QString> failure = co_await std::move(loading);
  if (failure) {
    Logger("voice-notes").warning(QStringLiteral("voice notes library did not load: ") + *failure);
    co_return std::shared_ptr<VoiceNotes>();
  }
  co_return std::make_shared<NativeVoiceNotes>(lib_);
}

}  // namespace tovrin::app
