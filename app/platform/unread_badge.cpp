#include "app/platform/unread_badge.h"

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>

#include "app/l10n/app_localizations.h"

namespace tovrin::app {

namespace {

const QColor kRim(0x0E, 0x10, 0x13);
const QColor kAmber(0xF5, 0xB9, 0x42);
const QColor kGrey(0xE6, 0xE8, 0xEB);

void paintBadge(QPainter& p, const UnreadBadge& badge, QPointF centre, qreal r) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(kRim);
  p.drawEllipse(centre, r, r);
  p.setBrush(badge.count > 0 ? kAmber : kGrey);
  p.drawEllipse(centre, 0.86 * r, 0.86 * r);
  const std::optional<QString> text = badge.text();
  if (!text || text->isEmpty()) {
    return;
  }
  QFont font(QStringLiteral("IBMPlexSans"));
  font.setWeight(QFont::Bold);
  font.setPixelSize(qMax(1, qRound(r * (text->size() == 1 ? 1.3 : 1.05))));
  p.setFont(font);
  p.setPen(kRim);
  const QRectF box(centre.x() - r, centre.y() - r, 2 * r, 2 * r);
  p.drawText(box, Qt::AlignCenter, *text);
}

}  // namespace

QString UnreadBadge::toString() const {
  if (count > 0) {
    return QString::number(count);
  }
  return dot ? QStringLiteral("dot") : QStringLiteral("none");
}

std::optional<QString> UnreadBadge::text() const {
  if (count > 0) {
    return count >= 10 ? QStringLiteral("9+") : QString::number(count);
  }
  if (dot) {
    return QString();
  }
  return std::nullopt;
}

QString UnreadBadge::label(const AppLocalizations& l10n) const {
  if (count > 0) {
    return l10n.trayUnreadMentions(count);
  }
  return dot ? l10n.text(TextKey::unreadMessagesLabel) : QString();
}

UnreadBadge badgeOf(qint64 mentionTotal, qint64 unreadTotal) {
  if (mentionTotal >= 1) {
    return UnreadBadge{mentionTotal, false};
  }
  return UnreadBadge{0, unreadTotal > 0};
}

std::optional<QByteArray> badgeRgba(const UnreadBadge& badge) {
  if (badge.isNone()) {
    return std::nullopt;
  }
  QImage canvas(32, 32, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  {
    QPainter p(&canvas);
    paintBadge(p, badge, QPointF(16, 16), 16);
  }
  const QImage rgba = canvas.convertToFormat(QImage::Format_RGBA8888);
  QByteArray bytes;
  bytes.reserve(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    bytes.append(reinterpret_cast<const char*>(rgba.constScanLine(y)), 32 * 4);
  }
  return bytes;
}

std::optional<QByteArray> trayIconWithBadge(const QByteArray& trayPng, const UnreadBadge& badge) {
  if (badge.isNone()) {
    return trayPng;
  }
  QImage icon;
  if (!icon.loadFromData(trayPng, "PNG")) {
    return std::nullopt;
  }
  QImage canvas(64, 64, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  {
    QPainter p(&canvas);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(0, 0, 64, 64), icon);
    const qreal r = (badge.count > 0 ? 0.31 : 0.24) * 64;
    paintBadge(p, badge, QPointF(64 - r, 64 - r), r);
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!canvas.save(&buffer, "PNG")) {
    return std::nullopt;
  }
  return png;
}

}  // namespace tovrin::app
