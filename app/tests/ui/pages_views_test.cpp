// The feedback page, the profile page and the invite section over their books with fake
// answers on a fake clock, offscreen.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QVBoxLayout>

#include <deque>
#include <variant>

#include "app/controller/feedback_book.h"
#include "app/controller/invite_book.h"
#include "app/controller/profile_editor.h"
#include "app/copy/lines.h"
#include "app/diag/detailed_logs.h"
#include "app/net/api_exception.h"
#include "app/tests/ui/shell_fixture.h"
#include "app/ui/feedback/detailed_logs_strip.h"
#include "app/ui/feedback/feedback_page.h"
#include "app/ui/feedback/report_problem.h"
#include "app/ui/profile/invite_section.h"
#include "app/ui/profile/profile_page.h"
#include "app/ui/widgets/health_line.h"
#include "app/ui/widgets/ui_metrics.h"
#include "base/fake_time.h"
#include "base/timer_await.h"

namespace tovrin::app {
namespace {

using testing::byKey;
using testing::labelText;

// The pages run offscreen over real books and a real editor whose server calls are replaced by
// fakes. A click reaches the book or editor, the fake records it, takes its prepared answer and
// delivers it this many milliseconds later on a fake clock. Nothing arrives until a test advances
// that clock, so the state in flight can be checked first and the settled state after. Queued
// answers have to be in place before the action that uses them. Picture preparation is the
// exception: it runs on a worker thread, so those tests also wait in real time.
constexpr std::int64_t kLag = 100;

// Holds a result or the exception to throw in its place, so one queue can mix successes and
// refusals in the order they are to happen.
template <typename T>
using Reply = std::variant<T, ApiException>;

// Plays one server answer. The reply is taken by value because it has to survive the wait inside
// the coroutine, after its queue entry is gone. An exception is thrown after the same lag, so a
// failure arrives as late as a success would.
template <typename T>
QCoro::Task<T> answer(base::Timers& timers, Reply<T> reply) {
  co_await base::delay(timers, kLag);
  if (auto* e = std::get_if<ApiException>(&reply)) {
    throw *e;
  }
  co_return std::get<T>(reply);
}

// The title is built from the id, which keeps entries apart. Kind and body stay at their defaults;
// a test that depends on them sets them itself.
Feedback entry(qint64 id, FeedbackStatus status = FeedbackStatus::open, qint64 votes = 0, bool voted = false) {
  Feedback f;
  f.id = id;
  f.title = QStringLiteral("entry %1").arg(id);
  f.author = QStringLiteral("bob");
  f.clientVersion = QStringLiteral("0.205.0");
  f.status = status;
  f.votes = votes;
  f.voted = voted;
  return f;
}

// False for a missing widget as well as for a hidden one. Visibility is judged relative to the
// root, so it does not depend on whether the root itself is shown.
bool visible(QWidget* root, const QString& key) {
  auto* w = byKey(root, key);
  return w && w->isVisibleTo(root);
}

// The fakes capture this rig by address, so it has to stay where it was built. The page is
// declared last and is therefore destroyed first, while the book and the clock it uses still
// exist.
struct FeedbackRig {
  base::FakeTime time;
  SessionGeneration session;
  std::deque<Reply<FeedbackListResponse>> lists;
  std::deque<Reply<Feedback>> posts;
  std::deque<Reply<Feedback>> votes;
  QList<NewFeedback> posted;
  UiMetrics metrics;
  FeedbackBook book{FeedbackBook::Ops{[this] {
                                        // With no list queued, a load gets an empty one, so an
                                        // extra load does no harm. Posts and votes have no such
                                        // fallback and need an answer queued before the click.
                                        auto r = lists.empty() ? Reply<FeedbackListResponse>(FeedbackListResponse{})
                                                               : lists.front();
                                        if (!lists.empty()) {
                                          lists.pop_front();
                                        }
                                        return answer(time, r);
                                      },
                                      [this](NewFeedback n) {
                                        // Recorded at the moment of the call, before the lag, so
                                        // even a send that is refused later shows what was in it.
                                        posted << n;
                                        auto r = posts.front();
                                        posts.pop_front();
                                        return answer(time, r);
                                      },
                                      [this](std::int64_t) {
                                        // The entry's id is ignored: a vote takes the next queued
                                        // answer, whichever row it came from.
                                        auto r = votes.front();
                                        votes.pop_front();
                                        return answer(time, r);
                                      }},
                    session};
  bool reported = false;
  int closes = 0;
  // Like systemBack, this is read when open() fills the inputs, so a test has to set both before
  // it opens the page.
  BackRoute* route = nullptr;
  bool systemBack = false;
  std::unique_ptr<FeedbackPage> page;

