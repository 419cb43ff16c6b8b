/*
 * Builds the card of a message dialog and swaps what its body holds. Each show method follows one
 * path: clearBody() drops the old view, a new one is built and shown, body_ records its kind, and
 * relayout() comes last so that the card is measured with the new view in place. A pressed row
 * goes through its onTap to choose(), which stores the id and accepts the dialog, while the close
 * button rejects it and leaves chosen_ empty.
 */
#include "app/ui/chat/message_panel.h"

#include <algorithm>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/l10n/app_localizations.h"
#include "app/state/mentions.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {

namespace {

constexpr int kExcerptLimit = 200;
constexpr int kExcerptLines = 3;

// QColor::name() gives #rrggbb without alpha, so a translucent colour comes out opaque here.
QString colourSheet(const QColor& colour) {
  return QStringLiteral("color: %1;").arg(colour.name());
}

// A row that takes a press over its whole width and tints under the mouse.
class PanelRow : public QWidget {
 public:
  explicit PanelRow(QWidget* parent) : QWidget(parent) {
    setCursor(Qt::PointingHandCursor);
    // Has Qt repaint the row when the mouse enters or leaves; the tint in paintEvent depends on
    // that repaint.
    setAttribute(Qt::WA_Hover);
  }
  std::function<void()> onTap;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (underMouse()) {
      QPainter painter(this);
      painter.fillRect(rect(), QColor(255, 255, 255, 13));
    }
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Qt sends the release to the widget that took the press even when the mouse has moved off it,
    // so the rect test lets the user back out by dragging away.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap) {
      onTap();
    }
  }
};

// The list is as high as its rows, up to the room the card leaves it; past that it scrolls.
class RowsArea : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  bool hasHeightForWidth() const override { return true; }
  // Rows with wrapped text grow as the width shrinks, so the height is asked for the width inside
  // the frame, and the frame is added back afterwards.
  int heightForWidth(int width) const override {
    const QWidget* rows = widget();
    if (!rows) {
      return 0;
    }
    const int inner = width - 2 * frameWidth();
    const int h = rows->hasHeightForWidth() ? rows->heightForWidth(inner) : rows->sizeHint().height();
    return h + 2 * frameWidth();
  }
  QSize sizeHint() const override {
    // Before the first layout the width may be tiny, which would wrap the excerpts into a very
    // tall list; 120 is also the narrowest card placeCard() gives.
    const int w = std::max(width(), 120);
    return {w, heightForWidth(w)};
  }
  // A zero minimum lets the layout squeeze the list below the height of its rows, which is when it
  // starts to scroll.
  QSize minimumSizeHint() const override { return {0, 0}; }
};

}  // namespace

// Only a reference to `texts` is kept, so it must outlive the panel. The body stays empty, with
// Body::none, until one of the show methods runs.
MessagePanel::MessagePanel(QString prefix, QSize most, double verticalAlign, AuthorName authorName,
                           const AppLocalizations& texts, QWidget* parent)
    : ChatDialog(parent),
      prefix_(std::move(prefix)),
      most_(most),
      verticalAlign_(verticalAlign),
      authorName_(std::move(authorName)),
      texts_(texts) {
  setObjectName(prefix_ + QStringLiteral("-panel"));
  auto* column = new QVBoxLayout(card());
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  header_ = new QHBoxLayout();
  header_->setContentsMargins(16, 10, 8, 10);
  column->addLayout(header_);
  auto* divider = new QFrame(card());
  divider->setFixedHeight(1);
  divider->setAutoFillBackground(true);
  QPalette p = divider->palette();
  p.setColor(QPalette::Window, palette::divider);
  divider->setPalette(p);
  column->addWidget(divider);
  bodyLayout_ = new QVBoxLayout();
  bodyLayout_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(bodyLayout_, 1);
  // The button is put in no layout here; derived panels reach it through closeButton() and
  // header().
  close_ = new QToolButton(card());
  close_->setObjectName(prefix_ + QStringLiteral("-close"));
  setGlyph(close_, icon::close, 16);
  setPlainToolTip(close_, texts_.text(TextKey::panelCloseTip));
  close_->setAccessibleName(texts_.text(TextKey::panelCloseTip));
  close_->setAutoRaise(true);
  connect(close_, &QToolButton::clicked, this, &QDialog::reject);
}

// Keeps 16 px free on both sides until most_ caps the width: with a cap of 480, an area 400 wide
// gives a card of 368 at x 16, and one 800 wide gives 480 at x 160. With 200 px of spare height
// and verticalAlign_ -0.5, the top is 200 * 0.5 / 2 = 50.
QRect MessagePanel::placeCard(QSize area) const {
  const int w = std::min(most_.width(), std::max(120, area.width() - 32));
  const int h = cardHeight(*card(), w, most_.height(), area.height());
  const int left = (area.width() - w) / 2;
  // -1 puts the card at the top, 1 at the bottom.
  const int top = static_cast<int>((area.height() - h) * (1 + verticalAlign_) / 2);
  return QRect(left, std::max(0, top), w, h);
}

