#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <memory>

#include <qt6keychain/keychain.h>

#include "app/settings/secure_secret_box.h"

namespace tovrin::app {

namespace {

base::Error errorOf(const QKeychain::Job& job) {
  if (job.error() == QKeychain::NoBackendAvailable || job.error() == QKeychain::NotImplemented) {
    return base::make_error(kNoKeyring, job.errorString().toStdString());
  }
  // Cancelling the prompt that creates the default keyring leaves no collection to write to.
  const bool noCollection = job.error() == QKeychain::OtherError &&
                            job.errorString().contains(QLatin1String("/org/freedesktop/secrets/collection/"));
  if (job.error() == QKeychain::AccessDeniedByUser || noCollection) {
    return base::make_error(kKeyringRefused, job.errorString().toStdString());
  }
  return base::make_error("keychain_" + std::to_string(int(job.error())), job.errorString().toStdString());
}

template <typename J>
std::unique_ptr<J, void (*)(J*)> makeJob(const QString& service, const QString& key) {
  auto job = std::unique_ptr<J, void (*)(J*)>(new J(service), [](J* j) { j->deleteLater(); });
  job->setAutoDelete(false);
  // Without a keyring qtkeychain could keep secrets in a plain settings file; never allow that.
  job->setInsecureFallback(false);
  job->setKey(key);
  return job;
}

/// Whether a keyring service is running or can be started on the session bus. Without one,
/// qtkeychain only reports a generic failure, which must not read as a broken keyring.
bool keyringReachable() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || bus.interface() == nullptr) {
    return false;
  }
  const QStringList services = {QStringLiteral("org.freedesktop.secrets"), QStringLiteral("org.kde.kwalletd5"),
                                QStringLiteral("org.kde.kwalletd6")};
  for (const QString& name : services) {
    if (bus.interface()->isServiceRegistered(name).value()) {
      return true;
    }
  }
  // The list of services the bus could start is long to make: asked only when none runs.
  QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
  if (!activatable.isValid()) {
    return false;
  }
  for (const QString& name : services) {
    if (activatable.value().contains(name)) {
      return true;
    }
  }
  return false;
}

// What a failed job means. The bus is asked only then: a keyring that answers needs no asking,
// and the asking takes longer than the read.
base::Error failureOf(const QKeychain::Job& job) {
  if (!keyringReachable()) {
    return base::make_error(kNoKeyring, "no keyring service on the session bus");
  }
  return errorOf(job);
}

}  // namespace

KeychainSecretBox::KeychainSecretBox(QString service) : service_(std::move(service)) {}

QCoro::Task<base::Result<std::optional<QString>>> KeychainSecretBox::read(QString key) {
  auto job = makeJob<QKeychain::ReadPasswordJob>(service_, key);
  // Listen before starting: a job may finish inside start().
  auto finished = qCoro(job.get(), &QKeychain::Job::finished);
  job->start();
  co_await finished;
  if (job->error() == QKeychain::EntryNotFound) {
    co_return std::optional<QString>();
  }
  if (job->error() != QKeychain::NoError) {
    co_return failureOf(*job);
  }
  co_return std::optional<QString>(job->textData());
}

QCoro::Task<base::Result<void>> KeychainSecretBox::write(QString key, QString value) {
  auto job = makeJob<QKeychain::WritePasswordJob>(service_, key);
  job->setTextData(value);
  auto finished = qCoro(job.get(), &QKeychain::Job::finished);
  job->start();
  co_await finished;
  if (job->error() != QKeychain::NoError) {
    co_return failureOf(*job);
  }
  co_return base::Result<void>();
}

}  // namespace tovrin::app
