/*
 * Picks the TextKey for a settings choice and returns the text that the given AppLocalizations has
 * for it. The enum versions are switches without a default case, and the type of the enum selects
 * between the two label overloads. Nothing is cached, so a string fetched earlier does not follow
 * a change of language; the caller has to ask again.
 */
#include "app/settings/settings_labels.h"

namespace tovrin::app {

QString label(const AppLocalizations& texts, SoundGroup group) {
  switch (group) {
    case SoundGroup::myJoins:
      return texts.text(TextKey::soundMyJoinsLabel);
    case SoundGroup::friendJoins:
      return texts.text(TextKey::soundFriendJoinsLabel);
    case SoundGroup::friendLive:
      return texts.text(TextKey::soundFriendLiveLabel);
    case SoundGroup::mute:
      return texts.text(TextKey::soundMuteLabel);
    case SoundGroup::deafen:
      return texts.text(TextKey::soundDeafenLabel);
    case SoundGroup::pushToTalk:
      return texts.text(TextKey::soundPushToTalkLabel);
    case SoundGroup::messages:
      return texts.text(TextKey::soundMessagesLabel);
    case SoundGroup::connection:
      return texts.text(TextKey::soundConnectionLabel);
  }
  // Reached only by a value outside the listed cases, such as one cast from an integer; it gives
  // an empty string.
  return {};
}

// Covers the same groups as label, so a new group needs a case and a text key in both.
QString hint(const AppLocalizations& texts, SoundGroup group) {
  switch (group) {
    case SoundGroup::myJoins:
      return texts.text(TextKey::soundMyJoinsHint);
    case SoundGroup::friendJoins:
      return texts.text(TextKey::soundFriendJoinsHint);
    case SoundGroup::friendLive:
      return texts.text(TextKey::soundFriendLiveHint);
    case SoundGroup::mute:
      return texts.text(TextKey::soundMuteHint);
    case SoundGroup::deafen:
      return texts.text(TextKey::soundDeafenHint);
    case SoundGroup::pushToTalk:
      return texts.text(TextKey::soundPushToTalkHint);
    case SoundGroup::messages:
      return texts.text(TextKey::soundMessagesHint);
    case SoundGroup::connection:
      return texts.text(TextKey::soundConnectionHint);
  }
  return {};
}

QString label(const AppLocalizations& texts, ShortcutAction action) {
  switch (action) {
    case ShortcutAction::mute:
      return texts.text(TextKey::actionMuteLabel);
    case ShortcutAction::deafen:
      return texts.text(TextKey::actionDeafenLabel);
    case ShortcutAction::leave:
      return texts.text(TextKey::actionLeaveLabel);
    case ShortcutAction::takeBackControl:
      return texts.text(TextKey::actionTakeBackLabel);
  }
  return {};
}

// This label and the three after it belong to single settings, so there is no value to switch on.
QString levelVoicesLabel(const AppLocalizations& texts) {
  return texts.text(TextKey::levelVoicesLabel);
}
QString echoCancelLabel(const AppLocalizations& texts) {
  return texts.text(TextKey::echoCancelLabel);
}
QString autoGainLabel(const AppLocalizations& texts) {
  return texts.text(TextKey::autoGainLabel);
}
QString noiseFilterLabel(const AppLocalizations& texts) {
  return texts.text(TextKey::noiseFilterLabel);
}

// The keys shorten the mode names: pushToTalk uses Ptt, voiceActivity Vad and pushToMute Ptm. Ptt
// and Ptm differ by one letter but mean opposite things.
QString sendModeLine(const AppLocalizations& texts, PttMode mode) {
  switch (mode) {
    case PttMode::open:
      return texts.text(TextKey::sendModeOpenLine);
    case PttMode::pushToTalk:
      return texts.text(TextKey::sendModePttLine);
    case PttMode::voiceActivity:
      return texts.text(TextKey::sendModeVadLine);
    case PttMode::pushToMute:
      return texts.text(TextKey::sendModePtmLine);
  }
  return {};
}

}  // namespace tovrin::app