void MessagePanel::choose(qint64 id) {
  // Set before accept(), so that whoever reacts to the dialog closing already finds the id.
  chosen_ = id;
  accept();
}

QString MessagePanel::lineText() const {
  if (body_ != Body::line || !bodyView_) {
    return {};
  }
  // Looks the label up by the object name that showLine() gives it; the two must stay the same.
  auto* label = bodyView_->findChild<QLabel*>(QStringLiteral("panel-line"));
  return label ? label->text() : QString();
}

// Leaves body_ alone, so the caller has to set the new kind.
void MessagePanel::clearBody() {
  if (bodyView_) {
    // Hidden at once so the layout stops counting it, but deleted later, since the call may come
    // from a signal of a widget inside this very view, such as the button under a line.
    bodyView_->hide();
    bodyView_->deleteLater();
    bodyView_ = nullptr;
  }
}

void MessagePanel::showSpinner() {
  clearBody();
  auto* spinner = new QLabel(QStringLiteral("…"), card());
  spinner->setObjectName(prefix_ + QStringLiteral("-spinner"));
  spinner->setAlignment(Qt::AlignCenter);
  spinner->setMinimumHeight(72);
  spinner->setStyleSheet(colourSheet(palette::dim));
  bodyView_ = spinner;
  bodyLayout_->addWidget(spinner);
  spinner->show();  // shown now, so that the card is measured with it
  body_ = Body::spinner;
  relayout();
}

void MessagePanel::showLine(const QString& key, const QString& text, const QColor& colour, QWidget* button) {
  clearBody();
  auto* box = new QWidget(card());
  box->setObjectName(key);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(24, 24, 24, 24);
  auto* label = new QLabel(text, box);
  label->setObjectName(QStringLiteral("panel-line"));
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  label->setStyleSheet(colourSheet(colour));
  column->addWidget(label);
  if (button) {
    // The box now owns the button, so the next clearBody() deletes it too.
    button->setParent(box);
    column->addWidget(button, 0, Qt::AlignHCenter);
  }
  bodyView_ = box;
  bodyLayout_->addWidget(box);
  box->show();
  body_ = Body::line;
  relayout();
}

void MessagePanel::showList(const QList<Message>& messages, bool pinLines) {
  clearBody();
  auto* scroll = new RowsArea(card());
  scroll->setObjectName(prefix_ + QStringLiteral("-list"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* rows = new QWidget(scroll);
  auto* column = new QVBoxLayout(rows);
  column->setContentsMargins(0, 4, 0, 4);
  column->setSpacing(0);
  for (const Message& m : messages) {
    auto* row = new PanelRow(rows);
    row->setObjectName(prefix_ + QStringLiteral("-row-") + QString::number(m.id));
    QWidget* content = row;
    auto* lines = new QVBoxLayout(content);
    lines->setContentsMargins(16, 8, 16, 8);
    lines->setSpacing(2);
    auto* author = new QLabel(authorName_ ? authorName_(m) : m.author, content);
    author->setObjectName(QStringLiteral("panel-author"));
    author->setTextFormat(Qt::PlainText);
    QFont strong = author->font();
    strong.setBold(true);
    author->setFont(strong);
    author->setStyleSheet(colourSheet(palette::bright));
    lines->addWidget(author);
    auto* excerpt = new QLabel(messageExcerpt(texts_, m, kExcerptLimit), content);
    excerpt->setObjectName(QStringLiteral("panel-excerpt"));
    excerpt->setTextFormat(Qt::PlainText);
    excerpt->setWordWrap(true);
    // Cuts off wrapped text after three line heights, however narrow the card makes the label.
    excerpt->setMaximumHeight(excerpt->fontMetrics().lineSpacing() * kExcerptLines);
    excerpt->setStyleSheet(colourSheet(palette::soft));
    lines->addWidget(excerpt);
    if (pinLines && m.pin) {
      auto* by = new QLabel(texts_.text(TextKey::pinnedByText, m.pin->by), content);
      by->setObjectName(QStringLiteral("panel-pinned-by"));
      by->setTextFormat(Qt::PlainText);
      by->setStyleSheet(colourSheet(palette::dim));
      by->setFont(scaledFont(by->font(), 0.85));
      lines->addWidget(by);
    }
    // Runs after the row's last label is added, because a label left out would take the mouse
    // itself instead of passing it to the row.
    for (QLabel* label : row->findChildren<QLabel*>()) {
      label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // The id is copied because `m` refers into the caller's list, which may be gone when the row
    // is pressed.
    const qint64 id = m.id;
    row->onTap = [this, id] { choose(id); };
    column->addWidget(row);
  }
  // Takes up spare height, so a few rows stay together at the top.
  column->addStretch(1);
  // The rows get their layout before this call, as QScrollArea requires, and the scroll area owns
  // them from here on.
  scroll->setWidget(rows);
  bodyView_ = scroll;
  bodyLayout_->addWidget(scroll);
  scroll->show();
  body_ = Body::list;
  relayout();
}

}  // namespace tovrin::app
