#pragma once

// The running call and streams as the shell shows them: the voice panel's model and actions, the
// video pane's, the camera count for the hand-over, and the sidebar's call marks. Read afresh at
// every build, so the shell never holds a stale copy.

#include <QObject>
#include <QPointer>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>

#include "app/settings/stream_settings.h"
#include "app/state/world.h"
#include "app/ui/voice/video_pane.h"
#include "app/ui/voice/voice_panel.h"

class QWidget;

namespace tovrin::app {

class SessionStreams;
class UiMetrics;
class VoiceControls;

struct ShellVoice {
  /// The object whose changes the shell follows; a new one moves the shell's listeners.
  QPointer<QObject> source;
  /// Calls `changed` on every change of the call, the health watch and the stream controllers;
  /// the connections live as long as `context`.
  std::function<void(QObject* context, std::function<void()> changed)> follow;

  /// The panel's model, without the shell's `videoShown` and `touch`.
  std::function<VoicePanelModel()> panel;
  /// The panel's actions, without the shell's `onVideo`.
  std::function<VoicePanelActions(bool touch)> actions;
  /// The call is in any phase but idle.
  std::function<bool()> inCall;
  std::function<int()> cameraCount;
  std::function<VideoPaneModel()> pane;
  /// Without the shell's `onBack`.
  VideoPaneActions paneActions;
  std::function<void(bool shown)> setPaneShown;

  // The sidebar's call marks.
  std::function<QSet<qint64>()> speaking;
  std::function<std::optional<qint64>()> callChannel;
  std::function<bool(qint64)> linkTrouble;
  /// Both empty without a stream session.
  std::function<bool(qint64)> canWatch;
  std::function<void(qint64)> watch;
  /// The user's stream is among the watched ones.
  std::function<bool(qint64)> isWatching;
};

/// Over a voice session and, when there is one, the same session's stream session. `dialogs`
/// parents the go-live dialog.
ShellVoice shellVoiceOf(VoiceControls& voice, SessionStreams* streams, UiMetrics& metrics,
                        std::function<WorldPtr()> world, std::function<std::shared_ptr<const AppLocalizations>()> texts,
                        std::function<void(const StreamSettings&)> setStreamSettings, QPointer<QWidget> dialogs);

}  // namespace tovrin::app
