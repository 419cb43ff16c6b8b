#include <QCoro/QCoroSignal>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>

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

using Attributes = QMap<QString, QString>;

// Whether qtkeychain keeps its secrets in the Secret Service here: it does on every desktop but
// KDE's, where it goes to KWallet first.
bool secretServiceDesktop() {
  if (qEnvironmentVariableIsSet("KDE_FULL_SESSION")) {
    return false;
  }
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) {
    const QString value = qEnvironmentVariable(name);
    if (value.contains(QLatin1String("kde"), Qt::CaseInsensitive) ||
        value.contains(QLatin1String("plasma"), Qt::CaseInsensitive)) {
      return false;
    }
  }
  return true;
}

// Whether the Secret Service surely holds nothing under the key: one search of its attributes,
// locked items included, on the session bus that is already open. A job opens a connection and
// an encrypted session of its own first, which is most of a cold start's wait for the login
// screen. Any other answer (an item, an error, no service) leaves it to the job.
bool surelyNothingStored(const QString& service, const QString& key) {
  if (!secretServiceDesktop()) {
    return false;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    return false;
  }
  static const QMetaType registered = qDBusRegisterMetaType<Attributes>();
  Q_UNUSED(registered);
  QDBusMessage search = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
      QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
  search << QVariant::fromValue(Attributes{{QStringLiteral("server"), service}, {QStringLiteral("user"), key}});
  // No service is started for this: a keyring that must start is the job's to wait for.
  search.setAutoStartService(false);
  constexpr int kWaitMs = 2000;
  const QDBusMessage reply = bus.call(search, QDBus::Block, kWaitMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("aoao")) {
    return false;
  }
  for (const QVariant& list : reply.arguments()) {
    QList<QDBusObjectPath> items;
    list.value<QDBusArgument>() >> items;
    if (!items.isEmpty()) {
      return false;
    }
  }
  return true;
}

}  // namespace

KeychainSecretBox::KeychainSecretBox(QString service) : service_(std::move(service)) {}

QCoro::Task<base::Result<std::optional<QString>>> KeychainSecretBox::read(QString key) {
  if (surelyNothingStored(service_, key)) {
    co_return std::optional<QString>();
  }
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
