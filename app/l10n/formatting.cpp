#include "app/l10n/formatting.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <unicode/dcfmtsym.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace tovrin::app {
namespace {

icu::Locale icuLocale(const AppLocalizations& texts) {
  return icu::Locale(texts.localeCode().toLatin1().constData());
}

QString fromIcu(const icu::UnicodeString& text) {
  return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

constexpr const char16_t* kSkeletons[] = {u"Hm", u"yMMMMEEEEd", u"yMMMMd", u"EEEE"};

std::mutex patternMutex;
std::map<std::pair<QString, std::u16string>, icu::UnicodeString> patterns;

// The best pattern of a skeleton, worked out once per language and kept.
icu::UnicodeString patternFor(const QString& localeCode, const char16_t* skeleton) {
  const std::lock_guard lock(patternMutex);
  const auto key = std::make_pair(localeCode, std::u16string(skeleton));
  auto found = patterns.find(key);
  if (found != patterns.end()) {
    return found->second;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(icu::Locale(localeCode.toLatin1().constData()), status));
  icu::UnicodeString pattern;
  if (U_SUCCESS(status)) {
    pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
  }
  if (U_FAILURE(status)) {
    pattern = icu::UnicodeString(skeleton);
  }
  patterns.emplace(key, pattern);
  return pattern;
}

QString formatSkeleton(const AppLocalizations& texts, const QDateTime& time, const char16_t* skeleton) {
  if (!time.isValid()) {
    return {};
  }
  // The wall-clock fields of `time`, read back as UTC and formatted in GMT: ICU never
  // converts with its own zone rules.
  const QDateTime fields(time.date(), time.time(), Qt::UTC);
  // A formatter is costly to build and a chat list formats every row's time: one per thread,
  // language and skeleton, kept.
  thread_local std::map<std::pair<QString, std::u16string>, std::unique_ptr<icu::SimpleDateFormat>> formats;
  auto& format = formats[std::make_pair(texts.localeCode(), std::u16string(skeleton))];
  if (!format) {
    UErrorCode status = U_ZERO_ERROR;
    auto made =
        std::make_unique<icu::SimpleDateFormat>(patternFor(texts.localeCode(), skeleton), icuLocale(texts), status);
    if (U_FAILURE(status)) {
      return {};
    }
    made->setTimeZone(*icu::TimeZone::getGMT());
    format = std::move(made);
  }
  icu::UnicodeString out;
  format->format(static_cast<UDate>(fields.toMSecsSinceEpoch()), out);
  return fromIcu(out);
}

QString capitalised(const AppLocalizations& texts, const QString& text) {
  if (text.isEmpty()) {
    return text;
  }
  const qsizetype first = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
  return locale(texts.language()).toUpper(text.left(first)) + text.mid(first);
}

}  // namespace

QString clock(const AppLocalizations& texts, const QDateTime& time) {
  return formatSkeleton(texts, time, u"Hm");
}

QString fullTime(const AppLocalizations& texts, const QDateTime& time) {
  return capitalised(texts, formatSkeleton(texts, time, u"yMMMMEEEEd")) + texts.text(TextKey::fullTimeJoiner) +
         clock(texts, time);
}

QString fullDate(const AppLocalizations& texts, const QDateTime& time) {
  return formatSkeleton(texts, time, u"yMMMMd");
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
    return capitalised(texts, formatSkeleton(texts, day, u"EEEE"));
  }
  return fullDate(texts, day);
}

void loadDateData(const QList<AppLanguage>& languages) {
  for (AppLanguage language : languages) {
    const QString code = languageName(language);
    for (const char16_t* skeleton : kSkeletons) {
      patternFor(code, skeleton);
    }
  }
}

bool dateDataLoaded(AppLanguage language) {
  const QString code = languageName(language);
  const std::lock_guard lock(patternMutex);
  for (const char16_t* skeleton : kSkeletons) {
    if (patterns.find(std::make_pair(code, std::u16string(skeleton))) == patterns.end()) {
      return false;
    }
  }
  return true;
}

QString percent(const AppLocalizations& texts, double fraction) {
  // + 0.0 turns a rounded -0 into 0; no cast to an integer, so any double is safe.
  const double rounded = std::round(fraction * 100.0) + 0.0;
  const QString space = texts.language() == AppLanguage::uk ? QStringLiteral("\u00A0") : QStringLiteral(" ");
  return QString::number(rounded, 'f', 0) + space + QLatin1Char('%');
}

QString decimal(const AppLocalizations& texts, double value) {
  QString text = QString::number(value, 'f', 1);
  UErrorCode status = U_ZERO_ERROR;
  const icu::DecimalFormatSymbols symbols(icuLocale(texts), status);
  if (U_SUCCESS(status)) {
    const QString separator = fromIcu(symbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol));
    if (!separator.isEmpty() && separator != QLatin1String(".")) {
      text.replace(QLatin1Char('.'), separator);
    }
  }
  return text;
}

}  // namespace tovrin::app
