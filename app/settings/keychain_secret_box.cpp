#include <QCoro/QCoroSignal>

#include <memory>

#include <qt6keychain/keychain.h>

#include "app/settings/secure_secret_box.h"

namespace tovrin::app {

namespace {

base::Error errorOf(const QKeychain::Job& job) {
  if (job.error() == QKeychain::NoBackendAvailable || job.error() == QKeychain::NotImplemented) {
    return base::make_error(kNoKeyring, job.errorString().toStdString());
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
    co_return errorOf(*job);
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
    co_return errorOf(*job);
  }
  co_return base::Result<void>();
}

}  // namespace tovrin::app
