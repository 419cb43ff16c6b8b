/*
 * Builds the message input area once from a fixed set of inputs: banners and bars on top, then the
 * box with the text field, counter and buttons. The field is borrowed: the constructor moves it
 * into the box and the destructor lets it go again, so its text outlasts a rebuild. While the
 * composer lives, the field's signals drive its height and the length counter, and an event filter
 * passes its keys to composerOnKey before the field sees them.
 */
#include "app/ui/chat/composer.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextDocumentLayout>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tovrin::app {
namespace {

constexpr auto kMint = "#34D399";
constexpr auto kRed = "#F87171";
constexpr auto kGrey = "#8B93A1";
constexpr int kMaxFieldLines = 6;

QLabel* line(const QString& key, const QString& text, const char* colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(key);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
  return label;
}

// Rounds to the nearest pixel: 14 at a scale of 1.25 is 17.5 and becomes 18.
int scaled(double scale, double logical) {
  return static_cast<int>(std::lround(logical * scale));
}

QToolButton* closeButton(const QString& key, const QString& tip, bool touch, double scale, std::function<void()> run,
                         QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(key);
  setPlainToolTip(button, tip);
  button->setAccessibleName(tip);
  setGlyph(button, icon::close, scaled(scale, touch ? 20 : 14));
  // Touch doubles the side to 48 logical pixels for a finger, while the glyph grows only from 14
  // to 20.
  const int side = scaled(scale, touch ? 48 : 24);
  button->setFixedSize(side, side);
  QObject::connect(button, &QToolButton::clicked, button, [run = std::move(run)] {
    if (run) {
      run();
    }
  });
  return button;
}

}  // namespace

// Adds the rows from top to bottom in the order they appear, leaving out those whose input is
// unset. Nothing is changed later except the counter and the field's height, so other inputs need
// a new Composer.
Composer::Composer(ComposerField& field, ComposerInputs inputs, const AppLocalizations& texts, QWidget* parent)
    : QWidget(parent), field_(&field), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("composer"));
  const auto px = [s = inputs_.scale](double logical) { return scaled(s, logical); };
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(px(16), 0, px(16), px(12));
  // A layout may report a spacing of -1 when the style has no single value, hence the lower bound
  // of 0.
  column->setSpacing(px(std::max(0, column->spacing())));  // the style's own gap, scaled
  if (inputs_.notice) {
    column->addWidget(
        line(QStringLiteral("composer-notice"), *inputs_.notice, inputs_.noticeInfo ? kMint : kRed, this));
  }
  if (inputs_.editing) {
    auto* banner = new QWidget(this);
    banner->setObjectName(QStringLiteral("edit-banner"));
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(
        line(QStringLiteral("edit-banner-text"),
             texts.text(inputs_.touch ? TextKey::editingBannerTouchText : TextKey::editingBannerText), kMint, banner),
        1);
    row->addWidget(closeButton(QStringLiteral("edit-cancel"), texts.text(TextKey::cancelEditTip), inputs_.touch,
                               inputs_.scale, inputs_.cancelEdit, banner));
    column->addWidget(banner);
  }
  if (inputs_.replyTarget) {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("reply-bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    const auto& [author, excerpt] = *inputs_.replyTarget;
    // A message without an excerpt gets the wording that names just the author.
    const QString text = excerpt.isEmpty() ? texts.text(TextKey::replyingToNameText, author)
                                           : texts.text(TextKey::replyingToText, author, excerpt);
    // One line cut with an ellipsis: a long quoted excerpt never widens or heightens the composer.
    auto* label = new ElidedLabel(text, bar);
    label->setObjectName(QStringLiteral("reply-bar-text"));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(kMint)));
    row->addWidget(label, 1, Qt::AlignVCenter);
    row->addWidget(closeButton(QStringLiteral("reply-cancel"), texts.text(TextKey::cancelReplyTip), inputs_.touch,
                               inputs_.scale, inputs_.cancelReply, bar));
    column->addWidget(bar);
  }
  if (inputs_.actions.sending) {
    column->addWidget(line(QStringLiteral("composer-sending"), texts.text(TextKey::composerSendingLabel), kGrey, this));
  }
  if (inputs_.strip) {
    column->addWidget(inputs_.strip);
  }
  if (inputs_.mentionList) {
    column->addWidget(inputs_.mentionList);
  }
  auto* box = new QWidget(this);
  box->setObjectName(QStringLiteral("composer-box"));
  box->setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(px(8), px(4), px(8), px(4));
  row->setSpacing(px(std::max(0, row->spacing())));
  row->setAlignment(Qt::AlignBottom);
  if (inputs_.leading) {
    row->addWidget(inputs_.leading, 0, Qt::AlignBottom);
  }
  field.setParent(box);
  field.setGround(palette::raised);  // the box's ground (the sheet's #232830) all round the field
  // The text cannot be edited while it is being sent; the touch send button is disabled for the
  // same time.
  field.setReadOnly(inputs_.actions.sending);
  field.setHint(inputs_.hint);
  field.setAccessibleName(inputs_.hint);
  field.installEventFilter(this);
  row->addWidget(&field, 1);
  counter_ = new QLabel(box);
  counter_->setObjectName(QStringLiteral("composer-counter"));
  row->addWidget(counter_, 0, Qt::AlignBottom);
  if (inputs_.emojiButton) {
    row->addWidget(inputs_.emojiButton, 0, Qt::AlignBottom);
  }
  if (inputs_.touch) {
    auto* send = new QToolButton(box);
    send->setObjectName(QStringLiteral("composer-send"));
    setPlainToolTip(send, texts.text(TextKey::composerSendTip));
    send->setAccessibleName(texts.text(TextKey::composerSendTip));
    send->setEnabled(!inputs_.actions.sending);
    send->setMinimumSize(px(48), px(48));
    // The check at the click lets the button stand without a submit action; it then does nothing.
    connect(send, &QToolButton::clicked, this, [this] {
      if (inputs_.actions.submit) {
        inputs_.actions.submit();
      }
    });
    row->addWidget(send, 0, Qt::AlignBottom);
  }
  column->addWidget(box);
  connect(&field, &QPlainTextEdit::textChanged, this, &Composer::updateCounter);
  // The field may arrive with text from an earlier build, for which no textChanged comes, so the
  // counter is set once by hand. fitField() is called below for the same reason.
  updateCounter();
  field.setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The document's size also changes when a new width wraps the text differently, which
  // textChanged would not report.
  connect(field.document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          &Composer::fitField);
  fitField();
}

