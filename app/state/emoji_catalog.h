#pragma once

// The emoji picker's data: emojibase's English names and tags (en/data.json, shipped with the
// assets) and the recently used emoji, kept in a file of the data folder across runs.

#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

namespace tovrin::app {

struct EmojiEntry {
  QString emoji;
  QString label;  // English, for searching
  QStringList tags;
  int group = 0;
  int order = 0;
  QStringList skins;  // the skin-tone forms, when the emoji has them
};

class EmojiCatalog {
 public:
  /// The newest emoji version the system's colour emoji font draws.
  static constexpr double kMaxVersion = 15.1;

  /// Reads emojibase's data.json; the "component" group (bare skin tones, hair) is left out, and
  /// so is any emoji newer than kMaxVersion. None when the file cannot be read as that list.
  static std::optional<EmojiCatalog> fromJson(const QByteArray& json);

  const QList<EmojiEntry>& entries() const { return entries_; }
  /// Entries whose label or a tag holds every word of the query, in catalogue order.
  QList<EmojiEntry> search(const QString& query) const;

 private:
  QList<EmojiEntry> entries_;
};

/// The recently used emoji, newest first, at most `limit`.
class EmojiRecents {
 public:
  static constexpr int kLimit = 28;

  /// Reads "emoji-recents.json" of the data folder; a missing or unreadable file gives none.
  explicit EmojiRecents(QString dataDir);

  const QStringList& list() const { return list_; }
  /// Moves the emoji to the front and writes the file (through a temporary file and one rename).
  bool use(const QString& emoji);

 private:
  QString path_;
  QStringList list_;
};

/// The catalogue file and the recents of the data folder, read at the first ask: most sessions
/// never open the picker, and the read catalogue is about a megabyte of heap.
class EmojiStore {
 public:
  /// `unreadable` hears the file's path when the catalogue cannot be read.
  EmojiStore(QString catalogFile, QString dataDir, std::function<void(const QString&)> unreadable = {});
  ~EmojiStore();

  /// None when the file cannot be read as the catalogue.
  const EmojiCatalog* catalog();
  /// None when the catalogue is none.
  EmojiRecents* recents();
  /// Whether the file has been read (tests and benchmarks).
  bool read() const { return tried_; }

 private:
  void load();

  QString catalogFile_;
  QString dataDir_;
  std::function<void(const QString&)> unreadable_;
  bool tried_ = false;
  std::optional<EmojiCatalog> catalog_;
  std::unique_ptr<EmojiRecents> recents_;
};

}  // namespace tovrin::app
