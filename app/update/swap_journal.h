#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/update/file_ops.h"

namespace tovrin::app {

/// One changed file of a swap.
struct SwapEntry {
  QString rel;  // relative to the install folder and to the staged folder
  bool old = false;
  bool moved = false;
  bool operator==(const SwapEntry&) const = default;
};

/// A journal that does not read as one ("path outside the install" or a shape failure).
struct JournalFormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The content of `swap.json`, shared by the old and the new program. Every write goes through
/// "swap.json.tmp" and one rename, so either side reads a whole version.
struct SwapJournal {
  bool done = false;
  bool restart = false;
  QString staged;
  std::vector<SwapEntry> files;
  std::optional<QString> version;
  std::optional<QString> from;
  std::optional<QString> phase;
  std::optional<std::int64_t> deadlineMs;  // UTC, ms since 1970
  std::optional<QString> reason;

  QByteArray toJson() const;
  void save(const QString& journalFile, const RenameFn& rename = renameEntity) const;
  /// Throws JournalFormatError.
  static SwapJournal parse(const QByteArray& text, const QString& installDir);
  /// Reads and parses the journal file; throws FileFailure or JournalFormatError.
  static SwapJournal read(const QString& journalFile, const QString& installDir);
  bool operator==(const SwapJournal&) const = default;
};

inline const QString kPhaseWatching = QStringLiteral("watching");
inline const QString kPhaseRollingBack = QStringLiteral("rolling_back");
inline const QString kPhaseRolledBack = QStringLiteral("rolled_back");

/// ".update" in the install folder, and the files in it.
QString stagingDir(const QString& installDir);
QString journalFile(const QString& installDir);
QString confirmedFile(const QString& installDir);
/// A path relative to the install folder, joined.
QString joinPath(const QString& dir, const QString& rel);

/// ISO-8601 UTC with milliseconds and "Z".
QString isoUtc(std::int64_t ms);

}  // namespace tovrin::app
