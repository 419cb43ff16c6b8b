/*
 * Tests SessionStore against a box in memory that can be told to fail, so no keyring is needed.
 * Each test builds a box, hands it to a store, and runs the store's coroutines to their end with
 * test::run. The store is expected to treat damaged content as no session, to let a login go on
 * when the keyring is missing or refused, and to pass other storage errors to the caller.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/diag/logger.h"
#include "app/settings/session_store.h"
#include "app/tests/settings/qt_test_support.h"

namespace tovrin::app {
namespace {

// Both members are public so that a test can plant raw text, inspect what was written, or set
// failure before a call.
class FakeSecretBox : public SecureSecretBox {
 public:
  std::map<QString, QString> values;
  std::optional<base::Error> failure;  // every call fails with it

  // QCoro moves from an lvalue given to co_return, so hand it a copy.

  QCoro::Task<base::Result<std::optional<QString>>> read(QString key) override {
    if (failure) {
      co_return base::Error(*failure);
    }
    auto it = values.find(key);
    // A missing key is a success with an empty optional and not an error, which is how the store
    // can tell "nothing saved" from "storage failed".
    co_return it == values.end() ? std::optional<QString>() : std::optional<QString>(it->second);
  }
  QCoro::Task<base::Result<void>> write(QString key, QString value) override {
    if (failure) {
      co_return base::Error(*failure);
    }
    values[key] = value;
    co_return base::Result<void>();
  }
};

/// Collects the log lines of the test.
struct LogCapture {
  std::vector<QString> lines;
  // The listener captures this, so a LogCapture must stay where it was built. lines is declared
  // first and therefore exists before a record can arrive.
  LogRoot::Subscription id = LogRoot::instance().listen([this](const LogRecord& r) { lines.push_back(r.message); });
  // Runs before lines is destroyed, so no later log record can reach a dead vector.
  ~LogCapture() { LogRoot::instance().cancel(id); }
};

const Session kAnn{QUrl(QStringLiteral("https://chat.example")), QStringLiteral("ann"), QStringLiteral("tok.en")};

TEST(SessionStore, KeyPerDataFolder) {
  const QString def = QStringLiteral("/home/u/.config/tovrin-app");
  EXPECT_EQ(SessionStore::keyFor(def, def), QStringLiteral("tovrin.session"));
  // Trailing slashes do not count, so the default folder keeps the plain key however it is spelled
  // at its end.
  EXPECT_EQ(SessionStore::keyFor(def + QStringLiteral("//"), def), QStringLiteral("tovrin.session"));
  const QString other = SessionStore::keyFor(QStringLiteral("/srv/second"), def);
  EXPECT_EQ(other, QStringLiteral("tovrin.session.") + dataDirHash(QStringLiteral("/srv/second")));
  // The suffix is a 64-bit hash in hex, hence 16 digits.
  EXPECT_EQ(other.size(), QStringLiteral("tovrin.session.").size() + 16);
  // Linux paths are case-sensitive: another spelling is another installation.
  EXPECT_NE(SessionStore::keyFor(QStringLiteral("/home/u/.config/Tovrin-App"), def), QStringLiteral("tovrin.session"));
  EXPECT_EQ(dataDirHash(QStringLiteral("a/")), QStringLiteral("af63dc4c8601ec8c"));  // FNV-1a 64 of "a"
  // With no input bytes, FNV-1a returns its starting value.
  EXPECT_EQ(dataDirHash(QString()), QStringLiteral("cbf29ce484222325"));
}

TEST(SessionStore, StoresCompactJsonAndReadsItBack) {
  FakeSecretBox box;
  SessionStore store(QStringLiteral("tovrin.session"), box);
  ASSERT_EQ(test::run(store.save(kAnn)).value(), SessionSaved::stored);
  // Compared as exact text, so a change of key order or spacing in the stored form shows up here.
  EXPECT_EQ(box.values[QStringLiteral("tovrin.session")],
            QStringLiteral(R"({"server":"https://chat.example","username":"ann","token":"tok.en"})"));
  auto loaded = test::run(store.load());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value(), kAnn);

  // A dropped session keeps server and user name for the login form, and no token.
  ASSERT_TRUE(test::run(store.save(kAnn.withoutToken())).ok());
  auto dropped = test::run(store.load());
  ASSERT_TRUE(dropped.ok() && dropped.value());
  EXPECT_TRUE(dropped.value()->token.isEmpty());
  EXPECT_EQ(dropped.value()->username, QStringLiteral("ann"));
  EXPECT_FALSE(kAnn.toString().contains(QStringLiteral("tok.en")));
  EXPECT_EQ(kAnn.toString(), QStringLiteral("Session(ann @ https://chat.example)"));
}

TEST(SessionStore, DamagedContentIsNoSession) {
  // Covers text that is not JSON, a wrong top-level type, a token of the wrong type, a missing
  // token, and a server address with a space in its host. A missing token is damage, while an
  // empty one is a valid dropped session.
  const char* damaged[] = {
      "not json",
      "[1]",
      R"({"server":"https://x","username":"u","token":5})",
      R"({"server":"https://x","username":"u"})",
      R"({"server":"http://exa mple.com","username":"u","token":"t"})",
  };
  for (const char* value : damaged) {
    FakeSecretBox box;
    box.values[QStringLiteral("k")] = QString::fromUtf8(value);
    SessionStore store(QStringLiteral("k"), box);
    auto loaded = test::run(store.load());
    // The load itself succeeds: damaged content must look like a first start and not like a
    // storage failure.
    ASSERT_TRUE(loaded.ok()) << value;
    EXPECT_FALSE(loaded.value()) << value;
  }
  FakeSecretBox empty;
  SessionStore store(QStringLiteral("k"), empty);
  EXPECT_FALSE(test::run(store.load()).value());
}

TEST(SessionStore, StorageFailuresReachTheCaller) {
  FakeSecretBox box;
  // A code the store has no special handling for, so it has to arrive unchanged.
  box.failure = base::make_error("keychain_4", "access denied");
  SessionStore store(QStringLiteral("k"), box);
  auto loaded = test::run(store.load());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().code, "keychain_4");
  auto saved = test::run(store.save(kAnn));
  ASSERT_FALSE(saved.ok());
  // Logging out where the token cannot be erased is a failure, not a success.
  EXPECT_FALSE(test::run(store.save(kAnn.withoutToken())).ok());
}

TEST(SessionStore, WithoutAKeyringOrWithItRefusedTheSessionIsNotRememberedAndThatIsLoggedOnce) {
  // A missing keyring and a cancelled keyring prompt both let the login go on unremembered.
  const struct {
    const char* code;
    const char* note;
  } cases[] = {{kNoKeyring, "no secure storage"}, {kKeyringRefused, "keyring was refused"}};
  // Each round gets its own log, box and store, so the count at the end covers one code only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    LogCapture log;
    FakeSecretBox box;
    box.failure = base::make_error(c.code, "no backend");
    SessionStore store(QStringLiteral("k"), box);
    auto loaded = test::run(store.load());
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded.value());
    auto saved = test::run(store.save(kAnn));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved.value(), SessionSaved::notRemembered);
    EXPECT_TRUE(box.values.empty());
    // Clearing cannot be confirmed: an earlier run may have stored a token there.
    auto cleared = test::run(store.save(kAnn.withoutToken()));
    ASSERT_FALSE(cleared.ok());
    EXPECT_EQ(cleared.error().code, c.code);
    int notes = 0;
    for (const auto& line : log.lines) {
      EXPECT_FALSE(line.contains(QStringLiteral("tok.en")));
      notes += line.contains(QStringLiteral("not remembered")) && line.contains(QLatin1String(c.note)) ? 1 : 0;
    }
    // Load, save and clear all meet the failure, yet only one note may appear.
    EXPECT_EQ(notes, 1);
  }
}

}  // namespace
}  // namespace tovrin::app
