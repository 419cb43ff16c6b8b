/*
 * Checks how a session is dropped, by logout or by rejection from the server. The fake steps write
 * their names into one list, so the tests can compare the whole order, and they keep what was
 * shown and saved. The generation is raised before the first wait, which makes tickets held by
 * older work stale. The drop then runs from the push logout through closing the connections and
 * clearing the state to the login screen, and finally to the store. Without a current session, the
 * steps that need one are skipped.
 */
#include "app/controller/session_drop.h"
#include "app/settings/secure_secret_box.h"

#include <gtest/gtest.h>

#include "app/copy/lines.h"
#include "app/tests/controller/log_lines.h"
#include "base/fake_time.h"
#include "base/timer_await.h"

namespace tovrin::app {
namespace {

class Steps final : public DropSteps {
 public:
  explicit Steps(base::Timers& timers) : timers_(timers) {}
  QStringList calls;
  std::optional<Session> current = Session{QUrl("https://chat.example.org"), "ann", "tok-1"};
  int unsent = 0;
  std::optional<base::Error> saveError;
  std::optional<Session> saved;
  std::optional<UserLine> notice, errorLine;
  std::int64_t pushMs = 0;

  std::optional<Session> session() override { return current; }
  QCoro::Task<void> pushLoggedOut() override {
    calls << "push";
    if (pushMs > 0)
      co_await base::delay(timers_, pushMs);
  }
  void detailedLogsLoggedOut() override { calls << "detailedLogs"; }
  void presenceLinkLost() override { calls << "presence"; }
  void closeStreamSession() override { calls << "streams"; }
  void closeVoiceSession() override { calls << "voice"; }
  // The comma records the step first and then returns the number of unsent items.
  int endOutbox() override { return calls << "outbox", unsent; }
  void closeLink() override { calls << "link"; }
  void forgetPendingMutes() override { calls << "pendingMutes"; }
  // From here on session() returns nothing, so whatever the later store step needs must have been
  // read before this one.
  void clearSession() override {
    calls << "session";
    current.reset();
  }
  void resetSessionState() override { calls << "state"; }
  void stopVoicePlayer() override { calls << "voicePlayer"; }
  void showLogin(std::optional<UserLine> n, std::optional<UserLine> e) override {
    calls << "login";
    notice = n;
    errorLine = e;
  }
  QCoro::Task<base::Result<SessionSaved>> saveSession(Session s) override {
    calls << "store";
    // Recorded before the error is returned, so a test can see what was to be saved even when the
    // save fails.
    saved = s;
    if (saveError)
      co_return *saveError;
    co_return SessionSaved::stored;
  }

