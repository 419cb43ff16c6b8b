#pragma once

#include <QString>

#include <optional>

#include <qcoro6/qcoro/qcorotask.h>

#include "base/result.h"

namespace tovrin::app {

/// Error code of a secret box that has no secure storage behind it on this desktop.
inline constexpr const char* kNoKeyring = "no_keyring";
/// Error code of a secret box whose keyring prompt the user cancelled or refused.
inline constexpr const char* kKeyringRefused = "keyring_refused";

/// The platform's secure storage, one text value per key. Nothing written here ever reaches a
/// plain file.
class SecureSecretBox {
 public:
  virtual ~SecureSecretBox() = default;
  /// none when nothing is stored under the key.
  virtual QCoro::Task<base::Result<std::optional<QString>>> read(QString key) = 0;
  virtual QCoro::Task<base::Result<void>> write(QString key, QString value) = 0;
};

/// The Secret Service (or KWallet) through qtkeychain, with its plain-file fallback switched off.
class KeychainSecretBox final : public SecureSecretBox {
 public:
  explicit KeychainSecretBox(QString service = QStringLiteral("tovrin"));
  QCoro::Task<base::Result<std::optional<QString>>> read(QString key) override;
  QCoro::Task<base::Result<void>> write(QString key, QString value) override;

 private:
  QString service_;
};

}  // namespace tovrin::app
