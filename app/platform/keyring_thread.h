#pragma once

#include <QFuture>
#include <QList>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>

#include "app/settings/secure_secret_box.h"

namespace tovrin::app {

/// A secret box whose calls all run on the keyring's own thread: the keyring's D-Bus round trips and
/// the first load of its client library never hold up the event loop. One key can be read ahead
/// from construction on, so that start-up has the stored login by the time it decides the first
/// view; a write before that first read drops the early answer.
class KeyringThreadBox final : public SecureSecretBox {
 public:
  using MakeBox = std::function<std::unique_ptr<SecureSecretBox>()>;
  using ReadResult = base::Result<std::optional<QString>>;

  /// `make` builds the real box on the worker, where it is used and destroyed.
  explicit KeyringThreadBox(MakeBox make, std::optional<QString> readAhead = std::nullopt);
  /// Waits for the calls still running.
  ~KeyringThreadBox() override;

  KeyringThreadBox(const KeyringThreadBox&) = delete;
  KeyringThreadBox& operator=(const KeyringThreadBox&) = delete;

  QCoro::Task<ReadResult> read(QString key) override;
  QCoro::Task<base::Result<void>> write(QString key, QString value) override;

 private:
  QFuture<ReadResult> startRead(QString key);
  void track(QFuture<void> call);

  MakeBox make_;
  QObject* worker_ = nullptr;
  std::shared_ptr<std::unique_ptr<SecureSecretBox>> box_;
  std::optional<QString> aheadKey_;
  std::optional<QFuture<ReadResult>> ahead_;
  QList<QFuture<void>> running_;
};

/// The desktop keyring on its own thread, reading `readAhead` from now on.
std::shared_ptr<SecureSecretBox> desktopKeyring(QString readAhead);

}  // namespace tovrin::app
