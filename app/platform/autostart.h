#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

#include "base/result.h"

namespace tovrin::os::registry {
class Registry;
}

namespace tovrin::app {

/// The "Tovrin" value under a per-user registry key: text and binary, read and written; writing
/// none deletes the value.
class NativeRegistry {
 public:
  virtual ~NativeRegistry() = default;
  virtual base::Result<std::optional<QString>> readText(const QString& key) = 0;
  virtual base::Result<std::optional<QByteArray>> readBytes(const QString& key) = 0;
  virtual base::Result<void> writeText(const QString& key, const std::optional<QString>& value) = 0;
  virtual base::Result<void> writeBytes(const QString& key, const std::optional<QByteArray>& value) = 0;
};

/// NativeRegistry on the file-backed store of os/registry, which mirrors the autostart values to
/// the desktop's autostart entry.
class OsNativeRegistry final : public NativeRegistry {
 public:
  explicit OsNativeRegistry(os::registry::Registry& registry) : registry_(registry) {}
  base::Result<std::optional<QString>> readText(const QString& key) override;
  base::Result<std::optional<QByteArray>> readBytes(const QString& key) override;
  base::Result<void> writeText(const QString& key, const std::optional<QString>& value) override;
  base::Result<void> writeBytes(const QString& key, const std::optional<QByteArray>& value) override;

 private:
  os::registry::Registry& registry_;
};

struct AutostartKeys {
  QString run = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  QString approval = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run");
};

/// The quoted executable, then " --tray" for a start in the tray.
QString autostartCommand(const QString& exe, bool tray);
/// The executable a command line quotes at its start, or none.
std::optional<QString> autostartExe(const QString& commandLine);
/// Paths as spelled, trailing "/" cut: Linux file names are case-sensitive.
bool _samePath(const QString& a, const QString& b);

/// Start at sign-in, optionally in the tray: the Run value and Windows' approval mark, healed
/// after the program moved without taking over another installation's entry. Registry failures
/// go to the caller.
class Autostart {
 public:
  using FileExists = std::function<bool(const QString& path)>;

  Autostart(NativeRegistry& registry, QString exe, FileExists exists = {});

  base::Result<std::optional<QString>> command();
  base::Result<bool> enabled();
  base::Result<void> set(bool on, bool tray);
  /// True when it wrote.
  base::Result<bool> heal(bool tray);

 private:
  NativeRegistry& registry_;
  QString exe_;
  AutostartKeys keys_;
  FileExists exists_;
};

}  // namespace tovrin::app
