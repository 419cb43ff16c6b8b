/*
 * Holds what the settings page needs to know about its sections: their titles, keys and icons, and
 * which of them exist for given capabilities, voice and session. It also makes switches tied to a
 * boolean field of the settings.
 */
#include "app/ui/settings/settings_section.h"

#include "app/controller/app_controller.h"
#include "app/controller/controller_preferences.h"

namespace tovrin::app {

QString sectionTitle(const AppLocalizations& texts, SettingsSection section) {
  switch (section) {
    case SettingsSection::voice:
      return texts.text(TextKey::sectionVoice);
    case SettingsSection::sounds:
      return texts.text(TextKey::sectionSounds);
    case SettingsSection::streaming:
      return texts.text(TextKey::sectionStreaming);
    case SettingsSection::shortcuts:
      return texts.text(TextKey::sectionShortcuts);
    case SettingsSection::invite:
      return texts.text(TextKey::sectionInvite);
    case SettingsSection::app:
      return texts.text(TextKey::sectionApp);
  }
  return {};
}

// Not translated, unlike the title: the page builds the object names of its navigation rows from
// it, so they stay the same in every language.
QString sectionKey(SettingsSection section) {
  switch (section) {
    case SettingsSection::voice:
      return QStringLiteral("voice");
    case SettingsSection::sounds:
      return QStringLiteral("sounds");
    case SettingsSection::streaming:
      return QStringLiteral("streaming");
    case SettingsSection::shortcuts:
      return QStringLiteral("shortcuts");
    case SettingsSection::invite:
      return QStringLiteral("invite");
    case SettingsSection::app:
      return QStringLiteral("app");
  }
  return {};
}

char32_t sectionIcon(SettingsSection section) {
  // Lucide: mic, volume-2, monitor, keyboard, user-plus, settings-2.
  switch (section) {
    case SettingsSection::voice:
      return 0xE118;
    case SettingsSection::sounds:
      return 0xE1AB;
    case SettingsSection::streaming:
      return 0xE11D;
    case SettingsSection::shortcuts:
      return 0xE284;
    case SettingsSection::invite:
      return 0xE1A2;
    case SettingsSection::app:
      return 0xE245;
  }
  return 0xE245;
}

// Keeps the order of kSettingsSections, which matters because the wide page opens the first entry
// when nothing is selected.
std::vector<SettingsSection> settingsSections(const Capabilities& caps, bool hasVoice, bool hasSession) {
  std::vector<SettingsSection> out;
  for (auto s : kSettingsSections) {
    bool on = false;
    switch (s) {
      case SettingsSection::voice:
      case SettingsSection::sounds:
        on = hasVoice;
        break;
      case SettingsSection::streaming:
        on = caps.streamHelper;
        break;
      case SettingsSection::shortcuts:
        // Push-to-talk needs a voice session as well as the hook; a desktop window or the web
        // platform is enough alone. With the hook but no voice, neither a desktop window nor the
        // web, the section is left out.
        on = (hasVoice && caps.pushToTalkHook) || caps.desktopWindow || caps.platform == QLatin1String("web");
        break;
      case SettingsSection::invite:
        on = hasSession;
        break;
      case SettingsSection::app:
        on = true;
        break;
    }
    if (on)
      out.push_back(s);
  }
  return out;
}

// Needs a context with a controller, which it dereferences at once. The switch starts from the
// current setting and writes changes through the preferences; the guarded pointer makes a late
// toggle do nothing once the controller is gone.
QCheckBox* settingSwitch(SettingsContext& ctx, SettingsCard& card, const QString& key, const QString& text,
                         bool AppSettings::*field) {
  QPointer<AppController> controller(&ctx.controller());
  return card.switchRow(key, text, (*ctx.controller().settings()).*field, [controller, field](bool on) {
    if (controller)
      controller->prefs().set(field, on);
  });
}

}  // namespace tovrin::app
