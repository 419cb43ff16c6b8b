// The Voice section: devices, the setup check, the microphone processing, the send mode and key,
// the Windows changes, and behind "Advanced" the finer voice settings.

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>

#include "app/controller/app_controller.h"
#include "app/controller/controller_preferences.h"
#include "app/l10n/formatting.h"
#include "app/settings/settings_labels.h"
#include "app/ui/settings/settings_section.h"
#include "app/ui/voice/windows_changes_card.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

namespace {

// A plain coroutine, so no lambda capture lives in a coroutine frame.
QCoro::Task<UndoResult> undoThrough(QPointer<AppController> controller, WindowsChange change) {
  // A closed controller counts as a failed undo, so the card still gets a result. After the wait
  // below the controller is not touched again, as it may have gone by then.
  if (!controller)
    co_return UndoResult::failed;
  const UndoResult result = co_await controller->undoWindowsChange(std::move(change));
  co_return result;
}

QString msText(const AppLocalizations& t, double ms) {
  // Sliders report fractions, so the value is rounded to whole milliseconds: 149.6 is shown as
  // 150.
  return t.text(TextKey::voiceMsValue, QString::number(std::llround(ms)));
}

// A processing option is one change of the settings' processing record, stored like any setting.
void changeProcessing(const QPointer<AppController>& controller, const VoiceProcessing::Changes& change) {
  // Copies the processing record as it is now, not as it was when the card was built, so a change
  // made through another control in between is kept.
  if (controller)
    controller->prefs().setField(&AppSettings::voice, controller->settings()->voice.copyWith(change));
}

// Shows the card when there are devices to choose or a microphone to check. Speaker, test sound
// and camera rows need device choice; the microphone check can appear without it.
void devicesCard(SettingsContext& ctx, QVBoxLayout* column, SettingsVoice& voice) {
  auto& c = ctx.controller();
  const auto& t = ctx.t();
  const auto& caps = c.capabilities();
  // The setup check is not offered during a call. It does not count in the test below, so the
  // setup button alone does not bring up the card.
  const bool setupCheck = caps.nativeHealth && ctx.in.openSetupCheck && !voice.inCall();
  // Needs both the meter and a source: hasMicSource may be unset, so it is tested before it is
  // called.
  const bool micCheck = ctx.meter && ctx.hasMicSource && ctx.hasMicSource();
  if (!caps.deviceChoice && !micCheck)
    return;
  QPointer<SettingsVoice> session(&voice);
  SettingsCard card(ctx.rows, nullptr);
  card.title(t.text(TextKey::voiceMicLabel));
  if (caps.deviceChoice) {
    card.devices(t, QStringLiteral("input-device"), voice.inputMenu(t), [session](std::optional<QString> id) {
      if (session)
        session->setInputDevice(id);
    });
  }
  if (micCheck)
    micCheckRows(ctx, card, voice);
  if (setupCheck) {
    auto* open = ctx.rows.button(QStringLiteral("outlined"), t.text(TextKey::voiceSetupButton),
                                 QStringLiteral("settings-setup-check"));
    ctx.rows.touchStyle(open);
    // The handler keeps its own copy of the action and so does not depend on the context when
    // clicked.
    QObject::connect(open, &QPushButton::clicked, open, [action = ctx.in.openSetupCheck] { action(); });
    auto* row = new QHBoxLayout;
    row->addWidget(open);
    row->addStretch(1);
    card.addRow(row, 8);
  }
  if (caps.deviceChoice) {
    card.label(t.text(TextKey::voiceSpeakerLabel));
    card.devices(t, QStringLiteral("output-device"), voice.outputMenu(t), [session](std::optional<QString> id) {
      if (session)
        session->setOutputDevice(id);
    });
    testSoundRows(ctx, card, voice);
    card.label(t.text(TextKey::voiceCameraLabel));
    card.devices(t, QStringLiteral("camera-device"), voice.cameraMenu(t), [session](std::optional<QString> id) {
      if (session)
        session->setCameraDevice(id);
    });
  }
  column->addWidget(card.frame());
}

// Called only when the session has a capture chain. Displayed values come from the session's
// processing record, while changes go to the controller's settings through changeProcessing.
void yourVoiceCard(SettingsContext& ctx, QVBoxLayout* column, SettingsVoice& voice) {
  const auto& t = ctx.t();
  const VoiceProcessing p = voice.voiceProcessing();
  QPointer<SettingsVoice> session(&voice);
  QPointer<AppController> controller(&ctx.controller());
  SettingsCard card(ctx.rows, nullptr);
  card.title(t.text(TextKey::voiceYourVoiceLabel));
  card.labelWithTip(noiseFilterLabel(t), t.text(TextKey::voiceNoiseFilterTip), QStringLiteral("noise-filter-info"));
  // The filter's enum value is used as the chip index, and the array in the handler turns the
  // index back into a filter. The enum, the chips and the array must therefore keep the order off,
  // standard, strong: chip 2 stores strong.
  card.chips(QStringLiteral("noise-filter"),
             {{t.text(TextKey::voiceFilterOff), QStringLiteral("noise-filter-off")},
              {t.text(TextKey::voiceFilterStandard), QStringLiteral("noise-filter-standard")},
              {t.text(TextKey::voiceFilterStrong), QStringLiteral("noise-filter-strong")}},
             static_cast<int>(p.noiseFilter), [controller](int i) {
               const NoiseFilter f[] = {NoiseFilter::off, NoiseFilter::standard, NoiseFilter::strong};
               changeProcessing(controller, {.noiseFilter = f[i]});
             });
  // The state line is left out while the filter is off. It asks for the state through a callback,
  // which answers with nothing once the session is gone.
  if (p.noiseFilter != NoiseFilter::off) {
    card.add(new StrongStateLine(
                 ctx.rows, ctx.texts, p.noiseFilter,
                 [session]() -> std::optional<StrongState> { return session ? session->strongState() : std::nullopt; },
                 ctx.timers),
             4);
  }
  card.label(t.text(TextKey::voiceVolumeLabel));
  auto texts = ctx.texts;
  SettingsContext* state = &ctx;
  // From 0 to 2 in 40 steps of 0.05. While dragged, the level is only remembered in the context;
  // letting go clears that and stores the level once.
  card.sliderRow(
      QStringLiteral("mic-level"), 0, 2, 40, ctx.micLevelDrag.value_or(p.micLevel), QStringLiteral("mic-level-value"),
      [texts](double v) { return percent(*texts, v); },
      [state, controller](double v) {
        state->micLevelDrag.reset();
        changeProcessing(controller, {.micLevel = v});
      },
      [state](double v) { state->micLevelDrag = v; });
  // The hint depends on automatic gain, which is switched in the advanced cards, so the two
  // settings have to be read together.
  card.hint(p.agc ? t.text(TextKey::voiceVolumeGainHint) : t.text(TextKey::voiceVolumePlainHint));
  column->addWidget(card.frame());
}

// Lists the modes this session can use, and adds the key row for the modes that need a key or
// while that key is being captured.
void sendModeCard(SettingsContext& ctx, QVBoxLayout* column, SettingsVoice& voice) {
  const auto& t = ctx.t();
  const bool chain = voice.hasCaptureChain();
  const bool capturing = voice.capturing();
  // A capture with capturingFor set is for something else, so this row must not show its "press a
  // key" prompt for it.
  const bool capturingPtt = capturing && !voice.capturingFor();
  const PttMode mode = voice.sendMode();
  QPointer<SettingsVoice> session(&voice);
  auto keepKeys = ctx.keepKeysOffButtons;
  SettingsCard card(ctx.rows, nullptr);
  card.title(t.text(TextKey::voiceSendModeLabel));
  std::vector<std::pair<QString, QString>> chips = {{t.text(TextKey::voiceModeOpen), QStringLiteral("mode-open")},
                                                    {t.text(TextKey::voiceModePtt), QStringLiteral("mode-ptt")}};
  // Runs parallel to the chips: the clicked index picks the mode from here. Add to both in the
  // same order, as the block below does for the two modes that need a capture chain.
  std::vector<PttMode> modes = {PttMode::open, PttMode::pushToTalk};
  if (chain) {
    chips.emplace_back(t.text(TextKey::voiceModeVad), QStringLiteral("mode-voice-activity"));
    chips.emplace_back(t.text(TextKey::voiceModePtm), QStringLiteral("mode-ptm"));
    modes.push_back(PttMode::voiceActivity);
    modes.push_back(PttMode::pushToMute);
  }
  // Falls back to the first chip when the current mode is not among those offered, for example
  // voice activity without a capture chain.
  int selected = 0;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    if (modes[i] == mode)
      selected = static_cast<int>(i);
  }
  SettingsContext* state = &ctx;
  card.chips(QStringLiteral("send-mode"), chips, selected, [session, modes, keepKeys, state](int i) {
    // While a key is being captured the mode stays as it is, since the capture belongs to the mode
    // it was started in.
    if (!session || session->capturing())
      return;
    const PttMode m = modes[static_cast<std::size_t>(i)];
    // Both key modes bring up the key row. The keyboard handling and the row to reveal are set
    // before setMode, so they are in place if the change rebuilds the page.
    if (m == PttMode::pushToTalk || m == PttMode::pushToMute) {
      keepKeys();
      state->reveal = QStringLiteral("ptt-key");
    }
    session->setMode(m);
  });
  card.hint(sendModeLine(t, mode), QStringLiteral("send-mode-hint"));
  // The last condition keeps the row, with its prompt and Esc hint, for as long as the capture
  // runs, whatever the mode.
  if (mode == PttMode::pushToTalk || mode == PttMode::pushToMute || capturingPtt) {
    card.label(mode == PttMode::pushToMute ? t.text(TextKey::voicePtmKeyLabel) : t.text(TextKey::voicePttKeyLabel));
    auto* row = new QHBoxLayout;
    row->setSpacing(ctx.rows.px(12));
    auto* key = ctx.rows.button(
        QStringLiteral("outlined"),
        capturingPtt ? t.text(TextKey::voicePressAKey) : voice.pttKeyLabel(t).value_or(t.text(TextKey::voiceChooseKey)),
        QStringLiteral("ptt-key"));
    if (capturingPtt)
      ctx.rows.capturingStyle(key);
    ctx.rows.touchStyle(key);
    QObject::connect(key, &QPushButton::clicked, key, [session, keepKeys, state] {
      // A second click during a capture is ignored, so it cannot start another one.
      if (!session || session->capturing())
        return;
      keepKeys();
      state->reveal = QStringLiteral("ptt-key");
      session->captureKey();
    });
    row->addWidget(key);
    if (capturingPtt) {
      auto* esc = ctx.rows.text(t.text(TextKey::escCancelsHint), 12, palette::dim);
      esc->setWordWrap(false);
      row->addWidget(esc);
    }
    row->addStretch(1);
    card.addRow(row, 6);
  }
  // Shown in any mode when the session gives a reason why the key cannot work, not just when a key
  // mode is selected.
  if (const auto reason = voice.pttUnavailable(t))
    card.line(*reason, palette::amber, QStringLiteral("ptt-unavailable"), 13);
  column->addWidget(card.frame());
}

