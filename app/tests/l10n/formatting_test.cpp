#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "app/tests/l10n/qstring_printer.h"

#include "app/l10n/formatting.h"

namespace tovrin::app {
namespace {

// Kyiv's rules written out (EET, EEST from the last Sunday of March, 03:00, to the last
// Sunday of October, 04:00), so no tzdata lookup is involved. Set before any time call.
const bool kZoneSet = [] {
  setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1);
  tzset();
  return true;
}();

QDateTime at(qint64 utcMs) {
  return QDateTime::fromMSecsSinceEpoch(utcMs);
}

constexpr qint64 kMonday16March1405Utc = 1773669900000;  // 16:05 local
constexpr qint64 kSpringForwardBefore = 1774744200000;   // 29 March 00:30 UTC, 02:30 EET
constexpr qint64 kSpringForwardAfter = 1774747800000;    // 29 March 01:30 UTC, 04:30 EEST

const AppLocalizationsUk kUk;
const AppLocalizationsEn kEn;

TEST(Dates, ClockAndFullForms) {
  const QDateTime t = at(kMonday16March1405Utc);
  EXPECT_EQ(clock(kEn, t), QStringLiteral("16:05"));
  EXPECT_EQ(clock(kUk, t), QStringLiteral("16:05"));
  EXPECT_EQ(fullTime(kEn, t), QStringLiteral("Monday, March 16, 2026 at 16:05"));
  EXPECT_EQ(fullTime(kUk, t), QString::fromUtf8("Понеділок, 16 березня 2026\u202Fр. о 16:05"));
  EXPECT_EQ(fullDate(kEn, t), QStringLiteral("March 16, 2026"));
  EXPECT_EQ(fullDate(kUk, t), QString::fromUtf8("16 березня 2026\u202Fр."));
  EXPECT_EQ(clock(kEn, QDateTime()), QString());
}

TEST(Dates, ClockFollowsTheLocalZoneAcrossDaylightSaving) {
  EXPECT_EQ(clock(kEn, at(kSpringForwardBefore)), QStringLiteral("02:30"));
  EXPECT_EQ(clock(kUk, at(kSpringForwardAfter)), QStringLiteral("04:30"));
  EXPECT_EQ(fullTime(kEn, at(kSpringForwardAfter)), QStringLiteral("Sunday, March 29, 2026 at 04:30"));
}

// Every month's and weekday's name as the two languages write a date: Ukrainian months in the
// genitive ("березня", not the stand-alone "березень"), weekdays as the day divider shows them.
TEST(Dates, EveryMonthAndWeekdayName) {
  const char* const monthsEn[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  const char* const monthsUk[] = {"січня", "лютого", "березня", "квітня", "травня",    "червня",
                                  "липня", "серпня", "вересня", "жовтня", "листопада", "грудня"};
  for (int m = 1; m <= 12; ++m) {
    const QDateTime day(QDate(2031, m, 9), QTime(12, 0));
    EXPECT_EQ(fullDate(kEn, day), QString::fromUtf8(monthsEn[m - 1]) + QStringLiteral(" 9, 2031")) << m;
    EXPECT_EQ(fullDate(kUk, day),
              QStringLiteral("9 ") + QString::fromUtf8(monthsUk[m - 1]) + QString::fromUtf8(" 2031\u202Fр."))
        << m;
  }
  // 1 to 7 June 2026 run from Monday to Sunday; each is seen three days later.
  const char* const weekdaysEn[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  const char* const weekdaysUk[] = {"Понеділок", "Вівторок", "Середа", "Четвер", "Пʼятниця", "Субота", "Неділя"};
  for (int d = 1; d <= 7; ++d) {
    const QDateTime day(QDate(2026, 6, d), QTime(9, 0));
    const QDateTime now = day.addDays(3);
    EXPECT_EQ(dayLabel(kEn, day, now), QString::fromUtf8(weekdaysEn[d - 1])) << d;
    EXPECT_EQ(dayLabel(kUk, day, now), QString::fromUtf8(weekdaysUk[d - 1])) << d;
  }
  EXPECT_EQ(fullTime(kUk, QDateTime(QDate(2026, 6, 5), QTime(0, 7))),
            QString::fromUtf8("Пʼятниця, 5 червня 2026\u202Fр. о 00:07"));
}

TEST(Dates, DayLabels) {
  struct Case {
    const char* what;
    qint64 day;
    qint64 now;
    const char* en;
    const char* uk;
  };
  const Case cases[] = {
      {"same day", kSpringForwardBefore, kSpringForwardAfter, "Today", "Сьогодні"},
      {"23:59 yesterday seen at 00:01", 1774735140000, 1774735260000, "Yesterday", "Учора"},
      {"noon before the spring change seen late after it", 1774692000000, 1774816200000, "Yesterday", "Учора"},
      {"six days back", 1774692000000 - 4 * 86400000LL, 1774864800000, "Tuesday", "Вівторок"},
      {"six calendar days across the autumn change", 1792614600000, 1793053800000, "Wednesday", "Середа"},
      {"seven calendar days across the autumn change, under seven days elapsed", 1792528200000, 1793053800000,
       "October 20, 2026", "20 жовтня 2026\u202Fр."},
      {"a day after today", 1774864800000, kSpringForwardAfter, "March 30, 2026", "30 березня 2026\u202Fр."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dayLabel(kEn, at(c.day), at(c.now)), QString::fromUtf8(c.en)) << c.what;
    EXPECT_EQ(dayLabel(kUk, at(c.day), at(c.now)), QString::fromUtf8(c.uk)) << c.what;
  }
}

TEST(Numbers, PercentAndDecimal) {
  struct Case {
    double value;
    const char* percentEn;
    const char* percentUk;
  };
  for (const Case& c :
       {Case{0.756, "76 %", "76\u00A0%"}, Case{0.125, "13 %", "13\u00A0%"}, Case{-0.125, "-13 %", "-13\u00A0%"},
        Case{-0.001, "0 %", "0\u00A0%"}, Case{1.0, "100 %", "100\u00A0%"}}) {
    EXPECT_EQ(percent(kEn, c.value), QString::fromUtf8(c.percentEn)) << c.value;
    EXPECT_EQ(percent(kUk, c.value), QString::fromUtf8(c.percentUk)) << c.value;
  }
  EXPECT_EQ(decimal(kUk, 1.26), QStringLiteral("1,3"));
  EXPECT_EQ(decimal(kEn, 1.26), QStringLiteral("1.3"));
  EXPECT_EQ(decimal(kUk, 1234.5), QStringLiteral("1234,5"));
  EXPECT_EQ(decimal(kEn, 3.0), QStringLiteral("3.0"));
}

}  // namespace
}  // namespace tovrin::app
