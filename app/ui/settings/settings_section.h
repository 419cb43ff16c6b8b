#pragma once

// The sections of the settings page, which of them this platform and session have, and the page
// state that every section builds from.

#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/copy/user_line.h"
#include "app/l10n/app_localizations.h"
#include "app/platform/capabilities.h"
#include "app/ui/settings/back_route.h"
#include "app/ui/settings/settings_base.h"
#include "app/ui/settings/settings_voice.h"
#include "base/clock.h"

class QCheckBox;
class QVBoxLayout;

namespace tovrin::app {

class AppController;
class MicMeter;
class RecordFolders;
class TestTonePlayer;
class UpdateController;
class VoiceNotes;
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
  /// Times the microphone check's clip detector; none: the page has no microphone check.
  const base::Clock* clock = nullptr;
  /// Records the microphone check outside a call; none: outside a call there is no check.
  std::shared_ptr<VoiceNotes> recorder;
  /// The test tone's player, asked for at the first play; empty: every play fails for want of one.
  std::function<QCoro::Task<std::shared_ptr<TestTonePlayer>>()> testTone;
  /// The navigation screen's back entries, used only where the platform has a system back
  /// action; fixed for the page's life. Not owned.
  QPointer<BackRoute> route;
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
  /// The key of a row the next build brings into view (one that a choice just made appear).
  QString reveal;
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
  /// The page's microphone meter; none without a clock.
  MicMeter* meter = nullptr;
  /// Starts the meter on the level source for the present state, or stops it without one.
  std::function<void()> startMeter;
  /// Whether a level source exists for the present state.
  std::function<bool()> hasMicSource;
  /// The test tone: a play runs, the player once asked for, the last failure's line.
  bool tonePlaying = false;
  bool tonePlayerAsked = false;
  std::shared_ptr<TestTonePlayer> tonePlayer;
  std::optional<UserLine> toneError;

  AppController& controller() const { return *in.controller; }
  SettingsVoice* voice() const { return in.voice.data(); }
  const AppLocalizations& t() const { return *texts; }
};

/// Each builder appends its section's cards to the column.
void appSection(SettingsContext& ctx, QVBoxLayout* column);
/// The App section's line under "Check now" for the update controller's state.
QString updateLine(const AppLocalizations& t, const UpdateController& u);
void soundsSection(SettingsContext& ctx, QVBoxLayout* column);
void shortcutsSection(SettingsContext& ctx, QVBoxLayout* column);
void streamingSection(SettingsContext& ctx, QVBoxLayout* column);
void voiceSection(SettingsContext& ctx, QVBoxLayout* column);

/// A switch row bound to a setting: it shows the setting and sets it through the controller's
/// preferences.
QCheckBox* settingSwitch(SettingsContext& ctx, SettingsCard& card, const QString& key, const QString& text,
                         bool AppSettings::*field);

/// The microphone check under the microphone menu, added to the card: the button, the level bar,
/// its line and the clipping and failure lines; they follow the page's meter on their own.
void micCheckRows(SettingsContext& ctx, SettingsCard& card, SettingsVoice& voice);
/// The test-sound button and the last play's failure line, added to the card.
void testSoundRows(SettingsContext& ctx, SettingsCard& card, SettingsVoice& voice);
/// The line of a microphone check that failed: by the native message, or by the platform's case.
UserLine micCheckLine(const QString& nativeMessage);
UserLine micCheckLine(int platformFailure);

}  // namespace tovrin::app
