#include "app/platform/keyring_thread.h"

#include <QCoreApplication>
#include <QPromise>

#include <QCoro/QCoroFuture>

#include <exception>

namespace tovrin::app {

namespace {

using Box = std::shared_ptr<std::unique_ptr<SecureSecretBox>>;

QThread* runningKeyringThread = nullptr;

// qtkeychain queues the jobs of the whole process on the thread of its first job, so every box
// shares one thread, from the first box until the application object goes.
QThread* keyringThread() {
  static QThread* thread = [] {
    auto* t = new QThread;
    t->setObjectName(QStringLiteral("keyring"));
    runningKeyringThread = t;
    qAddPostRoutine([] {
      runningKeyringThread->quit();
      runningKeyringThread->wait();
    });
    return t;
  }();
  if (!thread->isRunning()) {
    thread->start();
  }
  return thread;
}

// Runs on the worker. The task's frame ends by itself once the promise is kept.
template <typename T, typename Call>
QCoro::Task<void> keep(std::shared_ptr<QPromise<T>> promise, SecureSecretBox* inner, Call call) {
  try {
    auto running = call(*inner);
    promise->addResult(co_await std::move(running));
  } catch (...) {
    promise->setException(std::current_exception());
  }
  promise->finish();
}

template <typename T, typename Call>
QFuture<T> onWorker(QObject* worker, Box box, KeyringThreadBox::MakeBox make, Call call) {
  auto promise = std::make_shared<QPromise<T>>();
  promise->start();
  QFuture<T> future = promise->future();
  QMetaObject::invokeMethod(
      worker,
      [promise, box, make, call] {
        if (!*box) {
          *box = make();
        }
        keep(promise, box->get(), call);
      },
      Qt::QueuedConnection);
  return future;
}

}  // namespace

KeyringThreadBox::KeyringThreadBox(MakeBox make, std::optional<QString> readAhead)
    : make_(std::move(make)),
      worker_(new QObject),
      box_(std::make_shared<std::unique_ptr<SecureSecretBox>>()),
      aheadKey_(std::move(readAhead)) {
  worker_->moveToThread(keyringThread());
  if (aheadKey_) {
    ahead_ = startRead(*aheadKey_);
  }
}

KeyringThreadBox::~KeyringThreadBox() {
  for (QFuture<void>& call : running_) {
    call.waitForFinished();
  }
  // The box and its jobs belong to the keyring thread: they end there, unless it ended first.
  Box box = box_;
  QObject* worker = worker_;
  const auto drop = [box, worker] {
    box->reset();
    delete worker;
  };
  if (worker_->thread()->isRunning()) {
    QMetaObject::invokeMethod(worker_, drop, Qt::BlockingQueuedConnection);
  } else {
    drop();
  }
}

void KeyringThreadBox::track(QFuture<void> call) {
  running_.removeIf([](const QFuture<void>& f) { return f.isFinished(); });
  running_.append(std::move(call));
}

QFuture<KeyringThreadBox::ReadResult> KeyringThreadBox::startRead(QString key) {
  QFuture<ReadResult> reading =
      onWorker<ReadResult>(worker_, box_, make_, [key](SecureSecretBox& box) { return box.read(key); });
  track(QFuture<void>(reading));
  return reading;
}

QCoro::Task<KeyringThreadBox::ReadResult> KeyringThreadBox::read(QString key) {
  std::optional<QFuture<ReadResult>> reading;
  if (ahead_ && key == aheadKey_) {
    reading.swap(ahead_);
  } else {
    reading = startRead(std::move(key));
  }
  co_return co_await *reading;
}

QCoro::Task<base::Result<void>> KeyringThreadBox::write(QString key, QString value) {
  // A read still running may answer with what was there before this write.
  if (key == aheadKey_) {
    ahead_.reset();
  }
  QFuture<base::Result<void>> writing = onWorker<base::Result<void>>(
      worker_, box_, make_, [key, value](SecureSecretBox& box) { return box.write(key, value); });
  track(QFuture<void>(writing));
  co_return co_await writing;
}

std::shared_ptr<SecureSecretBox> desktopKeyring(QString readAhead) {
  return std::make_shared<KeyringThreadBox>([] { return std::make_unique<KeychainSecretBox>(); }, std::move(readAhead));
}

}  // namespace tovrin::app
