#include "app/diag/health_report_limiter.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace tovrin::app {
namespace {

std::int64_t utc(const char* iso) {
  return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toMSecsSinceEpoch();
}

TEST(HealthReportLimiter, OneReportPerKeyPerUtcDayAcrossMidnight) {
  HealthReportLimiter limiter({});
  EXPECT_TRUE(limiter.allow("micMuted|", utc("2026-03-01T23:59:59.000Z")));
  EXPECT_FALSE(limiter.allow("micMuted|", utc("2026-03-01T23:59:59.999Z")));
  // Already the 2nd in Kyiv, still the 1st in UTC: only the UTC day counts.
  EXPECT_FALSE(limiter.allow("micMuted|", utc("2026-03-02T01:30:00.000+02:00")));
  EXPECT_TRUE(limiter.allow("micMuted|", utc("2026-03-02T00:00:00.000Z")));
  ASSERT_EQ(limiter.reported().size(), 1u);
  EXPECT_EQ(limiter.reported()[0].second, "2026-03-02");
}

TEST(HealthReportLimiter, TenKeysADayThenEvenAKnownKeyIsRefused) {
  HealthReportLimiter limiter({});
  const auto noon = utc("2026-03-01T12:00:00.000Z");
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(limiter.allow(QStringLiteral("k%1").arg(i), noon)) << i;
  EXPECT_FALSE(limiter.allow("k10", noon));
  EXPECT_FALSE(limiter.allow("k3", noon));
  EXPECT_EQ(limiter.reported().size(), 10u);
  EXPECT_EQ(limiter.reported().front().first, "k0");
  EXPECT_EQ(limiter.reported().back().first, "k9");
}

TEST(HealthReportLimiter, ChangedMarksDroppedDaysEvenOnRefusal) {
  const auto today = utc("2026-03-02T08:00:00.000Z");
  {
    HealthReportLimiter limiter(HealthReportLimiter::Reported{{"old", "2026-03-01"}, {"same", "2026-03-02"}});
    EXPECT_FALSE(limiter.allow("same", today));
    EXPECT_TRUE(limiter.changed());
    ASSERT_EQ(limiter.reported().size(), 1u);
    EXPECT_EQ(limiter.reported()[0].first, "same");
  }
  {
    HealthReportLimiter limiter(HealthReportLimiter::Reported{{"same", "2026-03-02"}});
    EXPECT_FALSE(limiter.allow("same", today));
    EXPECT_FALSE(limiter.changed());
  }
  {
    HealthReportLimiter full({});
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(full.allow(QString::number(i), utc("2026-03-01T12:00:00.000Z")));
    HealthReportLimiter next(full.reported());
    EXPECT_TRUE(next.allow("fresh", today));
    EXPECT_EQ(next.reported().size(), 1u);
  }
}

TEST(HealthReports, KeyMessageAndLines) {
  HealthOutcome o;
  o.finding = "micSilent";
  o.outcome = "fixed by the user";
  o.lastedMs = 61'900;
  EXPECT_EQ(healthReportKey(o), "micSilent|");
  EXPECT_EQ(healthReportMessage(o), "micSilent: (unknown device): fixed by the user after 61 s (v0.205.0)");

  o.detail = "usb";
  EXPECT_EQ(healthReportKey(o), "micSilent|usb");
  o.key = "explicit";
  EXPECT_EQ(healthReportKey(o), "explicit");

  o.deviceName = "Mic eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc-_ %1 end";
  EXPECT_EQ(healthReportMessage(o), "micSilent: Mic \u2026 %1 end: fixed by the user after 61 s (v0.205.0)");

  o.context = {"ctx eyJ0123456789", "plain"};
  o.trail = {"note eyJshort", "t eyJabcdefghijk.x.y!"};
  EXPECT_EQ(healthReportLines(o), (QStringList{"ctx \u2026", "plain", "note eyJshort", "t \u2026!"}));
}

}  // namespace
}  // namespace tovrin::app
