/*
 * Reads the emoji list from JSON, filters and searches it, and keeps the recent picks in a small
 * file. Parsing works without exceptions: broken JSON yields no catalogue or an empty recents
 * list, and unusable items are skipped. EmojiStore joins the two halves. Its first catalog() or
 * recents() call runs load(), which creates the recents only once the catalogue has parsed, so
 * both pointers are null together.
 */
#include "app/state/emoji_catalog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <nlohmann/json.hpp>

namespace tovrin::app {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kComponentGroup = 2;
constexpr int kMaxDepth = 8;

QString textOf(const Json& value) {
  return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

int intOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) {
    return -1;
  }
  const auto v = it->get<std::int64_t>();
  // -1 stands for missing, not an integer or out of range alike; the range check must come before
  // the cast, which could not hold a larger number.
  return v < 0 || v > 1'000'000 ? -1 : static_cast<int>(v);
}

bool tooDeep(const Json& value, int depth) {
  // The root is depth 0, so a value at depth 8 still passes and one at depth 9 rejects the whole
  // file. Stopping there also bounds this function's own recursion.
  if (depth > kMaxDepth) {
    return true;
  }
  if (value.is_structured()) {
    for (const auto& child : value) {
      if (tooDeep(child, depth + 1)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<EmojiCatalog> EmojiCatalog::fromJson(const QByteArray& json) {
  const Json root = Json::parse(json.constData(), json.constData() + json.size(), nullptr, false);
  if (root.is_discarded() || !root.is_array() || tooDeep(root, 0)) {
    return std::nullopt;
  }
  EmojiCatalog catalog;
  for (const Json& item : root) {
    if (!item.is_object()) {
      continue;
    }
    const QString emoji = textOf(item.value("emoji", Json()));
    const int group = intOf(item, "group");
    if (emoji.isEmpty() || group < 0 || group == kComponentGroup) {
      continue;
    }
    const auto version = item.find("version");
    // An entry without a numeric version is kept; only a stated version above the limit drops it.
    if (version != item.end() && version->is_number() && version->get<double>() > kMaxVersion) {
      continue;
    }
    EmojiEntry entry;
    entry.emoji = emoji;
    entry.label = textOf(item.value("label", Json()));
    entry.group = group;
    entry.order = intOf(item, "order");
    if (const auto tags = item.find("tags"); tags != item.end() && tags->is_array()) {
      for (const Json& tag : *tags) {
        entry.tags << textOf(tag);
      }
    }
    if (const auto skins = item.find("skins"); skins != item.end() && skins->is_array()) {
      for (const Json& skin : *skins) {
        if (skin.is_object()) {
          entry.skins << textOf(skin.value("emoji", Json()));
        }
      }
    }
    catalog.entries_.append(entry);
  }
  return catalog;
}

QList<EmojiEntry> EmojiCatalog::search(const QString& query) const {
  const QStringList words = query.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts);
  QList<EmojiEntry> out;
  for (const EmojiEntry& entry : entries_) {
    // Words never contain a space, so none can match across the end of the label and the start of
    // a tag. "red hea" finds the label "red heart", and a blank query leaves no words and so
    // returns every entry.
    const QString haystack = entry.label.toLower() + QLatin1Char(' ') + entry.tags.join(QLatin1Char(' ')).toLower();
    bool all = true;
    for (const QString& word : words) {
      all = all && haystack.contains(word);
    }
    if (all) {
      out.append(entry);
    }
  }
  return out;
}

EmojiRecents::EmojiRecents(QString dataDir) : path_(dataDir + QStringLiteral("/emoji-recents.json")) {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024) {
    return;
  }
  const QByteArray bytes = file.readAll();
  const Json root = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (root.is_discarded() || !root.is_array()) {
    return;
  }
  for (const Json& item : root) {
    const QString emoji = textOf(item);
    // Of duplicates the first, most recent one stays, and a file with more than kLimit entries
    // loses its tail.
    if (!emoji.isEmpty() && emoji.size() <= 32 && !list_.contains(emoji) && list_.size() < kLimit) {
      list_ << emoji;
    }
  }
}

bool EmojiRecents::use(const QString& emoji) {
  // Removing before prepending keeps the list free of duplicates. The list in memory changes even
  // when the write fails; the return value tells only about the file.
  list_.removeAll(emoji);
  list_.prepend(emoji);
  while (list_.size() > kLimit) {
    list_.removeLast();
  }
  Json out = Json::array();
  for (const QString& e : list_) {
    out.push_back(e.toStdString());
  }
  QDir().mkpath(QFileInfo(path_).absolutePath());
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) {
    return false;
  }
  const std::string text = out.dump();
  file.write(text.data(), static_cast<qint64>(text.size()));
  return file.commit();
}

EmojiStore::EmojiStore(QString catalogFile, QString dataDir, std::function<void(const QString&)> unreadable)
    : catalogFile_(std::move(catalogFile)), dataDir_(std::move(dataDir)), unreadable_(std::move(unreadable)) {}

EmojiStore::~EmojiStore() = default;

void EmojiStore::load() {
  if (tried_) {
    return;
  }
  // Set before the read, so a failed load is not tried again and unreadable_ is called at most
  // once, even if that callback asks for the catalogue itself.
  tried_ = true;
  QFile file(catalogFile_);
  if (file.open(QIODevice::ReadOnly)) {
    catalog_ = EmojiCatalog::fromJson(file.readAll());
  }
  if (catalog_) {
    recents_ = std::make_unique<EmojiRecents>(dataDir_);
  } else if (unreadable_) {
    unreadable_(catalogFile_);
  }
}

const EmojiCatalog* EmojiStore::catalog() {
  load();
  return catalog_ ? &*catalog_ : nullptr;
}

EmojiRecents* EmojiStore::recents() {
  load();
  return recents_.get();
}

}  // namespace tovrin::app
