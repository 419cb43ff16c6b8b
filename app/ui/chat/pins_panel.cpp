/*
 * Shows the outcome of an asynchronous load in the panel: a spinner while it waits, then an error
 * line with a retry button, a line for no pins, or the list. The constructor builds the header and
 * starts the first load; the retry button starts another through the same coroutine. loads_
 * numbers the loads, so that only the newest may change the panel.
 */
#include "app/ui/chat/pins_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QToolButton>

#include "app/diag/logger.h"
#include "app/l10n/app_localizations.h"
#include "app/net/error_detail.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {

PinsPanel::PinsPanel(const QString& channelName, Loader loader, AuthorName authorName, const AppLocalizations& texts,
                     QWidget* parent)
    : MessagePanel(QStringLiteral("pins"), QSize(480, 560), 0, std::move(authorName), texts, parent),
      loader_(std::move(loader)) {
  auto* pin = new QLabel(card());
  pin->setPixmap(glyphIconPx(icon::pin, 16, palette::soft).pixmap(16, 16));
  header()->addWidget(pin);
  header()->addSpacing(6);
  auto* title = new QLabel(card());
  title->setObjectName(QStringLiteral("pins-title"));
  title->setTextFormat(Qt::PlainText);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  const QString text = texts.text(TextKey::pinsTitleText, channelName);
  // Measured with the bold font set above, so the 380 px limit fits what is drawn; the tooltip
  // keeps the uncut text.
  title->setText(title->fontMetrics().elidedText(text, Qt::ElideRight, 380));
  setPlainToolTip(title, text);
  header()->addWidget(title, 1);
  header()->addWidget(closeButton());
  auto task = _load();
  Q_UNUSED(task);  // started eagerly; its end checks the dialog
}

void PinsPanel::retry() {
  auto task = _load();
  Q_UNUSED(task);
}

QCoro::Task<> PinsPanel::_load() {
  const int n = ++loads_;
  showSpinner();
  const QPointer<PinsPanel> self(this);
  std::exception_ptr error;
  HistoryResponse page;
  try {
    auto pending = loader_();
    page = co_await std::move(pending);
  } catch (...) {
    error = std::current_exception();
  }
  // Logged before the check below, so a failure is recorded even when the dialog has closed.
  if (error) {
    Logger("chat").warning(QStringLiteral("pins not loaded: ") + exceptionTypeName(error));
  }
  // self is tested first, since loads_ can't be read once the panel is gone. If load 2 starts
  // during load 1, load 1 resumes with n = 1 against loads_ = 2 and leaves the panel alone.
  if (!self || n != loads_) {
    co_return;  // closed, or a newer load runs
  }
  if (error) {
    auto* again = new QToolButton();
    again->setObjectName(QStringLiteral("pins-retry"));
    again->setText(texts().text(TextKey::pinsTryAgainLabel));
    connect(again, &QToolButton::clicked, this, &PinsPanel::retry);
    showLine(QStringLiteral("pins-failed"), texts().text(TextKey::pinsLoadFailedLine), palette::error, again);
  } else if (page.messages.isEmpty()) {
    showLine(QStringLiteral("pins-empty"), texts().text(TextKey::noPinsYetText), palette::dim);
  } else {
    showList(page.messages, true);
  }
}

}  // namespace tovrin::app
