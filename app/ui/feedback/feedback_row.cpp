/*
 * Builds the widgets of one board entry once and then pours an entry's data into them as often as
 * needed. The constructor lays out empty labels, the vote button and an opacity effect; setEntry()
 * then sets texts, colours and visibility from the entry it gets, so a reused row shows nothing of
 * its previous fill. The vote callback is kept in the row and looked up at click time.
 */
#include "app/ui/feedback/feedback_row.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/page_bits.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {
namespace {

// Holds the key rather than the finished text, so the wording is picked from the texts passed to
// each setEntry().
struct StatusLook {
  TextKey text;
  QColor color;
};

std::optional<StatusLook> statusLook(FeedbackStatus status) {
  switch (status) {
    case FeedbackStatus::planned:
      return StatusLook{TextKey::feedbackStatusPlanned, palette::mint};
    case FeedbackStatus::done:
      return StatusLook{TextKey::feedbackStatusDone, QColor(0x6E, 0xE7, 0xB7)};
    case FeedbackStatus::declined:
      return StatusLook{TextKey::feedbackStatusDeclined, palette::dim};
    // These two get no chip at all. They are listed by name instead of under a default, so a
    // compiler that checks enum switches can point out a status added later.
    case FeedbackStatus::open:
    case FeedbackStatus::unknown:
      break;
  }
  return std::nullopt;
}

}  // namespace

FeedbackRow::FeedbackRow(UiMetrics& metrics, QWidget* parent) : QFrame(parent), metrics_(metrics) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, metrics_.px(10), 0, metrics_.px(10));
  auto* column = new QVBoxLayout();
  column->setSpacing(metrics_.px(4));
  auto* first = new QHBoxLayout();
  first->setSpacing(metrics_.px(8));
  kind_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::labelMedium).strong(), {}, this, false);
  status_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::labelSmall), {}, this, false);
  first->addWidget(kind_);
  first->addWidget(status_);
  first->addStretch(1);
  column->addLayout(first);
  title_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodyLarge).strong().bright(), {}, this);
  body_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodyMedium).soft(), {}, this);
  body_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  meta_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).dim(), {}, this);
  column->addWidget(title_);
  column->addWidget(body_);
  column->addWidget(meta_);
  row->addLayout(column, 1);
  voteButton_ = new QPushButton(this);
  voteButton_->setCursor(Qt::PointingHandCursor);
  // Connected once, here, and reading vote_ at the click. A connection made in setEntry() would
  // add up with each refill, and one click would then vote several times.
  connect(voteButton_, &QPushButton::clicked, this, [this] {
    if (vote_) {
      vote_();
    }
  });
  row->addWidget(voteButton_, 0, Qt::AlignTop);
  fade_ = new QGraphicsOpacityEffect(this);
  fade_->setOpacity(1.0);
  // The row owns the effect from here on. It fades the row as a whole, children included.
  setGraphicsEffect(fade_);
}

void FeedbackRow::setEntry(const Feedback& e, const AppLocalizations& texts, const QString& when,
                           std::function<void()> vote) {
  const QString id = QString::number(e.id);
  // Labels are QFrames too, so the selector names this row; otherwise each label would get the
  // line as well. The object name is read here and must be set before this call.
  setStyleSheet(QStringLiteral("QFrame#%1 { border-bottom: 1px solid rgba(255,255,255,31); }").arg(objectName()));
  vote_ = std::move(vote);
  const bool bug = e.kind == FeedbackKind::bug;
  kind_->setText(texts.text(bug ? TextKey::feedbackKindBug : TextKey::feedbackKindIdea));
  kind_->setStyleSheet(QStringLiteral("color: %1;").arg((bug ? palette::amber : palette::mint).name()));
  const auto look = statusLook(e.status);
  status_->setVisible(look.has_value());
  status_->setObjectName(QStringLiteral("feedback-status-") + id);
  if (look) {
    // The edge is the chip's colour at 70 % opacity. HexArgb keeps that alpha in the style sheet,
    // where a plain name() would drop it.
    QColor edge = look->color;
    edge.setAlphaF(0.7);
    status_->setText(texts.text(look->text));
    status_->setStyleSheet(QStringLiteral("color: %1; border: 1px solid %2; border-radius: %3px; padding: 0 %4px;")
                               .arg(look->color.name(), edge.name(QColor::HexArgb))
                               .arg(metrics_.px(4))
                               .arg(metrics_.px(6)));
  }
  title_->setText(e.title);
  body_->setText(e.body);
  body_->setVisible(!e.body.isEmpty());
  const QString sep = texts.text(TextKey::feedbackMetaSeparator);
  meta_->setText(e.author + sep + e.clientVersion + sep + when);
  voteButton_->setObjectName(QStringLiteral("feedback-vote-") + id);
  voteButton_->setText(QString::number(e.votes));
  // An empty function turns the button off, which keeps a second click from voting while the first
  // is in flight.
  voteButton_->setEnabled(static_cast<bool>(vote_));
  voteButton_->setProperty("voted", e.voted);
  setPlainToolTip(voteButton_, texts.text(e.voted ? TextKey::feedbackUnvoteTip : TextKey::feedbackUpvoteTip));
  const QColor ink = e.voted ? palette::mint : palette::dim;
  voteButton_->setIcon(glyphIcon(metrics_, icon::chevronUp, 16, ink));
  QColor ground = palette::mint;
  // Without a vote the ground has alpha 0, so just the icon, the count and the border show.
  ground.setAlphaF(e.voted ? 0.12 : 0.0);
  QColor edge = e.voted ? palette::mint : palette::divider;
  voteButton_->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: %4px; "
                     "padding: %5px %6px; }")
          .arg(ink.name(), ground.name(QColor::HexArgb), edge.name(QColor::HexArgb))
          .arg(metrics_.px(8))
          .arg(metrics_.px(4))
          .arg(metrics_.px(10)));
  fade_->setOpacity(closed(e.status) ? 0.6 : 1.0);
}

}  // namespace tovrin::app
