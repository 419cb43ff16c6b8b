/*
 * Shows the state of detailed logging in two places, a one-line strip and a settings card with a
 * switch. Neither keeps the state itself: each refresh reads it from DetailedLogs, and the changed
 * signal, new inputs or (for the strip) a resize bring the next refresh. A click on the card's
 * switch starts a task on DetailedLogs, and the display follows from there. The strip can be given
 * another DetailedLogs later, while the card stays with the one from its constructor.
 */
#include "app/ui/feedback/detailed_logs_strip.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/diag/detailed_logs.h"
#include "app/diag/logger.h"
#include "app/net/task_spawn.h"
#include "app/ui/feedback/report_problem.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/page_bits.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_bits.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {
namespace {

const Logger kLog("report");

}  // namespace

QString detailedStripText(const AppLocalizations& t, qint64 untilMs, bool byServer, qint64 nowMs) {
  QString text = t.text(TextKey::detailedStripText, clockOf(untilMs, nowMs));
  if (byServer) {
    text += t.text(TextKey::detailedStripServer);
  }
  return text;
}

DetailedLogsStrip::DetailedLogsStrip(UiMetrics& metrics, const base::Clock& clock, QWidget* parent)
    : QWidget(parent), metrics_(metrics), clock_(clock) {
  setObjectName(QStringLiteral("detailed-logs-strip"));
  // A QWidget subclass does not paint a style sheet background without this attribute; the id
  // selector keeps the colour off the children.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("QWidget#detailed-logs-strip { background: #3A2E12; }"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(metrics_.px(16), metrics_.px(4), metrics_.px(8), metrics_.px(4));
  row->addWidget(iconLabel(metrics_, icon::warning, 16, palette::amber, this));
  text_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).soft(),
                     QStringLiteral("detailed-logs-text"), this, false);
  text_->setMinimumWidth(0);
  // The label's own width is ignored, so a long text is cut by refresh instead of forcing the
  // window wider.
  text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(text_, 1);
  report_ = keyedButton({}, "text", QStringLiteral("detailed-logs-report"), this);
  connect(report_, &QPushButton::clicked, this, [this] {
    if (in_.report) {
      in_.report();
    }
  });
  row->addWidget(report_);
  hide();
}

void DetailedLogsStrip::setInputs(DetailedLogsViewInputs inputs) {
  in_ = std::move(inputs);
  // Reconnects only when the object differs; otherwise each setInputs would add another connection
  // and changed would refresh several times.
  if (followed_.data() != in_.logs) {
    disconnect(changed_);
    followed_ = in_.logs;
    if (followed_) {
      changed_ = connect(followed_, &DetailedLogs::changed, this, [this] { refresh(); });
    }
  }
  refresh();
}

void DetailedLogsStrip::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The one line is cut to the new width.
  refresh();
}

void DetailedLogsStrip::refresh() {
  const auto until = followed_ ? followed_->until() : std::nullopt;
  const qint64 now = clock_.now_ms();
  // An end equal to now already counts as over. The strip has no timer, so it disappears at the
  // first refresh after the end.
  setVisible(until.has_value() && *until > now && in_.texts);
  if (in_.texts) {
    // Named also while hidden: a screen reader may meet the button before the strip shows.
    report_->setText(escapeMnemonic(in_.texts->text(TextKey::detailedStripButton)));
  }
  // Also protects the lines below: missing texts have just hidden the strip, and a value in until
  // means followed_ is set. isVisibleTo ignores hidden ancestors, so the text is ready before the
  // window shows.
  if (!isVisibleTo(parentWidget()) || !until) {
    return;
  }
  const auto& t = *in_.texts;
  const QString text = detailedStripText(t, *until, followed_->source() == DetailedSource::server, now);
  // The tooltip and the fullText property keep the whole sentence, since the label may hold a cut
  // one.
  setPlainToolTip(text_, text);
  text_->setText(QFontMetrics(text_->font()).elidedText(text, Qt::ElideRight, std::max(text_->width(), 1)));
  text_->setProperty("fullText", text);
}

DetailedLogsCard::DetailedLogsCard(UiMetrics& metrics, const base::Clock& clock, DetailedLogsViewInputs inputs,
                                   QWidget* parent)
    : QWidget(parent), metrics_(metrics), clock_(clock), in_(std::move(inputs)) {
  setObjectName(QStringLiteral("detailed-logs-card"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* row = new QHBoxLayout();
  title_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodyLarge), {}, this, false);
  toggle_ = new QCheckBox(this);
  toggle_->setObjectName(QStringLiteral("detailed-logs"));
  // clicked comes from the user alone; toggled would also fire on refresh's setChecked and start
  // the switch again.
  connect(toggle_, &QCheckBox::clicked, this, [this](bool on) {
    if (!in_.logs) {
      return;
    }
    spawnNamed(on ? in_.logs->turnOn() : in_.logs->turnOff(), kLog, QStringLiteral("detailed logs switch"));
  });
  row->addWidget(title_, 1);
  row->addWidget(toggle_);
  column->addLayout(row);
  line_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).dim(), QStringLiteral("detailed-logs-line"),
                     this);
  column->addWidget(line_);
  report_ = keyedButton({}, "outlined", QStringLiteral("report-problem"), this);
  connect(report_, &QPushButton::clicked, this, [this] {
    if (in_.report) {
      in_.report();
    }
  });
  column->addWidget(report_, 0, Qt::AlignLeft);
  if (in_.logs) {
    connect(in_.logs, &DetailedLogs::changed, this, [this] { refresh(); });
  }
  refresh();
}

void DetailedLogsCard::setInputs(DetailedLogsViewInputs inputs) {
  // The logs pointer is left as it was, because changed is connected to it only in the
  // constructor.
  in_.texts = std::move(inputs.texts);
  in_.report = std::move(inputs.report);
  refresh();
}

void DetailedLogsCard::refresh() {
  if (!in_.texts || !in_.logs) {
    return;
  }
  const auto& t = *in_.texts;
  const auto until = in_.logs->until();
  title_->setText(t.text(TextKey::detailedCardTitle));
  // Set from the stored state, so a refresh corrects a box that the click moved ahead of it.
  toggle_->setChecked(until.has_value());
  // The switch is locked while a report is being made.
  toggle_->setEnabled(!in_.logs->reporting());
  if (!until) {
    line_->setText(t.text(TextKey::detailedCardOff));
  } else {
    const QString clock = clockOf(*until, clock_.now_ms());
    // The same end time is worded differently when the server, not the user, turned logging on.
    const bool server = in_.logs->source() == DetailedSource::server;
    line_->setText(t.text(server ? TextKey::detailedCardOnServer : TextKey::detailedCardOnUser, clock));
  }
  report_->setText(escapeMnemonic(t.text(TextKey::reportTitle)));
}

}  // namespace tovrin::app
