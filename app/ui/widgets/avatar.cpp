/*
 * Draws a round avatar and keeps its picture in step with the profile. The widget resolves its
 * state into a plain look and hands it, with the picture, to a paint function that needs no
 * widget. Pictures arrive through a callback: until one does, the picture is null and the initial
 * is painted. The name last asked for decides whether an arriving picture is still wanted.
 */
#include "app/ui/widgets/avatar.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/chat/image_source.h"

namespace tovrin::app {

namespace {
const QColor kMint(0x34, 0xD3, 0x99);
const QColor kNeutral(0x23, 0x28, 0x30);
const QColor kDark(0x0E, 0x10, 0x13);
constexpr double kRingPx = 2;
constexpr double kDimmedOpacity = 0.45;
}  // namespace

QString avatarInitial(const QString& userName) {
  if (userName.isEmpty()) {
    return QStringLiteral("?");
  }
  // A surrogate pair is one sign.
  const qsizetype n = userName.at(0).isHighSurrogate() && userName.size() > 1 ? 2 : 1;
  // "anna" gives "A"; a name that is just one high surrogate is taken as that single unit.
  return userName.left(n).toUpper();
}

void paintAvatar(QPainter& painter, QPointF topLeft, const AvatarLook& look, const QImage& picture) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (look.dimmed) {
    // Multiplied into the painter's own opacity, so a caller's fade is kept: 0.5 becomes 0.225.
    painter.setOpacity(painter.opacity() * kDimmedOpacity);
  }
  const QRectF outer(topLeft, QSizeF(look.size, look.size));
  // The ring's width is reserved even when nobody speaks, so the face doesn't change size with
  // speech: size 28 leaves a 24 pixel circle.
  const QRectF inner = outer.adjusted(kRingPx, kRingPx, -kRingPx, -kRingPx);
  QPainterPath circle;
  circle.addEllipse(inner);
  if (!picture.isNull()) {
    painter.save();
    painter.setClipPath(circle);
    // Cropped to fill the circle.
    const QSizeF scaled = QSizeF(picture.size()).scaled(inner.size(), Qt::KeepAspectRatioByExpanding);
    // A 200 x 100 picture for a 24 pixel circle scales to 48 x 24 and is centred, so 12 pixels on
    // either side fall outside the clip.
    const QRectF target(inner.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled);
    painter.drawImage(target, picture);
    painter.restore();
  } else {
    painter.setPen(Qt::NoPen);
    painter.setBrush(look.accent.value_or(kNeutral));
    painter.drawPath(circle);
    QFont font = painter.font();
    // Size 28 gives 12 pixels; the lower bound is there because Qt wants a pixel size above zero.
    font.setPixelSize(std::max(1, static_cast<int>(look.size * 0.45)));  // pixels: not scaled with text
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(look.accent ? kDark : QColor(Qt::white));
    painter.drawText(inner, Qt::AlignCenter, avatarInitial(look.userName));
  }
  if (look.speaking) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(look.accent.value_or(kMint), kRingPx));
    // A pen straddles its path, so insetting by half the width puts the stroke exactly in the
    // reserved 2 pixel band.
    painter.drawEllipse(outer.adjusted(kRingPx / 2, kRingPx / 2, -kRingPx / 2, -kRingPx / 2));
  }
  painter.restore();
}

Avatar::Avatar(QString userName, int size, std::optional<Profile> profile, AvatarFiles files, QWidget* parent)
    : QWidget(parent),
      userName_(std::move(userName)),
      size_(size),
      profile_(std::move(profile)),
      files_(std::move(files)) {
  setFixedSize(size_, size_);
  fetchPicture();
}

void Avatar::setSpeaking(bool speaking) {
  if (speaking_ != speaking) {
    speaking_ = speaking;
    update();
  }
}

void Avatar::setDimmed(bool dimmed) {
  if (dimmed_ != dimmed) {
    dimmed_ = dimmed;
    update();
  }
}

void Avatar::setProfile(std::optional<Profile> profile) {
  profile_ = std::move(profile);
  fetchPicture();
  // Needed even when the picture stays the same, as the accent may differ.
  update();
}

void Avatar::setUserName(QString userName) {
  userName_ = std::move(userName);
  update();
}

AvatarLook Avatar::look() const {
  AvatarLook look{userName_, size_, speaking_, dimmed_, std::nullopt};
  if (profile_ && profile_->accent && files_.accentColor) {
    look.accent = files_.accentColor(*profile_->accent);
  }
  return look;
}

void Avatar::fetchPicture() {
  const std::optional<QString> name =
      profile_ && profile_->avatar && files_.fileUri && files_.images ? profile_->avatar : std::nullopt;
  if (name == pictureName_) {
    return;  // the same picture: already shown or on its way
  }
  // Recorded before the fetch, so the callback's comparison already holds should it run at once.
  // The old picture is dropped with it, and the initial shows meanwhile.
  pictureName_ = name;
  picture_ = QImage();
  if (!name) {
    return;
  }
  const QPointer<Avatar> self(this);
  const QString wanted = *name;
  files_.images->fetch(files_.fileUri(wanted), size_ * 2, this, [self, wanted](const QImage& image) {
    // A newer name may have replaced this one meanwhile; a failure keeps the initial.
    if (self && self->pictureName_ == wanted) {
      self->picture_ = image;
      self->update();
    }
  });
}

void Avatar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintAvatar(painter, QPointF(0, 0), look(), picture_);
}

}  // namespace tovrin::app
