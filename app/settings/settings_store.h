#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro6/qcoro/qcorotask.h>

#include "app/settings/app_settings.h"
#include "app/settings/save_future.h"
#include "base/result.h"

namespace tovrin::app {

/// Writes text to "<file>.tmp" beside the file, flushes it to disk, renames it over the file and
/// flushes the folder, so a crash leaves either the old or the new file. Creates the folder first.
base::Result<void> writeFileAtomically(const QString& directory, const QString& fileName, const QByteArray& bytes);

/// The settings file's text: the JSON object indented by two spaces.
QByteArray settingsFileText(const AppSettings& settings);

/// What load found: the settings to use, and the failure of the save that load itself made
/// (defaults or migrations), so the caller can tell the user that they are not stored.
struct SettingsLoad {
  SettingsPtr settings;
  std::optional<base::Error> notSaved;
};

/// Loads and saves settings.json in the application-data directory. Lives on the thread that
/// builds it (the UI thread); writes run on its own worker, one at a time, newest value wins.
class SettingsStore : public QObject {
 public:
  /// Runs one write job somewhere and calls `done` back on the store's thread.
  using Runner =
      std::function<void(std::function<base::Result<void>()> job, std::function<void(base::Result<void>)> done)>;

  SettingsStore(QString directory, QString oldConfigFile, QObject* parent = nullptr);
  /// Tests hand in their own runner to hold a write in flight.
  SettingsStore(QString directory, QString oldConfigFile, Runner runner, QObject* parent = nullptr);
  ~SettingsStore() override;

  /// Fails only when settings.json exists, cannot be read and cannot be set aside, or when the
  /// first-start save fails.
  QCoro::Task<base::Result<SettingsLoad>> load();

  /// Queues a write of the value; never blocks. Saves made while a write runs are merged into one
  /// further write of the newest value.
  SaveFuture save(SettingsPtr settings);

  QString file() const;
  QString directory() const { return directory_; }

  /// How long the destructor waits for a write in flight; after that the write finishes on its
  /// own and its result is dropped. Tests shorten it.
  void setStopWait(std::chrono::milliseconds wait) { stopWait_ = wait; }

 private:
  void drain();
  SettingsPtr importOld() const;
  SettingsPtr activityImport(const SettingsPtr& settings) const;
  std::optional<Json> oldJson() const;

  QString directory_;
  QString oldConfigFile_;
  Runner runner_;
  struct Owner;
  std::shared_ptr<Owner> owner_;
  std::unique_ptr<QThreadPool> pool_;
  std::chrono::milliseconds stopWait_{5000};
  SettingsPtr pending_;
  std::vector<SaveFuture::Completion> waiters_;
  bool draining_ = false;
};

}  // namespace tovrin::app
