/*
 * Collects a note and a span of log minutes, hands both to DetailedLogs::report() and closes once
 * that succeeds. The handlers change minutes_, sending_ or error_ and then call refresh(), which
 * turns those fields into texts, chip looks and enabled states. send() marks the dialog as sending
 * and starts the coroutine sendNow(), which either ends it as accepted or brings the form back
 * with the error. showReportProblem() opens the dialog, lets it delete itself and runs the
 * caller's callback after an accepted end.
 */
#include "app/ui/feedback/report_problem.h"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include "app/diag/detailed_logs.h"
#include "app/diag/logger.h"
#include "app/net/task_spawn.h"
#include "app/ui/widgets/code_point_limit.h"
#include "app/ui/widgets/flow_row.h"
#include "app/ui/widgets/page_bits.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {
namespace {

const Logger kLog("report");

}  // namespace

// Compares calendar days in local time, not elapsed time: an entry from 23:50 on 6 March seen at
// 00:10 gives "06.03 23:50", although only 20 minutes have passed.
QString clockOf(qint64 atMs, qint64 nowMs) {
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(atMs).toLocalTime();
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(nowMs).toLocalTime();
  const QString clock = at.toString(QStringLiteral("HH:mm"));
  if (at.date() == now.date()) {
    return clock;
  }
  return at.toString(QStringLiteral("dd.MM")) + QLatin1Char(' ') + clock;
}

ReportProblemDialog::ReportProblemDialog(UiMetrics& metrics, DetailedLogs& logs,
                                         std::function<std::shared_ptr<const AppLocalizations>()> texts,
                                         QWidget* parent)
    : QDialog(parent), metrics_(metrics), logs_(&logs), texts_(std::move(texts)) {
  setObjectName(QStringLiteral("report-problem-dialog"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  content->setFixedWidth(metrics_.px(440));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(metrics_.px(10));
  note_ = new QPlainTextEdit(content);
  note_->setObjectName(QStringLiteral("report-note"));
  // Tab would otherwise type a tab character and hold keyboard users in the note.
  note_->setTabChangesFocus(true);
  note_->setFixedHeight(QFontMetrics(note_->font()).lineSpacing() * 3 + metrics_.px(16));
  limitCodePoints(note_, kNoteMax);
  column->addWidget(note_);
  minutesLabel_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodyMedium).soft(), {}, content);
  column->addWidget(minutesLabel_);
  // The choices wrap rather than run past the card's edge (longer words, larger scales).
  auto* chipRow = new QWidget(content);
  auto* chips = new FlowRow(chipRow, metrics_.px(6));
  for (int m : kMinutes) {
    auto* chip = keyedButton({}, "quiet", QStringLiteral("report-minutes-%1").arg(m), chipRow);
    chip->setCheckable(true);
    // A click toggles a checkable button by itself, so clicking the chosen chip would uncheck it.
    // refresh() sets the check from minutes_ again, which keeps exactly the chosen one checked.
    // `m` is captured by value, so each chip keeps its own number.
    connect(chip, &QPushButton::clicked, this, [this, m] {
      minutes_ = m;
      refresh();
    });
    chips->addWidget(chip);
    chips_.append(chip);
  }
  column->addWidget(chipRow);
  logLine_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).dim(), {}, content);
  pointer_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).dim(), {}, content);
  errorLine_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).colored(palette::error),
                          QStringLiteral("report-error"), content);
  column->addWidget(logLine_);
  column->addWidget(pointer_);
  column->addWidget(errorLine_);
  scroll->setWidget(content);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The card's whole width shows, with room for the scroll bar.
  scroll->setMinimumWidth(content->width() + scroll->verticalScrollBar()->sizeHint().width());
  outer->addWidget(scroll, 1);
  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  cancel_ = keyedButton({}, "text", QStringLiteral("report-cancel"), this);
  send_ = keyedButton({}, "filled", QStringLiteral("report-send"), this);
  connect(cancel_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  connect(send_, &QPushButton::clicked, this, [this] { send(); });
  actions->addWidget(cancel_);
  actions->addWidget(send_);
  outer->addLayout(actions);
  if (logs_) {
    connect(logs_, &DetailedLogs::changed, this, [this] { refresh(); });
  }
  // The widgets were made without texts; this first call fills them and therefore has to come
  // after the last one is created.
  refresh();
  note_->setFocus();
}