// Builds the cards behind "Advanced". Each has its own condition, and only the last one, for the
// friends' voices, is shown regardless of mode and capabilities.
void advancedCards(SettingsContext& ctx, QVBoxLayout* column, SettingsVoice& voice) {
  auto& c = ctx.controller();
  const auto& t = ctx.t();
  const auto& caps = c.capabilities();
  const auto settings = voice.settings();
  const bool chain = voice.hasCaptureChain();
  const PttMode mode = voice.sendMode();
  QPointer<AppController> controller(&c);
  auto texts = ctx.texts;
  SettingsContext* state = &ctx;

  // Shown and editable are separate questions: the switch can be visible with its current value
  // and yet disabled.
  if (c.voiceRecordableShown()) {
    SettingsCard card(ctx.rows, nullptr);
    auto* sw = card.switchRow(QStringLiteral("voice-recordable"), t.text(TextKey::voiceRecordableSwitch),
                              c.voiceRecordable(), [controller](bool on) {
                                if (controller)
                                  controller->setVoiceRecordable(on);
                              });
    sw->setEnabled(c.voiceRecordableEditable());
    card.hint(t.text(TextKey::voiceRecordableHint));
    column->addWidget(card.frame());
  }
  if (chain) {
    const VoiceProcessing p = voice.voiceProcessing();
    SettingsCard card(ctx.rows, nullptr);
    card.title(t.text(TextKey::voiceProcessingLabel));
    // Shown off and disabled while the noise filter is off, although the stored choice is left
    // alone. With a stored true, the switch reads off under "off" and on again under "standard".
    auto* click = card.switchRow(QStringLiteral("click-filter"), t.text(TextKey::voiceClickFilterSwitch),
                                 p.clickFilter && p.noiseFilter != NoiseFilter::off,
                                 [controller](bool on) { changeProcessing(controller, {.clickFilter = on}); });
    click->setEnabled(p.noiseFilter != NoiseFilter::off);
    card.hint(t.text(TextKey::voiceClickFilterHint));
    card.switchRow(QStringLiteral("auto-gain"), autoGainLabel(t), p.agc,
                   [controller](bool on) { changeProcessing(controller, {.agc = on}); });
    card.hint(t.text(TextKey::voiceAutoGainHint));
    card.switchRow(QStringLiteral("echo-cancel"), echoCancelLabel(t), p.echoCancel,
                   [controller](bool on) { changeProcessing(controller, {.echoCancel = on}); });
    card.hint(t.text(TextKey::voiceEchoHint));
    card.label(t.text(TextKey::voiceCompressorLabel));
    card.chips(
        {},
        {{t.text(TextKey::voiceCompressorOff), QStringLiteral("compressor-off")},
         {t.text(TextKey::voiceCompressorLight), QStringLiteral("compressor-light")},
         {t.text(TextKey::voiceCompressorStrong), QStringLiteral("compressor-strong")}},
        static_cast<int>(p.compressor), [controller](int i) {
          const CompressorPreset v[] = {CompressorPreset::off, CompressorPreset::light, CompressorPreset::strong};
          changeProcessing(controller, {.compressor = v[i]});
        });
    card.hint(t.text(TextKey::voiceCompressorHint));
    column->addWidget(card.frame());
  }
  if (caps.pushToTalkHook) {
    const bool capturingPtt = voice.capturing() && !voice.capturingFor();
    // Push to mute gets the voice activity sliders too, while only push to talk gets the release
    // delay.
    const bool gate = mode == PttMode::voiceActivity || mode == PttMode::pushToMute;
    const bool release = mode == PttMode::pushToTalk && !capturingPtt;
    const bool lock = caps.screenLockMute;
    // Skips the card when it would hold nothing but its title, as in open mode without screen lock
    // support.
    if (gate || release || lock) {
      const VoiceProcessing p = voice.voiceProcessing();
      SettingsCard card(ctx.rows, nullptr);
      card.title(t.text(TextKey::voiceDetailsLabel));
      if (gate) {
        card.label(t.text(TextKey::voiceVadSensitivityLabel));
        // From 0.10 to 0.95 in 17 steps, which again makes 0.05 a step, so the percent shown moves
        // by 5.
        card.sliderRow(
            QStringLiteral("vad-sensitivity"), 0.10, 0.95, 17, ctx.vadSensitivityDrag.value_or(p.vadSensitivity),
            QStringLiteral("vad-sensitivity-value"), [texts](double v) { return percent(*texts, v); },
            [state, controller](double v) {
              state->vadSensitivityDrag.reset();
              changeProcessing(controller, {.vadSensitivity = v});
            },
            [state](double v) { state->vadSensitivityDrag = v; });
        card.hint(t.text(TextKey::voiceVadSensitivityHint));
        card.label(t.text(TextKey::voiceVadHoldLabel));
        // From 0 to 1000 ms in 20 steps of 50 ms.
        card.sliderRow(
            QStringLiteral("vad-hold"), 0, 1000, 20, ctx.vadHoldDrag.value_or(p.vadHoldMs),
            QStringLiteral("vad-hold-value"), [texts](double v) { return msText(*texts, v); },
            [state, controller](double v) {
              state->vadHoldDrag.reset();
              changeProcessing(controller, {.vadHoldMs = v});
            },
            [state](double v) { state->vadHoldDrag = v; });
        card.hint(t.text(TextKey::voiceVadHoldHint));
      }
      if (release) {
        card.label(t.text(TextKey::voiceReleaseLabel));
        // From 0 to 500 ms in 10 steps of 50 ms. The setting is a whole number, so the value is
        // converted to double for the slider and rounded on the way back.
        card.sliderRow(
            QStringLiteral("ptt-release"), 0, 500, 10,
            static_cast<double>(ctx.releaseDrag.value_or(voice.pttReleaseMs())), QStringLiteral("ptt-release-value"),
            [texts](double v) { return msText(*texts, v); },
            [state, controller](double v) {
              state->releaseDrag.reset();
              if (controller)
                controller->prefs().setField(&AppSettings::pttReleaseMs,
                                             std::clamp<std::int64_t>(std::llround(v), 0, 500));
            },
            [state](double v) { state->releaseDrag = std::llround(v); });
        card.hint(t.text(TextKey::voiceReleaseHint));
      }
      if (lock) {
        // The switch is tied to the settings field by a member pointer, so it needs no handler
        // here.
        settingSwitch(ctx, card, QStringLiteral("mute-on-lock"), t.text(TextKey::voiceMuteOnLockSwitch),
                      &AppSettings::muteOnLock);
      }
      column->addWidget(card.frame());
    }
  }
  {
    SettingsCard card(ctx.rows, nullptr);
    card.title(t.text(TextKey::voiceFriendsLabel));
    settingSwitch(ctx, card, QStringLiteral("level-voices"), levelVoicesLabel(t), &AppSettings::levelVoices);
    card.hint(t.text(TextKey::voiceFriendsHint));
    column->addWidget(card.frame());
  }
}

}  // namespace

