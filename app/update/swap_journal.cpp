/*
 * Turns the record of a swap into JSON and back, and builds the paths of the files in the staging
 * folder. Writing forms one object and hands its bytes to writeReplacing; reading takes the whole
 * file, then returns a complete SwapJournal or throws. Fields a swap needs (staged, files, done)
 * must be present with the right type, while the rest fall back to empty or false. Both directions
 * spell out the key names, so a key changed in toJson must change in parse too.
 */
#include "app/update/swap_journal.h"

#include <QDateTime>
#include <QTimeZone>

#include <nlohmann/json.hpp>

namespace tovrin::app {

using Json = nlohmann::ordered_json;

namespace {
std::string utf8(const QString& s) {
  return s.toStdString();
}

// A missing key and a value of another type both give nullopt, so neither makes the journal
// unreadable.
std::optional<QString> optionalText(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string())
    return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

[[noreturn]] void shape(const char* what) {
  throw JournalFormatError(std::string("swap journal: ") + what);
}

// The leading slash needs its own test: joinPath would put "/etc" under the root, where it would
// pass as inside. An empty path would name the install folder itself.
void checkInside(const QString& rel, const QString& installDir) {
  const QString root = canonicalLoose(installDir);
  if (rel.isEmpty() || rel.startsWith(QLatin1Char('/')) || !strictlyInside(canonicalLoose(joinPath(root, rel)), root))
    throw JournalFormatError("path outside the install");
}
}  // namespace

QString stagingDir(const QString& installDir) {
  return joinPath(installDir, QStringLiteral(".update"));
}
QString journalFile(const QString& installDir) {
  return joinPath(stagingDir(installDir), QStringLiteral("swap.json"));
}
QString confirmedFile(const QString& installDir) {
  return joinPath(stagingDir(installDir), QStringLiteral("confirmed.json"));
}
QString joinPath(const QString& dir, const QString& rel) {
  return dir.endsWith(QLatin1Char('/')) ? dir + rel : dir + QLatin1Char('/') + rel;
}

QString isoUtc(std::int64_t ms) {
  // 0 gives "1970-01-01T00:00:00.000Z"; parse reads the same format back.
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

QByteArray SwapJournal::toJson() const {
  Json files_ = Json::array();
  for (const SwapEntry& e : files)
    files_.push_back(Json{{"rel", utf8(e.rel)}, {"old", e.old}, {"moved", e.moved}});
  Json o{{"done", done}, {"restart", restart}, {"staged", utf8(staged)}, {"files", files_}};
  // Unset optionals are left out, not written as null.
  if (version)
    o["version"] = utf8(*version);
  if (from)
    o["from"] = utf8(*from);
  if (phase)
    o["phase"] = utf8(*phase);
  if (deadlineMs)
    o["deadline"] = utf8(isoUtc(*deadlineMs));
  if (reason)
    o["reason"] = utf8(*reason);
  return QByteArray::fromStdString(o.dump());
}

void SwapJournal::save(const QString& file, const RenameFn& rename) const {
  writeReplacing(file, toJson(), rename);
}

SwapJournal SwapJournal::parse(const QByteArray& text, const QString& installDir) {
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends in JournalFormatError like any other wrong shape.
  const Json o = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
  if (!o.is_object())
    shape("not an object");
  SwapJournal j;
  const auto staged = o.find("staged");
  if (staged == o.end() || !staged->is_string())
    shape("staged");
  j.staged = QString::fromStdString(staged->get<std::string>());
  checkInside(j.staged, installDir);
  const auto files = o.find("files");
  if (files == o.end() || !files->is_array())
    shape("files");
  for (const Json& f : *files) {
    if (!f.is_object())
      shape("file entry");
    const auto rel = f.find("rel");
    const auto old = f.find("old");
    const auto moved = f.find("moved");
    // Neither flag has a fallback: one incomplete entry rejects the whole journal.
    if (rel == f.end() || !rel->is_string() || old == f.end() || !old->is_boolean() || moved == f.end() ||
        !moved->is_boolean())
      shape("file entry");
    SwapEntry e{QString::fromStdString(rel->get<std::string>()), old->get<bool>(), moved->get<bool>()};
    checkInside(e.rel, installDir);
    j.files.push_back(std::move(e));
  }
  j.version = optionalText(o, "version");
  j.from = optionalText(o, "from");
  j.phase = optionalText(o, "phase");
  j.reason = optionalText(o, "reason");
  if (const auto deadline = optionalText(o, "deadline")) {
    const QDateTime at = QDateTime::fromString(*deadline, Qt::ISODateWithMs);
    // A deadline that does not parse counts as no deadline.
    if (at.isValid())
      j.deadlineMs = at.toMSecsSinceEpoch();
  }
  const auto done = o.find("done");
  if (done == o.end() || !done->is_boolean())
    shape("done");
  j.done = done->get<bool>();
  const auto restart = o.find("restart");
  j.restart = restart != o.end() && restart->is_boolean() && restart->get<bool>();
  return j;
}

SwapJournal SwapJournal::read(const QString& file, const QString& installDir) {
  return parse(readWhole(file), installDir);
}

}  // namespace tovrin::app
