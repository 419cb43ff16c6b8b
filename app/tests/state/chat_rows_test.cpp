#include <gtest/gtest.h>

#include <ctime>

#include <QTimeZone>

#include "app/state/chat_rows.h"
#include "app/state/link_uri.h"
#include "app/state/voice_clock.h"

namespace tovrin::app {
namespace {

// Rows as short text, so a table can say what it expects: "D1" day, "N" new, "H1" head, "C1"
// continuation.
QString shape(const QList<ChatRow>& rows) {
  QStringList out;
  for (const ChatRow& row : rows) {
    if (const auto* m = std::get_if<MsgRow>(&row)) {
      out.append((m->head ? QStringLiteral("H") : QStringLiteral("C")) + QString::number(m->message.id));
    } else if (const auto* d = std::get_if<DayRow>(&row)) {
      out.append(QStringLiteral("D") + QString::number(d->id));
    } else if (std::holds_alternative<NewRow>(row)) {
      out.append(QStringLiteral("N"));
    }
  }
  return out.join(QLatin1Char(' '));
}

// Local noon of a fixed day, so a few minutes either way stay on the same local day.
qint64 noon() {
  return QDateTime(QDate(2026, 3, 10), QTime(12, 0), Qt::LocalTime).toMSecsSinceEpoch();
}

qint64 localMidnight() {
  return QDateTime(QDate(2026, 3, 11), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
}

Message m(qint64 id, qint64 author, qint64 at, bool reply = false) {
  Message out;
  out.id = id;
  out.channelId = 7;
  out.authorId = author;
  out.author = QStringLiteral("u%1").arg(author);
  out.content = QStringLiteral("x");
  out.createdAt = at;
  if (reply) {
    out.reply = Quote{1, QStringLiteral("u1"), QStringLiteral("x"), false};
  }
  return out;
}

TEST(BuildRows, GroupsDaysAndTheNewDivider) {
  const qint64 t = noon();
  struct Case {
    const char* name;
    QList<Message> messages;
    std::optional<qint64> newFrom;
    QString expected;
  };
  const Case cases[] = {
      {"no messages", {}, std::nullopt, ""},
      {"one author within five minutes", {m(1, 2, t), m(2, 2, t + 300000)}, std::nullopt, "D1 H1 C2"},
      {"one millisecond past five minutes", {m(1, 2, t), m(2, 2, t + 300001)}, std::nullopt, "D1 H1 H2"},
      {"another author", {m(1, 2, t), m(2, 3, t + 1000)}, std::nullopt, "D1 H1 H2"},
      {"an older message below still groups", {m(1, 2, t), m(2, 2, t - 60000)}, std::nullopt, "D1 H1 C2"},
      {"a reply always heads", {m(1, 2, t), m(2, 2, t + 1000, true)}, std::nullopt, "D1 H1 H2"},
      {"new from the middle heads", {m(1, 2, t), m(2, 2, t + 1000), m(3, 2, t + 2000)}, 2, "D1 H1 N H2 C3"},
      {"new from below the first", {m(5, 2, t), m(6, 2, t + 1000)}, 1, "D5 N H5 C6"},
      {"new from past every id", {m(1, 2, t), m(2, 2, t + 1000)}, 9, "D1 H1 C2"},
      {"new from a gap in the ids", {m(1, 2, t), m(4, 2, t + 1000)}, 3, "D1 H1 N H4"},
      {"across local midnight",
       {m(1, 2, localMidnight() - 1000), m(2, 2, localMidnight() + 1000)},
       std::nullopt,
       "D1 H1 D2 H2"},
      {"an older message across midnight below starts its own day",
       {m(1, 2, localMidnight() + 1000), m(2, 2, localMidnight() - 1000), m(3, 2, localMidnight() + 2000)},
       std::nullopt,
       "D1 H1 D2 H2 D3 H3"},
      {"day divider stands above the new divider",
       {m(1, 2, localMidnight() - 1000), m(2, 2, localMidnight() + 1000)},
       2,
       "D1 H1 D2 N H2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shape(buildRows(c.messages, c.newFrom)), c.expected) << c.name;
  }
}

// Days of 23 and 25 hours, where the clocks change: a day is not 24 hours from its midnight.
TEST(BuildRows, DaysFollowTheLocalCalendarAcrossClockChanges) {
  const QByteArray zone = qgetenv("TZ");
  const bool hadZone = qEnvironmentVariableIsSet("TZ");
  qputenv("TZ", "Europe/Kyiv");
  tzset();
  const auto at = [](QDate d, QTime t) { return QDateTime(d, t, Qt::LocalTime).toMSecsSinceEpoch(); };
  struct Case {
    const char* name;
    QList<Message> messages;
    QString expected;
  };
  const QDate spring(2026, 3, 29);
  const QDate autumn(2026, 10, 25);
  const Case cases[] = {
      {"the short day ends at its midnight",
       {m(1, 2, at(spring, QTime(0, 30))), m(2, 3, at(spring, QTime(23, 30))),
        m(3, 2, at(spring.addDays(1), QTime(0, 10)))},
       "D1 H1 H2 D3 H3"},
      {"the long day holds its last hour",
       {m(1, 2, at(autumn, QTime(0, 30))), m(2, 3, at(autumn, QTime(23, 30))),
        m(3, 2, at(autumn.addDays(1), QTime(0, 10)))},
       "D1 H1 H2 D3 H3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shape(buildRows(c.messages, std::nullopt)), c.expected) << c.name;
  }
  if (hadZone) {
    qputenv("TZ", zone);
  } else {
    qunsetenv("TZ");
  }
  tzset();
}

TEST(BuildRows, DayRowsCarryTheLocalTimeOfTheirFirstMessage) {
  const qint64 at = localMidnight() + 5000;
  const QList<ChatRow> rows = buildRows(QList<Message>{m(3, 2, at)}, std::nullopt);
  ASSERT_EQ(rows.size(), 2);
  const auto& day = std::get<DayRow>(rows.first());
  EXPECT_EQ(day.id, 3);
  EXPECT_EQ(day.day.date(), QDate(2026, 3, 11));
  EXPECT_EQ(day.day.timeSpec(), Qt::LocalTime);
}

TEST(BuildRows, KeysNameTheirRows) {
  const QList<ChatRow> rows = buildRows(QList<Message>{m(3, 2, noon())}, 3);
  QStringList keys;
  for (const ChatRow& row : rows) {
    keys.append(rowKey(row));
  }
  keys.append(rowKey(OutboxRow{nullptr, 12}));
  EXPECT_EQ(keys.join(QLatin1Char(' ')), QStringLiteral("day-3 new-marker message-3 outbox-12"));
}

TEST(LinkUri, KeepsOnlyWebAddresses) {
  struct Case {
    QString text;
    std::optional<QString> expected;
  };
  const Case cases[] = {
      {"https://example.com/a?b=1", QStringLiteral("https://example.com/a?b=1")},
      {"www.x", QStringLiteral("https://www.x")},
      {"WWW.Example.com", QStringLiteral("https://www.example.com")},  // hosts read in lower case
      {"HTTP://example.com", QStringLiteral("http://example.com")},
      {"ftp://example.com", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<QUrl> url = linkUri(c.text);
    ASSERT_EQ(url.has_value(), c.expected.has_value()) << c.text.toStdString();
    if (url) {
      EXPECT_EQ(url->toString(), *c.expected) << c.text.toStdString();
    }
  }
}

TEST(VoiceClock, RoundsToTheNearestSecond) {
  struct Case {
    std::int64_t ms;
    const char* expected;
  };
  const Case cases[] = {{0, "0:00"},     {-5000, "0:00"}, {499, "0:00"},     {500, "0:01"},
                        {59500, "1:00"}, {65400, "1:05"}, {600000, "10:00"}, {3599499, "59:59"}};
  for (const Case& c : cases) {
    EXPECT_EQ(clock(c.ms), QString::fromLatin1(c.expected)) << c.ms;
  }
}

}  // namespace
}  // namespace tovrin::app
