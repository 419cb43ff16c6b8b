#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace tovrin::app {

/// Where recordings go by default, opening a folder for the user, and choosing one.
class RecordFolders {
 public:
  virtual ~RecordFolders() = default;
  /// The "Tovrin" folder in the user's Videos folder, or none; looked up once per run.
  virtual std::optional<QString> defaultFolder() = 0;
  /// Shows the folder in the file manager; never fails (a failure is logged).
  virtual void open(const QString& folder, bool create) = 0;
  using Chosen = std::function<void(std::optional<QString>)>;
  /// Hands `done` the folder the user chose, or none when cancelled, once and later (the picker
  /// does not block the window); never fails.
  virtual void pick(const QString& initialFolder, Chosen done) = 0;
};

/// The desktop's record folders: Videos from the XDG user folders, the folder opened through the
/// desktop's URL handler (never a shell), the folder chosen with the picker the UI hands in (a
/// folder dialog in the running application).
class IoRecordFolders final : public RecordFolders {
 public:
  using VideosLookup = std::function<QString()>;
  using UrlOpener = std::function<bool(const QUrl&)>;
  using FolderPicker = std::function<void(const QString& initialFolder, Chosen done)>;

  /// The defaults use QStandardPaths::MoviesLocation and QDesktopServices; without a picker,
  /// `pick` gives none.
  explicit IoRecordFolders(VideosLookup videos = {}, UrlOpener opener = {}, FolderPicker picker = {});

  std::optional<QString> defaultFolder() override;
  void open(const QString& folder, bool create) override;
  void pick(const QString& initialFolder, Chosen done) override;

 private:
  VideosLookup videos_;
  UrlOpener opener_;
  FolderPicker picker_;
  bool looked_ = false;
  std::optional<QString> default_;
};

}  // namespace tovrin::app
