#pragma once

// The sections of the settings page, which of them this platform and session have, and the page
// state that every section builds from.

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/platform/capabilities.h"
#include "app/ui/settings/settings_base.h"
#include "app/ui/settings/settings_voice.h"
#include "base/clock.h"

class QVBoxLayout;

namespace tovrin::app {

class AppController;
class RecordFolders;
struct WindowsChangesMemory;

enum class SettingsSection { voice, sounds, streaming, shortcuts, invite, app };

inline constexpr SettingsSection kSettingsSections[] = {SettingsSection::voice,     SettingsSection::sounds,
                                                        SettingsSection::streaming, SettingsSection::shortcuts,
                                                        SettingsSection::invite,    SettingsSection::app};

QString sectionTitle(const AppLocalizations& texts, SettingsSection section);
/// The word after "settings-nav-".
QString sectionKey(SettingsSection section);
char32_t sectionIcon(SettingsSection section);

/// The sections shown, in order, for the platform, a voice session and a signed-in session.
std::vector<SettingsSection> settingsSections(const Capabilities& caps, bool hasVoice, bool hasSession);

/// What the page is given by the shell.
struct SettingsPageInputs {
  AppController* controller = nullptr;
  QPointer<SettingsVoice> voice;
  std::function<void()> onClose;
  bool showHeader = true;
  /// The log-out without a notice; the login screen then shows whatever it leaves to say.
  std::function<void()> logOut;
  /// Not owned; none: the recording folder stays unknown.
  RecordFolders* recordFolders = nullptr;
  /// The invite section's card content and the detailed-logs settings, made by their screens.
  std::function<QWidget*(QWidget* parent)> inviteSection;
  std::function<QWidget*(QWidget* parent)> diagnostics;
  /// Opens the setup check's card; none hides "Check my setup".
  std::function<void()> openSetupCheck;
};

/// The page state the sections share: pending slider values, the default recordings folder,
/// and the page's own operations.
struct SettingsContext {
  SettingsContext(SettingsPageInputs inputs, SettingsRows rowsIn, std::shared_ptr<const AppLocalizations> textsIn,
                  base::Timers& timersIn)
      : in(std::move(inputs)), rows(rowsIn), texts(std::move(textsIn)), timers(timersIn) {}

  SettingsPageInputs in;
  SettingsRows rows;
  std::shared_ptr<const AppLocalizations> texts;
  base::Timers& timers;
  std::function<void()> rebuild;
  /// Moves the keyboard focus to the page before a capture starts.
  std::function<void()> keepKeysOffButtons;
  /// Runs when the page is still shown; a dialog or picker result checks it.
  std::function<bool()> alive;

  std::optional<double> scaleDrag;
  std::optional<double> soundsVolumeDrag;
  std::optional<std::int64_t> uploadDrag;
  std::optional<double> viewerVolumeDrag;
  std::optional<double> micLevelDrag;
  std::optional<std::int64_t> releaseDrag;
  std::optional<double> vadSensitivityDrag;
  std::optional<double> vadHoldDrag;
  /// The Windows-changes card's notes, kept while the card stays on the page.
  std::shared_ptr<WindowsChangesMemory> windowsChanges;
  bool defaultFolderLooked = false;
  std::optional<QString> defaultFolder;

  AppController& controller() const { return *in.controller; }
  SettingsVoice* voice() const { return in.voice.data(); }
  const AppLocalizations& t() const { return *texts; }
};

/// Each builder appends its section's cards to the column.
void appSection(SettingsContext& ctx, QVBoxLayout* column);
void soundsSection(SettingsContext& ctx, QVBoxLayout* column);
void shortcutsSection(SettingsContext& ctx, QVBoxLayout* column);
void streamingSection(SettingsContext& ctx, QVBoxLayout* column);
void voiceSection(SettingsContext& ctx, QVBoxLayout* column);

}  // namespace tovrin::app