  // Queues the list, builds and shows the page, then lets one lag pass, so the entries are in
  // place on return. The list goes to the back of the queue: an answer queued earlier would be
  // served to this page instead.
  void open(QList<Feedback> items, bool withReport = false, AppLanguage language = AppLanguage::en) {
    lists.push_back(FeedbackListResponse{items});
    FeedbackPageInputs in;
    in.book = &book;
    in.texts = strings(language);
    in.onClose = [this] { ++closes; };
    in.systemBack = systemBack;
    in.route = route;
    if (withReport) {
      in.report = [this] { reported = true; };
    }
    page = std::make_unique<FeedbackPage>(metrics, time, time, in);
    page->resize(700, 900);
    page->show();
    time.advance(kLag);
  }
  QPlainTextEdit* text() { return byKey<QPlainTextEdit>(page.get(), "feedback-text"); }
  QPushButton* sendButton() { return byKey<QPushButton>(page.get(), "feedback-send"); }
};

TEST(FeedbackPage, SendFollowsTheSplitText) {
  const QString emoji = QString::fromUtf8("😀");
  // The title needs three characters, and blank lines and outer spaces do not count towards it:
  // "\n  \n abc \n" has the title "abc". The body limit counts code points, not UTF-16 units: 4000
  // emoji are 8000 units and still pass, one more emoji does not.
  struct Case {
    const char* what;
    QString text;
    bool canSend;
    bool limit;
  } cases[] = {
      {"two-character title", "ab\nbody", false, false},
      {"three-character title", "abc", true, false},
      {"blank lines before the title", "\n  \n abc \n", true, false},
      {"body of 4000 emoji", "Title\n" + emoji.repeated(4000), true, false},
      {"body of 4001 emoji", "Title\n" + emoji.repeated(4001), false, true},
  };
  FeedbackRig r;
  r.open({});
  for (const auto& c : cases) {
    // One page serves all cases, so each also shows that the state left by the previous text is
    // undone.
    r.text()->setPlainText(c.text);
    EXPECT_EQ(r.sendButton()->isEnabled(), c.canSend) << c.what;
    EXPECT_EQ(visible(r.page.get(), "feedback-limit"), c.limit) << c.what;
    // The key hint and the limit line take turns: whenever one is shown, the other is not.
    EXPECT_EQ(visible(r.page.get(), "feedback-key-hint"), !c.limit) << c.what;
  }
  // Ctrl+Enter on a text that cannot be sent sends nothing.
  r.text()->setPlainText("ab");
  QTest::keyClick(r.text(), Qt::Key_Return, Qt::ControlModifier);
  r.time.advance(kLag);
  EXPECT_TRUE(r.posted.isEmpty());
}

TEST(FeedbackPage, CtrlEnterSendsPlainEnterBreaksTheLine) {
  FeedbackRig r;
  r.open({entry(1)});
  // Set to something other than the starting kind, so that the later check can tell a kept choice
  // from a reset.
  r.page->findChild<QPushButton*>("feedback-kind-idea")->click();
  r.text()->setFocus();
  QTest::keyClicks(r.text(), "Crash");
  QTest::keyClick(r.text(), Qt::Key_Return);
  QTest::keyClicks(r.text(), "on join");
  EXPECT_EQ(r.text()->toPlainText(), "Crash\non join");
  Feedback stored = entry(7);
  // The answer carries an id of its own, 7, and the new row is looked up by it. The row therefore
  // comes from the server's entry, not from the typed text.
  stored.title = "Crash";
  r.posts.push_back(stored);
  // The keypad's Enter is a different key code from Return and brings its own modifier, so a
  // comparison with Ctrl alone would miss it.
  QTest::keyClick(r.text(), Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
  EXPECT_EQ(byKey<QPushButton>(r.page.get(), "feedback-send")->text(), "Sending…");
  // The field is locked while the send is in flight, so text typed in the meantime cannot be lost
  // when success clears it.
  EXPECT_TRUE(r.text()->isReadOnly());
  r.time.advance(kLag);
  ASSERT_EQ(r.posted.size(), 1);
  EXPECT_EQ(r.posted[0].title, "Crash");
  EXPECT_EQ(r.posted[0].body, "on join");
  EXPECT_EQ(r.posted[0].kind, FeedbackKind::feature);
  EXPECT_EQ(r.text()->toPlainText(), "");
  EXPECT_EQ(r.page->kind(), FeedbackKind::feature) << "the kind stays";
  EXPECT_TRUE(visible(r.page.get(), "feedback-sent"));
  EXPECT_TRUE(visible(r.page.get(), "feedback-item-7"));
  // The notice's time starts when the answer arrives. One millisecond short of the full time it is
  // still there, and the next millisecond takes it away.
  r.time.advance(FeedbackPage::kSentNoticeMs - 1);
  EXPECT_TRUE(visible(r.page.get(), "feedback-sent"));
  r.time.advance(1);
  EXPECT_FALSE(visible(r.page.get(), "feedback-sent"));

  // A refused send keeps the text for another try.
  r.posts.push_back(ApiException(400, "invalid_feedback", ""));
  r.text()->setPlainText("Refused one");
  r.sendButton()->click();
  r.time.advance(kLag);
  EXPECT_EQ(r.text()->toPlainText(), "Refused one");
  EXPECT_TRUE(visible(r.page.get(), "feedback-error"));
  // The first send's notice had already run out, so one seen here would have come from the refused
  // send.
  EXPECT_FALSE(visible(r.page.get(), "feedback-sent"));
  EXPECT_TRUE(r.sendButton()->isEnabled());
}

// Handling a posted event can post another, hence several rounds. The fake clock does not move, so
// timers set on it stay where they are.
void pumpPosted() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

TEST(FeedbackPage, TheSystemBackStepClosesThePageOnceAndGoesWithIt) {
  for (const bool systemBack : {false, true}) {
    SCOPED_TRACE(systemBack ? "system back" : "no system back");
    // Declared before the rig so that it outlives the page, which was given a pointer to it.
    BackRoute route;
    FeedbackRig r;
    r.route = &route;
    r.systemBack = systemBack;
    r.open({entry(1)});
    // The page's step reaches the route through posted events, so the size means something only
    // after they have run.
    pumpPosted();
    ASSERT_EQ(route.size(), systemBack ? 1u : 0u);
    // pop() reports whether there was a step to run. Without the system back the route is empty
    // and the answer is false.
    EXPECT_EQ(route.pop(), systemBack);
    EXPECT_EQ(r.closes, systemBack ? 1 : 0);
    // Showing the page again would add a second step if registration were tied to each show. The
    // first step is already popped, so the size has to stay at 0.
    r.page->hide();
    r.page->show();
    pumpPosted();
    EXPECT_EQ(route.size(), 0u) << "registered once";
  }
  // A page that closes another way leaves no step on a screen still in use; a back action
  // before the removal runs finds the page gone.
  for (const bool active : {true, false}) {
    SCOPED_TRACE(active ? "screen in use" : "screen left");
    BackRoute route;
    FeedbackRig r;
    r.route = &route;
    r.systemBack = true;
    r.open({});
    pumpPosted();
    ASSERT_EQ(route.size(), 1u);
    route.setActive(active);
    // Destroying the page leaves the removal of its step to posted events, and on a route that is
    // not active the step stays behind.
    r.page.reset();
    pumpPosted();
    EXPECT_EQ(route.size(), active ? 0u : 1u);
    if (!active) {
      // The leftover step still counts as handled, but it finds no page and so closes nothing.
      EXPECT_TRUE(route.pop());
      EXPECT_EQ(r.closes, 0);
    }
  }
}

TEST(FeedbackPage, RowsDividerChipsAndVotes) {
  // Status and kind both have values the page does not know. Such an entry counts as open, gets no
  // chip and is labelled as an idea, so it still appears in the list.
  Feedback unknownKind = entry(4, FeedbackStatus::unknown);
  unknownKind.kind = FeedbackKind::unknown;
  unknownKind.body = "has a body";
  Feedback bug = entry(1, FeedbackStatus::planned, 5, false);
  bug.kind = FeedbackKind::bug;
  FeedbackRig r;
  r.open({bug, unknownKind, entry(2, FeedbackStatus::done), entry(3, FeedbackStatus::declined)});
  QWidget* p = r.page.get();
  // Two closed entries, done and declined, share one divider. Counting the children would catch a
  // divider per closed entry.
  EXPECT_EQ(p->findChildren<QWidget*>("feedback-done-divider").size(), 1);
  EXPECT_TRUE(visible(p, "feedback-done-divider"));
  EXPECT_EQ(labelText(p, "feedback-status-1"), "Planned");
  EXPECT_FALSE(visible(p, "feedback-status-4")) << "unknown status: no chip";
  auto* unknownRow = byKey(p, "feedback-item-4");
  ASSERT_TRUE(unknownRow);
  // Only labels visible within the row are collected, so a hidden chip cannot slip into the list.
  QStringList rowTexts;
  for (auto* l : unknownRow->findChildren<QLabel*>()) {
    if (l->isVisibleTo(unknownRow)) {
      rowTexts << l->text();
    }
  }
  EXPECT_TRUE(rowTexts.contains("Idea")) << rowTexts.join("|").toStdString();
  EXPECT_TRUE(rowTexts.contains("has a body"));
  // The divider sits right before the first closed entry.
  QApplication::processEvents();
  // Positions are set by the layout, so these comparisons hold only after the events above have
  // been processed.
  auto* divider = byKey(p, "feedback-done-divider");
  EXPECT_LT(byKey(p, "feedback-item-4")->y(), divider->y());
  EXPECT_LT(divider->y(), byKey(p, "feedback-item-2")->y());

  auto* vote = byKey<QPushButton>(p, "feedback-vote-1");
  EXPECT_EQ(vote->text(), "5");
  EXPECT_EQ(vote->toolTip(), "Upvote");
  // The refusal is queued before the click, because the vote takes its answer from the queue as
  // soon as it is cast.
  r.votes.push_back(ApiException(503, "unavailable", ""));
  vote->click();
  // The button is looked up again after each step, so the checks do not rest on a pointer from
  // before the list changed.
  vote = byKey<QPushButton>(p, "feedback-vote-1");
  EXPECT_EQ(vote->text(), "6") << "at once";
  EXPECT_TRUE(vote->property("voted").toBool());
  // Disabled until the answer is in, so a second click cannot cast another vote over the first.
  EXPECT_FALSE(vote->isEnabled()) << "in flight";
  // The refusal undoes the whole guess: the count goes from 6 back to 5, the mark goes, and the
  // button can be used again.
  r.time.advance(kLag);
  vote = byKey<QPushButton>(p, "feedback-vote-1");
  EXPECT_EQ(vote->text(), "5");
  EXPECT_FALSE(vote->property("voted").toBool());
  EXPECT_TRUE(vote->isEnabled());
  EXPECT_TRUE(visible(p, "feedback-error"));
}

TEST(FeedbackPage, RetryReportLinkAndPadding) {
  FeedbackRig r;
  // The page is built by hand here, because open() would advance the clock past the loading state
  // that is checked first.
  r.lists.push_back(ApiException(503, "unavailable", ""));
  FeedbackPageInputs in;
  in.book = &r.book;
  in.texts = strings(AppLanguage::en);
  in.report = [&r] { r.reported = true; };
  // The failing answer is queued first; open() adds the list the retry gets.
  r.page = std::make_unique<FeedbackPage>(r.metrics, r.time, r.time, in);
  r.page->resize(500, 800);
  r.page->show();
  QWidget* p = r.page.get();
  EXPECT_FALSE(visible(p, "feedback-retry")) << "loading";
  r.time.advance(kLag);
  EXPECT_TRUE(visible(p, "feedback-error"));
  ASSERT_TRUE(visible(p, "feedback-retry"));
  // A failed load must not look like a board without entries.
  EXPECT_FALSE(visible(p, "feedback-empty"));
  // Queued after the failure has been served, so the retry is the call that receives it.
  r.lists.push_back(FeedbackListResponse{{entry(1)}});
  byKey<QPushButton>(p, "feedback-retry")->click();
  r.time.advance(kLag);
  EXPECT_FALSE(visible(p, "feedback-error"));
  EXPECT_TRUE(visible(p, "feedback-item-1"));

  ASSERT_TRUE(visible(p, "feedback-report-problem"));
  byKey<QPushButton>(p, "feedback-report-problem")->click();
  EXPECT_TRUE(r.reported);
  // The report link was visible before any choice was made, so a new page starts with Bug.
  // Choosing the other kind hides the link.
  byKey<QPushButton>(p, "feedback-kind-idea")->click();
  EXPECT_FALSE(visible(p, "feedback-report-problem")) << "only with Bug";
  auto* content = byKey(p, "feedback-content");
  EXPECT_EQ(content->layout()->contentsMargins().left(), 16) << "under 520 wide";
  // From 500 to 700 wide the page crosses the 520 mark, and the side margin goes from 16 to 32
  // without a new page being built.
  r.page->resize(700, 800);
  EXPECT_EQ(content->layout()->contentsMargins().left(), 32);

  // The kind is still Bug here, but no report callback was given, and that alone hides the link.
  FeedbackRig none;
  none.open({});
  EXPECT_TRUE(visible(none.page.get(), "feedback-empty"));
  EXPECT_FALSE(visible(none.page.get(), "feedback-report-problem")) << "no report action";
}

// --- Profile page.

struct ProfileRig {
  base::FakeTime time;
  SessionGeneration session;
  UiMetrics metrics;
  QList<ProfileUpdate> puts;
  QList<QByteArray> uploads;
  std::shared_ptr<World> world = testing::sampleWorld()->_copy();
  // The fake put returns the fields it was sent, so after the lag the saved profile equals the
  // request. The editor reads and stores the profile through the rig's world, which is why the
  // world is declared before it.
  ProfileEditor editor{ProfileEditor::Deps{[this](ProfileUpdate u) -> QCoro::Task<Profile> {
                                             // Noted before the delay, so a test can inspect the
                                             // request while the save is still running.
                                             puts << u;
                                             co_await base::delay(time, kLag);
                                             Profile p;
                                             p.user = 1;
                                             p.status = u.status;
                                             p.accent = u.accent;
                                             p.avatar = u.avatar;
                                             co_return p;
                                           },
                                           [this](QByteArray png) -> QCoro::Task<Attachment> {
                                             uploads << png;
                                             co_await base::delay(time, kLag);
                                             Attachment a;
                                             // A fixed id. Finding it later in a profile update
                                             // proves that the update used the answer to the
                                             // upload.
                                             a.id = QStringLiteral("f1");
                                             co_return a;
                                           },
                                           [this]() -> std::optional<Profile> {
                                             return world->profiles.value(1).value_or(Profile{1, {}, {}, {}});
                                           },
                                           [this](const Profile& p) { world->profiles.insert(p.user, p); }},
                       session, time};
  std::optional<QByteArray> clipboard;
  // Two layers with different meanings: the outer one tells whether the callback ran at all, the
  // inner one is empty when the nickname is to be removed.
  std::optional<std::pair<qint64, std::optional<QString>>> nickname;
  int closed = 0;
  std::unique_ptr<ProfilePage> page;

  // User 1 starts with a stored profile, so tests may read that entry without checking that it
  // exists.
  ProfileRig() {
    world->profilesSupported = true;
    Profile mine;
    mine.user = 1;
    mine.status = QStringLiteral("hello");
    world->profiles.insert(1, mine);
  }
  ProfilePageInputs inputs(qint64 user) {
    ProfilePageInputs in;
    in.userId = user;
    in.world = world;
    in.texts = strings(AppLanguage::en);
    in.onClose = [this] { ++closed; };
    in.editor = &editor;
    in.actions.setNickname = [this](qint64 id, const std::optional<QString>& n) { nickname = std::pair(id, n); };
    // An unset clipboard is handed over as an empty byte array, the same as a clipboard without a
    // picture.
    in.pictures.paste = [this] { return clipboard.value_or(QByteArray()); };
    return in;
  }
  // Opening again replaces the page but keeps the editor, the world and all that was recorded so
  // far.
  void open(qint64 user) {
    page = std::make_unique<ProfilePage>(metrics, inputs(user));
    page->resize(700, 900);
    page->show();
  }
  QLineEdit* status() { return byKey<QLineEdit>(page.get(), "profile-status-field"); }
};

// Settles the worker thread that prepares a picture. The bound is wall time: on a loaded machine
// the worker can take longer than any fixed number of empty event-loop turns.
void settle(base::FakeTime& time, const std::function<bool()>& done) {
  QElapsedTimer wall;
  wall.start();
  // Each turn serves three parties: events bring back the worker's result, the clock step releases
  // the fake upload and save, and the short sleep gives the worker time to run. When the 30
  // seconds run out it just returns, and the caller's own checks fail.
  while (!done() && wall.elapsed() < 30000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    time.advance(kLag);
    QThread::msleep(1);
  }
}

TEST(ProfilePage, StatusFieldLimitSaveAndEnter) {
  ProfileRig r;
  r.open(1);
  auto* field = r.status();
  auto* save = byKey<QPushButton>(r.page.get(), "profile-status-save");
  EXPECT_EQ(field->text(), "hello");
  EXPECT_FALSE(save->isEnabled());
  field->setText("  hello ");
  EXPECT_FALSE(save->isEnabled()) << "differs only by spaces at its ends";
  // The button compares trimmed texts and stays off, while Enter skips that comparison. The text
  // is still trimmed on the way out: "  hello " is sent as "hello".
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_EQ(r.puts.size(), 1) << "Enter sends even an unchanged status";
  EXPECT_EQ(r.puts[0].status, "hello");
  EXPECT_TRUE(visible(r.page.get(), "profile-busy"));
  EXPECT_TRUE(field->isReadOnly());
  // The answer to the first save is still outstanding, so this key press must not start another.
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(r.puts.size(), 1) << "dropped while saving";
  r.time.advance(kLag);
  EXPECT_FALSE(visible(r.page.get(), "profile-busy"));

  field->clear();
  field->setFocus();
  // Typed as keys rather than set, so the limit is tested the way a user meets it: the 80 fit, and
  // the two extra ones change nothing.
  QTest::keyClicks(field, QString(80, 's'));
  QTest::keyClicks(field, "tt");
  EXPECT_EQ(field->text(), QString(80, 's')) << "the field takes no more than 80";
  EXPECT_TRUE(save->isEnabled());
  save->click();
  ASSERT_EQ(r.puts.size(), 2);
  EXPECT_EQ(r.puts[1].status, QString(80, 's'));
  // Lets the running save finish before the rig is taken down.
  r.time.advance(kLag);
}

TEST(ProfilePage, SwatchesFollowTheAccentIgnoringCase) {
  // A colour that matches no swatch is treated like none at all: Default is selected and the name
  // is white.
  struct Case {
    std::optional<QString> accent;
    QString selected;
    QString nameColor;
  } cases[] = {
      {QStringLiteral("#34d399"), "accent-mint", "#34d399"},
      {QStringLiteral("#123456"), "accent-default", "#ffffff"},
      {std::nullopt, "accent-default", "#ffffff"},
  };
  for (const auto& c : cases) {
    ProfileRig r;
    Profile p = *r.world->profiles.value(1);
    p.accent = c.accent;
    r.world->profiles.insert(1, p);
    r.open(1);
    // All selected swatches are gathered, so two marked at the same time would fail as surely as
    // none.
    QStringList selected;
    for (auto* b : r.page->findChildren<QPushButton*>()) {
      if (b->objectName().startsWith("accent-") && b->property("selected").toBool()) {
        selected << b->objectName();
      }
    }
    EXPECT_EQ(selected, QStringList{c.selected}) << c.selected.toStdString();
    EXPECT_TRUE(byKey(r.page.get(), "profile-name")->styleSheet().contains(c.nameColor));
    // The selected swatch takes no tap; another sends its hex, Default none.
    byKey<QPushButton>(r.page.get(), c.selected)->click();
    EXPECT_TRUE(r.puts.isEmpty());
  }
  ProfileRig r;
  r.open(1);
  // On a fresh rig this swatch differs from the selected one, so the click goes out. The clock
  // stands still, which keeps the save open for the next click.
  byKey<QPushButton>(r.page.get(), "accent-sky")->click();
  ASSERT_EQ(r.puts.size(), 1);
  EXPECT_TRUE(r.puts[0].accent.has_value());
  byKey<QPushButton>(r.page.get(), "accent-rose")->click();
  EXPECT_EQ(r.puts.size(), 1) << "every swatch waits while saving";
  r.time.advance(kLag);
}

TEST(ProfilePage, AHugePasteIsRefusedUnsentAndASmallOneUploadsASquare) {
  ProfileRig r;
  r.open(1);
  r.clipboard = QByteArray(20 * 1024 * 1024, 'x');
  // The first paste uses the keyboard on the page itself, the second the button, so both ways in
  // are covered.
  QTest::keyClick(r.page.get(), Qt::Key_V, Qt::ControlModifier);
  settle(r.time, [&] { return visible(r.page.get(), "profile-error"); });
  EXPECT_EQ(labelText(r.page.get(), "profile-error"), "That picture is too large.");
  EXPECT_TRUE(r.uploads.isEmpty());
  EXPECT_TRUE(r.puts.isEmpty());

  // Three times as wide as high, so a square result shows that the picture was made to fit before
  // the upload.
  QImage wide(300, 100, QImage::Format_RGB32);
  wide.fill(Qt::red);
  QByteArray png;
  QBuffer sink(&png);
  sink.open(QIODevice::WriteOnly);
  wide.save(&sink, "PNG");
  r.clipboard = png;
  byKey<QPushButton>(r.page.get(), "profile-picture-paste")->click();
  // The upload comes before the update that names it. Once an update is recorded, the upload list
  // is complete as well.
  settle(r.time, [&] { return !r.puts.isEmpty(); });
  ASSERT_EQ(r.uploads.size(), 1);
  const QImage sent = QImage::fromData(r.uploads[0]);
  EXPECT_EQ(sent.size(), QSize(128, 128));
  EXPECT_EQ(r.puts[0].avatar, "f1");
  // The second paste also clears the error line the first one left.
  EXPECT_FALSE(visible(r.page.get(), "profile-error"));
  r.time.advance(kLag);
}

// The CRC-32 that PNG puts after a chunk, worked out bit by bit: it starts with all bits set,
// takes the low bit first and is inverted at the end.
quint32 crc32Of(const QByteArray& bytes) {
  quint32 crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    // The cast matters where char is signed: a byte of 0x80 or more would be sign-extended and
    // flip the upper 24 bits too.
    crc ^= static_cast<quint8>(c);
    for (int k = 0; k < 8; ++k) {
      // 0u minus the low bit is a mask of all ones or all zeros, so the polynomial is applied only
      // when the bit shifted out was 1.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// A small PNG whose header claims 20000 x 20000 pixels: a few bytes that would decode to 1.6 GB.
QByteArray pngClaiming(quint32 width, quint32 height) {
  // Starts from a valid one-pixel PNG, so only the header's size and checksum have to be patched
  // and the rest stays well formed.
  QImage one(1, 1, QImage::Format_RGB32);
  one.fill(Qt::blue);
  QByteArray png;
  QBuffer sink(&png);
  sink.open(QIODevice::WriteOnly);
  one.save(&sink, "PNG");
  // Signature (8), IHDR length (4), "IHDR" (4), width, height, then the CRC over type and data.
  for (int i = 0; i < 4; ++i) {
    // PNG stores numbers with the high byte first. 20000 is 0x4E20, so the four bytes become 00 00
    // 4E 20.
    png[16 + i] = char(width >> (24 - 8 * i));
    png[20 + i] = char(height >> (24 - 8 * i));
  }
  // The checksum covers the 4 type bytes and 13 data bytes, 17 from offset 12, and so sits at
  // offset 29. Left as it was, it would not match the new size, and a decoder that checks it would
  // refuse the header.
  const quint32 crc = crc32Of(png.mid(12, 17));
  for (int i = 0; i < 4; ++i) {
    png[29 + i] = char(crc >> (24 - 8 * i));
  }
  return png;
}

TEST(ProfilePage, PicturePreparationRefusals) {
  const QByteArray hugePng = pngClaiming(20000, 20000);
  // Checks the test's own data first. With an unreadable header the third case would be refused as
  // no picture at all, and the pixel limit would go untested.
  QBuffer probe;
  probe.setData(hugePng);
  QImageReader reader(&probe);
  ASSERT_EQ(reader.size(), QSize(20000, 20000)) << "a readable header";
  // The first case is a single byte over the file limit. Its zero bytes are no picture either, so
  // the expected line also shows that size is judged before content.
  struct Case {
    const char* what;
    QByteArray bytes;
    std::optional<TextKey> line;
  } cases[] = {
      {"over 8 MiB", QByteArray(kPictureFileMax + 1, '\0'), TextKey::profileTooLargeLine},
      {"not a picture", QByteArray("hello"), TextKey::profileNotPictureLine},
      {"too many pixels to decode", hugePng, TextKey::profileTooLargeLine},
  };
  for (const auto& c : cases) {
    const PreparedPicture out = preparePicture(c.bytes);
    // Has to be an ASSERT: the std::get below throws if the result holds a picture.
    ASSERT_TRUE(std::holds_alternative<UserLine>(out)) << c.what;
    EXPECT_EQ(std::get<UserLine>(out), UserLine::fixed(*c.line)) << c.what;
  }
}

// The page sends the centred square of what was chosen, the same picture the profile editor makes.
TEST(ProfilePage, PicturePreparationTakesTheCentredSquare) {
  // The centred square of a 300 x 100 picture is x from 100 to 199, and just that part is painted
  // blue.
  QImage wide(300, 100, QImage::Format_RGB32);
  wide.fill(Qt::red);
  for (int y = 0; y < 100; ++y)
    for (int x = 100; x < 200; ++x)
      wide.setPixel(x, y, qRgb(0, 0, 255));
  QByteArray bytes;
  QBuffer sink(&bytes);
  sink.open(QIODevice::WriteOnly);
  ASSERT_TRUE(wide.save(&sink, "PNG"));
  const PreparedPicture out = preparePicture(bytes, 48);
  ASSERT_TRUE(std::holds_alternative<QByteArray>(out));
  QImage picture;
  ASSERT_TRUE(picture.loadFromData(std::get<QByteArray>(out), "PNG"));
  ASSERT_EQ(picture.size(), QSize(48, 48));
  // A crop shifted to one side, or the whole width squeezed into the square, would bring red to a
  // corner. The centre point alone would miss that.
  for (QPoint p : {QPoint(0, 0), QPoint(47, 0), QPoint(0, 47), QPoint(47, 47), QPoint(24, 24)})
    EXPECT_EQ(QColor(picture.pixel(p)), QColor(Qt::blue)) << p.x() << "," << p.y();
}

TEST(ProfilePage, FriendKeysNicknameAndAdmin) {
  ProfileRig r;
  // User 1 is the one looking at the pages here, so this makes the viewer an admin, not the friend
  // on the page.
  r.world->admins.insert(1);
  r.world->nicknames.insert(2, QStringLiteral("Bobby"));
  r.open(2);
  QWidget* p = r.page.get();
  EXPECT_EQ(labelText(p, "profile-name"), "Bobby");
  // With a nickname in the title place, the real name gets a line of its own.
  EXPECT_TRUE(visible(p, "profile-realname"));
  EXPECT_FALSE(visible(p, "profile-status-field")) << "a friend's page has no editor";
  EXPECT_TRUE(visible(p, "profile-admin")) << "an admin sees the switch";
  // The paste shortcut belongs to the own profile, so on a friend's page it must change nothing.
  QTest::keyClick(p, Qt::Key_V, Qt::ControlModifier);
  EXPECT_TRUE(r.puts.isEmpty());
  auto* nick = byKey<QLineEdit>(p, "profile-nickname");
  EXPECT_EQ(nick->text(), "Bobby");
  // Spaces are trimmed before the value is judged, so three of them amount to an empty field.
  nick->setText("   ");
  QTest::keyClick(nick, Qt::Key_Return);
  ASSERT_TRUE(r.nickname.has_value());
  EXPECT_EQ(r.nickname->first, 2);
  EXPECT_EQ(r.nickname->second, std::nullopt) << "only spaces remove the nickname";
  // Focus leaves the nickname field first, so Escape goes to the page itself.
  p->setFocus();
  QTest::keyClick(p, Qt::Key_Escape);
  EXPECT_EQ(r.closed, 1);

  // The own page of an admin shows the switch too.
  r.open(1);
  EXPECT_TRUE(visible(r.page.get(), "profile-admin"));
  EXPECT_FALSE(visible(r.page.get(), "profile-nickname"));
}

TEST(ProfilePage, FriendActionsByCallAndStream) {
  // bob (2) is online in Lounge (20) per the sample world; dan (4) is offline.
  LiveStreamInfo live;
  live.channelId = 20;
  live.title = QStringLiteral("Speedrun");
  // Join is offered for a friend who is online in a room other than mine, the volume for one in
  // the same room, here 20. The last row keeps my channel at 20 with an offline friend, who gets
  // neither.
  struct Case {
    const char* what;
    qint64 user;
    std::optional<qint64> myChannel;
    bool join;
    bool volume;
    bool liveRow;
  } cases[] = {
      {"no call: join", 2, std::nullopt, true, false, true},
      {"in another room: join, no volume", 2, 21, true, false, true},
      {"in my call: volume, no join", 2, 20, false, true, true},
      {"offline with a stream entry", 4, 20, false, false, false},
  };
  for (const auto& c : cases) {
    ProfileRig r;
    r.world->streams.insert(2, live);
    // dan gets a stream entry too, so a missing live row in the offline case is down to his being
    // offline, not to missing data.
    r.world->streams.insert(4, live);
    // Above the slider's top of 200 %, to see how a stored value out of range is shown.
    double stored = 2.5;
    std::vector<double> set;
    ProfilePageInputs in = r.inputs(c.user);
    in.actions.myChannel = [&c] { return c.myChannel; };
    in.actions.join = [](qint64) {};
    in.actions.volumeOf = [&stored](qint64) { return stored; };
    in.actions.setVolume = [&set](qint64, double v) { set.push_back(v); };
    in.actions.canWatch = [](qint64) { return true; };
    in.actions.watch = [](qint64) {};
    r.page = std::make_unique<ProfilePage>(r.metrics, in);
    r.page->show();
    QWidget* p = r.page.get();
    EXPECT_EQ(visible(p, "profile-join"), c.join) << c.what;
    EXPECT_EQ(visible(p, "profile-volume"), c.volume) << c.what;
    EXPECT_EQ(visible(p, "profile-live"), c.liveRow) << c.what;
    EXPECT_EQ(visible(p, "profile-watch"), c.liveRow) << c.what;
    if (c.join) {
      EXPECT_EQ(byKey<QPushButton>(p, "profile-join")->text(), "Join Lounge");
    }
    if (c.volume) {
      auto* slider = byKey<QSlider>(p, "profile-volume");
      EXPECT_EQ(slider->value(), slider->maximum()) << "2.5 is held at the top";
      EXPECT_EQ(labelText(p, "profile-volume-value"), "200 %");
      slider->setValue(10);
      slider->setValue(9);
      // One slider step is 0.05, so positions 10 and 9 give 0.5 and 0.45. The list holds just
      // these two, which also shows that displaying the stored 2.5 did not write a reduced value
      // back.
      EXPECT_EQ(set, (std::vector<double>{0.5, 0.45})) << "every move applies";
    }
  }
}

// --- Invite section.

struct InviteRig {
  base::FakeTime time;
  SessionGeneration session;
  UiMetrics metrics;
  std::deque<Reply<InvitesResponse>> lists;
  std::deque<Reply<InviteCode>> creates;
  int createCalls = 0;
  QStringList copied;
  // Neither queue has a fallback: a load or a create without a prepared answer would read from an
  // empty queue, so tests queue one first.
  InviteBook book{InviteBook::Ops{[this] {
                                    auto r = lists.front();
                                    lists.pop_front();
                                    return answer(time, r);
                                  },
                                  [this] {
                                    // Counted when the call is made, which lets a test tell a
                                    // refusal by the book from one by the server.
                                    ++createCalls;
                                    auto r = creates.front();
                                    creates.pop_front();
                                    return answer(time, r);
                                  }},
                  session, time};

  static InvitesResponse codes(int n) {
    InvitesResponse r;
    for (int i = 0; i < n; ++i) {
      r.invites.append(OpenInvite{QStringLiteral("code%1").arg(i), 0});
    }
    return r;
  }
  // Returns with the n invites loaded. The section uses this rig's book and copied list, so it has
  // to be destroyed before the rig; declaring it after the rig is enough.
  std::unique_ptr<InviteSection> open(int n) {
    lists.push_back(codes(n));
    auto s = std::make_unique<InviteSection>(metrics, book, QUrl("http://127.0.0.1:8470/"), strings(AppLanguage::en),
                                             [this](const QString& t) { copied << t; });
    s->resize(700, 400);
    s->show();
    time.advance(kLag);
    return s;
  }
};

TEST(InviteSection, LimitCopyAndRefusal) {
  {
    InviteRig r;
    auto s = r.open(4);
    EXPECT_TRUE(byKey<QPushButton>(s.get(), "invite-new")->isEnabled());
    EXPECT_FALSE(visible(s.get(), "invite-full"));
    EXPECT_TRUE(labelText(s.get(), "invite-link-0").startsWith("http://127.0.0.1:8470/#invite="));
  }
  InviteRig r;
  auto s = r.open(5);
  // The step from 4 to 5 open links is what turns the button off and brings up the limit text.
  EXPECT_FALSE(byKey<QPushButton>(s.get(), "invite-new")->isEnabled());
  EXPECT_TRUE(visible(s.get(), "invite-full"));
  EXPECT_EQ(labelText(s.get(), "invite-full"), "You have 5 unused links. Send one before making another.");
  byKey<QPushButton>(s.get(), "invite-copy-1")->click();
  ASSERT_EQ(r.copied.size(), 1);
  EXPECT_EQ(r.copied[0], "http://127.0.0.1:8470/#invite=code1");
  // Names the rows that carry the copied mark by the first button in the same row. Pending
  // deletions run first, as a label waiting to be deleted would still be found and counted.
  auto marks = [&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QStringList rows;
    for (auto* l : s->findChildren<QLabel*>("invite-copied")) {
      rows << l->parentWidget()->findChild<QPushButton*>()->objectName();
    }
    return rows;
  };
  EXPECT_EQ(marks(), QStringList{"invite-copy-1"});
  byKey<QPushButton>(s.get(), "invite-copy-0")->click();
  // The mark moves to the row copied last instead of being added to it.
  EXPECT_EQ(marks(), QStringList{"invite-copy-0"});

  // With 5 held and an error line: the error shows, the limit text does not.
  r.book.mint();
  // The book already holds 5 links and refuses by itself. No answer was queued for a create,
  // because none may be asked for.
  EXPECT_EQ(r.createCalls, 0) << "refused before asking";
  EXPECT_TRUE(visible(s.get(), "invite-error"));
  EXPECT_FALSE(visible(s.get(), "invite-full"));
}

// --- Health line.

TEST(HealthLine, ButtonsFollowTheLooks) {
  // In the second case the labels are still given, but the fixed state outranks them and leaves
  // Undo alone. The last case shows that Undo does not need that state.
  struct Case {
    const char* what;
    bool fix;
    bool alt;
    bool undo;
    bool fixed;
    QStringList shown;
  } cases[] = {
      {"a finding with both actions", true, true, false, false, {"health-fix", "health-alt"}},
      {"a fixed line keeps its labels hidden", true, true, true, true, {"health-undo"}},
      {"nothing to offer: text and close mark", false, false, false, false, {}},
      {"undo on a line not fixed", false, false, true, false, {"health-undo"}},
  };
  UiMetrics metrics;
  for (const auto& c : cases) {
    HealthLineInputs in;
    in.texts = strings(AppLanguage::en);
    in.text = QStringLiteral("Your microphone is muted in the system.");
    if (c.fix) {
      in.fixLabel = QStringLiteral("Unmute");
    }
    if (c.alt) {
      in.altLabel = QStringLiteral("Use USB mic");
    }
    in.canUndo = c.undo;
    in.fixed = c.fixed;
    int fixes = 0;
    in.onFix = [&fixes] { ++fixes; };
    HealthLine line(metrics, in);
    QStringList shown;
    // findChildren returns hidden children as well, so a button that is not offered must not exist
    // at all. The close mark is not among these buttons, since the third case expects an empty
    // list and still finds the mark.
    for (auto* b : line.findChildren<QPushButton*>()) {
      shown << b->objectName();
    }
    EXPECT_EQ(shown, c.shown) << c.what;
    EXPECT_TRUE(line.findChild<QWidget*>("health-dismiss")) << c.what;
    // Present in the first case alone; the others skip the click.
    if (auto* fix = line.findChild<QPushButton*>("health-fix")) {
      fix->click();
      EXPECT_EQ(fixes, 1);
    }
  }
}

// --- Detailed-logs strip and card.

// Detailed logs over a store in a temporary folder, their settings kept here.
struct LogsRig {
  // Members are initialised in the order they are declared, not as listed here: the folder first,
  // then the store that lives in it, the settings, and last the logs that use both.
  explicit LogsRig(base::FakeTime& time)
      : store(dir.path() + QStringLiteral("/logs"), time, time),
        logs(
            store, QStringLiteral("linux"), [this](const DetailedLogSettings& s) { settings = s; }, [](bool) {},
            [this] { return settings; }, time, time) {}
  QTemporaryDir dir;
  FileDetailedLogStore store;
  DetailedLogSettings settings;
  DetailedLogs logs;
};

TEST(DetailedLogsViews, StripAndCardFollowTheThreeStates) {
  base::FakeTime time(1'741'348'800'000);
  LogsRig rig(time);
  DetailedLogs& logs = rig.logs;
  DetailedLogSettings& settings = rig.settings;
  UiMetrics metrics;
  const auto en = strings(AppLanguage::en);
  QWidget page;
  auto* column = new QVBoxLayout(&page);
  auto* strip = new DetailedLogsStrip(metrics, time, &page);
  // The strip is given a report action and the card is not, so both forms of the inputs are in
  // use.
  strip->setInputs(DetailedLogsViewInputs{&logs, en, [] {}});
  column->addWidget(strip);
  auto* card = new DetailedLogsCard(metrics, time, DetailedLogsViewInputs{&logs, en, {}}, &page);
  column->addWidget(card);
  page.resize(1200, 300);
  page.show();
  // Reads the whole line from a property of the label, so what the label displays at this width
  // plays no part.
  const auto stripText = [&] {
    return strip->findChild<QLabel*>("detailed-logs-text")->property("fullText").toString();
  };
  EXPECT_FALSE(strip->isVisible());
  EXPECT_FALSE(strip->findChild<QPushButton*>("detailed-logs-report")->text().isEmpty())
      << "a screen reader meets the hidden strip's button by its name";
  EXPECT_EQ(labelText(card, "detailed-logs-line"), en->text(TextKey::detailedCardOff));
  EXPECT_FALSE(card->findChild<QCheckBox*>("detailed-logs")->isChecked());

  // On by the user: a day from now, in the user's wording.
  card->findChild<QCheckBox*>("detailed-logs")->click();
  ASSERT_TRUE(settings.until.has_value());
  // Copied before the server speaks, so the later end can be built from the user's own.
  const qint64 userUntil = *settings.until;
  EXPECT_TRUE(strip->isVisible());
  // The expected time comes from the same clockOf the page uses, so the check holds in whichever
  // time zone the test runs.
  EXPECT_EQ(stripText(), "Detailed logs are on until " + clockOf(userUntil, time.now_ms()));
  EXPECT_EQ(labelText(card, "detailed-logs-line"),
            "On until " + clockOf(userUntil, time.now_ms()) + ". Sent to your server every 10 minutes.");
  EXPECT_TRUE(card->findChild<QCheckBox*>("detailed-logs")->isChecked());

  // The server asks for longer: its end and its wording.
  const qint64 serverUntil = userUntil + 3'600'000;
  logs.serverSays(Diagnostics{serverUntil});
  QCoreApplication::processEvents();
  EXPECT_EQ(stripText(),
            "Detailed logs are on until " + clockOf(serverUntil, time.now_ms()) + " (asked by your server)");
  EXPECT_EQ(labelText(card, "detailed-logs-line"), "On until " + clockOf(serverUntil, time.now_ms()) +
                                                       ", as your server asked. Sent to your server every 10 minutes.");

  // Past the end, the next notification takes the strip away.
  time.set_wall_ms(serverUntil + 1);
  // The box was ticked, so this click turns the setting off and is also the change that makes both
  // views look at the clock again.
  card->findChild<QCheckBox*>("detailed-logs")->click();
  QCoreApplication::processEvents();
  EXPECT_FALSE(strip->isVisible());
  EXPECT_FALSE(strip->findChild<QPushButton*>("detailed-logs-report")->text().isEmpty())
      << "a screen reader meets the hidden strip's button by its name";
  EXPECT_EQ(labelText(card, "detailed-logs-line"), en->text(TextKey::detailedCardOff));
}

// Every length choice of the report dialog is on screen, at each scale and in both languages.
TEST(ReportProblem, EveryMinutesChoiceShowsWhole) {
  base::FakeTime time(1'741'348'800'000);
  LogsRig rig(time);
  DetailedLogs& logs = rig.logs;
  for (const double scale : {1.0, 1.25}) {
    for (const auto language : {AppLanguage::en, AppLanguage::uk}) {
      SCOPED_TRACE(::testing::PrintToString(scale) + (language == AppLanguage::uk ? " uk" : " en"));
      UiMetrics metrics;
      // The scale is set before the dialog is built, so its sizes are worked out from it from the
      // start.
      metrics.setScale(scale);
      QWidget window;
      window.resize(1100, 720);
      window.show();
      auto* dialog = showReportProblem(
          metrics, logs, [language] { return strings(language); }, &window, [] {});
      QApplication::processEvents();
      auto* scroll = dialog->findChild<QScrollArea*>();
      ASSERT_TRUE(scroll);
      for (const int m : ReportProblemDialog::kMinutes) {
        auto* chip = byKey<QPushButton>(dialog, QStringLiteral("report-minutes-%1").arg(m));
        ASSERT_TRUE(chip);
        // The chip's place is translated into the viewport's coordinates, so a chip that can be
        // reached only by scrolling counts as cut off.
        const QRect inView(chip->mapTo(scroll->viewport(), QPoint(0, 0)), chip->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(inView)) << m << " min is cut off";
        // A chip can lie fully inside the viewport and still be narrower than its text needs,
        // which the check above would not notice.
        EXPECT_GE(chip->width(), chip->sizeHint().width()) << m << " min is squeezed";
      }
      dialog->reject();
      // Runs any deletion the closed dialog left pending now, while this round's window and
      // metrics still exist.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
}

}  // namespace
}  // namespace tovrin::app