 private:
  base::Timers& timers_;
};

QCoro::Task<void> drop(SessionDrop& d, std::optional<UserLine> notice, bool& done) {
  co_await d._dropSession(notice);
  done = true;
}

TEST(SessionDrop, OrderAndWhatSurvives) {
  base::FakeTime time;
  Steps steps(time);
  SessionGeneration generation;
  const auto ticket = generation.ticket();
  SessionDrop d(steps, generation);
  bool done = false;
  drop(d, std::nullopt, done);
  // Without a push delay no step suspends, so the whole drop has run by the time the call returns.
  ASSERT_TRUE(done);
  // Push comes first, while the session still exists. The store comes after the login screen, so a
  // slow or failing store cannot keep the user from seeing it.
  EXPECT_EQ(steps.calls, (QStringList{"push", "detailedLogs", "presence", "streams", "voice", "outbox", "link",
                                      "pendingMutes", "session", "state", "voicePlayer", "login", "store"}));
  EXPECT_FALSE(ticket.current()) << "work of the old session must land nowhere";
  ASSERT_TRUE(steps.saved);
  // The server address and the user name are kept; saving an empty token is what erases the stored
  // one.
  EXPECT_EQ(*steps.saved, (Session{QUrl("https://chat.example.org"), "ann", QString()}));
  EXPECT_FALSE(steps.notice);
  EXPECT_FALSE(steps.errorLine);

  // Without a session the state is still reset, but neither push nor the store is asked.
  steps.calls.clear();
  done = false;
  // The first drop has cleared the current session, so this second one runs without any.
  drop(d, std::nullopt, done);
  EXPECT_TRUE(done);
  EXPECT_FALSE(steps.calls.contains("push"));
  EXPECT_FALSE(steps.calls.contains("store"));
  EXPECT_TRUE(steps.calls.contains("state"));
}

TEST(SessionDrop, RejectionPicksItsNotice) {
  const struct {
    std::optional<QString> reason;
    UserLine notice;
  } cases[] = {{QString("password_reset"), passwordResetOtherDeviceLine()},
               {QString("revoked"), loggedOutLine()},
               {std::nullopt, loggedOutLine()}};
  for (const auto& c : cases) {
    base::FakeTime time;
    Steps steps(time);
    SessionGeneration generation;
    SessionDrop d(steps, generation);
    d.sessionRejected(c.reason);
    EXPECT_EQ(steps.notice, c.notice) << c.reason.value_or("none").toStdString();
    EXPECT_EQ(generation.value(), 1u);
  }
  base::FakeTime time;
  Steps steps(time);
  steps.current.reset();
  SessionGeneration generation;
  // Rejection without a session returns before the generation is raised, so tickets already handed
  // out stay current.
  SessionDrop(steps, generation).sessionRejected(QString("password_reset"));
  EXPECT_TRUE(steps.calls.isEmpty()) << "nothing to reject without a session";
  EXPECT_EQ(generation.value(), 0u);
}

TEST(SessionDrop, TheLoginScreenShowsOnlyTheNoticeWhateverWasLeftBehind) {
  struct Case {
    const char* name;
    int unsent;
    std::optional<base::Error> saveError;
  };
  // Neither unsent items nor a failed save may add an error line to the login screen. The locked
  // keyring leaves a log line instead, since the token could not be erased.
  const Case cases[] = {
      {"unsent items", 2, std::nullopt},
      {"token not erased", 0, base::Error{"keyring_locked", "locked"}},
      {"both", 1, base::Error{"keyring_locked", "locked"}},
      // Without a keyring nothing was ever stored: only an info line, no warning.
      {"no keyring", 0, base::Error{kNoKeyring, "no keyring service on the session bus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogLines log;
    base::FakeTime time;
    Steps steps(time);
    steps.unsent = c.unsent;
    steps.saveError = c.saveError;
    SessionGeneration generation;
    SessionDrop d(steps, generation);
    bool done = false;
    drop(d, loggedOutLine(), done);
    ASSERT_TRUE(done);
    EXPECT_EQ(steps.notice, loggedOutLine());
    EXPECT_EQ(steps.errorLine, std::nullopt) << "nothing may cover the logged-out line";
    // The save ends after the login screen is up, so a single call also shows that a late failure
    // does not bring the screen up again.
    EXPECT_EQ(steps.calls.count("login"), 1);
    const bool locked = c.saveError && c.saveError->code == "keyring_locked";
    EXPECT_EQ(log.count("app: session not cleared: keyring_locked"), locked ? 1 : 0);
    EXPECT_EQ(log.count("app: session not cleared: no_keyring"), 0);
  }
}

TEST(SessionDrop, AGenerationTicketFromBeforeTheAwaitIsStale) {
  base::FakeTime time;
  Steps steps(time);
  // The push logout now suspends for 1000 ms, which lets the test look at the state in the middle
  // of the drop.
  steps.pushMs = 1000;
  SessionGeneration generation;
  SessionDrop d(steps, generation);
  const auto before = generation.ticket();
  bool done = false;
  drop(d, std::nullopt, done);
  EXPECT_FALSE(before.current()) << "raised before the first wait";
  EXPECT_FALSE(done);
  // Every later step waits for the push logout to finish, although the old tickets are already
  // stale.
  EXPECT_EQ(steps.calls, QStringList{"push"});
  time.advance(1000);
  EXPECT_TRUE(done);
  // The generation is not raised again in a way that would block new work: a ticket taken now is
  // current.
  EXPECT_TRUE(generation.ticket().current());
}

}  // namespace
}  // namespace tovrin::app
