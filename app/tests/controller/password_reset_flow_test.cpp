/*
 * Checks PasswordResetFlow from asking for a reset, through polling for a decision, to setting the
 * new password. ResetRig plays the server: a test queues answers, the flow makes its calls, and
 * the fake clock delivers each answer after a lag. Nothing moves until a test advances the time,
 * so the moments between a call and its answer can be examined and disturbed by a cancel or a new
 * ask. Answers must be queued before the call that takes them, except for polls.
 */
#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "app/controller/password_reset_flow.h"
#include "app/copy/error_context.h"
#include "app/copy/error_lines.h"
#include "app/copy/failure.h"
#include "app/copy/lines.h"
#include "app/net/api_exception.h"
#include "app/tests/controller/log_lines.h"
#include "base/fake_time.h"
#include "base/timer_await.h"

namespace tovrin::app {
namespace {

constexpr std::int64_t kLag = 100;

template <typename T>
using Reply = std::variant<T, ApiException>;

// The reply is taken by value because the coroutine still needs it after the delay. An
// ApiException is thrown when the lag is over, so the flow meets it while awaiting, as it would a
// failed request.
template <typename T>
QCoro::Task<T> answer(base::Timers& timers, Reply<T> reply, std::int64_t lag) {
  co_await base::delay(timers, lag);
  if (auto* e = std::get_if<ApiException>(&reply))
    throw *e;
  co_return std::get<T>(reply);
}

PasswordResetState state(PasswordResetStatus s, std::optional<QString> by = std::nullopt) {
  PasswordResetState st;
  st.state = s;
  st.decidedBy = std::move(by);
  return st;
}

PasswordResetAsked asked(QString id = "r1", QString code = "123456") {
  PasswordResetAsked a;
  a.id = std::move(id);
  a.code = std::move(code);
  a.expiresInSecs = 900;
  return a;
}

AuthResponse login(QString token) {
  AuthResponse a;
  a.token = std::move(token);
  a.user.id = 7;
  a.user.username = "ann";
  return a;
}

// The message is fixed to "m", which is why the expected error lines are built from a Failure with
// the same text.
ApiException apiError(std::int64_t status, QString code) {
  return ApiException(status, std::move(code), "m");
}

// A server whose answers are queued by the test and come back kLag (or stateLag) later.
struct ResetRig {
  base::FakeTime time;
  // Declared after time, since it is built with that clock and must be destroyed before it.
  PasswordResetFlow flow{time};
  std::deque<Reply<PasswordResetAsked>> asks;
  std::deque<Reply<PasswordResetState>> states;
  std::deque<Reply<AuthResponse>> completes;
  QStringList askedNames;
  QStringList polledIds;
  QStringList sentPasswords;
  // Read when a poll is made, so a change affects later polls and leaves one under way as it was.
  std::int64_t stateLag = kLag;
  int changes = 0;

  ResetRig() {
    QObject::connect(&flow, &PasswordResetFlow::changed, [this] { ++changes; });
  }

  // Each call notes its argument, takes the front answer from its queue and returns it late. asks
  // and completes must not be empty at that point, as front() on an empty deque is undefined.
  ResetCalls calls() {
    return ResetCalls{
        [this](QString name) {
          askedNames << name;
          auto r = asks.front();
          asks.pop_front();
          return answer(time, r, kLag);
        },
        [this](QString id) {
          polledIds << id;
          // With nothing queued a poll answers pending, so tests can let the timer run on without
          // preparing an answer for each tick.
          auto r = states.empty() ? Reply<PasswordResetState>(state(PasswordResetStatus::pending)) : states.front();
          if (!states.empty())
            states.pop_front();
          return answer(time, r, stateLag);
        },
        [this](QString id, QString password) {
          sentPasswords << id + ":" + password;
          auto r = completes.front();
          completes.pop_front();
          return answer(time, r, kLag);
        },
    };
  }

  void askAnswered(Reply<PasswordResetAsked> reply) {
    asks.push_back(std::move(reply));
    flow.ask(calls(), "ann");
    // The answer, and as long again: each later poll() then ends just as a state answer lands.
    time.advance(2 * kLag);
  }