// Without a voice session the section stays empty, with not even the "Advanced" row. The helpers
// take the session by reference and rely on this check.
void voiceSection(SettingsContext& ctx, QVBoxLayout* column) {
  auto* voice = ctx.voice();
  if (!voice)
    return;
  auto& c = ctx.controller();
  const auto& t = ctx.t();
  const auto& caps = c.capabilities();
  devicesCard(ctx, column, *voice);
  if (voice->hasCaptureChain())
    yourVoiceCard(ctx, column, *voice);
  if (caps.pushToTalkHook)
    sendModeCard(ctx, column, *voice);

  const auto settings = voice->settings();
  // The card also stays while there are remembered results, so the outcome of undoing the last
  // change can still be seen after the list has become empty.
  if (caps.nativeHealth &&
      (!settings->windowsChanges.empty() || (ctx.windowsChanges && !ctx.windowsChanges->results.empty()))) {
    // Made on first need and held by the context as well as the card, so the results outlive a
    // card that is replaced in a rebuild.
    if (!ctx.windowsChanges)
      ctx.windowsChanges = std::make_shared<WindowsChangesMemory>();
    QPointer<AppController> controller(&c);
    SettingsCard card(ctx.rows, nullptr);
    card.add(new WindowsChangesCard(
        ctx.rows.metrics(), ctx.texts, settings->windowsChanges,
        [controller](WindowsChange change) { return undoThrough(controller, std::move(change)); }, ctx.windowsChanges,
        ctx.rebuild));
    column->addWidget(card.frame());
  } else {
    // With no changes and no results left, the memory is dropped, and a later change starts with a
    // fresh one.
    ctx.windowsChanges.reset();
  }

  // The count reads mute-on-lock from the controller's settings, the rest from the session's.
  const auto counted = settings->copyWith({.muteOnLock = c.settings()->muteOnLock});
  const bool open = c.advancedSections().contains(QStringLiteral("voice"));
  QPointer<AppController> controller(&c);
  // The row gets the counted copy of the settings, plus the mode and capabilities that also decide
  // which advanced cards appear. Keep the count in step with those conditions when a card is
  // added.
  column->addWidget(advancedRow(
      ctx.rows, t, QStringLiteral("voice"), open,
      voiceAdvancedChanged(voice->hasCaptureChain(), voice->sendMode(), caps.pushToTalkHook, caps.screenLockMute,
                           *counted),
      [controller, open] {
        if (controller)
          controller->prefs().setAdvancedOpen(QStringLiteral("voice"), !open);
      },
      nullptr));
  // Closed cards are not built at all. Opening the section stores the new state, and the cards
  // appear with the next build.
  if (open)
    advancedCards(ctx, column, *voice);
}

}  // namespace tovrin::app
