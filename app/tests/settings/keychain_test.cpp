/*
 * Runs SessionStore on a real KeychainSecretBox instead of a fake: it saves a session, loads it
 * back, then overwrites it with one that has no token.
 */
#include <gtest/gtest.h>

#include "app/settings/secure_secret_box.h"
#include "app/settings/session_store.h"
#include "app/tests/settings/qt_test_support.h"

namespace tovrin::app {
namespace {

// The real Secret Service path; run under with_keyring.sh, which provides a private keyring.
TEST(KeychainSecretBox, StoresReplacesAndReadsASessionInTheKeyring) {
  KeychainSecretBox box(QStringLiteral("tovrin-test"));
  SessionStore store(QStringLiteral("tovrin.session.test"), box);
  // Reading first shows whether a keyring can be reached. Only kNoKeyring skips the test; another
  // error fails it.
  auto probe = test::run(box.read(store.key()));
  if (!probe.ok() && probe.error().code == kNoKeyring) {
    GTEST_SKIP() << "no keyring on this session bus";
  }
  ASSERT_TRUE(probe.ok()) << probe.error().message;

  Session ann{QUrl(QStringLiteral("https://chat.example")), QStringLiteral("ann"), QStringLiteral("secret-token")};
  auto saved = test::run(store.save(ann));
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved.value(), SessionSaved::stored);
  EXPECT_EQ(test::run(store.load()).value(), ann);

  // Saving under the same key must replace the old entry, or the earlier token would come back.
  ASSERT_TRUE(test::run(store.save(ann.withoutToken())).ok());
  auto dropped = test::run(store.load());
  ASSERT_TRUE(dropped.ok() && dropped.value());
  EXPECT_TRUE(dropped.value()->token.isEmpty());
}

}  // namespace
}  // namespace tovrin::app
