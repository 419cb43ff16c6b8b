/*
 * Shows one row per unexpired password-reset request, with buttons that pass the request and a yes
 * or no to the owner's callback. New inputs replace the stored texts, requests and callback, then
 * rebuild the rows and arm a timer for the earliest expiry. When the timer fires, the same rebuild
 * and arming run again, so rows disappear without new inputs. The stored list keeps expired
 * entries; each rebuild and each arming filters it against the clock. The strip hides itself when
 * no row is left.
 */
#include "app/ui/shell/password_reset_strip.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>

#include <algorithm>

#include "app/ui/shell/sidebar.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {
namespace {

// In logical units: a strip 560 wide keeps text and buttons side by side, one 559 wide stacks
// them.
constexpr int kRowBreak = 560;

// The template's %1 (username) and %2 (code) become highlighted spans; the rest stays plain.
QString requestLine(const AppLocalizations& texts, const PasswordResetInfo& r) {
  // Escaping leaves the % markers intact, so the template can be escaped here and each value
  // separately when it is inserted.
  const QString tpl = texts.text(TextKey::resetStripLine).toHtmlEscaped();
  const auto strong = [](const QString& v) {
    return QStringLiteral("<b style=\"color:#34D399\">%1</b>").arg(v.toHtmlEscaped());
  };
  QString out;
  // One pass over the template never rescans inserted text: a username of "%2" stays as typed
  // instead of being replaced by the code. Any other % is copied unchanged.
  for (qsizetype i = 0; i < tpl.size(); ++i) {
    if (tpl[i] == QLatin1Char('%') && i + 1 < tpl.size() &&
        (tpl[i + 1] == QLatin1Char('1') || tpl[i + 1] == QLatin1Char('2'))) {
      out += strong(tpl[i + 1] == QLatin1Char('1') ? r.username : r.code);
      ++i;
    } else {
      out += tpl[i];
    }
  }
  return out;
}

}  // namespace

QList<PasswordResetInfo> resetStripRequests(const World& world) {
  return amAdmin(world) ? world.passwordResets : QList<PasswordResetInfo>{};
}

QList<PasswordResetInfo> liveResets(const QList<PasswordResetInfo>& requests, qint64 nowMs) {
  QList<PasswordResetInfo> out;
  for (const auto& r : requests) {
    // Strictly later: a request expiring exactly now is already gone, so a timer firing on that
    // millisecond drops its row.
    if (r.expiresAt > nowMs) {
      out.append(r);
    }
  }
  return out;
}

PasswordResetStrip::PasswordResetStrip(UiMetrics& metrics, const base::Clock& clock, base::Timers& timers,
                                       QWidget* parent)
    : QWidget(parent), metrics_(metrics), clock_(clock), timers_(timers) {
  setObjectName(QStringLiteral("reset-strip"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  setVisible(false);
}

PasswordResetStrip::~PasswordResetStrip() {
  // The callback holds a bare this, so a pending timer must not outlive the strip.
  if (timer_) {
    timers_.cancel(timer_);
  }
}

void PasswordResetStrip::setInputs(std::shared_ptr<const AppLocalizations> texts, QList<PasswordResetInfo> requests,
                                   Decide decide) {
  texts_ = std::move(texts);
  requests_ = std::move(requests);
  decide_ = std::move(decide);
  rebuild();
  arm();
}

void PasswordResetStrip::arm() {
  if (timer_) {
    timers_.cancel(timer_);
    timer_ = 0;
  }
  const qint64 now = clock_.now_ms();
  const auto live = liveResets(requests_, now);
  if (live.isEmpty()) {
    return;
  }
  qint64 earliest = live.first().expiresAt;
  for (const auto& r : live) {
    earliest = std::min(earliest, r.expiresAt);
  }
  // A far expiry is waited for in capped steps, so no timer range is ever exceeded.
  const qint64 delay = std::clamp<qint64>(earliest - now, 1, kMaxArmMs);
  // With the one-hour cap, an expiry 90 minutes away takes a 60-minute wait, a rebuild that
  // changes no row, then a 30-minute wait.
  timer_ = timers_.start(delay, [this] {
    // This timer has fired; clearing its id first keeps arm() from cancelling it.
    timer_ = 0;
    rebuild();
    arm();
  });
}

void PasswordResetStrip::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool narrow = metrics_.logical(event->size().width()) < kRowBreak;
  // Rows are rebuilt only when the width crosses the break, not on every resize step.
  if (narrow != narrow_) {
    narrow_ = narrow;
    rebuild();
  }
}

void PasswordResetStrip::rebuild() {
  while (auto* item = column_->takeAt(0)) {
    // After this event: the pressed button may be the one that caused the rebuild.
    if (QWidget* old = item->widget()) {
      old->hide();
      old->deleteLater();
    }
    // takeAt() hands over the layout item, and deleting it does not delete the widget it held.
    delete item;
  }
  const auto live = liveResets(requests_, clock_.now_ms());
  setVisible(!live.isEmpty() && texts_);
  if (live.isEmpty() || !texts_) {
    return;
  }
  for (const auto& r : live) {
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("reset-row-%1").arg(r.username));
    row->setProperty("ground", QStringLiteral("banner"));
    row->setAttribute(Qt::WA_StyledBackground);
    QBoxLayout* box = narrow_ ? static_cast<QBoxLayout*>(new QVBoxLayout(row)) : new QHBoxLayout(row);
    box->setContentsMargins(metrics_.px(16), metrics_.px(8), metrics_.px(16), metrics_.px(8));
    box->setSpacing(metrics_.px(narrow_ ? 4 : 12));
    auto* line = new QLabel(requestLine(*texts_, r), row);
    line->setTextFormat(Qt::RichText);
    line->setWordWrap(true);
    line->setObjectName(QStringLiteral("reset-line-%1").arg(r.username));
    applyStyle(line, metrics_, TovrinTextStyle::of(TextRole::bodyMedium).soft());
    box->addWidget(line, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(metrics_.px(4));
    buttons->addStretch(1);
    auto* deny = new QPushButton(escapeMnemonic(texts_->text(TextKey::resetStripDeny)), row);
    deny->setProperty("kind", QStringLiteral("quiet"));
    deny->setObjectName(QStringLiteral("reset-deny-%1").arg(r.username));
    auto* approve = new QPushButton(escapeMnemonic(texts_->text(TextKey::resetStripApprove)), row);
    approve->setProperty("kind", QStringLiteral("filled"));
    approve->setObjectName(QStringLiteral("reset-approve-%1").arg(r.username));
    for (auto* b : {deny, approve}) {
      b->setMinimumHeight(metrics_.px(32));
      b->setFont(styleFont(metrics_, TovrinTextStyle::of(TextRole::bodyMedium).sized(13)));
      buttons->addWidget(b);
    }
    // The request is captured by value, so the button still reports its own row after the list
    // changes, while decide_ is read at click time. The click itself removes nothing: the row
    // stays until new inputs or its expiry.
    connect(deny, &QPushButton::clicked, this, [this, r] {
      if (decide_) {
        decide_(r, false);
      }
    });
    connect(approve, &QPushButton::clicked, this, [this, r] {
      if (decide_) {
        decide_(r, true);
      }
    });
    box->addLayout(buttons);
    column_->addWidget(row);
  }
}

}  // namespace tovrin::app
