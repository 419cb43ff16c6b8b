/*
 * Shows one picture full size in a dialog: ZoomView draws it with zoom and pan, and FullSizeView
 * supplies the picture, the dark backdrop and two round buttons. The constructor builds the view
 * first and then asks for the image; the answer reaches ZoomView through setImage, which repaints.
 * Wheel and drag events change only the zoom and pan state, and paintEvent applies that state to
 * the rectangle fitted() returns. Until an image arrives, or when none can be had, a sign is
 * painted in its place.
 */
#include "app/ui/chat/full_size_view.h"

#include <algorithm>

#include <QFrame>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QToolButton>
#include <QWheelEvent>

#include "app/l10n/app_localizations.h"
#include "app/ui/chat/network_images.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {

ZoomView::ZoomView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("full-size-image"));
}

void ZoomView::setImage(QImage image, bool failed) {
  image_ = std::move(image);
  failed_ = failed;
  update();
}

// The clamp yields exactly 1.0 at the lower end, so the comparison below is reliable. Back at zoom
// 1 the pan is cleared, or a picture dragged while enlarged would stay off centre with no way to
// drag it back.
void ZoomView::setZoom(double zoom) {
  zoom_ = std::clamp(zoom, 1.0, kMaxZoom);
  if (zoom_ == 1) {
    pan_ = {};
  }
  update();
}

// Scales down only when a side exceeds the view: a 2000x1000 image in an 800x600 view becomes
// 800x400 at (0, 100), while a 300x200 one keeps its size at (250, 200). A null image gives an
// empty rectangle.
QRectF ZoomView::fitted() const {
  if (image_.isNull()) {
    return {};
  }
  QSizeF size(image_.size());
  if (size.width() > width() || size.height() > height()) {
    size.scale(QSizeF(this->size()), Qt::KeepAspectRatio);
  }
  return QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

void ZoomView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (image_.isNull()) {
    painter.setPen(palette::dim);
    QFont big = font();
    big.setPixelSize(32);
    painter.setFont(big);
    if (failed_) {
      painter.setFont(iconFontPx(32));
    }
    painter.drawText(rect(), Qt::AlignCenter, failed_ ? iconText(icon::imageOff) : QStringLiteral("…"));
    return;
  }
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // Painter transforms act on a point in reverse order: the view's centre moves to the origin, the
  // zoom is applied, then the centre moves back with the pan added. The pan therefore stays in
  // view pixels, and a dragged picture follows the pointer at any zoom.
  painter.translate(QPointF(width() / 2.0, height() / 2.0) + pan_);
  painter.scale(zoom_, zoom_);
  painter.translate(-QPointF(width() / 2.0, height() / 2.0));
  painter.drawImage(fitted(), image_);
}

void ZoomView::wheelEvent(QWheelEvent* event) {
  // One ordinary wheel notch is 120 units and multiplies the zoom by 1.25, so two notches from 1
  // give 1.5625. Finer devices send fractions of a notch, and scrolling back divides by the same
  // factor.
  const double steps = event->angleDelta().y() / 120.0;
  setZoom(zoom_ * std::pow(1.25, steps));
  event->accept();
}

void ZoomView::mousePressEvent(QMouseEvent* event) {
  dragFrom_ = event->position();
}

void ZoomView::mouseMoveEvent(QMouseEvent* event) {
  if ((event->buttons() & Qt::LeftButton) && zoom_ > 1) {
    pan_ += event->position() - dragFrom_;
    // The start point moves along with each event, so the next one adds only the newest distance
    // rather than the whole drag again.
    dragFrom_ = event->position();
    update();
  }
}

namespace {

QToolButton* roundButton(const QString& key, char32_t face, const QString& tip, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(key);
  button->setIcon(glyphIconPx(face, 18, palette::bright));
  button->setIconSize(QSize(18, 18));
  setPlainToolTip(button, tip);
  button->setAccessibleName(tip);
  button->setFixedSize(36, 36);
  button->setStyleSheet(QStringLiteral(
      "QToolButton { background: rgba(14,16,19,180); color: white; border: 1px solid rgba(255,255,255,90);"
      " border-radius: 18px; }"));
  return button;
}

}  // namespace

FullSizeView::FullSizeView(QUrl url, NetworkImages* images, std::function<void(const QUrl&)> openLink,
                           const AppLocalizations& texts, QWidget* parent)
    : ChatDialog(parent), url_(std::move(url)) {
  setObjectName(QStringLiteral("full-size"));
  QPalette p = card()->palette();
  p.setColor(QPalette::Window, Qt::black);
  card()->setPalette(p);
  view_ = new ZoomView(card());
  auto* open =
      roundButton(QStringLiteral("open-in-browser"), icon::externalLink, texts.text(TextKey::openInBrowserTip), card());
  connect(open, &QToolButton::clicked, this, [this, openLink = std::move(openLink)] {
    if (openLink) {
      openLink(url_);  // the dialog stays open
    }
  });
  auto* close = roundButton(QStringLiteral("close-full-size"), icon::close, texts.text(TextKey::panelCloseTip), card());
  connect(close, &QToolButton::clicked, this, &QDialog::reject);
  card()->installEventFilter(this);
  if (images) {
    const QPointer<FullSizeView> self(this);
    // Only this view decodes the picture at its own size.
    images->fetch(url_, 0, this, [self](const QImage& image) {
      if (self) {
        self->view_->setImage(image, image.isNull());
      }
    });
  } else {
    view_->setImage({}, true);
  }
}

QRect FullSizeView::placeCard(QSize area) const {
  // For an area of 1000x800 the card is 952x752 at (24, 24). The 36 px wide close button then
  // lands at x = 908 and the browser button at x = 864, in card coordinates.
  const QRect inside = QRect(QPoint(0, 0), area).adjusted(24, 24, -24, -24);
  // Children follow the card: the picture fills it, the buttons sit at its top right.
  view_->setGeometry(QRect(QPoint(0, 0), inside.size()));
  // Looked up by object name, so these strings must match the ones the constructor passes to
  // roundButton. Raising them keeps the picture, which fills the card, from covering them.
  auto* close = card()->findChild<QToolButton*>(QStringLiteral("close-full-size"));
  auto* open = card()->findChild<QToolButton*>(QStringLiteral("open-in-browser"));
  if (close && open) {
    close->move(inside.width() - 8 - close->width(), 8);
    open->move(close->x() - 8 - open->width(), 8);
    close->raise();
    open->raise();
  }
  return inside;
}

void FullSizeView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0, 0, 0, 160));
}

}  // namespace tovrin::app
