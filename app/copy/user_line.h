#pragma once

#include <QHashFunctions>
#include <QString>
#include <QStringList>

#include "app/l10n/app_localizations.h"
#include "app/l10n/text_keys.h"

namespace tovrin::app {

/// A user-facing sentence, kept as a value and rendered with the localisation in use when
/// it is drawn, so a change of language also changes lines already on screen. Holds only
/// its key and the few values it was bound to (a server address, a name, a count).
class UserLine {
 public:
  static UserLine fixed(TextKey key) { return UserLine(key, {}); }
  static UserLine bound(TextKey key, const QString& a1) { return UserLine(key, {a1}); }
  static UserLine bound(TextKey key, const QString& a1, const QString& a2) { return UserLine(key, {a1, a2}); }
  static UserLine counted(CountedKey key, qint64 count) { return UserLine(key, count); }

  /// The text in the language of `texts`.
  QString operator()(const AppLocalizations& texts) const;
  QString render(const AppLocalizations& texts) const { return (*this)(texts); }

  /// For logs and test output: the key and bound values, never rendered.
  QString toString() const;

  bool operator==(const UserLine&) const = default;
  size_t hash(size_t seed) const;
  // A hidden friend: a namespace-level qHash would hide Qt's overloads from other records here.
  friend size_t qHash(const UserLine& line, size_t seed = 0) { return line.hash(seed); }

 private:
  UserLine(TextKey key, QStringList args) : text_(key), args_(std::move(args)) {}
  UserLine(CountedKey key, qint64 count) : isCounted_(true), counted_(key), count_(count) {}

  bool isCounted_ = false;
  TextKey text_ = TextKey::noServerLine;
  CountedKey counted_ = CountedKey::chatNewMessages;
  qint64 count_ = 0;
  QStringList args_;
};

/// The same value under the name the error-line code uses.
using CopyLine = UserLine;

}  // namespace tovrin::app
