// The Voice section's test sound, and the failure lines of the microphone check. Kept apart from
// the meter's code: the copy lines and the recorder name their microphone failures alike.

#include <QHBoxLayout>
#include <QPointer>

#include "app/copy/error_detail.h"
#include "app/copy/notice_lines.h"
#include "app/diag/logger.h"
#include "app/net/failure_of.h"
#include "app/net/task_spawn.h"
#include "app/net/task_tools.h"
#include "app/sound/mic_levels.h"
#include "app/ui/settings/settings_section.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {

namespace {

// Plays a test tone on the chosen output device and shows on the settings page whether it failed.
// A click marks the tone as playing, rebuilds the page and starts a coroutine, which gets the
// player on first use, waits for the tone, then clears the mark and rebuilds again. The mark, the
// error and the player live in the settings context, so they outlast the rebuilt buttons. The
// microphone check's failure lines are made here too.
constexpr char32_t kPlay = 0xE13C;

const Logger kLog("settings");

// A plain coroutine: the page's state is reached only while `alive` holds.
QCoro::Task<void> playTone(SettingsContext* ctx, std::function<bool()> alive, std::optional<QString> device,
                           std::optional<QString> label) {
  std::optional<Failure> failure;
  std::shared_ptr<TestTonePlayer> player = ctx->tonePlayer;
  // The player is asked for once per context and then reused. The flag is set before the wait, so
  // after a failed request later clicks report a missing player and do not ask again.
  if (!ctx->tonePlayerAsked) {
    ctx->tonePlayerAsked = true;
    if (ctx->in.testTone) {
      auto asking = caught(ctx->in.testTone());
      const auto asked = co_await std::move(asking);
      if (asked.ok())
        player = asked.value();
      else
        failure = failureOf(asked.error());
      // The page may have closed during the wait, so the context must not be written before this
      // check.
      if (!alive())
        co_return;
      ctx->tonePlayer = player;
    }
  }
  // Covers a page with no tone source as well as a source that returned no player, so play is
  // never called on null.
  if (!failure && !player)
    failure = Failure::testTone(kTestToneNoPlayer);
  if (!failure) {
    auto playing = caught(player->play(device, label));
    const auto played = co_await std::move(playing);
    if (!played.ok())
      failure = failureOf(played.error());
  }
  // Logged before the alive check, so a failure still reaches the log when the page has closed
  // meanwhile.
  if (failure)
    kLog.warning(QStringLiteral("test sound failed: ") + errorDetail(*failure, cleanDetail));
  if (!alive())
    co_return;
  if (failure)
    ctx->toneError = testSoundLine(*failure);
  ctx->tonePlaying = false;
  if (ctx->rebuild)
    ctx->rebuild();
}

}  // namespace

void testSoundRows(SettingsContext& ctx, SettingsCard& card, SettingsVoice& voice) {
  const auto& t = ctx.t();
  const bool playing = ctx.tonePlaying;
  auto* button = ctx.rows.button(QStringLiteral("outlined"),
                                 playing ? t.text(TextKey::voiceTestPlaying) : t.text(TextKey::voiceTestSound),
                                 QStringLiteral("test-sound"));
  button->setIcon(glyphIcon(ctx.rows.metrics(), kPlay, 16, palette::mint));
  if (playing)
    ctx.rows.capturingStyle(button);
  else
    ctx.rows.touchStyle(button);
  SettingsContext* state = &ctx;
  QPointer<SettingsVoice> session(&voice);
  QObject::connect(button, &QPushButton::clicked, button, [state, session, texts = ctx.texts] {
    // One tone at a time: clicks are ignored until playTone clears the mark.
    if (state->tonePlaying || !session)
      return;
    state->tonePlaying = true;
    state->toneError.reset();
    const DeviceDropDown menu = session->outputMenu(*texts);
    // Stays empty when no device is selected or the selected id is not in the list.
    std::optional<QString> label;
    if (menu.selected) {
      for (const auto& d : menu.devices) {
        if (d.id == *menu.selected)
          label = d.label;
      }
    }
    if (state->rebuild)
      state->rebuild();
    spawnNamed(playTone(state, state->alive, menu.selected, label), kLog, QStringLiteral("test sound"));
  });
  auto* row = new QHBoxLayout;
  row->addWidget(button);
  row->addStretch(1);
  card.addRow(row, 8);
  // The error is stored as a function of the texts and turned into words on each build. It stays
  // until the next accepted click.
  if (ctx.toneError)
    card.line((*ctx.toneError)(t), palette::amber, QStringLiteral("test-sound-error"));
}

UserLine micCheckLine(const QString& nativeMessage) {
  return micLine(nativeMessage);
}

// The number must be the value of a MicFailure, since the cast maps nothing.
UserLine micCheckLine(int platformFailure) {
  return micLine(static_cast<MicFailure>(platformFailure));
}

}  // namespace tovrin::app
