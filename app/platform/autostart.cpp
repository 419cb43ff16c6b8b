/*
 * Keeps the start-at-sign-in entry: a command line under the Run key and a separate approval mark
 * that can switch the entry off while it stays in place. Autostart decides what to write and
 * reaches the store only through NativeRegistry; OsNativeRegistry converts between Qt types and
 * the raw bytes kept there. The entry counts as enabled only if the Run value exists and the mark
 * does not disable it. Both values share one name under different keys. Errors are returned, not
 * thrown, and a value that is absent is a normal result, not an error.
 */
#include "app/platform/autostart.h"

#include <QFileInfo>

#include "app/platform/paths.h"
#include "os/registry/registry.h"

namespace tovrin::app {

namespace {

using os::registry::Bytes;
using os::registry::ReadValue;
using os::registry::Root;
using os::registry::Type;

constexpr const char* kValueName = "Tovrin";

QByteArray enabledMark() {
  QByteArray mark(12, '\0');
  mark[0] = '\x02';
  return mark;
}

// The lowest bit of the first byte decides: 0x02 & 1 is 0, so enabled; 0x03 & 1 is 1, so disabled.
// An empty mark does not disable.
bool marksDisabled(const QByteArray& mark) {
  return !mark.isEmpty() && (std::uint8_t(mark[0]) & 1) != 0;
}

base::Result<std::optional<Bytes>> readRaw(os::registry::Registry& registry, const QString& key, Type type) {
  auto r = registry.read(Root::CurrentUser, key.toStdString(), kValueName, type);
  if (!r) {
    return r.error();
  }
  // Every outcome but Found becomes none; only a failed read is an error.
  if (r.value().kind != ReadValue::Kind::Found) {
    return std::optional<Bytes>();
  }
  return std::optional<Bytes>(std::move(r.value().data));
}

}  // namespace

base::Result<std::optional<QString>> OsNativeRegistry::readText(const QString& key) {
  auto raw = readRaw(registry_, key, Type::String);
  if (!raw) {
    return raw.error();
  }
  if (!raw.value()) {
    return std::optional<QString>();
  }
  // UTF-16LE up to the first zero, as the native library stores text values.
  const Bytes& b = *raw.value();
  QString text;
  // Takes two bytes per step, low byte first: 0xAC 0x20 gives 0x20AC. The bound i + 1 skips an odd
  // last byte instead of reading past the end, and text without a closing zero is accepted.
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    const char16_t u = char16_t(b[i] | b[i + 1] << 8);
    if (u == 0) {
      break;
    }
    text.append(QChar(u));
  }
  return std::optional<QString>(text);
}

base::Result<std::optional<QByteArray>> OsNativeRegistry::readBytes(const QString& key) {
  auto raw = readRaw(registry_, key, Type::Binary);
  if (!raw) {
    return raw.error();
  }
  if (!raw.value()) {
    return std::optional<QByteArray>();
  }
  return std::optional<QByteArray>(
      QByteArray(reinterpret_cast<const char*>(raw.value()->data()), qsizetype(raw.value()->size())));
}

base::Result<void> OsNativeRegistry::writeText(const QString& key, const std::optional<QString>& value) {
  if (!value) {
    return registry_.remove(key.toStdString(), kValueName);
  }
  Bytes b;
  for (QChar c : *value) {
    b.push_back(std::uint8_t(c.unicode() & 0xFF));
    b.push_back(std::uint8_t(c.unicode() >> 8));
  }
  // Two zero bytes make the one UTF-16 terminator that readText stops at.
  b.push_back(0);
  b.push_back(0);
  return registry_.write(key.toStdString(), kValueName, Type::String, b);
}

base::Result<void> OsNativeRegistry::writeBytes(const QString& key, const std::optional<QByteArray>& value) {
  if (!value) {
    return registry_.remove(key.toStdString(), kValueName);
  }
  return registry_.write(key.toStdString(), kValueName, Type::Binary, Bytes(value->begin(), value->end()));
}

QString autostartCommand(const QString& exe, bool tray) {
  QString line = QLatin1Char('"') + exe + QLatin1Char('"');
  if (tray) {
    line += QStringLiteral(" --tray");
  }
  return line;
}

std::optional<QString> autostartExe(const QString& commandLine) {
  if (!commandLine.startsWith(QLatin1Char('"'))) {
    return std::nullopt;
  }
  const qsizetype close = commandLine.indexOf(QLatin1Char('"'), 1);
  if (close < 0) {
    return std::nullopt;
  }
  // For "/opt/a" --tray the closing quote is at 7, so six characters from position 1 give /opt/a.
  return commandLine.mid(1, close - 1);
}

bool _samePath(const QString& a, const QString& b) {
  return dataDirNormalForm(a) == dataDirNormalForm(b);
}

Autostart::Autostart(NativeRegistry& registry, QString exe, FileExists exists)
    : registry_(registry),
      exe_(std::move(exe)),
      exists_(exists ? std::move(exists) : FileExists([](const QString& p) { return QFileInfo(p).isFile(); })) {}

base::Result<std::optional<QString>> Autostart::command() {
  return registry_.readText(keys_.run);
}

base::Result<bool> Autostart::enabled() {
  auto run = registry_.readText(keys_.run);
  if (!run) {
    return run.error();
  }
  if (!run.value()) {
    return false;
  }
  auto mark = registry_.readBytes(keys_.approval);
  if (!mark) {
    return mark.error();
  }
  // A missing mark counts as approved, so an entry nobody has switched off is enabled.
  return !mark.value() || !marksDisabled(*mark.value());
}

base::Result<void> Autostart::set(bool on, bool tray) {
  if (!on) {
    // Only the Run value goes; the approval mark stays as it is, and a later set(true) replaces it
    // if it disables the entry.
    return registry_.writeText(keys_.run, std::nullopt);
  }
  // The command is written before the mark is looked at, so an error further down leaves the new
  // Run value in place.
  if (auto w = registry_.writeText(keys_.run, autostartCommand(exe_, tray)); !w) {
    return w;
  }
  auto mark = registry_.readBytes(keys_.approval);
  if (!mark) {
    return mark.error();
  }
  // An empty mark is rewritten too: Windows' page would show the entry in an unknown state.
  if (!mark.value() || (!mark.value()->isEmpty() && !marksDisabled(*mark.value()))) {
    return {};
  }
  return registry_.writeBytes(keys_.approval, enabledMark());
}

// Writes the entry when it is missing too, not only when it is outdated, so a caller that wants
// autostart to stay off must not call this. The approval mark is left alone.
base::Result<bool> Autostart::heal(bool tray) {
  const QString wanted = autostartCommand(exe_, tray);
  auto run = registry_.readText(keys_.run);
  if (!run) {
    return run.error();
  }
  // The comparison covers the whole line, so a changed tray choice also leads to a rewrite.
  if (run.value() && *run.value() == wanted) {
    return false;
  }
  if (run.value()) {
    // Another installation's entry stays while its program is still there.
    if (auto other = autostartExe(*run.value()); other && !_samePath(*other, exe_) && exists_(*other)) {
      return false;
    }
  }
  if (auto w = registry_.writeText(keys_.run, wanted); !w) {
    return w.error();
  }
  return true;
}

}  // namespace tovrin::app
