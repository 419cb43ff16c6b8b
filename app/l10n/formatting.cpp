#include "app/l10n/formatting.h"

#include <QLocale>

#include <array>
#include <cmath>
#include <memory>
#include <mutex>

namespace tovrin::app {
namespace {

// The names the two languages' date patterns use, from Qt's own locale data: ICU's pattern
// generator gives the same texts for uk and en but maps its data and builds megabytes of tables.
struct DateNames {
  std::array<QString, 12> months;  // the form a date uses (Ukrainian genitive: "березня")
  std::array<QString, 7> weekdays;
  QString decimalPoint;
};

std::mutex namesMutex;
std::array<std::unique_ptr<DateNames>, 2> names;

std::size_t slotOf(AppLanguage language) {
  return language == AppLanguage::uk ? 0 : 1;
}

const DateNames& namesFor(AppLanguage language) {
  const std::lock_guard lock(namesMutex);
  auto& slot = names[slotOf(language)];
  if (!slot) {
    const QLocale qt = locale(language);
    auto made = std::make_unique<DateNames>();
    for (int m = 1; m <= 12; ++m) {
      made->months[static_cast<std::size_t>(m - 1)] = qt.monthName(m, QLocale::LongFormat);
    }
    for (int d = 1; d <= 7; ++d) {
      made->weekdays[static_cast<std::size_t>(d - 1)] = qt.standaloneDayName(d, QLocale::LongFormat);
    }
    made->decimalPoint = qt.decimalPoint();
    slot = std::move(made);
  }
  return *slot;
}

// Skeleton "Hm": "HH:mm" in both languages.
QString hoursMinutes(const QTime& time) {
  return QStringLiteral("%1:%2").arg(time.hour(), 2, 10, QLatin1Char('0')).arg(time.minute(), 2, 10, QLatin1Char('0'));
}

// Skeleton "yMMMMd": "MMMM d, y" in English, "d MMMM y\u202F'р'." in Ukrainian.
QString monthDayYear(AppLanguage language, const QDate& date) {
  const DateNames& n = namesFor(language);
  const QString& month = n.months[static_cast<std::size_t>(date.month() - 1)];
  if (language == AppLanguage::uk) {
    return QString::number(date.day()) + QLatin1Char(' ') + month + QLatin1Char(' ') + QString::number(date.year()) +
           QStringLiteral("\u202F\u0440.");
  }
  return month + QLatin1Char(' ') + QString::number(date.day()) + QStringLiteral(", ") + QString::number(date.year());
}

// Skeleton "EEEE": the weekday's full stand-alone name.
QString weekday(AppLanguage language, const QDate& date) {
  return namesFor(language).weekdays[static_cast<std::size_t>(date.dayOfWeek() - 1)];
}

QString capitalised(const AppLocalizations& texts, const QString& text) {
  if (text.isEmpty()) {
    return text;
  }
  const qsizetype first = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
  return locale(texts.language()).toUpper(text.left(first)) + text.mid(first);
}

}  // namespace

QString clock(const AppLocalizations& /*texts*/, const QDateTime& time) {
  return time.isValid() ? hoursMinutes(time.time()) : QString();
}

QString fullTime(const AppLocalizations& texts, const QDateTime& time) {
  if (!time.isValid()) {
    return {};
  }
  // Skeleton "yMMMMEEEEd": the weekday, a comma, then the date as "yMMMMd" writes it.
  const QString date =
      weekday(texts.language(), time.date()) + QStringLiteral(", ") + monthDayYear(texts.language(), time.date());
  return capitalised(texts, date) + texts.text(TextKey::fullTimeJoiner) + clock(texts, time);
}

QString fullDate(const AppLocalizations& texts, const QDateTime& time) {
  return time.isValid() ? monthDayYear(texts.language(), time.date()) : QString();
}

QString dayLabel(const AppLocalizations& texts, const QDateTime& day, const QDateTime& now) {
  // Calendar dates only, so a daylight-saving change between the two cannot shift the count.
  const qint64 days = day.date().daysTo(now.date());
  if (days == 0) {
    return texts.text(TextKey::dayTodayLabel);
  }
  if (days == 1) {
    return texts.text(TextKey::dayYesterdayLabel);
  }
  if (days >= 2 && days <= 6) {
    return capitalised(texts, weekday(texts.language(), day.date()));
  }
  return fullDate(texts, day);
}

void loadDateData(const QList<AppLanguage>& languages) {
  for (AppLanguage language : languages) {
    namesFor(language);
  }
}

bool dateDataLoaded(AppLanguage language) {
  const std::lock_guard lock(namesMutex);
  return names[slotOf(language)] != nullptr;
}

QString percent(const AppLocalizations& texts, double fraction) {
  // + 0.0 turns a rounded -0 into 0; no cast to an integer, so any double is safe.
  const double rounded = std::round(fraction * 100.0) + 0.0;
  const QString space = texts.language() == AppLanguage::uk ? QStringLiteral("\u00A0") : QStringLiteral(" ");
  return QString::number(rounded, 'f', 0) + space + QLatin1Char('%');
}

QString decimal(const AppLocalizations& texts, double value) {
  QString text = QString::number(value, 'f', 1);
  const QString& separator = namesFor(texts.language()).decimalPoint;
  if (!separator.isEmpty() && separator != QLatin1String(".")) {
    text.replace(QLatin1Char('.'), separator);
  }
  return text;
}

}  // namespace tovrin::app
