#pragma once

#include <QNetworkAccessManager>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "app/l10n/app_localizations.h"
#include "base/clock.h"
#include "tovrin/version.h"

namespace tovrin::app {

/// The running version of the application.
inline const QString kCurrentVersion = QString::fromLatin1(kProductVersion);

/// The update manifest, as read from `/dl/app/version.json`.
struct AppManifest {
  QString version;
  QUrl url;
  QString sha256;  // lower case
  std::int64_t size = 0;
  QString date;
  QStringList notes;
  QStringList notesUk;

  const QStringList& notesFor(AppLanguage language) const {
    return language == AppLanguage::uk && !notesUk.isEmpty() ? notesUk : notes;
  }
  bool operator==(const AppManifest&) const = default;

  /// Reads the manifest document; throws ManifestFormatError with the message of the check.
  static AppManifest fromJson(const QByteArray& body);
};

/// A manifest that does not read ("manifest is not an object", "manifest field \"size\"", ...).
struct ManifestFormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class RefusedKind { redirect, foreignFile };

/// A refused manifest check.
class ManifestRefused : public std::exception {
 public:
  ManifestRefused(RefusedKind kind, std::optional<int> status = std::nullopt,
                  std::optional<QString> target = std::nullopt);
  RefusedKind kind() const { return kind_; }
  std::optional<int> status() const { return status_; }
  /// Host followed by path of the redirect's Location; none when missing or without a host.
  const std::optional<QString>& target() const { return target_; }
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }
  bool operator==(const ManifestRefused& o) const {
    return kind_ == o.kind_ && status_ == o.status_ && target_ == o.target_;
  }

 private:
  RefusedKind kind_;
  std::optional<int> status_;
  std::optional<QString> target_;
  std::string what_;
};

/// The largest manifest body read; a manifest is a few hundred bytes of fields and notes.
inline constexpr qint64 kMaxManifestBytes = 1 << 20;
/// The largest package offered: a size past it is refused with the manifest, before the user is
/// asked, so no download can run on towards a size no build has.
inline constexpr std::int64_t kMaxPackageBytes = std::int64_t(2) << 30;

/// Time limits of the manifest request: to the reply's head, then for the body.
inline constexpr std::int64_t kManifestHeadMs = 15000;
inline constexpr std::int64_t kManifestBodyMs = 15000;

/// An address we may talk to over plain HTTP: the loopback interface only (tests and the local
/// server). Everything else must be https.
bool isLoopbackServer(const QUrl& url);

/// The manifest request. None when the server has no manifest (404) or is not https; throws
/// ManifestRefused, ManifestFormatError, TimeoutFailure or an HTTP failure. Never follows a redirect.
QCoro::Task<std::optional<AppManifest>> fetchManifest(QNetworkAccessManager& client, base::Timers& timers, QUrl server,
                                                      QString path = QStringLiteral("/dl/app/version.json"));

/// Whether a version text (major.minor.patch, digits only) is newer than `current`.
bool isNewer(const QString& version, const QString& current = kCurrentVersion);
/// The text is major.minor.patch with digits only, so it may name a file or folder.
bool isPlainVersion(const QString& version);

}  // namespace tovrin::app