// Sets the height from the visible lines plus document margin, frame and contents margins. With a
// line spacing of 20, a document margin of 4, a frame of 1 and no contents margins, three lines
// give 60 + 8 + 2 = 70, and ten lines are held at six: 120 + 10 = 130.
void Composer::fitField() {
  if (!field_) {
    return;
  }
  // One to six visible lines: the field grows with wrapped and broken lines, then scrolls.
  int lines = 0;
  for (QTextBlock block = field_->document()->begin(); block.isValid(); block = block.next()) {
    // A block that is not laid out yet has no line count and is taken as one line, so the sum does
    // not fall to zero.
    lines += block.layout() && block.layout()->lineCount() > 0 ? block.layout()->lineCount() : 1;
  }
  const bool scrolls = lines > kMaxFieldLines;
  const int line = field_->fontMetrics().lineSpacing();
  // The scroll bar is kept off until the text is taller than the field, so it takes no width from
  // lines that fit.
  field_->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  const QMargins margins = field_->contentsMargins();
  const int height = std::min(lines, kMaxFieldLines) * line +
                     2 * static_cast<int>(std::ceil(field_->document()->documentMargin())) + 2 * field_->frameWidth() +
                     margins.top() + margins.bottom();
  field_->setFixedHeight(height);
}

// Undoes what the constructor did to the field. Without setParent(nullptr) Qt would delete the
// field together with this widget's children, and the next build would be handed a dead one.
Composer::~Composer() {
  if (field_) {
    field_->removeEventFilter(this);
    field_->setGround(std::nullopt);
    field_->setParent(nullptr);  // the pane owns the field and hands it to the next build
  }
}

// Hides the counter when lengthCounter has nothing to show for the text; otherwise red marks a
// text over the limit and grey one within it.
void Composer::updateCounter() {
  const std::optional<LengthCounter> counter = field_ ? lengthCounter(field_->toPlainText()) : std::nullopt;
  counter_->setVisible(counter.has_value());
  if (counter) {
    counter_->setText(counter->text);
    counter_->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(counter->over ? kRed : kGrey)));
  }
}

bool Composer::eventFilter(QObject* watched, QEvent* event) {
  if (watched != field_) {
    return QWidget::eventFilter(watched, event);
  }
  if (event->type() == QEvent::InputMethod) {
    // Preedit text means that an input method is composing. The state is kept for the key events
    // that follow, so composerOnKey can tell keys meant for the composition. Returning false lets
    // the field handle the event as usual.
    composing_ = !static_cast<QInputMethodEvent*>(event)->preeditString().isEmpty();
    return false;
  }
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
    auto* key = static_cast<QKeyEvent*>(event);
    // The release is tested first, because releases can carry the auto-repeat flag too.
    const KeyPhase phase = event->type() == QEvent::KeyRelease ? KeyPhase::up
                           : key->isAutoRepeat()               ? KeyPhase::repeat
                                                               : KeyPhase::down;
    // A true result stops the event here and the field does not get the key; with false it is
    // typed as usual.
    return composerOnKey(inputs_.actions, ComposerKey(key->key(), key->modifiers(), false, composing_), phase);
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tovrin::app
