/*
 * Builds the strip that tells of a new version or of an update that was rolled back. The state
 * lives in the update controller: its changed signal, new inputs and a resize across the row break
 * all end in rebuild(), which throws the old strip away and makes a new one from what the
 * controller says at that moment. Later, update and dismiss presses go back to the controller, and
 * its next signal redraws the strip. Until setInputs() has given a controller and texts, nothing
 * is shown.
 */
#include "app/ui/shell/update_banner.h"

#include <QBoxLayout>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>

#include "app/diag/logger.h"
#include "app/l10n/formatting.h"
#include "app/net/task_spawn.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"
#include "app/update/update_controller.h"

namespace tovrin::app {
namespace {

const Logger kLog("update");

// QPushButton takes an ampersand as a shortcut mark, hence the escaping of the text. kind is a
// dynamic property and key the object name, by which the button can be styled or found.
QPushButton* button(UiMetrics& m, const QString& text, const char* kind, const QString& key, QWidget* parent) {
  auto* b = new QPushButton(escapeMnemonic(text), parent);
  b->setProperty("kind", QString::fromLatin1(kind));
  b->setObjectName(key);
  b->setMinimumHeight(m.px(32));
  return b;
}

}  // namespace

UpdateBanner::UpdateBanner(UiMetrics& metrics, QWidget* parent) : QWidget(parent), metrics_(metrics) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  setVisible(false);
}

// May be called repeatedly with the same controller: only a different one is connected, so one
// changed signal never causes several rebuilds through stacked connections. The rebuild at the end
// runs in either case, as the texts may have changed too.
void UpdateBanner::setInputs(UpdateController* controller, std::shared_ptr<const AppLocalizations> texts,
                             std::optional<QString> skippedVersion, std::optional<QString> failedVersion,
                             std::function<void(const QString&)> onLater) {
  texts_ = std::move(texts);
  onLater_ = std::move(onLater);
  if (controller != controller_.data()) {
    disconnect(changed_);
    controller_ = controller;
    if (controller_) {
      changed_ = connect(controller_, &UpdateController::changed, this, [this] { rebuild(); });
    }
  }
  if (controller_) {
    // The stored settings seed the controller only while it has none of its own.
    controller_->restoreSkipped(skippedVersion);
    controller_->restoreFailed(failedVersion);
  }
  rebuild();
}

void UpdateBanner::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The strip is rebuilt only when the width crosses the break: in logical units 559 is narrow and
  // 560 is wide, while going from 900 to 600 changes nothing. Comparing the logical width keeps
  // the break in step with the UI scale.
  const bool narrow = metrics_.logical(event->size().width()) < kRowBreak;
  if (narrow != narrow_) {
    narrow_ = narrow;
    rebuild();
  }
}

void UpdateBanner::rebuild() {
  while (auto* item = column_->takeAt(0)) {
    // After this event: the pressed button may be the one that caused the rebuild.
    if (QWidget* old = item->widget()) {
      old->hide();
      old->deleteLater();
    }
    // takeAt() hands over the layout item, and deleting it does not delete its widget; the widget
    // has its own deferred deletion above.
    delete item;
  }
  QWidget* shown = nullptr;
  if (controller_ && texts_) {
    // A rolled-back update goes before an offer, which can appear only once the former is no
    // longer reported.
    if (controller_->rolledBack()) {
      shown = rolledBack();
    } else if (controller_->offeredManifest() && controller_->offered()) {
      shown = offer(*controller_->offeredManifest());
    }
  }
  setVisible(shown != nullptr);
  if (shown) {
    column_->addWidget(shown);
  }
}

