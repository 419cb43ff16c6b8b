/*
 * A page for writing a bug report or an idea and for following and voting on the entries already
 * there. build creates the widgets mostly without text, and refresh then fills in every text,
 * state and visibility from the inputs, the FeedbackBook and the typed text. The book's changed
 * signal, an edit, a new kind or new inputs lead back to refresh, so build must have run first.
 * Sending and voting are tasks on the book, and their outcome is read from it. Callbacks that can
 * outlive the page check a QPointer or the alive_ token.
 */
#include "app/ui/feedback/feedback_page.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/controller/feedback_book.h"
#include "app/controller/split_feedback.h"
#include "app/copy/lines.h"
#include "app/diag/logger.h"
#include "app/net/task_spawn.h"
#include "app/state/scalar_limit.h"
#include "app/ui/feedback/feedback_row.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/page_bits.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {
namespace {

const Logger kLog("feedback");

QString chipStyle(const UiMetrics& m, bool chosen) {
  // The ground is the mint colour at 12% opacity; HexArgb writes the alpha along, which the
  // default name would drop.
  QColor ground = palette::mint;
  ground.setAlphaF(0.12);
  return chosen ? QStringLiteral(
                      "QPushButton { color: #34D399; background: %1; border: 1px solid #34D399; "
                      "border-radius: %2px; padding: %3px %4px; }")
                      .arg(ground.name(QColor::HexArgb))
                      .arg(m.px(8))
                      .arg(m.px(4))
                      .arg(m.px(10))
                : QStringLiteral(
                      "QPushButton { color: #8B93A1; background: transparent; border: 1px solid #8B93A1; "
                      "border-radius: %1px; padding: %2px %3px; }")
                      .arg(m.px(8))
                      .arg(m.px(4))
                      .arg(m.px(10));
}

}  // namespace

QString feedbackWhen(qint64 createdAtMs, qint64 nowMs) {
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(createdAtMs).toLocalTime();
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(nowMs).toLocalTime();
  // Calendar days in local time are compared, not hours passed: an entry from 23:50 seen at 00:10
  // shows its date.
  if (at.date() == now.date()) {
    return at.toString(QStringLiteral("HH:mm"));
  }
  return at.toString(QStringLiteral("yyyy-MM-dd"));
}

FeedbackPage::FeedbackPage(UiMetrics& metrics, const base::Clock& clock, base::Timers& timers,
                           FeedbackPageInputs inputs, QWidget* parent)
    : QWidget(parent), metrics_(metrics), clock_(clock), timers_(timers), in_(std::move(inputs)) {
  setObjectName(QStringLiteral("feedback-page"));
  build();
  if (in_.book) {
    connect(in_.book, &FeedbackBook::changed, this, [this] { refresh(); });
    // The load runs on its own; the refresh below already shows the page, and later changes come
    // through the signal.
    spawnNamed(in_.book->load(), kLog, QStringLiteral("feedback load"));
  }
  refresh();
}

FeedbackPage::~FeedbackPage() {
  if (sentTimer_) {
    timers_.cancel(sentTimer_);
  }
  // Expires the token held by the back step's callback, which then returns without touching the
  // page.
  alive_.reset();
  // Taken off its screen in a later turn, and only while that screen is still in use.
  if (backRoute_ && backStep_ != 0) {
    // Route and step are copied into the call because the page no longer exists when it runs.
    QMetaObject::invokeMethod(
        backRoute_.data(),
        [route = backRoute_, step = backStep_] {
          if (route && route->active()) {
            route->remove(step);
          }
        },
        Qt::QueuedConnection);
  }
}

void FeedbackPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Returning before backAsked_ is set lets a later show try again once a route is there.
  if (backAsked_ || !in_.systemBack || !in_.route) {
    return;
  }
  // Registered once, after the page's first frame.
  backAsked_ = true;
  QMetaObject::invokeMethod(
      this, [this] { addPageBack(); }, Qt::QueuedConnection);
}

void FeedbackPage::addPageBack() {
  // Tested again because this runs in a later turn, when the inputs may have changed.
  if (backStep_ != 0 || !in_.route) {
    return;
  }
  backRoute_ = in_.route;
  backStep_ = backRoute_->add([this, alive = std::weak_ptr<bool>(alive_)](BackRoute::Step step) {
    // The token is checked first: once it has expired, reading backStep_ would touch a destroyed
    // page.
    if (alive.expired() || step != backStep_) {
      return;
    }
    // Cleared before onClose, so that a page destroyed by closing does not ask for this step's
    // removal again.
    backStep_ = 0;
    if (in_.onClose) {
      in_.onClose();
    }
  });
}

