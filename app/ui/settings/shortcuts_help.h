#pragma once

// The list of every keyboard shortcut of the application, and the Ctrl+/ key that opens it.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/settings/settings_types.h"

class QKeyEvent;
class QWidget;

namespace tovrin::app {

class GlobalKeys;
class SettingsVoice;
class UiMetrics;

struct HelpEntry {
  QString keys;
  QString what;
  bool operator==(const HelpEntry&) const = default;
};

/// The ten fixed entries, the push-to-talk key in the modes that hold it, then each bound action.
std::vector<HelpEntry> shortcutEntries(const AppLocalizations& texts, const std::map<ShortcutAction, QString>& bound,
                                       const std::optional<QString>& pttKey, PttMode mode);
/// The same from the voice session; without one only the fixed entries.
std::vector<HelpEntry> shortcutEntriesOf(const AppLocalizations& texts, const SettingsVoice* voice);

/// Opens the dialog (never modal-blocking); it deletes itself when closed.
QDialog* showShortcuts(QWidget* context, UiMetrics& metrics, const AppLocalizations& texts,
                       const std::vector<HelpEntry>& entries);

/// Whether a key-down is Ctrl+/ (by its key or by the slash key's position), Shift allowed, Alt,
/// AltGr and the meta key not; the size keys never are.
bool isShortcutsHelpKey(const QKeyEvent& event);

/// Listens on the application's keyboard for Ctrl+/ and opens the list, one at a time.
class ShortcutsHelpKey : public QObject {
  Q_OBJECT

 public:
  struct Inputs {
    std::function<std::vector<HelpEntry>()> entries;
    std::function<bool()> suppressed;
    std::function<std::shared_ptr<const AppLocalizations>()> texts;
  };

  ShortcutsHelpKey(GlobalKeys& keys, QWidget& context, UiMetrics& metrics, Inputs inputs, QObject* parent = nullptr);
  ~ShortcutsHelpKey() override;

  bool open() const { return dialog_ != nullptr; }
  /// The key handler itself: true when it consumed the key.
  bool onKey(QKeyEvent* event);

 private:
  QPointer<GlobalKeys> keys_;
  int handler_ = 0;
  QWidget& context_;
  UiMetrics& metrics_;
  Inputs in_;
  QPointer<QDialog> dialog_;
};

}  // namespace tovrin::app