QWidget* UpdateBanner::offer(const AppManifest& manifest) {
  auto* ground = new QWidget(this);
  ground->setObjectName(QStringLiteral("update-banner"));
  ground->setProperty("ground", QStringLiteral("banner"));
  ground->setAttribute(Qt::WA_StyledBackground);
  // Narrow puts the buttons under the texts, wide puts them beside; the cast only gives both
  // branches one type.
  QBoxLayout* box = narrow_ ? static_cast<QBoxLayout*>(new QVBoxLayout(ground)) : new QHBoxLayout(ground);
  box->setContentsMargins(metrics_.px(16), metrics_.px(8), metrics_.px(16), metrics_.px(8));
  box->setSpacing(metrics_.px(narrow_ ? 4 : 12));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(metrics_.px(2));
  auto* title = plainLabel(texts_->text(TextKey::updateOfferTitle, manifest.version), ground);
  applyStyle(title, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).strong().colored(palette::mint));
  texts->addWidget(title);
  if (!manifest.notes.isEmpty()) {
    const QString preview = manifest.notesFor(texts_->language()).join(QStringLiteral(" · "));
    auto* line = plainLabel(preview, ground);
    line->setObjectName(QStringLiteral("update-notes-preview"));
    // Ignored keeps the label's own width out of the layout, so a long preview cannot push the
    // window wider.
    line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    applyStyle(line, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).soft());
    // Measured after applyStyle(), since the cut depends on the final font.
    line->setText(line->fontMetrics().elidedText(preview, Qt::ElideRight, metrics_.px(narrow_ ? 420 : 560)));
    texts->addWidget(line);
  }
  const auto& error = controller_->installError();
  if (error) {
    auto* err = plainLabel((*error)(*texts_), ground);
    err->setWordWrap(true);
    applyStyle(err, metrics_, TovrinTextStyle::of(TextRole::bodySmall).colored(palette::error));
    texts->addWidget(err);
  }
  box->addLayout(texts, 1);
  auto* actions = new QHBoxLayout;
  actions->setSpacing(metrics_.px(4));
  actions->addStretch(1);
  // While a progress value exists its line replaces the buttons, so a running install cannot be
  // started again or put off from the strip.
  if (const auto progress = controller_->installProgress()) {
    auto* line = plainLabel(texts_->text(TextKey::updateDownloading, percent(*texts_, *progress)), ground);
    line->setObjectName(QStringLiteral("update-progress"));
    applyStyle(line, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).colored(palette::mint));
    actions->addWidget(line);
  } else {
    QPointer<UpdateController> c = controller_;
    if (!manifest.notes.isEmpty()) {
      auto* notes =
          button(metrics_, texts_->text(TextKey::updateWhatsNew), "quiet", QStringLiteral("update-whats-new"), ground);
      // Copied for the click, which may come after the controller has replaced its manifest.
      const AppManifest m = manifest;
      connect(notes, &QPushButton::clicked, this, [this, m] { showNotes(m); });
      actions->addWidget(notes);
    }
    auto* later = button(metrics_, texts_->text(TextKey::updateLater), "quiet", QStringLiteral("update-later"), ground);
    connect(later, &QPushButton::clicked, this, [this, c] {
      if (!c) {
        return;
      }
      // onLater_ hears only of a version that later() actually returned; with none, the callback
      // is not called.
      if (const auto version = c->later(); version && onLater_) {
        onLater_(*version);
      }
    });
    actions->addWidget(later);
    // After a failed install the same button reads as a retry; the press still calls the same
    // update().
    auto* update = button(metrics_, texts_->text(error ? TextKey::updateTryAgain : TextKey::updateButton), "filled",
                          QStringLiteral("update-button"), ground);
    connect(update, &QPushButton::clicked, this, [c] {
      if (c) {
        spawnNamed(c->update(), kLog, QStringLiteral("update"));
      }
    });
    actions->addWidget(update);
  }
  box->addLayout(actions);
  return ground;
}

