// The App section: language, size, taskbar flash, activity, startup, diagnostics, server with
// the log-out, and the version with the manual update check.

#include <QDialog>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>

#include "app/controller/app_controller.h"
#include "app/controller/controller_preferences.h"
#include "app/copy/lines.h"
#include "app/net/task_spawn.h"
#include "app/state/ui_scale.h"
#include "app/ui/settings/settings_section.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"
#include "app/update/update_controller.h"

namespace tovrin::app {

namespace {

const Logger kLog{"settings"};

// Asks before logging out during a call. The dialog hangs on the anchor's window, not on the
// settings page, so it can outlast the page; open() returns at once and the answer arrives through
// finished.
void askLogOut(SettingsContext& ctx, QWidget* anchor) {
  auto& t = ctx.t();
  auto* dialog = new QDialog(anchor->window());
  dialog->setObjectName(QStringLiteral("log-out-dialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(t.text(TextKey::logOutTitle));
  auto* v = new QVBoxLayout(dialog);
  const int m = ctx.rows.px(20);
  v->setContentsMargins(m, m, m, m);
  v->setSpacing(ctx.rows.px(12));
  auto* title = ctx.rows.text(t.text(TextKey::logOutTitle), 16, palette::bright);
  v->addWidget(title);
  v->addWidget(ctx.rows.text(t.text(TextKey::logOutInCallText), 14, palette::soft));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel =
      ctx.rows.button(QStringLiteral("text"), t.text(TextKey::logOutCancel), QStringLiteral("log-out-cancel"));
  auto* confirm =
      ctx.rows.button(QStringLiteral("text"), t.text(TextKey::logOutConfirm), QStringLiteral("log-out-confirm"));
  confirm->setStyleSheet(QStringLiteral("QPushButton { color: #F87171; }"));
  buttons->addWidget(cancel);
  buttons->addWidget(confirm);
  v->addLayout(buttons);
  // Both buttons only close the dialog with a result, so the decision is made in one place, the
  // finished handler.
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
  // Only a yes goes on; any other way of closing is a no. The page may be gone by then.
  auto alive = ctx.alive;
  // Copied out so that the handler never reads ctx, which may be gone when the answer comes.
  // alive() is asked before the callback runs, and an empty callback is skipped.
  auto logOut = ctx.in.logOut;
  QObject::connect(dialog, &QDialog::finished, dialog, [alive, logOut](int result) {
    if (result == QDialog::Accepted && alive() && logOut)
      logOut();
  });
  dialog->open();
}

}  // namespace

// Gives the text beside the update button. An empty string means there is nothing to say, as
// before the first check or while an available version is put off.
QString updateLine(const AppLocalizations& t, const UpdateController& u) {
  // A manifest with an empty version counts as no version, so the ready line below never shows a
  // gap where the number belongs.
  const auto manifestVersion = [&]() -> std::optional<QString> {
    if (u.offeredManifest() && !u.offeredManifest()->version.isEmpty())
      return u.offeredManifest()->version;
    return std::nullopt;
  };
  switch (u.checkState()) {
    case UpdateCheck::idle:
      return {};
    case UpdateCheck::checking:
      return t.text(TextKey::updateCheckingLine);
    case UpdateCheck::upToDate:
      return t.text(TextKey::updateUpToDateLine);
    case UpdateCheck::available:
      // The line points to the banner's Update: while the version is put off ("Later") there is
      // no banner to point to, until "Check now" offers it again.
      if (!u.offered())
        return {};
      // With version 1.4.0 the line names 1.4.0; without a usable version it falls back to the
      // wording that needs none.
      if (const auto v = manifestVersion())
        return t.text(TextKey::updateReadyLine, *v);
      return t.text(TextKey::updateReadyNewLine);
    case UpdateCheck::none:
      return noAppUpdatesLine()(t);
    case UpdateCheck::failed:
      return noServerLine()(t);
    case UpdateCheck::refused:
      if (u.lastRefusal() && u.lastRefusal()->kind() == RefusedKind::foreignFile)
        return updateForeignFileLine()(t);
      // Covers each refusal kind other than foreignFile, and also a refusal with no recorded
      // details.
      return updateRedirectLine()(t);
    case UpdateCheck::failedBefore:
      // The version that failed comes first, then the one in the manifest, and an empty string if
      // neither is known.
      return t.text(TextKey::updateFailedBeforeLine, u.failedVersion().value_or(manifestVersion().value_or(QString())));
  }
  // The switch has no default, so a compiler can warn when a new state is added without a line;
  // this return covers values outside the enum.
  return {};
}

// Appends one card after another to the column, with values read at the time of the call. The
// handlers keep pointers to ctx, so ctx has to outlive these widgets. Cards for abilities the
// platform lacks are left out entirely.
void appSection(SettingsContext& ctx, QVBoxLayout* column) {
  auto& c = ctx.controller();
  const auto& t = ctx.t();
  const auto settings = c.settings();
  const auto& caps = c.capabilities();
  // Becomes null when the controller is destroyed; the handlers test it before each use.
  QPointer<AppController> controller(&c);

  // Carries the section's object name without any height of its own.
  auto* marker = new QWidget;
  marker->setObjectName(QStringLiteral("settings-app"));
  marker->setFixedHeight(0);
  column->addWidget(marker);

  {
    SettingsCard card(ctx.rows, nullptr);
    card.title(t.text(TextKey::appLanguageTitle), QStringLiteral("settings-language"));
    // The index follows the order of the chips below, 0 for Ukrainian and 1 for English, and the
    // handler maps it back the same way. Change all three together.
    const int selected = c.language() == AppLanguage::uk ? 0 : 1;
    card.chips({},
               {{QStringLiteral("Українська"), QStringLiteral("language-uk")},
                {QStringLiteral("English"), QStringLiteral("language-en")}},
               selected, [controller](int i) {
                 if (controller)
                   controller->prefs().setLanguage(i == 0 ? AppLanguage::uk : AppLanguage::en);
               });
    column->addWidget(card.frame());
  }
  {
    SettingsCard card(ctx.rows, nullptr);
    card.title(t.text(TextKey::appSizeTitle));
    auto texts = ctx.texts;
    SettingsContext* state = &ctx;
    // A drag in progress wins over the stored scale, so a rebuild in the middle of it doesn't
    // throw the slider back. With 1.0 stored and 1.2 being dragged, the slider is rebuilt at 120.
    const double shownScale = ctx.scaleDrag.value_or(settings->uiScale);
    // The slider counts in percent while the setting and scaleDrag hold a factor, hence the times
    // 100 on the way in and the division on the way out.
    card.sliderRow(
        QStringLiteral("ui-scale"), 80, 150, 14, shownScale * 100, QStringLiteral("ui-scale-label"),
        [texts](double v) { return scaleLabel(*texts, snapScale(v / 100)); },
        [state, controller](double v) {
          // Cleared before the new scale is stored, so a rebuild set off by the change reads the
          // setting and not the finished drag.
          state->scaleDrag.reset();
          if (controller)
            controller->prefs().setUiScale(v / 100);
        },
        [state](double v) { state->scaleDrag = snapScale(v / 100); });
    if (caps.desktopWindow)
      card.hint(t.text(TextKey::appSizeHint));
    column->addWidget(card.frame());
  }
  if (caps.desktopWindow) {
    SettingsCard card(ctx.rows, nullptr);
    card.title(t.text(TextKey::appNotificationsTitle));
    settingSwitch(ctx, card, QStringLiteral("flash-taskbar"), t.text(TextKey::appFlashSwitch),
                  &AppSettings::flashTaskbar);
    column->addWidget(card.frame());
  }
  {
    SettingsCard card(ctx.rows, nullptr);
    card.title(t.text(TextKey::appActivityTitle));
    if (caps.nativeActivity) {
      settingSwitch(ctx, card, QStringLiteral("share-activity"), t.text(TextKey::appShareSwitch),
                    &AppSettings::shareActivity);
      const auto shown = c.myActivityShown();
      auto* now = card.line(shown ? t.text(TextKey::appSharedNow, *shown) : t.text(TextKey::appNothingShared),
                            palette::dim, QStringLiteral("share-activity-now"));
      now->setIndent(ctx.rows.px(32));
    }
    // Outside the capability test: seeing the activity of others doesn't need this machine to
    // detect its own.
    settingSwitch(ctx, card, QStringLiteral("show-activity"), t.text(TextKey::appShowSwitch),
                  &AppSettings::showActivity);
    column->addWidget(card.frame());
  }
  if (caps.autostart) {
    SettingsCard card(ctx.rows, nullptr);
    card.title(t.text(TextKey::appStartupTitle));
    // The switch shows what the controller reports about autostart, while a flip writes the
    // runAtStartup setting.
    const bool on = c.autostartOn();
    card.switchRow(QStringLiteral("run-at-startup"), t.text(TextKey::appAutostartSwitch), on, [controller](bool v) {
      if (controller)
        controller->prefs().set(&AppSettings::runAtStartup, v);
    });
    auto* tray = settingSwitch(ctx, card, QStringLiteral("start-in-tray"), t.text(TextKey::appTraySwitch),
                               &AppSettings::startInTray);
    // Uses the state read above, so this row takes up a flip of the startup switch when the
    // section is built again.
    tray->setEnabled(on);
    card.hint(t.text(TextKey::appStartupHint), QStringLiteral("startup-hint"));
    column->addWidget(card.frame());
  }
  // Without a diagnostics factory the whole card is dropped. The factory gets the card's frame as
  // the parent for its widget.
  if (ctx.in.diagnostics) {
    SettingsCard card(ctx.rows, nullptr);
    card.title(t.text(TextKey::appDiagnosticsTitle));
    card.add(ctx.in.diagnostics(card.frame()), 8);
    column->addWidget(card.frame());
  }
  {
    SettingsCard card(ctx.rows, nullptr);
    card.title(t.text(TextKey::appServerTitle));
    const auto session = c.session();
    // The session's own server is shown while there is one; otherwise the address from the
    // settings.
    auto* server = card.line(session ? session->server.toString() : settings->server, palette::soft,
                             QStringLiteral("settings-server"), 14);
    server->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* logOut = ctx.rows.button(QStringLiteral("outlined"), t.text(TextKey::appLogOut), QStringLiteral("log-out"));
    logOut->setStyleSheet(QStringLiteral("QPushButton { color: #F87171; border: 1px solid rgba(248,113,113,115); }"));
    ctx.rows.touchStyle(logOut);
    SettingsContext* state = &ctx;
    QObject::connect(logOut, &QPushButton::clicked, logOut, [state, controller, logOut] {
      if (!controller)
        return;
      // The voice session knows a call the controller may not have joined through itself yet.
      const bool inCall = controller->inCall() || (state->voice() && state->voice()->inCall());
      if (inCall) {
        // In a call the dialog takes over and checks the callback itself; outside one the log-out
        // runs straight away, without a question.
        askLogOut(*state, logOut);
      } else if (state->in.logOut) {
        state->in.logOut();
      }
    });
    auto* row = new QHBoxLayout;
    row->addWidget(logOut);
    row->addStretch(1);
    card.addRow(row, 12);
    column->addWidget(card.frame());
  }
  {
    SettingsCard card(ctx.rows, nullptr);
    card.title(t.text(TextKey::appVersionTitle));
    card.line(QStringLiteral("Tovrin ") + AppController::kClientVersion, palette::soft,
              QStringLiteral("settings-version"), 14);
    // Without an update controller the card shows just the version.
    if (auto* updates = c.updateController()) {
      auto* row = new QHBoxLayout;
      row->setSpacing(ctx.rows.px(12));
      auto* check =
          ctx.rows.button(QStringLiteral("outlined"), t.text(TextKey::appCheckNow), QStringLiteral("check-update"));
      ctx.rows.touchStyle(check);
      check->setEnabled(updates->checkState() != UpdateCheck::checking);
      QPointer<UpdateController> guard(updates);
      QObject::connect(check, &QPushButton::clicked, check, [guard, check] {
        // The state is tested again at the click, because a check may have started since the
        // button was built.
        if (!guard || guard->checkState() == UpdateCheck::checking)
          return;
        // Must come before the check starts. A QCoro task runs at once up to its first suspension,
        // so changed may fire inside the next call and the rebuild may replace this button;
        // nothing touches it afterwards.
        check->setEnabled(false);
        spawnNamed(guard->checkNow(), kLog, QStringLiteral("update check failed"));
      });
      auto* status = ctx.rows.text(updateLine(t, *updates), 13, palette::dim, QStringLiteral("update-status"));
      // A new state rebuilds the section, which renews both the line and the button. The label is
      // the connection's context, so the connection ends with it and rebuilds don't pile up
      // handlers. The callback is captured as a copy, independent of ctx.
      QObject::connect(updates, &UpdateController::changed, status, [rebuild = ctx.rebuild] { rebuild(); });
      row->addWidget(check);
      row->addWidget(status, 1);
      card.addRow(row, 12);
    }
    column->addWidget(card.frame());
  }
}

}  // namespace tovrin::app
