#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <qcoro6/qcoro/qcorotask.h>

#include "app/l10n/app_localizations.h"
#include "app/settings/settings_types.h"
#include "base/result.h"

namespace tovrin::app {

enum class WindowsChangeKind { micUnmute, micVolume, speakerUnmute, speakerVolume, ducking };
const char* windowsChangeKindName(WindowsChangeKind kind);

/// A before or after value: a muted flag (unmute kinds), a volume fraction (volume kinds) or a
/// ducking preference (ducking); monostate when none.
using ChangeValue = std::variant<std::monostate, bool, double, std::int64_t>;

/// One system audio setting the application changed for the user, kept so it can be shown and undone.
struct WindowsChange {
  WindowsChangeKind kind = WindowsChangeKind::micUnmute;
  std::optional<QString> device;
  QString label;
  ChangeValue before;
  ChangeValue after;
  std::int64_t at = 0;

  static std::optional<WindowsChange> fromJson(const Json& json);
  Json toJson() const;
  /// Two records with the same identity are the same change.
  QString identity() const;
  /// English one-line description for reports and the audio-health notes.
  QString reportText() const;
  /// The label as the user reads it: the ducking setting's own label is translated, endpoint
  /// names stay as the system gave them.
  QString displayLabel(const AppLocalizations& texts) const;
  /// One before or after value in the user's language.
  static QString showValue(const AppLocalizations& texts, WindowsChangeKind kind, const ChangeValue& value);
};

/// The list without every record of the change's identity, order kept.
std::vector<WindowsChange> withoutChange(const std::vector<WindowsChange>& changes, const WindowsChange& change);

/// The audio-health access that checking and undoing a change needs; the audio-health code
/// implements it over the native library.
class WindowsAudioIo {
 public:
  struct Endpoint {
    bool muted = false;
    double volume = 0.0;
  };
  virtual ~WindowsAudioIo() = default;
  /// none when the endpoint cannot be read.
  virtual QCoro::Task<std::optional<Endpoint>> endpoint(QString id, bool microphone) = 0;
  virtual QCoro::Task<base::Result<void>> setMute(QString id, bool muted) = 0;
  virtual QCoro::Task<base::Result<void>> setVolume(QString id, double level) = 0;
  /// none when unreadable.
  virtual QCoro::Task<std::optional<std::int64_t>> duckingPreference() = 0;
  /// none deletes the value.
  virtual QCoro::Task<base::Result<void>> setDuckingPreference(std::optional<std::int64_t> preference) = 0;
};

enum class UndoResult { undone, changedSince, failed };

/// The note shown under a change after its undo.
QString undoResultText(const AppLocalizations& texts, UndoResult result);

/// Whether the system still shows the change's after value; none for an unknown kind. Never fails.
QCoro::Task<std::optional<bool>> changeHolds(WindowsChange change, WindowsAudioIo& io);
/// Puts the before value back when nothing changed it since. Never fails: failures are `failed`.
QCoro::Task<UndoResult> undoChange(WindowsChange change, WindowsAudioIo& io);

}  // namespace tovrin::app
