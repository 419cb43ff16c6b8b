/*
 * Exercises the file-backed store through its public calls, on a temporary folder per test.
 * Covered are the outcomes a read can have, a damaged file that must survive untouched, writers
 * competing from several threads, and waiting for a lock held elsewhere. Error messages are
 * checked only for the operation word they start with, as the rest depends on the system.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "os/registry/registry.h"

namespace tovrin::os::registry {
namespace {

namespace fs = std::filesystem;

class RegistryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name give each test its own store, so runs side by side do not share a
    // lock.
    dir_ = fs::temp_directory_path() / ("tovrin-registry-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RegistryStore, ValuesRoundTripByTypeAndDisappearWhenRemoved) {
  Registry reg(dir_ / "data");
  // No file exists yet, and that reads as a missing key, not as an error.
  EXPECT_EQ(reg.read(Root::CurrentUser, "Software\\A", "v", Type::String).value().kind, ReadValue::Kind::NoKey);
  ASSERT_TRUE(reg.write("Software\\A", "v", Type::Binary, Bytes{1, 2, 0, 255}).ok());
  ASSERT_TRUE(reg.write("Software\\A", "w", Type::Dword, Bytes{3, 0, 0, 0}).ok());
  auto v = reg.read(Root::CurrentUser, "Software\\A", "v", Type::Binary).value();
  EXPECT_EQ(v.kind, ReadValue::Kind::Found);
  EXPECT_EQ(v.data, (Bytes{1, 2, 0, 255}));
  // The same name under another type is told apart from a missing name, which the next line
  // checks.
  EXPECT_EQ(reg.read(Root::CurrentUser, "Software\\A", "v", Type::String).value().kind, ReadValue::Kind::OtherType);
  EXPECT_EQ(reg.read(Root::CurrentUser, "Software\\A", "x", Type::String).value().kind, ReadValue::Kind::NoValue);
  // write() puts values under the current user only, so the other root has no such key.
  EXPECT_EQ(reg.read(Root::LocalMachine, "Software\\A", "v", Type::Binary).value().kind, ReadValue::Kind::NoKey);
  // Another store object on the same folder sees the file.
  EXPECT_EQ(Registry(dir_ / "data").read(Root::CurrentUser, "Software\\A", "w", Type::Dword).value().data,
            (Bytes{3, 0, 0, 0}));
  bool key_found = false;
  ASSERT_TRUE(reg.remove("Software\\A", "v", &key_found).ok());
  EXPECT_TRUE(key_found);
  // The key still holds "w", so only the value is reported missing.
  EXPECT_EQ(reg.read(Root::CurrentUser, "Software\\A", "v", Type::Binary).value().kind, ReadValue::Kind::NoValue);
  ASSERT_TRUE(reg.remove("Software\\Missing", "v", &key_found).ok());
  // The flag was true from the call before, so this also shows that remove() resets it.
  EXPECT_FALSE(key_found);
  EXPECT_FALSE(fs::exists(reg.file().string() + ".tmp"));
}

// The text breaks off inside an object, so it cannot be parsed. Reading and writing must both
// fail, and the last check compares the raw file to show that the failed write replaced nothing.
TEST_F(RegistryStore, ADamagedStoreIsReportedAndNeverOverwritten) {
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "registry.json") << "{\"HKEY_CURRENT_USER\": {"; }
  Registry reg(dir_);
  auto r = reg.read(Root::CurrentUser, "K", "v", Type::String);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(r.error().message.rfind("open key: ", 0), 0u) << r.error().message;
  auto w = reg.write("K", "v", Type::String, Bytes{0, 0});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message.rfind("create key: ", 0), 0u);
  std::ifstream in(dir_ / "registry.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"HKEY_CURRENT_USER\": {");
}

// Four threads write ten values each under names that do not overlap: 0 to 9, 100 to 109, 200 to
// 209 and 300 to 309. Each write replaces the whole file, so a load and save not covered by one
// lock would drop values another thread had just added, and a read below would miss them.
TEST_F(RegistryStore, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([this, t] {
      // Each thread has its own object, so nothing but the lock file coordinates them. flock works
      // between separate opens of a file, even within one process.
      Registry reg(dir_);
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(
            reg.write("K", std::to_string(t * 100 + i), Type::Binary, Bytes{static_cast<std::uint8_t>(i)}).ok());
      }
    });
  }
  for (auto& w : writers)
    w.join();
  Registry reg(dir_);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(reg.read(Root::CurrentUser, "K", std::to_string(t * 100 + i), Type::Binary).value().kind,
                ReadValue::Kind::Found);
}

// Another holder of the store's lock: a writer of another process, slow on a busy machine.
class LockHolder {
 public:
  // Creates the folder first, since the lock file may be wanted before any store exists. It tries
  // only once, so the test must check locked() before relying on it.
  explicit LockHolder(const fs::path& store) {
    fs::create_directories(store.parent_path());
    fd_ = ::open((store.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~LockHolder() { release(); }
  bool locked() const { return locked_; }
  // Closing the only descriptor gives up the lock. Setting it to -1 lets the destructor call this
  // again without closing a number that may have been reused. locked() keeps telling whether the
  // lock was ever obtained.
  void release() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// A writer waits for a holder however long an honest write takes, and fails only on a lock that
// stays held past its bound, leaving the store as it was.
TEST_F(RegistryStore, AWriterWaitsForASlowHolderAndReportsOnlyAStuckLock) {
  Registry reg(dir_);
  {
    LockHolder holder(reg.file());
    ASSERT_TRUE(holder.locked());
    // The write runs on a thread of its own, because it blocks until the holder lets go and this
    // thread has to do the releasing.
    auto writing = std::async(std::launch::async, [&] {
      return reg.write("K", "slow", Type::Dword, Bytes{7, 0, 0, 0});
    });
    // Held well past a second, as fsyncs under load can hold it.
    EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout)
        << "the write went on while another held the lock";
    // Must come before get(), which would otherwise sit through the writer's full 30-second wait
    // and receive an error.
    holder.release();
    const base::Result<void> written = writing.get();
    EXPECT_TRUE(written.ok()) << written.error().message;
  }
  EXPECT_EQ(reg.read(Root::CurrentUser, "K", "slow", Type::Dword).value().data, (Bytes{7, 0, 0, 0}));

  LockHolder stuck(reg.file());
  ASSERT_TRUE(stuck.locked());
  // Shortens the wait from 30 seconds to 200 ms, so the two failures below take well under a
  // second in all.
  reg.set_lock_wait(std::chrono::milliseconds(200));
  const base::Result<void> refused = reg.write("K", "stuck", Type::Dword, Bytes{1, 0, 0, 0});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.rfind("create key: ", 0), 0u) << refused.error().message;
  // Reads take the same exclusive lock, so a stuck holder fails them too, even for a value that is
  // stored.
  const base::Result<ReadValue> unread = reg.read(Root::CurrentUser, "K", "slow", Type::Dword);
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error().message.rfind("open key: ", 0), 0u) << unread.error().message;
  stuck.release();
  // "K" exists from the first write, so NoValue shows that the refused write left no trace of its
  // own.
  EXPECT_EQ(reg.read(Root::CurrentUser, "K", "stuck", Type::Dword).value().kind, ReadValue::Kind::NoValue);
}

}  // namespace
}  // namespace tovrin::os::registry