void ReportProblemDialog::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    refresh();
  }
}

void ReportProblemDialog::refresh() {
  // Asked for anew at each refresh, so a language change reaches the open dialog.
  const auto texts = texts_();
  const auto& t = *texts;
  setWindowTitle(t.text(TextKey::reportTitle));
  note_->setPlaceholderText(t.text(TextKey::reportNoteHint));
  minutesLabel_->setText(t.text(TextKey::reportMinutesLabel));
  for (int i = 0; i < chips_.size(); ++i) {
    chips_[i]->setText(t.text(TextKey::reportMinutes, QString::number(kMinutes[i])));
    chips_[i]->setChecked(kMinutes[i] == minutes_);
    chips_[i]->setProperty("kind", kMinutes[i] == minutes_ ? QStringLiteral("outlined") : QStringLiteral("quiet"));
    // Style sheet rules that depend on a property are matched when a widget is polished; without
    // this pair a chip would keep its former look.
    chips_[i]->style()->unpolish(chips_[i]);
    chips_[i]->style()->polish(chips_[i]);
    chips_[i]->setEnabled(!sending_);
  }
  const bool detailed = logs_ && logs_->until().has_value();
  logLine_->setText(t.text(detailed ? TextKey::reportLogOn : TextKey::reportLogOff));
  pointer_->setText(t.text(TextKey::reportFeedbackPointer));
  errorLine_->setVisible(error_.has_value());
  // The error is stored as a line still to be worded, so it too follows a change of language.
  if (error_) {
    errorLine_->setText((*error_)(t));
  }
  cancel_->setText(escapeMnemonic(t.text(TextKey::reportCancel)));
  send_->setText(escapeMnemonic(t.text(sending_ ? TextKey::feedbackSending : TextKey::feedbackSend)));
  cancel_->setEnabled(!sending_);
  send_->setEnabled(!sending_);
}

void ReportProblemDialog::send() {
  if (sending_ || !logs_) {
    return;
  }
  // Set before the task starts, because a QCoro task runs at once up to its first suspension, and
  // sendNow() may clear the flag again.
  sending_ = true;
  error_.reset();
  refresh();
  spawnNamed(sendNow(note_->toPlainText(), minutes_), kLog, QStringLiteral("report"));
}

QCoro::Task<void> ReportProblemDialog::sendNow(QString note, int minutes) {
  // The dialog can be closed and deleted during the wait, so after co_await nothing of it may be
  // touched before this pointer is checked.
  QPointer<ReportProblemDialog> self(this);
  DetailedLogs* logs = logs_.data();
  auto task = logs->report(std::move(note), minutes);
  const std::optional<UserLine> failed = co_await std::move(task);
  // A dialog closed in the meantime ignores the result: done() is not called, so the callback for
  // a sent report does not run either.
  if (!self || !self->isVisible()) {
    co_return;
  }
  if (!failed) {
    self->done(QDialog::Accepted);
    co_return;
  }
  self->sending_ = false;
  self->error_ = failed;
  self->refresh();
}

ReportProblemDialog* showReportProblem(UiMetrics& metrics, DetailedLogs& logs,
                                       std::function<std::shared_ptr<const AppLocalizations>()> texts, QWidget* parent,
                                       std::function<void()> sent) {
  auto* dialog = new ReportProblemDialog(metrics, logs, std::move(texts), parent);
  // The dialog frees itself when closed, so the returned pointer is good only until then; a caller
  // that keeps it should use a QPointer.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QDialog::finished, dialog, [sent = std::move(sent)](int result) {
    if (result == QDialog::Accepted && sent) {
      sent();
    }
  });
  // Returns at once; the outcome arrives through the finished connection, which is why that is
  // made first.
  dialog->open();
  return dialog;
}

}  // namespace tovrin::app
