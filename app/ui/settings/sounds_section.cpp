// The Sounds section: cue volume, one switch and sample per cue group, and the notification
// switches.

#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/controller/app_controller.h"
#include "app/controller/controller_preferences.h"
#include "app/controller/push_manager.h"
#include "app/copy/lines.h"
#include "app/l10n/formatting.h"
#include "app/net/task_spawn.h"
#include "app/settings/settings_labels.h"
#include "app/ui/settings/settings_section.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

namespace {

const Logger kLog{"settings"};
constexpr char32_t kPlay = 0xE13C;

// Only the messages group has wording that depends on the platform, and only without a desktop
// window; every other case takes the group's general hint.
QString groupHint(const AppLocalizations& t, const Capabilities& caps, SoundGroup group) {
  if (group == SoundGroup::messages && !caps.desktopWindow) {
    return caps.platform == QLatin1String("web") ? t.text(TextKey::soundMessagesWebHint)
                                                 : t.text(TextKey::soundMessagesPhoneHint);
  }
  return hint(t, group);
}

// Builds one of several forms from a single reading of the push state: a placeholder, an install
// hint, or the switch with its details. Later changes of state show only when the section is built
// again.
void pushCard(SettingsContext& ctx, QVBoxLayout* column) {
  auto& c = ctx.controller();
  const auto& t = ctx.t();
  auto& push = c.push();
  const auto ui = push.ui();
  if (ui == PushUi::unavailable) {
    // The placeholder takes no height but carries an object name, so the unavailable state can
    // still be found in the widget tree.
    auto* none = new QWidget;
    none->setObjectName(QStringLiteral("push-none"));
    none->setFixedHeight(0);
    column->addWidget(none);
    return;
  }
  SettingsCard card(ctx.rows, nullptr);
  if (ui == PushUi::needsInstall) {
    card.title(t.text(TextKey::pushLabel));
    card.hint(t.text(TextKey::pushInstallText), QStringLiteral("push-install"));
    column->addWidget(card.frame());
    return;
  }
  // The handlers can outlast the manager, so each one tests this pointer before starting an
  // operation.
  QPointer<PushManager> manager(&push);
  const auto settings = c.settings();
  // The switch is checked only in the on state, so a blocked permission shows it off, with the
  // explanation below. The handler starts the task and returns without waiting for the result.
  card.switchRow(QStringLiteral("push-enabled"), t.text(TextKey::pushLabel), ui == PushUi::on, [manager](bool on) {
    if (manager)
      spawnNamed(manager->setEnabled(on), kLog, QStringLiteral("push switch failed"));
  });
  card.hint(t.text(TextKey::pushExplainText));
  if (ui == PushUi::blocked) {
    card.hint(t.text(TextKey::pushBlockedText), QStringLiteral("push-blocked"))->setIndent(ctx.rows.px(60));
  }
  if (ui == PushUi::on) {
    card.label(t.text(TextKey::pushMessagesLabel));
    // The order here, the order of the chips and the array in the handler must agree, because only
    // an index passes between them. A stored value of mentions selects chip 1, and a click on chip
    // 2 sets off. A value that matches none leaves chip 0 selected.
    const PushMessages values[] = {PushMessages::all, PushMessages::mentions, PushMessages::off};
    int selected = 0;
    for (int i = 0; i < 3; ++i) {
      if (values[i] == settings->pushMessages)
        selected = i;
    }
    card.chips({},
               {{t.text(TextKey::pushMessagesAll), QStringLiteral("push-messages-all")},
                {t.text(TextKey::pushMessagesMentions), QStringLiteral("push-messages-mentions")},
                {t.text(TextKey::pushMessagesNone), QStringLiteral("push-messages-off")}},
               selected, [manager](int i) {
                 const PushMessages v[] = {PushMessages::all, PushMessages::mentions, PushMessages::off};
                 if (manager)
                   spawnNamed(manager->setMessages(v[i]), kLog, QStringLiteral("push messages failed"));
               });
    card.switchRow(QStringLiteral("push-voice"), t.text(TextKey::pushVoiceSwitch), settings->pushVoice,
                   [manager](bool on) {
                     if (manager)
                       spawnNamed(manager->setVoice(on), kLog, QStringLiteral("push voice failed"));
                   });
    card.switchRow(QStringLiteral("push-quiet"), t.text(TextKey::pushQuietSwitch), settings->pushQuiet,
                   [manager](bool on) {
                     if (manager)
                       spawnNamed(manager->setQuiet(on), kLog, QStringLiteral("push quiet failed"));
                   });
  }
  column->addWidget(card.frame());
}

}  // namespace

