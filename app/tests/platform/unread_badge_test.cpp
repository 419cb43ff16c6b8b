#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "app/l10n/app_localizations.h"
#include "app/platform/unread_badge.h"
#include "app/tests/platform/gui_app.h"

namespace tovrin::app {
namespace {

struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

Rgba pixel(const QByteArray& rgba, int x, int y) {
  const auto* p = reinterpret_cast<const unsigned char*>(rgba.constData()) + (y * 32 + x) * 4;
  return Rgba{p[0], p[1], p[2], p[3]};
}

TEST(UnreadBadge, KindsTextsAndLabels) {
  auto en = strings(AppLanguage::en);
  auto uk = strings(AppLanguage::uk);
  struct Case {
    qint64 mentions, unread;
    const char* kind;
    std::optional<QString> text;
    const char* en;
  } cases[] = {
      {0, 0, "none", std::nullopt, ""},
      {0, 5, "dot", QString(), "Unread messages"},
      {1, 1, "1", QStringLiteral("1"), "1 unread mention"},
      {7, 9, "7", QStringLiteral("7"), "7 unread mentions"},
      {9, 9, "9", QStringLiteral("9"), "9 unread mentions"},
      {10, 10, "10", QStringLiteral("9+"), "10 unread mentions"},
      {12, 40, "12", QStringLiteral("9+"), "12 unread mentions"},
  };
  for (const auto& c : cases) {
    const UnreadBadge b = badgeOf(c.mentions, c.unread);
    EXPECT_EQ(b.toString(), QString::fromUtf8(c.kind));
    EXPECT_EQ(b.text(), c.text) << c.kind;
    EXPECT_EQ(b.label(*en), QString::fromUtf8(c.en)) << c.kind;
  }
  EXPECT_EQ(badgeOf(0, 5).label(*uk), QStringLiteral("Непрочитані повідомлення"));
  struct UkCase {
    qint64 n;
    const char* label;
  } ukCases[] = {
      {1, "1 непрочитана згадка"},
      {3, "3 непрочитані згадки"},
      {5, "5 непрочитаних згадок"},
      {21, "21 непрочитана згадка"},
  };
  for (const auto& c : ukCases) {
    EXPECT_EQ(badgeOf(c.n, c.n).label(*uk), QString::fromUtf8(c.label)) << c.n;
  }
}

TEST(UnreadBadge, RgbaIsStraightAndColouredByKind) {
  test::ensureGuiApp();
  EXPECT_EQ(badgeRgba(badgeOf(0, 0)), std::nullopt);

  const auto dot = badgeRgba(badgeOf(0, 3));
  ASSERT_TRUE(dot);
  ASSERT_EQ(dot->size(), 4096);
  EXPECT_EQ(pixel(*dot, 16, 16), (Rgba{0xE6, 0xE8, 0xEB, 255}));  // no text on the dot
  EXPECT_EQ(pixel(*dot, 16, 1), (Rgba{0x0E, 0x10, 0x13, 255}));   // the dark rim
  EXPECT_EQ(pixel(*dot, 0, 0).a, 0);                              // outside the disc

  const auto seven = badgeRgba(badgeOf(7, 7));
  const auto many = badgeRgba(badgeOf(12, 12));
  ASSERT_TRUE(seven && many);
  EXPECT_EQ(pixel(*seven, 5, 16), (Rgba{0xF5, 0xB9, 0x42, 255}));  // amber beside the digit
  // Edge pixels are half covered: straight alpha keeps the colour, not a darkened one.
  bool sawEdge = false;
  for (int x = 0; x < 32 && !sawEdge; ++x) {
    const Rgba p = pixel(*seven, x, 3);
    if (p.a >= 64 && p.a < 255) {
      sawEdge = true;
      EXPECT_LE(std::abs(p.r - 0x0E), 3) << x;
    }
  }
  EXPECT_TRUE(sawEdge);
  EXPECT_NE(*seven, *many);                      // "7" and "9+" are drawn, not the same disc
  EXPECT_NE(*seven, *badgeRgba(badgeOf(8, 8)));  // each digit its own picture
}

TEST(UnreadBadge, TrayIconCarriesTheBadgeInItsCorner) {
  test::ensureGuiApp();
  QImage base(16, 16, QImage::Format_ARGB32);
  base.fill(QColor(0x20, 0x40, 0xC0));
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  ASSERT_TRUE(base.save(&buf, "PNG"));

  EXPECT_EQ(trayIconWithBadge(png, badgeOf(0, 0)), png);
  EXPECT_EQ(trayIconWithBadge(QByteArray("not a png"), badgeOf(0, 1)), std::nullopt);

  const auto withDot = trayIconWithBadge(png, badgeOf(0, 1));
  ASSERT_TRUE(withDot);
  QImage out;
  ASSERT_TRUE(out.loadFromData(*withDot, "PNG"));
  EXPECT_EQ(out.size(), QSize(64, 64));
  EXPECT_EQ(QColor(out.pixel(4, 4)), QColor(0x20, 0x40, 0xC0));  // the icon, scaled up
  const int c = qRound(64 - 0.24 * 64);
  EXPECT_EQ(QColor(out.pixel(c, c)), QColor(0xE6, 0xE8, 0xEB));  // the dot's centre
}

}  // namespace
}  // namespace tovrin::app
