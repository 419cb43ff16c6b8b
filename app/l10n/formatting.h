#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>

#include "app/l10n/app_localizations.h"

namespace tovrin::app {

// Dates are formatted from the fields of the QDateTime as given (local time for
// QDateTime::fromMSecsSinceEpoch); no zone rules are applied to them.

/// The time of day, 24-hour hours and minutes (skeleton "Hm").
QString clock(const AppLocalizations& texts, const QDateTime& time);
/// The full date with weekday, capitalised, then " at " / " о " and `clock`.
QString fullTime(const AppLocalizations& texts, const QDateTime& time);
/// The date with the month's name and the year (skeleton "yMMMMd").
QString fullDate(const AppLocalizations& texts, const QDateTime& time);
/// The label of a day divider: Today, Yesterday, a weekday for 2 to 6 days back, else `fullDate`.
QString dayLabel(const AppLocalizations& texts, const QDateTime& day, const QDateTime& now);

/// Builds the date patterns of the given languages ahead of the first view.
void loadDateData(const QList<AppLanguage>& languages);
/// Whether every date pattern of the language is built already.
bool dateDataLoaded(AppLanguage language);

/// The fraction as a whole percentage (halves away from zero), " %" in English, no-break space and "%" in Ukrainian.
QString percent(const AppLocalizations& texts, double fraction);
/// The value with exactly one decimal digit and the language's decimal separator.
QString decimal(const AppLocalizations& texts, double value);

}  // namespace tovrin::app