QWidget* UpdateBanner::rolledBack() {
  // rebuild() comes here only with rolledBack() set, so the dereference holds. The reference is
  // used just to fill the labels; the click keeps a guarded controller pointer instead.
  const auto& rb = *controller_->rolledBack();
  auto* ground = new QWidget(this);
  ground->setObjectName(QStringLiteral("update-rolled-back"));
  ground->setProperty("ground", QStringLiteral("banner"));
  ground->setAttribute(Qt::WA_StyledBackground);
  QBoxLayout* box = narrow_ ? static_cast<QBoxLayout*>(new QVBoxLayout(ground)) : new QHBoxLayout(ground);
  box->setContentsMargins(metrics_.px(16), metrics_.px(8), metrics_.px(16), metrics_.px(8));
  box->setSpacing(metrics_.px(narrow_ ? 4 : 12));
  auto* texts = new QVBoxLayout;
  auto* title = plainLabel(texts_->text(TextKey::updateRolledBackTitle, rb.version), ground);
  applyStyle(title, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).strong().colored(palette::mint));
  texts->addWidget(title);
  auto* detail = plainLabel(texts_->text(TextKey::updateRolledBackDetail, rb.from), ground);
  detail->setWordWrap(true);
  applyStyle(detail, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).soft());
  texts->addWidget(detail);
  box->addLayout(texts, 1);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  auto* dismiss = button(metrics_, texts_->text(TextKey::updateDismiss), "quiet",
                         QStringLiteral("update-rolled-back-dismiss"), ground);
  QPointer<UpdateController> c = controller_;
  connect(dismiss, &QPushButton::clicked, this, [c] {
    if (c) {
      c->dismissRolledBack();
    }
  });
  actions->addWidget(dismiss);
  box->addLayout(actions);
  return ground;
}

// The dialog is parented to the window and not to the strip, so a rebuild while the notes are open
// does not take it away. It frees itself when closed.
void UpdateBanner::showNotes(const AppManifest& manifest) {
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("update-notes"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(texts_->text(TextKey::updateNotesTitle, manifest.version));
  auto* v = new QVBoxLayout(dialog);
  v->setContentsMargins(metrics_.px(24), metrics_.px(20), metrics_.px(24), metrics_.px(16));
  auto* title = plainLabel(texts_->text(TextKey::updateNotesTitle, manifest.version), dialog);
  applyStyle(title, metrics_, TovrinTextStyle::of(TextRole::headline));
  v->addWidget(title);
  auto* scroll = new QScrollArea(dialog);
  scroll->setWidgetResizable(true);
  scroll->setFixedWidth(metrics_.px(480));
  auto* content = new QWidget;
  auto* cv = new QVBoxLayout(content);
  if (!manifest.date.isEmpty()) {
    auto* date = plainLabel(manifest.date, content);
    date->setObjectName(QStringLiteral("update-notes-date"));
    applyStyle(date, metrics_, TovrinTextStyle::of(TextRole::bodySmall).dim());
    cv->addWidget(date);
  }
  const auto lines = manifest.notesFor(texts_->language());
  for (int i = 0; i < lines.size(); ++i) {
    auto* line = plainLabel(QStringLiteral("•  ") + lines[i], content);
    line->setObjectName(QStringLiteral("update-note-%1").arg(i));
    line->setWordWrap(true);
    applyStyle(line, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).soft());
    cv->addWidget(line);
  }
  cv->addStretch(1);
  scroll->setWidget(content);
  v->addWidget(scroll, 1);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  auto* close =
      button(metrics_, texts_->text(TextKey::updateNotesClose), "text", QStringLiteral("update-notes-close"), dialog);
  auto* update = button(metrics_, texts_->text(TextKey::updateNotesUpdate), "filled",
                        QStringLiteral("update-notes-update"), dialog);
  actions->addWidget(close);
  actions->addWidget(update);
  v->addLayout(actions);
  connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  QPointer<UpdateController> c = controller_;
  // Uses only the dialog and the captured pointer, not the strip. The dialog is closed first, and
  // the update is then spawned only if the controller still lives.
  connect(update, &QPushButton::clicked, dialog, [dialog, c] {
    dialog->accept();
    if (c) {
      spawnNamed(c->update(), kLog, QStringLiteral("update"));
    }
  });
  // Returns at once while the dialog stays open, which is why the handlers above hold copies and
  // refer neither to locals nor to manifest.
  dialog->open();
}

}  // namespace tovrin::app