// Builds the cards from top to bottom: cue volume, cue groups, voice notices where desktop notices
// are in use, mentions, then push. Values are read once while building, and handlers write through
// the controller or the push manager. Without a voice session nothing is added, not even the
// mention and push cards, which do not use the session themselves.
void soundsSection(SettingsContext& ctx, QVBoxLayout* column) {
  auto* voice = ctx.voice();
  if (!voice)
    return;
  auto& c = ctx.controller();
  const auto& t = ctx.t();
  const auto& caps = c.capabilities();
  const auto settings = voice->settings();
  QPointer<SettingsVoice> session(voice);
  QPointer<AppController> controller(&c);

  {
    SettingsCard card(ctx.rows, nullptr);
    card.title(t.text(TextKey::soundsVolumeLabel));
    auto texts = ctx.texts;
    // The slider's handlers hold this plain pointer, so the context must outlive the card.
    SettingsContext* state = &ctx;
    // A value still being dragged wins over the stored one, so a rebuild in mid-drag does not
    // throw the slider back. The range 0 to 1 in 20 steps moves by 0.05.
    card.sliderRow(
        QStringLiteral("sounds-volume"), 0, 1, 20, ctx.soundsVolumeDrag.value_or(settings->soundsVolume),
        QStringLiteral("sounds-volume-value"), [texts](double v) { return percent(*texts, v); },
        [state, controller](double v) {
          // The pending value is dropped before the store, so a build that follows reads the
          // setting and not a leftover drag position.
          state->soundsVolumeDrag.reset();
          if (controller)
            controller->prefs().setField(&AppSettings::soundsVolume, std::clamp(v, 0.0, 1.0));
        },
        [state](double v) { state->soundsVolumeDrag = v; });
    card.hint(t.text(TextKey::soundsVolumeHint));
    column->addWidget(card.frame());
  }
  {
    SettingsCard card(ctx.rows, nullptr);
    bool first = true;
    for (auto group : kSoundGroups) {
      // Without the push-to-talk hook this group has no row; the skip comes before first is
      // cleared, so the next row still counts as the first one.
      if (group == SoundGroup::pushToTalk && !caps.pushToTalkHook)
        continue;
      const QString key = QString::fromLatin1(soundGroupKey(group));
      auto* row = new QHBoxLayout;
      row->setSpacing(ctx.rows.px(12));
      auto* sw = new QCheckBox;
      sw->setObjectName(QStringLiteral("sound-") + key);
      sw->setProperty("kind", QStringLiteral("switch"));
      // The setting holds the groups that are switched off, hence the negation: with messages in
      // the set, its switch is unchecked. The state is set before the signal is connected, so
      // building the row stores nothing.
      sw->setChecked(!settings->soundsOff.contains(group));
      sw->setAccessibleName(label(t, group));
      QObject::connect(sw, &QCheckBox::toggled, sw, [controller, group](bool on) {
        if (!controller)
          return;
        // The set is copied from the current settings at the toggle, not from those read while
        // building. The whole set is written back, so starting from the older one would undo a
        // switch changed in the meantime.
        auto off = controller->settings()->soundsOff;
        if (on)
          off.erase(group);
        else
          off.insert(group);
        controller->prefs().setField(&AppSettings::soundsOff, off);
      });
      row->addWidget(sw, 0, Qt::AlignTop);
      auto* texts = new QWidget;
      texts->setMaximumWidth(ctx.rows.px(340));
      auto* tv = new QVBoxLayout(texts);
      tv->setContentsMargins(0, 0, 0, 0);
      tv->setSpacing(ctx.rows.px(2));
      tv->addWidget(ctx.rows.text(label(t, group), 13, palette::soft));
      tv->addWidget(ctx.rows.text(groupHint(t, caps, group), 12, palette::dim));
      row->addWidget(texts, 1);
      auto* play = new QToolButton;
      play->setObjectName(QStringLiteral("sound-play-") + key);
      setPlainToolTip(play, t.text(TextKey::soundsPlayTip));
      play->setAccessibleName(t.text(TextKey::soundsPlayTip));
      play->setFont(iconFont(ctx.rows.metrics(), 16));
      play->setText(iconText(kPlay));
      // The sample is requested whatever the group's switch says, so a cue can be tried before it
      // is turned on.
      QObject::connect(play, &QToolButton::clicked, play, [session, group] {
        if (session)
          session->previewSound(group);
      });
      row->addWidget(play, 0, Qt::AlignTop);
      card.addRow(row, first ? 0 : 6);
      first = false;
    }
    column->addWidget(card.frame());
  }
  const auto app = c.settings();
  if (caps.desktopNoticesInUse()) {
    SettingsCard card(ctx.rows, nullptr);
    settingSwitch(ctx, card, QStringLiteral("voice-notify"), t.text(TextKey::soundsVoiceNotify),
                  &AppSettings::voiceNotify);
    card.hint(t.text(TextKey::soundsVoiceNotifyHint));
    // The denied permission only adds a line; the switch above stays usable and keeps its stored
    // value.
    if (c.notificationPermission() == NotifierPermission::denied) {
      card.hint(notificationsBlockedLine()(t), QStringLiteral("voice-notify-blocked"))->setIndent(ctx.rows.px(60));
    }
    auto* withSound = settingSwitch(ctx, card, QStringLiteral("voice-notify-sound"), t.text(TextKey::soundsWithSound),
                                    &AppSettings::voiceNotifySound);
    // The sound option depends on the notices being on. This is read while building, so the switch
    // follows a change of the notice setting only at the next build.
    withSound->setEnabled(app->voiceNotify);
    withSound->setContentsMargins(ctx.rows.px(32), 0, 0, 0);
    column->addWidget(card.frame());
  }
  {
    SettingsCard card(ctx.rows, nullptr);
    settingSwitch(ctx, card, QStringLiteral("mention-notify"), t.text(TextKey::soundsMentionNotify),
                  &AppSettings::mentionNotify);
    // This switch exists with or without desktop notices; only the hint changes.
    card.hint(caps.desktopNoticesInUse() ? t.text(TextKey::soundsMentionHint)
                                         : t.text(TextKey::soundsMentionSoundHint));
    column->addWidget(card.frame());
  }
  pushCard(ctx, column);
}

}  // namespace tovrin::app