void FeedbackPage::setInputs(FeedbackPageInputs inputs) {
  const bool headerChanged = inputs.showHeader != in_.showHeader;
  in_ = std::move(inputs);
  if (headerChanged) {
    // The header's title and close button follow the flag; rebuild the page around the kept text.
    const QString text = text_->toPlainText();
    // A widget accepts a new layout only after its old one is gone. Deleting the layout leaves the
    // widgets, which the next line deletes; the direct children take their own children with them.
    delete layout();
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    // The rows died with content_, so refreshList must not find their pointers. The chosen kind
    // and the sent notice live in members and survive the rebuild.
    rows_.clear();
    build();
    text_->setPlainText(text);
  }
  refresh();
}

void FeedbackPage::build() {
  const auto& t = *in_.texts;
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  header_ = nullptr;
  if (in_.showHeader) {
    // The header gets its texts here and not in refresh.
    header_ = pageHeader(
        metrics_, t.text(TextKey::feedbackTitle), t.text(TextKey::pageCloseTip), QStringLiteral("feedback-close"),
        [this] {
          if (in_.onClose) {
            in_.onClose();
          }
        },
        this);
    outer->addWidget(header_);
  }
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  content_ = new QWidget(scroll);
  content_->setObjectName(QStringLiteral("feedback-content"));
  auto* column = new QVBoxLayout(content_);
  column->setSpacing(metrics_.px(12));
  intro_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodyMedium).soft(), {}, content_);
  column->addWidget(intro_);

  auto* chips = new QHBoxLayout();
  chips->setSpacing(metrics_.px(8));
  bug_ = keyedButton({}, "quiet", QStringLiteral("feedback-kind-bug"), content_);
  idea_ = keyedButton({}, "quiet", QStringLiteral("feedback-kind-idea"), content_);
  connect(bug_, &QPushButton::clicked, this, [this] { chooseKind(FeedbackKind::bug); });
  connect(idea_, &QPushButton::clicked, this, [this] { chooseKind(FeedbackKind::feature); });
  chips->addWidget(bug_);
  chips->addWidget(idea_);
  kindHint_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).dim(), {}, content_);
  // Room for two lines of hint: at a line spacing of 15 the limit is 32 pixels.
  kindHint_->setMaximumHeight(QFontMetrics(kindHint_->font()).lineSpacing() * 2 + 2);
  chips->addWidget(kindHint_, 1);
  column->addLayout(chips);

  text_ = new QPlainTextEdit(content_);
  text_->setObjectName(QStringLiteral("feedback-text"));
  // Tab moves on to the next control instead of being typed into the text.
  text_->setTabChangesFocus(true);
  const int line = QFontMetrics(text_->font()).lineSpacing();
  // Between three and four lines high: with a spacing of 16 and a margin of 16 that is 64 to 80
  // pixels.
  text_->setMinimumHeight(line * 3 + metrics_.px(16));
  text_->setMaximumHeight(line * 4 + metrics_.px(16));
  // Lets eventFilter see Ctrl+Enter before the editor does.
  text_->installEventFilter(this);
  // Each edit updates the limit line and the send button. refresh does not change the editor's
  // content, so this cannot loop.
  connect(text_, &QPlainTextEdit::textChanged, this, [this] { refresh(); });
  column->addWidget(text_);

  auto* under = new QHBoxLayout();
  underText_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).dim(), {}, content_);
  send_ = keyedButton({}, "filled", QStringLiteral("feedback-send"), content_);
  connect(send_, &QPushButton::clicked, this, [this] { send(); });
  under->addWidget(underText_, 1);
  under->addWidget(send_);
  column->addLayout(under);

  reportLine_ = new QWidget(content_);
  auto* report = new QHBoxLayout(reportLine_);
  report->setContentsMargins(0, 0, 0, 0);
  reportText_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodySmall).dim(), {}, reportLine_);
  reportButton_ = keyedButton({}, "text", QStringLiteral("feedback-report-problem"), reportLine_);
  connect(reportButton_, &QPushButton::clicked, this, [this] {
    if (in_.report) {
      in_.report();
    }
  });
  report->addWidget(reportText_, 1);
  report->addWidget(reportButton_);
  column->addWidget(reportLine_);

  sent_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodyMedium).colored(palette::mint),
                     QStringLiteral("feedback-sent"), content_);
  error_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodyMedium).colored(palette::amber),
                      QStringLiteral("feedback-error"), content_);
  retry_ = keyedButton({}, "text", QStringLiteral("feedback-retry"), content_);
  connect(retry_, &QPushButton::clicked, this, [this] {
    if (in_.book) {
      spawnNamed(in_.book->load(), kLog, QStringLiteral("feedback load"));
    }
  });
  column->addWidget(sent_);
  column->addWidget(error_);
  column->addWidget(retry_, 0, Qt::AlignLeft);

  // Left empty here; refreshList takes out its items and lays the rows in again on each refresh.
  list_ = new QVBoxLayout();
  list_->setSpacing(0);
  column->addLayout(list_);
  divider_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::labelMedium).dim(),
                        QStringLiteral("feedback-done-divider"), content_);
  empty_ = keyedLabel(metrics_, {}, TovrinTextStyle::of(TextRole::bodyMedium).dim(), QStringLiteral("feedback-empty"),
                      content_);
  empty_->setAlignment(Qt::AlignCenter);
  auto* busy = new QProgressBar(content_);
  // An empty range makes the bar show activity without a percentage.
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  busy->setFixedSize(metrics_.px(120), metrics_.px(4));
  progress_ = busy;
  // A first place only: refreshList moves the divider into list_ when there is a closed entry and
  // hides it otherwise.
  column->addWidget(divider_);
  column->addWidget(empty_);
  column->addWidget(progress_, 0, Qt::AlignHCenter);
  column->addStretch(1);
  scroll->setWidget(content_);
  outer->addWidget(scroll, 1);
  // Sets the side margins once for the new content_, as a rebuild need not bring a resize; null
  // skips the base class.
  resizeEvent(nullptr);
}

