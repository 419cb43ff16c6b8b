/*
 * Shows the images waiting to be sent as a scrolling row of square tiles, and a hint laid over a
 * parent widget. PendingStrip makes one tile per image and hands each its index and the shared
 * remove callback. A tile decodes its thumbnail once, on construction, and then only paints it and
 * reports a release in its corner. DropOverlay is independent of the strip and keeps its size by
 * watching its parent's resizes.
 */
#include "app/ui/chat/pending_strip.h"

#include <cmath>

#include <QBuffer>
#include <QEvent>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {

// Scales the image until it covers the square, then cuts out the middle. For a side of 64, a 4000
// by 3000 picture is read as 85 by 64 and cropped from x = 10. Bytes that cannot be read give a
// null image.
QImage squareThumbnail(const QByteArray& bytes, int side) {
  QByteArray data = bytes;
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize own = reader.size();
  // When the size is known up front, the reader is asked for the small size directly. Otherwise
  // the image is read in full and scaled below.
  if (own.isValid() && !own.isEmpty()) {
    reader.setScaledSize(own.scaled(side, side, Qt::KeepAspectRatioByExpanding));
  }
  QImage image = reader.read();
  if (image.isNull()) {
    return {};
  }
  if (image.width() != side || image.height() != side) {
    image = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  }
  return image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side);
}

namespace {

class PendingTile : public QWidget {
 public:
  PendingTile(const PendingImagePtr& image, int index, std::function<void(int)> remove, bool touch, QWidget* parent)
      : QWidget(parent), index_(index), remove_(std::move(remove)) {
    setObjectName(QStringLiteral("pending-") + QString::number(index));
    setFixedSize(PendingStrip::kSide, PendingStrip::kSide);
    // Counted in device pixels and rounded up, so the thumbnail stays sharp on a scaled display.
    const int side = static_cast<int>(std::ceil(devicePixelRatioF() * PendingStrip::kSide));
    // A missing image and one that cannot be read both end as a null thumbnail, which paintEvent()
    // shows as the broken-image mark.
    thumb_ = image ? squareThumbnail(image->bytes, side) : QImage();
    auto* control = new QWidget(this);
    control->setObjectName(QStringLiteral("remove-pending-") + QString::number(index));
    const int tap = touch ? 48 : 20;
    control->setGeometry(PendingStrip::kSide - tap, 0, tap, tap);
    // The control only marks the tap area by name and geometry. Letting the mouse through means
    // that the tile itself gets the release and checks it against control_.
    control->setAttribute(Qt::WA_TransparentForMouseEvents);
    control_ = control->geometry();
  }
  bool broken() const { return thumb_.isNull(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath round;
    round.addRoundedRect(QRectF(rect()), 8, 8);
    painter.setClipPath(round);
    if (thumb_.isNull()) {
      painter.fillRect(rect(), palette::raised);
      painter.setPen(palette::dim);
      painter.setFont(iconFontPx(24));
      painter.drawText(rect(), Qt::AlignCenter, iconText(icon::imageOff));  // the broken-image mark
    } else {
      painter.drawImage(QRectF(rect()), thumb_);
    }
    // The clip is lifted so that the tile's rounded corner does not cut into the badge.
    painter.setClipping(false);
    // The badge sits in the corner of the tap area, whatever its size.
    const QRectF badge(width() - 20 + 2, 2, 16, 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 178));
    painter.drawEllipse(badge);
    painter.setPen(palette::bright);
    painter.drawText(badge, Qt::AlignCenter, QStringLiteral("×"));
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // A release elsewhere on the tile does nothing. index_ is fixed at construction, so it refers
    // to the list the strip was built from.
    if (event->button() == Qt::LeftButton && control_.contains(event->position().toPoint()) && remove_) {
      remove_(index_);
    }
  }

 private:
  int index_;
  std::function<void(int)> remove_;
  QImage thumb_;
  QRect control_;
};

}  // namespace

PendingStrip::PendingStrip(const PendingImages& images, std::function<void(int)> remove, bool touch, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("pending-strip"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 6);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFixedHeight(kSide);
  auto* row = new QWidget(scroll);
  auto* items = new QHBoxLayout(row);
  items->setContentsMargins(0, 0, 0, 0);
  items->setSpacing(8);
  for (int i = 0; i < images.size(); ++i) {
    items->addWidget(new PendingTile(images.at(i), i, remove, touch, row));
  }
  // Takes up the spare width, so a few tiles stay together at the left.
  items->addStretch(1);
  scroll->setWidget(row);
  // Lets the row fill the viewport when there are few tiles; as these have a fixed size, a longer
  // row scrolls sideways.
  scroll->setWidgetResizable(true);
  outer->addWidget(scroll);
}

DropOverlay::DropOverlay(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("drop-overlay"));
  // Every pointer event goes through to the drop target below.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* column = new QVBoxLayout(this);
  text_ = new QLabel(this);
  text_->setObjectName(QStringLiteral("drop-overlay-text"));
  text_->setAlignment(Qt::AlignCenter);
  text_->setWordWrap(true);
  text_->setTextFormat(Qt::PlainText);
  QFont big = text_->font();
  big.setPixelSize(22);
  big.setBold(true);
  text_->setFont(big);
  text_->setStyleSheet(QStringLiteral("color: #FFFFFF;"));
  column->addWidget(text_);
  if (parent) {
    // The overlay is in no layout of its parent here, so it follows the size through this filter.
    // Without a parent it keeps its own geometry.
    parent->installEventFilter(this);
  }
  cover();
}

void DropOverlay::setText(const QString& text) {
  text_->setText(text);
}

QString DropOverlay::text() const {
  return text_->text();
}

void DropOverlay::cover() {
  if (parentWidget()) {
    setGeometry(parentWidget()->rect().adjusted(8, 8, -8, -8));
  }
}

bool DropOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    cover();
  }
  // The event is only observed; the base class lets it go on to the parent.
  return QWidget::eventFilter(watched, event);
}

void DropOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = palette::page;
  fill.setAlpha(220);
  painter.setBrush(fill);
  painter.setPen(QPen(palette::mint, 2));
  // The pen is 2 wide and centred on the outline, so an inset of 1 keeps the whole border inside
  // the widget.
  painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
}

}  // namespace tovrin::app
