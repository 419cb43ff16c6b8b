/*
 * Assembles one camera tile from inputs that stay fixed after construction. The constructor
 * chooses between the renderer's live view and an avatar, then adds the name chip, at most one
 * corner button and, for a speaker, a frame. The tile has no layout of its own: `place()`
 * positions the children by hand, once at the end of construction and again at each resize.
 */
#include "app/ui/voice/camera_tile.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>

#include "app/ui/voice/voice_icons.h"
#include "app/ui/widgets/avatar.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_bits.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {
namespace {

const QColor kGround{0x14, 0x17, 0x1C};

// Over the picture, so the speaking frame is never hidden by it.
class SpeakingFrame final : public QWidget {
 public:
  SpeakingFrame(const UiMetrics& metrics, QWidget* parent) : QWidget(parent), metrics_(metrics) {
    setObjectName(QStringLiteral("camera-speaking"));
    // The frame covers the whole tile and is raised above the buttons, so without this it would
    // swallow their clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = metrics_.pxF(2);
    const double radius = metrics_.pxF(10);
    p.setPen(QPen(palette::mint, w));
    p.setBrush(Qt::NoBrush);
    // A stroke is centred on its path, so the rectangle shrinks by half the pen width. With a 2
    // pixel pen that is 1 pixel a side, which keeps the outer half from being cut off at the
    // widget's edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(w / 2, w / 2, -w / 2, -w / 2), radius, radius);
  }

 private:
  // Held by reference, so the metrics have to outlive the frame.
  const UiMetrics& metrics_;
};

}  // namespace

CameraTile::CameraTile(UiMetrics& metrics, std::shared_ptr<const AppLocalizations> texts, CameraTileInputs in,
                       const CameraRenderer& renderer, QWidget* parent)
    : QWidget(parent), metrics_(metrics), texts_(std::move(texts)), in_(std::move(in)) {
  setObjectName(QStringLiteral("camera-tile-") + (in_.mine ? QStringLiteral("me") : in_.keyName));
  setAttribute(Qt::WA_StyledBackground, false);

  // Hidden wins over an existing track: the renderer isn't called, so no view is built for it. A
  // tile that merely lacks a track gets the avatar without the show button.
  if (in_.hidden || !in_.track) {
    avatar_ = new Avatar(in_.name, metrics_.px(56), std::nullopt, {}, this);
    avatar_->setSpeaking(in_.speaking);
    if (in_.hidden) {
      show_ = new QPushButton(texts_->text(TextKey::cameraShowLabel), this);
      show_->setIcon(glyphIcon(metrics_, voiceicon::eye, 16, palette::soft));
      show_->setObjectName(QStringLiteral("camera-show-") + in_.keyName);
      show_->setFont(styleFont(metrics_, TovrinTextStyle::of(TextRole::labelLarge)));
      show_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; }")
                               .arg(palette::soft.name()));
      if (in_.touch) {
        show_->setMinimumSize(metrics_.px(48), metrics_.px(48));
      }
      auto onShow = in_.onShow;
      // An empty handler leaves the button visible, but a click does nothing.
      QObject::connect(show_, &QPushButton::clicked, this, [onShow] {
        if (onShow)
          onShow();
      });
    }
  } else {
    picture_ = renderer(in_.track, in_.mine, this);
  }

  chip_ = new QWidget(this);
  chip_->setObjectName(QStringLiteral("camera-label"));
  chip_->setStyleSheet(QStringLiteral("QWidget#camera-label { background: rgba(0, 0, 0, 140); border-radius: %1px; }")
                           .arg(metrics_.px(6)));
  auto* row = new QHBoxLayout(chip_);
  row->setContentsMargins(metrics_.px(8), metrics_.px(3), metrics_.px(8), metrics_.px(3));
  row->setSpacing(metrics_.px(4));
  auto* label = plainLabel(in_.mine ? texts_->text(TextKey::youLabel) : in_.name, chip_);
  label->setObjectName(QStringLiteral("camera-name"));
  applyStyle(label, metrics_, TovrinTextStyle::of(TextRole::labelMedium).colored(palette::soft));
  row->addWidget(label);
  if (in_.muted) {
    auto* mark = iconLabel(metrics_, voiceicon::micOff, 14, palette::dim, chip_);
    mark->setObjectName(QStringLiteral("camera-muted"));
    row->addWidget(mark);
  }

  // Builds the button without a position; `place()` puts it in the top right corner. The action is
  // moved into the click handler, which keeps it for as long as the connection lasts.
  auto cornerButton = [this](char32_t glyph, const QString& tip, const QString& key, std::function<void()> action) {
    auto* b = new QToolButton(this);
    b->setText(iconText(glyph));
    b->setFont(iconFont(metrics_, 18));
    setPlainToolTip(b, tip);
    b->setAccessibleName(tip);
    b->setObjectName(key);
    b->setAutoRaise(true);
    b->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: rgba(0, 0, 0, 110); border-radius: %2px; }")
                         .arg(palette::soft.name())
                         .arg(metrics_.px(6)));
    if (in_.touch) {
      b->setMinimumSize(metrics_.px(48), metrics_.px(48));
    }
    QObject::connect(b, &QToolButton::clicked, this, [action = std::move(action)] {
      if (action)
        action();
    });
    return b;
  };
  // The two branches exclude each other, so `corner_` holds one button at most. Another person's
  // tile can be hidden even while it shows only an avatar; the own tile gets the switch button
  // instead. Without a handler, neither is made.
  if (!in_.mine && !in_.hidden && in_.onHide) {
    corner_ = cornerButton(voiceicon::eyeOff, texts_->text(TextKey::cameraHideTip, in_.name),
                           QStringLiteral("camera-hide-") + in_.keyName, in_.onHide);
  } else if (in_.mine && in_.onSwitch) {
    corner_ = cornerButton(voiceicon::switchCamera, texts_->text(TextKey::cameraSwitchTip),
                           QStringLiteral("camera-flip"), in_.onSwitch);
  }
  if (in_.speaking) {
    speaking_ = new SpeakingFrame(metrics_, this);
  }
  // Has to come after the chip is built, because `place()` uses `chip_` without a null check.
  place();
}