void FeedbackPage::resizeEvent(QResizeEvent* event) {
  if (event) {
    QWidget::resizeEvent(event);
  }
  // The width is converted by the metrics before the comparison, so the threshold does not depend
  // on the scale.
  const int side = metrics_.px(metrics_.logical(width()) >= kWidePaddingFrom ? 32 : 16);
  content_->layout()->setContentsMargins(side, metrics_.px(16), side, metrics_.px(24));
}

void FeedbackPage::chooseKind(FeedbackKind kind) {
  kind_ = kind;
  refresh();
}

bool FeedbackPage::tooLong() const {
  // Only the body from splitFeedback counts, and in code points: an emoji stored as two UTF-16
  // units is one character here.
  return codePointCount(splitFeedback(text_->toPlainText()).body) > kFeedbackBodyMaxCharacters;
}

bool FeedbackPage::canSend() const {
  if (!in_.book || in_.book->sending()) {
    return false;
  }
  const FeedbackParts parts = splitFeedback(text_->toPlainText());
  // Both limits are inclusive. The split is the same as in tooLong, so a body reported as too long
  // also disables sending.
  return codePointCount(parts.body) <= kFeedbackBodyMaxCharacters &&
         codePointCount(parts.title) >= kFeedbackTitleMinCharacters;
}

bool FeedbackPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == text_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Key_Enter is the keypad's key. Control is tested as one bit, so Ctrl+Shift+Enter sends as
    // well.
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & Qt::ControlModifier)) {
      send();
      // Swallowed even when send refuses, so the shortcut never adds a line break to the text.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void FeedbackPage::send() {
  // Needed although the button is disabled, because Ctrl+Enter comes here directly. It also
  // assures sendNow of a book.
  if (!canSend()) {
    return;
  }
  spawnNamed(sendNow(text_->toPlainText()), kLog, QStringLiteral("feedback send"));
}

QCoro::Task<void> FeedbackPage::sendNow(QString text) {
  // Taken before the wait: the page may be closed during the send, and this is then null.
  QPointer<FeedbackPage> self(this);
  FeedbackBook* book = in_.book;
  auto task = book->send(kind_, std::move(text));
  const bool sent = co_await std::move(task);
  // After a failed send the text stays in the field for another try, and refresh shows the book's
  // error.
  if (!self || !sent) {
    co_return;
  }
  self->text_->clear();
  // A second send within the notice's time starts that time anew instead of letting the first
  // timer end it early.
  if (self->sentTimer_) {
    self->timers_.cancel(self->sentTimer_);
  }
  self->sentTimer_ = self->timers_.start(kSentNoticeMs, [self] {
    if (self) {
      // Zeroed before the refresh, because a nonzero timer id is what keeps the sent notice
      // visible.
      self->sentTimer_ = 0;
      self->refresh();
    }
  });
  self->refresh();
}

