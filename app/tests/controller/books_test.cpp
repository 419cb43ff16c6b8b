/*
 * Runs the feedback and invite books against scripted server answers on a fake clock. A rig holds
 * queues of replies; a book's operation takes the front reply at the moment of the call, and
 * answer() delivers it after a lag. A test therefore queues replies first, calls the book, checks
 * the waiting state, then advances the clock to let the answers land. Raising the session
 * generation and clearing the book stands for a log-out, after which late answers must change
 * nothing.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <variant>

#include "app/controller/feedback_book.h"
#include "app/controller/invite_book.h"
#include "app/copy/error_lines.h"
#include "app/copy/lines.h"
#include "app/net/api_exception.h"
#include "app/tests/controller/log_lines.h"
#include "base/fake_time.h"
#include "base/timer_await.h"

namespace tovrin::app {
namespace {

constexpr std::int64_t kLag = 100;  // every fake answer takes this long

// What a scripted call ends in: the value it yields or the exception it throws.
template <typename T>
using Reply = std::variant<T, ApiException>;

// The reply is taken by value so that the coroutine frame owns it while it waits, after the queue
// has dropped its copy. The timers are held by reference and must outlive the wait.
template <typename T>
QCoro::Task<T> answer(base::Timers& timers, Reply<T> reply, std::int64_t lag = kLag) {
  co_await base::delay(timers, lag);
  // A refusal is thrown after the delay, not at the call, so a book meets it while awaiting, just
  // as it meets a value.
  if (auto* e = std::get_if<ApiException>(&reply))
    throw *e;
  co_return std::get<T>(reply);
}

Feedback entry(qint64 id, qint64 votes = 0, bool voted = false) {
  Feedback f;
  f.id = id;
  f.title = QStringLiteral("entry %1").arg(id);
  f.votes = votes;
  f.voted = voted;
  return f;
}

QList<qint64> idsOf(const QList<Feedback>& items) {
  QList<qint64> ids;
  for (const Feedback& f : items)
    ids << f.id;
  return ids;
}

// Feedback book with its scripted server. posted records what was really sent, voteCalls counts
// the vote requests, and changes counts the changed signals.
struct FeedbackRig {
  base::FakeTime time;
  SessionGeneration session;
  std::deque<Reply<FeedbackListResponse>> lists;
  std::deque<Reply<Feedback>> posts;
  std::deque<Reply<Feedback>> votes;
  QList<NewFeedback> posted;
  int voteCalls = 0;
  int changes = 0;
  std::int64_t listLag = kLag;
  // Declared last because its operations capture this: the clock, session and queues are built
  // before the book and destroyed after it.
  FeedbackBook book{FeedbackBook::Ops{[this] {
                                        // front() needs a queued reply, so a test must push one
                                        // for a request before the book makes it. Popping here
                                        // ties replies to the order of calls, not to the order in
                                        // which they land.
                                        auto r = lists.front();
                                        lists.pop_front();
                                        return answer(time, r, listLag);
                                      },
                                      [this](NewFeedback n) {
                                        posted << n;
                                        auto r = posts.front();
                                        posts.pop_front();
                                        return answer(time, r);
                                      },
                                      [this](std::int64_t) {
                                        ++voteCalls;
                                        auto r = votes.front();
                                        votes.pop_front();
                                        return answer(time, r);
                                      }},
                    session};
  FeedbackRig() {
    QObject::connect(&book, &FeedbackBook::changed, [this] { ++changes; });
  }
  // Advances by kLag, so it leaves a filled list only while listLag is no longer than that. Tests
  // that want a slow list change listLag afterwards.
  void loaded(QList<Feedback> items) {
    lists.push_back(FeedbackListResponse{items});
    book.load();
    time.advance(kLag);
  }
};

// QCoro tasks start at once, so the request is already out when this returns. out stays empty
// until the task ends, which lets a test tell "still waiting" from false; it must outlive the
// wait.
QCoro::Task<void> keep(QCoro::Task<bool> task, std::optional<bool>& out) {
  out = co_await std::move(task);
}

TEST(FeedbackBook, LoadFillsAndAFailureBecomesTheLine) {
  testing::LogLines logs;
  FeedbackRig r;
  r.lists.push_back(FeedbackListResponse{{entry(1), entry(2)}});
  r.book.load();
  EXPECT_TRUE(r.book.loading());
  // The single reply is already taken, so the queue is empty here and a second request would have
  // nothing to pop.
  r.book.load();  // while loading: nothing
  r.time.advance(kLag);
  EXPECT_FALSE(r.book.loading());
  EXPECT_EQ(idsOf(r.book.items()), (QList<qint64>{1, 2}));

  r.lists.push_back(ApiException(404, "not_found", ""));
  r.book.load();
  r.time.advance(kLag);
  EXPECT_EQ(r.book.error(), feedbackGoneLine());
  // A failed reload sets the error but keeps the entries from the last good load.
  EXPECT_EQ(idsOf(r.book.items()), (QList<qint64>{1, 2}));
  EXPECT_EQ(logs.lines().filter("feedback: feedback: ").size(), 1);
  // The warning names the refusal, as the general detail reader words it.
  EXPECT_EQ(logs.lines().filter("feedback: feedback: api 404 not_found: ").size(), 1);
}

// The first line is the title and the rest the body. "ab" is refused and "abc" goes out, so a
// title needs three characters; a long body does not make up for a short title.
TEST(FeedbackBook, SendRefusalsBeforeAnythingIsSent) {
  struct Case {
    QString text;
    std::optional<UserLine> error;  // none: sent
    QString body;
  };
  // One emoji is two QChars, so 4000 of them have a QString size of 8000. That this body is
  // accepted shows the limit counts characters, not UTF-16 units; one more "x" makes 4001 and is
  // refused.
  const QString emoji = QString::fromUtf8("😀");
  QString body4000, body4001;
  for (int i = 0; i < 4000; ++i)
    body4000 += emoji;
  body4001 = body4000 + "x";
  const Case cases[] = {
      {"", feedbackTitleShortLine(), {}},
      {" \n \n", feedbackTitleShortLine(), {}},
      {"ab\nlong enough body", feedbackTitleShortLine(), {}},
      {"abc", std::nullopt, ""},
      {"Title\n" + body4000, std::nullopt, body4000},
      {"Title\n" + body4001, feedbackBodyLongLine(), {}},
  };
  for (const Case& c : cases) {
    FeedbackRig r;
    // Queued for the refused cases too, where it stays unused: posted must then be empty, which
    // proves the check ran before the request.
    r.posts.push_back(entry(7));
    std::optional<bool> result;
    keep(r.book.send(FeedbackKind::feature, c.text), result);
    r.time.advance(kLag);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, !c.error);
    EXPECT_EQ(r.book.error(), c.error);
    ASSERT_EQ(r.posted.size(), c.error ? 0 : 1);
    if (!c.error) {
      EXPECT_EQ(r.posted[0].body, c.body);
      EXPECT_EQ(r.posted[0].clientVersion, "0.205.0");
      EXPECT_EQ(r.posted[0].kind, FeedbackKind::feature);
    }
  }
}

// With kLag at 100, the load is due 300 after it starts and the send after 100. The send's entry 2
// replaces the old entry 2 and goes first, giving 2, 1, 3; the load's list of just entry 1 must
// not overwrite that.
TEST(FeedbackBook, SendPutsTheEntryFirstAndDropsARunningLoad) {
  FeedbackRig r;
  r.loaded({entry(1), entry(2), entry(3)});
  // A slow load starts, then a send lands first: the load's older list is dropped.
  r.listLag = 3 * kLag;
  r.lists.push_back(FeedbackListResponse{{entry(1)}});
  r.book.load();
  r.posts.push_back(entry(2, 5));
  std::optional<bool> sent, second;
  keep(r.book.send(FeedbackKind::bug, "A real title"), sent);
  keep(r.book.send(FeedbackKind::bug, "Another one"), second);
  // Checked before the clock moves: a send made while another is out ends with false at once, and
  // only one post is recorded.
  EXPECT_EQ(second, false);
  r.time.advance(kLag);
  EXPECT_EQ(sent, true);
  // Moves past the time the load's answer is due, so the checks below see the list after that
  // answer has come and been dropped.
  r.time.advance(3 * kLag);
  EXPECT_EQ(r.posted.size(), 1);
  EXPECT_EQ(idsOf(r.book.items()), (QList<qint64>{2, 1, 3}));
  EXPECT_EQ(r.book.items()[0].votes, 5);
  EXPECT_FALSE(r.book.loading());
  EXPECT_FALSE(r.book.sending());

  // A server refusal must also end the sending state, or the book would take no further send.
  r.posts.push_back(ApiException(400, "invalid_feedback", ""));
  std::optional<bool> refused;
  keep(r.book.send(FeedbackKind::bug, "Refused one"), refused);
  r.time.advance(kLag);
  EXPECT_EQ(refused, false);
  EXPECT_EQ(r.book.error(), feedbackNotTakenLine());
  EXPECT_FALSE(r.book.sending());
}

// The send is due at 100. The first load lands at 25, the second starts then and lands at 50,
// already holding entry 9. The send's answer must then neither add 9 twice nor move it to the
// front, so the order stays 1, 9.
TEST(FeedbackBook, ASendRacingTwoLoadsStillEndsSending) {
  FeedbackRig r;
  r.posts.push_back(entry(9));
  std::optional<bool> sent;
  keep(r.book.send(FeedbackKind::bug, "Racing two loads"), sent);
  // Two loads run one after the other while the send is out.
  r.listLag = kLag / 4;
  r.lists.push_back(FeedbackListResponse{{entry(1)}});
  r.lists.push_back(FeedbackListResponse{{entry(1), entry(9)}});
  r.book.load();
  r.time.advance(kLag / 4);
  r.book.load();
  r.time.advance(kLag);
  EXPECT_EQ(sent, true);
  EXPECT_FALSE(r.book.sending());
  EXPECT_EQ(idsOf(r.book.items()), (QList<qint64>{1, 9}));
}

// The vote and the send are due at 100, the new account's list at 50. The old answers thus meet a
// filled list, not an empty one.
TEST(FeedbackBook, AnswersAfterAClearLandNowhere) {
  FeedbackRig r;
  r.loaded({entry(1, 3)});
  r.posts.push_back(entry(9));
  r.votes.push_back(entry(1, 4, true));
  std::optional<bool> sent;
  r.book.vote(1);
  keep(r.book.send(FeedbackKind::bug, "Sent before log-out"), sent);
  // The generation is raised before clear(), so the requests still waiting belong to an ended
  // session by the time the new list is loaded.
  r.session.raise();
  r.book.clear();
  // The next account loads a list with the same entry id before the old answers come.
  r.listLag = kLag / 2;
  // Entry 1 has the same id as the one voted on. A late vote answer matched by id alone would turn
  // its 0 votes into 4.
  r.lists.push_back(FeedbackListResponse{{entry(1, 0)}});
  r.book.load();
  r.time.advance(kLag);
  // The sender still gets true, since the post was accepted; it is the book's own state that stays
  // untouched.
  EXPECT_EQ(sent, true);
  EXPECT_EQ(idsOf(r.book.items()), (QList<qint64>{1}));
  EXPECT_EQ(r.book.items()[0].votes, 0);
  EXPECT_FALSE(r.book.items()[0].voted);
  EXPECT_TRUE(r.book.voting().empty());
  EXPECT_FALSE(r.book.sending());
}

// A vote toggles and shows before the answer: entry 1 goes from 3 to 4, and entry 2, already
// voted, from 1 to 0. The repeat on 1 is ignored while its vote is out, and the unknown id 99
// sends nothing, so two calls are made.
TEST(FeedbackBook, VoteIsOptimisticOncePerEntryAndUndoneOnRefusal) {
  FeedbackRig r;
  r.loaded({entry(1, 3), entry(2, 1, true)});
  // Queue order matters: the refusal goes to the vote on entry 1 and the value to the vote on
  // entry 2.
  r.votes.push_back(ApiException(403, "forbidden", ""));
  r.votes.push_back(entry(2, 0, false));
  r.book.vote(1);
  r.book.vote(1);
  r.book.vote(2);
  r.book.vote(99);
  EXPECT_EQ(r.voteCalls, 2);
  EXPECT_EQ(r.book.items()[0].votes, 4);
  EXPECT_TRUE(r.book.items()[0].voted);
  EXPECT_EQ(r.book.items()[1].votes, 0);
  EXPECT_EQ(r.book.voting(), (std::set<std::int64_t>{1, 2}));
  r.time.advance(kLag);
  // The refusal puts back both the count and the flag of entry 1, while the accepted change to
  // entry 2 stays.
  EXPECT_EQ(r.book.items()[0].votes, 3);
  EXPECT_FALSE(r.book.items()[0].voted);
  EXPECT_TRUE(r.book.error().has_value());
  EXPECT_EQ(r.book.items()[1].votes, 0);
  EXPECT_TRUE(r.book.voting().empty());
}

struct InviteRig {
  base::FakeTime time;
  SessionGeneration session;
  std::deque<Reply<InvitesResponse>> lists;
  std::deque<Reply<InviteCode>> creates;
  int listCalls = 0;
  int createCalls = 0;
  // Built after the queues, session and clock it uses. The clock is handed over as well because
  // the book stamps new invites itself.
  InviteBook book{InviteBook::Ops{[this] {
                                    ++listCalls;
                                    auto r = lists.front();
                                    lists.pop_front();
                                    return answer(time, r);
                                  },
                                  [this] {
                                    ++createCalls;
                                    auto r = creates.front();
                                    creates.pop_front();
                                    return answer(time, r);
                                  }},
                  session, time};
};

QList<OpenInvite> invites(std::initializer_list<const char*> codes) {
  QList<OpenInvite> out;
  for (const char* c : codes)
    out << OpenInvite{c, 1000};
  return out;
}

TEST(InviteBook, MintPutsTheNewCodeFirstOnceAtATime) {
  InviteRig r;
  r.time.set_wall_ms(1'700'000'000'123);
  r.lists.push_back(InvitesResponse{invites({"a", "b"})});
  r.book.load();
  r.time.advance(kLag);
  r.creates.push_back(InviteCode{"n"});
  r.book.mint();
  // One reply is queued and one call expected: a mint while busy must not reach the server.
  r.book.mint();
  EXPECT_TRUE(r.book.busy());
  r.time.advance(kLag);
  EXPECT_EQ(r.createCalls, 1);
  ASSERT_EQ(r.book.invites().size(), 3);
  EXPECT_EQ(r.book.invites()[0].code, "n");
  // The scripted answer is given just a code, so the time comes from the book's clock, read when
  // the answer lands.
  EXPECT_EQ(r.book.invites()[0].createdAt, r.time.now_ms());
  EXPECT_FALSE(r.book.busy());
}

TEST(InviteBook, LimitAndRefusals) {
  testing::LogLines logs;
  {
    InviteRig r;  // five known: no request
    r.lists.push_back(InvitesResponse{invites({"a", "b", "c", "d", "e"})});
    r.book.load();
    r.time.advance(kLag);
    r.book.mint();
    EXPECT_EQ(r.createCalls, 0);
    EXPECT_EQ(r.book.error(), inviteLimitLine());
  }
  {
    InviteRig r;  // not loaded yet: the server refuses and the list is fetched
    r.creates.push_back(ApiException(400, "too_many_invites", ""));
    r.lists.push_back(InvitesResponse{invites({"a", "b", "c", "d", "e"})});
    r.book.mint();
    // The first step lands the refusal, which starts the list request; the second lands that list.
    // One longer wait would hide that these are two requests in a row.
    r.time.advance(kLag);
    r.time.advance(kLag);
    // The refusal's line must outlast the successful list load that follows it.
    EXPECT_EQ(r.book.error(), inviteLimitLine());
    EXPECT_EQ(r.book.invites().size(), 5);
    EXPECT_FALSE(r.book.busy());
  }
  // Both error codes with status 404 must give the same "not yet" line, for a load and for a mint.
  for (const char* code : {"http_404", "not_found"}) {
    InviteRig r;
    r.lists.push_back(ApiException(404, code, ""));
    r.creates.push_back(ApiException(404, code, ""));
    r.book.load();
    r.time.advance(kLag);
    EXPECT_EQ(r.book.error(), inviteNotYetLine()) << code;
    r.book.mint();
    r.time.advance(kLag);
    EXPECT_EQ(r.book.error(), inviteNotYetLine()) << code;
  }
  // The loop makes four 404 refusals, a load and a mint for each of two codes, which leaves one
  // line for the limit cases above.
  EXPECT_EQ(logs.lines().filter("invites: invites: ").size(), 5);
  EXPECT_EQ(logs.lines().filter("invites: invites: api 404 ").size(), 4);
}

TEST(InviteBook, ALateAnswerAfterADropLandsNowhere) {
  InviteRig r;
  r.lists.push_back(InvitesResponse{invites({"old"})});
  r.book.load();
  r.session.raise();
  r.book.clear();
  r.time.advance(kLag);
  EXPECT_TRUE(r.book.invites().isEmpty());
  EXPECT_FALSE(r.book.busy());

  // In a live session this refusal fetches the list again. Here the session has ended, so the call
  // count must stay at the 1 from the first load.
  r.creates.push_back(ApiException(400, "too_many_invites", ""));
  r.book.mint();
  r.session.raise();
  r.book.clear();
  r.time.advance(kLag);
  EXPECT_EQ(r.book.error(), std::nullopt);
  EXPECT_EQ(r.listCalls, 1);  // no refetch for the ended session
}

TEST(Books, ABookGoneWhileItWaitsIsNotTouched) {
  // A logout may take a book away while its answers are awaited: each ending, a value or a
  // refusal, lands nowhere instead of in freed memory.
  for (const bool refused : {false, true}) {
    base::FakeTime time;
    SessionGeneration session;
    const ApiException no(500, "oops", "");
    auto feedback = std::make_unique<FeedbackBook>(
        FeedbackBook::Ops{
            [&] { return answer(time, refused ? Reply<FeedbackListResponse>(no) : FeedbackListResponse{{entry(1)}}); },
            [&](NewFeedback) { return answer(time, refused ? Reply<Feedback>(no) : entry(2)); },
            [&](std::int64_t) { return answer(time, refused ? Reply<Feedback>(no) : entry(1, 1, true)); }},
        session);
    feedback->load();
    // The first load has to land before the vote, since a vote on an id the book does not hold
    // sends nothing.
    time.advance(kLag);
    feedback->vote(1);
    feedback->send(FeedbackKind::feature, QStringLiteral("A title long enough\nand a body"));
    feedback->load();
    auto invites = std::make_unique<InviteBook>(
        InviteBook::Ops{[&] { return answer(time, refused ? Reply<InvitesResponse>(no) : InvitesResponse{}); },
                        [&] { return answer(time, refused ? Reply<InviteCode>(no) : InviteCode{"c"}); }},
        session, time);
    invites->mint();
    // Both books are destroyed with requests still waiting, while the clock and session they refer
    // to live on.
    feedback.reset();
    invites.reset();
    // Resumes the waiting coroutines after their books are gone. There is no expectation to check;
    // reaching the end without a memory fault is the result.
    time.advance(kLag);
  }
}

// The API getter returns null, as when nobody is logged in. The clock is not advanced, so the
// failure must arrive within load() itself, and busy must be off again.
TEST(Books, WithoutASessionEveryOperationIsLoggedOut) {
  SessionGeneration session;
  base::FakeTime time;
  // The cast gives the lambda a pointer return type; a bare nullptr would make it return
  // std::nullptr_t.
  const auto none = [] { return static_cast<const TovrinApi*>(nullptr); };
  FeedbackBook feedback(feedbackOps(none), session);
  feedback.load();
  EXPECT_EQ(feedback.error(), errorLine(Failure::api(0, "network", "Logged out."), ErrorContext::feedbackLoad));
  InviteBook book(inviteOps(none), session, time);
  book.load();
  EXPECT_EQ(book.error(), errorLine(Failure::api(0, "network", "Logged out."), ErrorContext::invitesLoad));
  EXPECT_FALSE(book.busy());
}

}  // namespace
}  // namespace tovrin::app