void CameraTile::resizeEvent(QResizeEvent*) {
  place();
}

void CameraTile::place() {
  const QRect r = rect();
  if (picture_) {
    picture_->setGeometry(r);
  }
  if (avatar_) {
    const QSize a = avatar_->sizeHint();
    int block = a.height();
    QSize s;
    if (show_) {
      // Geometry is set by hand, so the touch minimum has to be applied here: a hint of 90x30 with
      // a minimum of 48x48 becomes 90x48.
      s = show_->sizeHint().expandedTo(show_->minimumSize());
      block += metrics_.px(8) + s.height();
    }
    // Centres avatar, gap and button as one block. An avatar 56 high, a gap of 8 and a button 24
    // high make 88; in a tile 200 high the centre is 99, so the avatar starts at 55 and the button
    // at 119.
    const int top = r.center().y() - block / 2;
    avatar_->setGeometry(r.center().x() - a.width() / 2, top, a.width(), a.height());
    if (show_) {
      show_->setGeometry(r.center().x() - s.width() / 2, top + a.height() + metrics_.px(8), s.width(), s.height());
    }
  }
  const int pad = metrics_.px(8);
  const QSize c = chip_->sizeHint();
  // The chip may not run past the padding: with a pad of 8, a tile 100 wide limits it to 84. The
  // inner `max` keeps the limit from going negative in a very narrow tile.
  chip_->setGeometry(pad, r.height() - pad - c.height(), std::min(c.width(), std::max(r.width() - 2 * pad, 0)),
                     c.height());
  if (speaking_) {
    speaking_->setGeometry(r);
    // Keeps the frame above the picture and whatever else was added after it.
    speaking_->raise();
  }
  if (corner_) {
    const QSize b = corner_->sizeHint().expandedTo(corner_->minimumSize());
    corner_->setGeometry(r.width() - pad - b.width(), pad, b.width(), b.height());
  }
}

void CameraTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double radius = metrics_.pxF(10);
  // Only the rounded shape is filled, so outside the corners whatever the parent painted stays
  // visible.
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), radius, radius);
  p.fillPath(path, kGround);
}

}  // namespace tovrin::app