void FeedbackPage::refresh() {
  const auto& t = *in_.texts;
  const FeedbackBook* book = in_.book;
  const bool sending = book && book->sending();
  intro_->setText(t.text(TextKey::feedbackIntro));
  bug_->setText(t.text(TextKey::feedbackKindBug));
  idea_->setText(t.text(TextKey::feedbackKindIdea));
  const bool bug = kind_ == FeedbackKind::bug;
  bug_->setStyleSheet(chipStyle(metrics_, bug));
  idea_->setStyleSheet(chipStyle(metrics_, !bug));
  bug_->setIcon(glyphIcon(metrics_, icon::bug, 16, bug ? palette::mint : palette::dim));
  idea_->setIcon(glyphIcon(metrics_, icon::lightbulb, 16, bug ? palette::dim : palette::mint));
  kindHint_->setText(t.text(bug ? TextKey::feedbackBugHint : TextKey::feedbackIdeaHint));
  text_->setPlaceholderText(t.text(TextKey::feedbackTextHint));
  // Locked while sending, since a successful send clears the field and would take newly typed
  // words with it.
  text_->setReadOnly(sending);
  if (tooLong()) {
    // One label serves as limit warning and key hint; its object name changes with its role.
    underText_->setObjectName(QStringLiteral("feedback-limit"));
    underText_->setText(t.errFeedbackLimitLabel(kFeedbackBodyMaxCharacters));
    underText_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::amber.name()));
  } else {
    underText_->setObjectName(QStringLiteral("feedback-key-hint"));
    underText_->setText(t.text(TextKey::feedbackKeyHint));
    underText_->setStyleSheet(QStringLiteral("color: %1;").arg(palette::dim.name()));
  }
  send_->setText(t.text(sending ? TextKey::feedbackSending : TextKey::feedbackSend));
  send_->setEnabled(canSend());
  // The link to the problem report appears for bugs only, and only when the inputs can open one.
  reportLine_->setVisible(bug && static_cast<bool>(in_.report));
  reportText_->setText(t.text(TextKey::feedbackReportLine));
  reportButton_->setText(escapeMnemonic(t.text(TextKey::reportTitle)));
  sent_->setText(t.text(TextKey::feedbackSent));
  sent_->setVisible(sentTimer_ != 0);
  std::optional<UserLine> line;
  if (book) {
    line = book->error();
  }
  error_->setVisible(line.has_value());
  if (line) {
    // The error is a function of the texts, so it is worded again in the current language on each
    // refresh.
    error_->setText((*line)(t));
  }
  const bool noItems = !book || book->items().isEmpty();
  retry_->setText(t.text(TextKey::feedbackRetry));
  // Offered only when an error left the list empty and no load is under way; with entries on the
  // page the error stands alone.
  retry_->setVisible(line && noItems && !(book && book->loading()));
  refreshList();
}

void FeedbackPage::refreshList() {
  const auto& t = *in_.texts;
  FeedbackBook* book = in_.book;
  while (list_->count() > 0) {
    // Deletes the layout item, not the widget in it, so the rows survive and can be laid in again.
    delete list_->takeAt(0);
  }
  std::map<qint64, FeedbackRow*> kept;
  const qint64 now = clock_.now_ms();
  bool dividerPlaced = false;
  const QList<Feedback> items = book ? book->items() : QList<Feedback>();
  for (const Feedback& f : items) {
    // Placed before the first closed entry. The book's order is kept as it is, so the divider
    // separates the groups only if open entries come first.
    if (!dividerPlaced && FeedbackRow::closed(f.status)) {
      dividerPlaced = true;
      divider_->setText(t.text(TextKey::feedbackDivider));
      list_->addWidget(divider_);
    }
    FeedbackRow* row = nullptr;
    // Rows are reused by id, and what stays in rows_ has left the list: with rows 1 and 2 and
    // entries 2 and 3, row 2 is kept, 3 is made and 1 is removed below.
    if (auto it = rows_.find(f.id); it != rows_.end()) {
      row = it->second;
      rows_.erase(it);
    } else {
      row = new FeedbackRow(metrics_, content_);
    }
    row->setObjectName(QStringLiteral("feedback-item-%1").arg(f.id));
    std::function<void()> vote;
    // While a vote on this entry is under way the row gets an empty function, so it cannot start a
    // second one.
    if (!book->voting().count(f.id)) {
      // The row keeps this function and may hold it longer than the book lives.
      QPointer<FeedbackBook> guard(book);
      const qint64 id = f.id;
      vote = [guard, id] {
        if (guard) {
          spawnNamed(guard->vote(id), kLog, QStringLiteral("feedback vote"));
        }
      };
    }
    row->setEntry(f, t, feedbackWhen(f.createdAt, now), std::move(vote));
    list_->addWidget(row);
    row->show();
    kept[f.id] = row;
  }
  for (auto& [id, row] : rows_) {
    // Hidden at once, because deleteLater waits for the event loop and the row would stay painted
    // outside the layout.
    row->hide();
    row->deleteLater();
  }
  rows_ = std::move(kept);
  divider_->setVisible(dividerPlaced);
  const bool loading = book && book->loading();
  const bool hasError = book && book->error().has_value();
  progress_->setVisible(items.isEmpty() && loading);
  empty_->setText(t.text(TextKey::feedbackEmpty));
  // The empty line claims that there is nothing, so it waits until loading is over and does not
  // stand beside an error.
  empty_->setVisible(items.isEmpty() && !loading && !hasError);
}

}  // namespace tovrin::app
