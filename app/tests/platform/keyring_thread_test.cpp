#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPromise>
#include <QThread>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <map>
#include <mutex>
#include <set>

#include "app/platform/keyring_thread.h"
#include "app/tests/bridge/run_task.h"
#include "app/tests/platform/gui_app.h"

namespace tovrin::app {
namespace {

using testing::run;
using testing::spinUntil;

// What the keyring holds, shared with the box made on the worker. A read looks its value up at
// once and answers when the gate opens, as a keyring slow to reply does.
struct Keyring {
  std::mutex lock;
  std::map<QString, QString> values;
  int reads = 0;
  std::set<QThread*> threads;
  QFuture<void> gate = QtFuture::makeReadyFuture();

  int readCount() {
    std::lock_guard hold(lock);
    return reads;
  }
};

class FakeKeyring final : public SecureSecretBox {
 public:
  explicit FakeKeyring(std::shared_ptr<Keyring> k) : k_(std::move(k)) {}

  QCoro::Task<base::Result<std::optional<QString>>> read(QString key) override {
    std::optional<QString> found;
    QFuture<void> gate;
    {
      std::lock_guard hold(k_->lock);
      ++k_->reads;
      k_->threads.insert(QThread::currentThread());
      if (key == QLatin1String("broken")) {
        co_return base::make_error("keychain_5", "the keyring failed");
      }
      if (const auto it = k_->values.find(key); it != k_->values.end()) {
        found = it->second;
      }
      gate = k_->gate;
    }
    co_await gate;
    co_return found;
  }

  QCoro::Task<base::Result<void>> write(QString key, QString value) override {
    std::lock_guard hold(k_->lock);
    k_->threads.insert(QThread::currentThread());
    k_->values[key] = value;
    co_return base::Result<void>();
  }

 private:
  std::shared_ptr<Keyring> k_;
};

KeyringThreadBox::MakeBox fakeOf(const std::shared_ptr<Keyring>& k) {
  return [k] { return std::make_unique<FakeKeyring>(k); };
}

std::optional<QString> valueOf(QCoro::Task<base::Result<std::optional<QString>>> reading) {
  const auto read = run(std::move(reading));
  EXPECT_TRUE(read.ok());
  return read ? read.value() : std::nullopt;
}

const QString kLogin = QStringLiteral("tovrin.session");

// The keyring client keeps one job queue per process on the thread of its first job: a box made
// after another one ended must still use that same thread.
TEST(KeyringThreadBox, EveryBoxRunsOnTheOneKeyringThreadAndPassesItsFailuresOn) {
  test::ensureGuiApp();
  auto k = std::make_shared<Keyring>();
  {
    KeyringThreadBox box(fakeOf(k));
    EXPECT_EQ(valueOf(box.read(kLogin)), std::nullopt);
    ASSERT_TRUE(run(box.write(kLogin, QStringLiteral("stored"))).ok());
  }
  {
    KeyringThreadBox box(fakeOf(k));
    EXPECT_EQ(valueOf(box.read(kLogin)), QStringLiteral("stored"));
    const auto broken = run(box.read(QStringLiteral("broken")));
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().code, "keychain_5");
  }
  ASSERT_EQ(k->threads.size(), 1u);
  EXPECT_NE(*k->threads.begin(), QThread::currentThread());
}

TEST(KeyringThreadBox, TheFirstReadOfTheKeyReadAheadTakesTheEarlyAnswerAndLaterReadsAskAgain) {
  test::ensureGuiApp();
  auto k = std::make_shared<Keyring>();
  k->values[kLogin] = QStringLiteral("stored");
  KeyringThreadBox box(fakeOf(k), kLogin);
  ASSERT_TRUE(spinUntil([&] { return k->readCount() == 1; }));
  {
    std::lock_guard hold(k->lock);
    k->values[kLogin] = QStringLiteral("changed by another program");
  }
  EXPECT_EQ(valueOf(box.read(kLogin)), QStringLiteral("stored"));
  EXPECT_EQ(k->readCount(), 1);
  EXPECT_EQ(valueOf(box.read(kLogin)), QStringLiteral("changed by another program"));
  EXPECT_EQ(valueOf(box.read(QStringLiteral("other"))), std::nullopt);
  EXPECT_EQ(k->readCount(), 3);
}

TEST(KeyringThreadBox, AWriteBeforeTheFirstReadIsNotUndoneByTheEarlyAnswer) {
  test::ensureGuiApp();
  auto k = std::make_shared<Keyring>();
  QPromise<void> gate;
  k->values[kLogin] = QStringLiteral("old");
  k->gate = gate.future();
  gate.start();
  KeyringThreadBox box(fakeOf(k), kLogin);
  // The early read has looked and waits for its answer to go out.
  ASSERT_TRUE(spinUntil([&] { return k->readCount() == 1; }));
  ASSERT_TRUE(run(box.write(kLogin, QStringLiteral("new"))).ok());
  gate.finish();
  EXPECT_EQ(valueOf(box.read(kLogin)), QStringLiteral("new"));
}

}  // namespace
}  // namespace tovrin::app