  // One poll tick and its answer.
  void poll(Reply<PasswordResetState> reply) {
    // With the ask at 0, its answer comes at 100 and the clock stands at 200. The first tick is at
    // 100 + kPollMs and its answer at 200 + kPollMs, exactly where this advance ends.
    states.push_back(std::move(reply));
    time.advance(PasswordResetFlow::kPollMs);
  }
};

// Two levels of optional tell two things apart: an empty outer one means complete() has not
// finished, an empty inner one that it finished without a login. Callers drop the returned task
// and the coroutine runs on, so out must live until it ends.
QCoro::Task<void> keep(QCoro::Task<std::optional<AuthResponse>> task, std::optional<std::optional<AuthResponse>>& out) {
  out = co_await std::move(task);
}

TEST(PasswordResetFlow, AskWaitsThenPollsUntilApprovedAndCompletes) {
  testing::LogLines logs;
  ResetRig r;
  r.asks.push_back(asked("r1", "424242"));
  r.flow.ask(r.calls(), "ann");
  EXPECT_TRUE(r.flow.busy());
  r.flow.ask(r.calls(), "bob");  // busy: dropped
  r.time.advance(2 * kLag);      // as askAnswered does
  EXPECT_EQ(r.askedNames, QStringList{"ann"});
  EXPECT_FALSE(r.flow.busy());
  EXPECT_EQ(r.flow.stage(), ResetStage::waiting);
  EXPECT_EQ(r.flow.code(), "424242");
  EXPECT_EQ(r.flow.toString(), "PasswordResetFlow(waiting)");
  EXPECT_EQ(logs.count("auth.reset: asked"), 1);

  r.poll(state(PasswordResetStatus::pending));
  EXPECT_EQ(r.flow.stage(), ResetStage::waiting);
  r.poll(state(PasswordResetStatus::approved, "boss"));
  EXPECT_EQ(r.flow.stage(), ResetStage::approved);
  EXPECT_EQ(r.flow.decidedBy(), "boss");
  const int changesAtApproval = r.changes;
  r.poll(state(PasswordResetStatus::approved, "boss"));  // the timer keeps running; nothing changes
  EXPECT_EQ(r.changes, changesAtApproval);
  EXPECT_EQ(logs.count("auth.reset: state=approved"), 1);
  // All three polls used the id from the ask's answer; approval alone does not stop the timer.
  EXPECT_EQ(r.polledIds, (QStringList{"r1", "r1", "r1"}));
  EXPECT_TRUE(r.flow.pollTimerRunning());

  r.completes.push_back(login("tok"));
  std::optional<std::optional<AuthResponse>> result;
  keep(r.flow.complete("new-password"), result);
  EXPECT_TRUE(r.flow.busy());
  r.time.advance(kLag);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->token, "tok");
  EXPECT_EQ(r.sentPasswords, QStringList{"r1:new-password"});
  // Success puts the flow back to its start: code, decider and timer are all gone.
  EXPECT_EQ(r.flow.stage(), ResetStage::idle);
  EXPECT_FALSE(r.flow.busy());
  EXPECT_FALSE(r.flow.code());
  EXPECT_FALSE(r.flow.decidedBy());
  EXPECT_FALSE(r.flow.pollTimerRunning());
  EXPECT_EQ(logs.count("auth.reset: completed"), 1);
}

TEST(PasswordResetFlow, AskFailures) {
  struct Case {
    ApiException failure;
    ResetStage stage;
    std::optional<UserLine> error;
    QString log;
  };
  // The first two cases share status 404, and the error code tells them apart: http_404 means
  // unsupported, without an error line, while not_found returns to idle with one.
  const Case cases[] = {
      {apiError(404, "http_404"), ResetStage::unsupported, std::nullopt, "ask failed: http_404 (404)"},
      {apiError(404, "not_found"), ResetStage::idle,
       errorLine(Failure::api(404, "not_found", "m"), ErrorContext::passwordReset), "ask failed: not_found (404)"},
      {apiError(0, "network"), ResetStage::idle,
       errorLine(Failure::api(0, "network", "m"), ErrorContext::passwordReset), "ask failed: network (0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log.toStdString());
    testing::LogLines logs;
    ResetRig r;
    r.askAnswered(c.failure);
    EXPECT_EQ(r.flow.stage(), c.stage);
    EXPECT_EQ(r.flow.error(), c.error);
    EXPECT_FALSE(r.flow.busy());
    EXPECT_FALSE(r.flow.pollTimerRunning());
    EXPECT_EQ(logs.count("auth.reset: " + c.log), 1);
  }
}

TEST(PasswordResetFlow, PollOutcomes) {
  struct Case {
    Reply<PasswordResetState> reply;
    ResetStage stage;
    std::optional<QString> decidedBy;
    QString log;
    bool keepsPolling;
  };
  // An unknown state and a not_found answer end the flow just as expired does, and are logged as
  // expired. Other failures leave it waiting with its timer running.
  const Case cases[] = {
      {state(PasswordResetStatus::denied, "boss"), ResetStage::denied, "boss", "auth.reset: state=denied", false},
      {state(PasswordResetStatus::expired), ResetStage::gone, std::nullopt, "auth.reset: state=expired", false},
      {state(PasswordResetStatus::unknown), ResetStage::gone, std::nullopt, "auth.reset: state=expired", false},
      {apiError(404, "not_found"), ResetStage::gone, std::nullopt, "auth.reset: state=expired", false},
      {apiError(0, "network"), ResetStage::waiting, std::nullopt, "auth.reset: poll failed: network (0)", true},
      {apiError(500, "http_500"), ResetStage::waiting, std::nullopt, "auth.reset: poll failed: http_500 (500)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log.toStdString());
    testing::LogLines logs;
    ResetRig r;
    r.askAnswered(asked());
    r.poll(c.reply);
    EXPECT_EQ(r.flow.stage(), c.stage);
    EXPECT_EQ(r.flow.decidedBy(), c.decidedBy);
    EXPECT_EQ(logs.count(c.log), 1);
    EXPECT_EQ(r.flow.pollTimerRunning(), c.keepsPolling);
    if (!c.keepsPolling) {
      EXPECT_FALSE(r.flow.code());
    }
    // A poll that failed is simply made again at the next tick; an ended flow asks nothing more.
    const auto before = r.polledIds.size();
    // Long enough for one more tick and its answer, and too short for a second tick.
    r.time.advance(PasswordResetFlow::kPollMs + kLag);
    EXPECT_EQ(r.polledIds.size(), before + (c.keepsPolling ? 1 : 0));
  }
}

TEST(PasswordResetFlow, OnePollInFlightAtATime) {
  ResetRig r;
  r.askAnswered(asked());
  // Ticks that come while an answer is outstanding are skipped, not saved up, so after three ticks
  // there has been one poll. The fixed advances below suit a tick of about 3 s; another kPollMs
  // needs other numbers here.
  r.stateLag = 7'000;  // longer than two ticks
  r.time.advance(PasswordResetFlow::kPollMs * 3);
  EXPECT_EQ(r.polledIds.size(), 1);
  EXPECT_TRUE(r.flow.polling());
  r.stateLag = kLag;
  r.time.advance(1'000);  // the slow answer lands
  EXPECT_FALSE(r.flow.polling());
  EXPECT_EQ(r.polledIds.size(), 1);
  r.time.advance(2'000);  // the next tick asks again
  EXPECT_EQ(r.polledIds.size(), 2);
}

TEST(PasswordResetFlow, CompleteOnlyWhenApprovedAndItsFailures) {
  ResetRig r;
  r.askAnswered(asked());
  std::optional<std::optional<AuthResponse>> result;
  // Finishes at once, without any time passing and without sending the password.
  keep(r.flow.complete("pw"), result);  // still waiting
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_TRUE(r.sentPasswords.isEmpty());

  r.poll(state(PasswordResetStatus::approved, "boss"));
  r.completes.push_back(apiError(400, "weak_password"));
  // Emptied so that the check below proves the second attempt finished, rather than seeing the
  // result of the first.
  result.reset();
  keep(r.flow.complete("pw"), result);
  r.time.advance(kLag);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  // A refused password leaves the approval in place, so the user can try another one.
  EXPECT_EQ(r.flow.stage(), ResetStage::approved);
  EXPECT_EQ(r.flow.error(), errorLine(Failure::api(400, "weak_password", "m"), ErrorContext::passwordReset));
  EXPECT_FALSE(r.flow.busy());

  testing::LogLines logs;
  r.completes.push_back(apiError(409, "not_approved"));
  keep(r.flow.complete("longer-pw"), result);
  EXPECT_FALSE(r.flow.error());  // a new attempt clears the old line
  r.time.advance(kLag);
  // The server no longer holds the request as approved, so the flow ends as gone. It logs both the
  // failed call and the expired state, and still says who had decided.
  EXPECT_EQ(r.flow.stage(), ResetStage::gone);
  EXPECT_EQ(r.flow.decidedBy(), "boss");
  EXPECT_FALSE(r.flow.pollTimerRunning());
  EXPECT_EQ(logs.count("auth.reset: set failed: not_approved (409)"), 1);
  EXPECT_EQ(logs.count("auth.reset: state=expired"), 1);
}

TEST(PasswordResetFlow, LateAnswersAfterCancelOrANewAskAreDropped) {
  testing::LogLines logs;
  ResetRig r;
  r.asks.push_back(asked("old"));
  r.flow.ask(r.calls(), "ann");
  r.flow.cancel();
  EXPECT_FALSE(r.flow.busy());
  EXPECT_EQ(r.flow.stage(), ResetStage::idle);
  // The answer to the cancelled ask arrives now. It must bring back neither the code nor the
  // timer, and "asked" is not logged.
  r.time.advance(kLag);
  EXPECT_EQ(r.flow.stage(), ResetStage::idle);
  EXPECT_FALSE(r.flow.code());
  EXPECT_FALSE(r.flow.pollTimerRunning());
  EXPECT_EQ(logs.count("auth.reset: cancelled"), 1);
  EXPECT_EQ(logs.count("auth.reset: asked"), 0);

  // A poll answer from the first request lands after a second ask: it must not end the new one.
  r.askAnswered(asked("first"));
  // Slow enough for the denied answer to be still under way when the first request is cancelled
  // and the second has been answered. The tick was 100 before the cancel and the new ask takes
  // 200, so the answer lands 700 into the last advance.
  r.stateLag = 1'000;
  r.states.push_back(state(PasswordResetStatus::denied, "boss"));
  r.time.advance(PasswordResetFlow::kPollMs);
  r.flow.cancel();
  r.askAnswered(asked("second"));
  r.time.advance(1'000);
  EXPECT_EQ(r.flow.stage(), ResetStage::waiting);
  EXPECT_EQ(r.flow.code(), "123456");
  EXPECT_EQ(logs.count("auth.reset: state=denied"), 0);

  // Cancelling while idle logs nothing.
  ResetRig idle;
  testing::LogLines quiet;
  idle.flow.cancel();
  EXPECT_EQ(quiet.count("auth.reset: cancelled"), 0);
}

TEST(PasswordResetFlow, CompleteOvertakenByCancelAnswersNone) {
  ResetRig r;
  r.askAnswered(asked());
  r.poll(state(PasswordResetStatus::approved));
  r.completes.push_back(login("tok"));
  std::optional<std::optional<AuthResponse>> result;
  keep(r.flow.complete("pw"), result);
  // The password is already sent and the login is on its way. The late answer is thrown away, yet
  // the waiting caller still gets a result, an empty one.
  r.flow.cancel();
  r.time.advance(kLag);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(r.flow.stage(), ResetStage::idle);
  EXPECT_FALSE(r.flow.busy());
}

TEST(PasswordResetFlow, ClearErrorNotifiesOnlyWithALine) {
  ResetRig r;
  r.askAnswered(apiError(0, "network"));
  ASSERT_TRUE(r.flow.error());
  const int before = r.changes;
  r.flow.clearError();
  EXPECT_FALSE(r.flow.error());
  EXPECT_EQ(r.changes, before + 1);
  // With no line left there is nothing to clear, so changed is not emitted a second time.
  r.flow.clearError();
  EXPECT_EQ(r.changes, before + 1);
}

}  // namespace
}  // namespace tovrin::app
