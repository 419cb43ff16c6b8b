// The pages against a real tovrin-devserver: invites, the own profile, the feedback board and the
// problem report, driven through their widgets.

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "app/controller/feedback_book.h"
#include "app/controller/invite_book.h"
#include "app/controller/profile_editor.h"
#include "app/diag/detailed_logs.h"
#include "app/net/api_exception.h"
#include "app/net/tovrin_api.h"
#include "app/tests/net/await_call.h"
#include "app/tests/ui/shell_fixture.h"
#include "app/ui/feedback/feedback_page.h"
#include "app/ui/feedback/report_problem.h"
#include "app/ui/profile/invite_section.h"
#include "app/ui/profile/profile_page.h"
#include "app/ui/widgets/ui_metrics.h"
#include "base/fake_time.h"
#include "base/qt/qt_time.h"
#include "tests/support/dev_server.h"

namespace tovrin::app {
namespace {

using test::await;
using testing::byKey;
using testing::labelText;
using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

// Each test starts a demo-mode server, logs in over HTTP and puts the real books, editor and
// widgets on top of the API client. A click goes from the widget to its book or editor and on to
// the server; the answer comes back through the Qt event loop, so the tests spin until the book or
// editor is idle before they look. The fixture's anonymous client has to exist before other
// clients can be made, because it does the logins and registrations. Lost connections are staged
// with the server's "drop" command, switched off again before the step that should succeed.
const QString kPassword = QStringLiteral("demo-pass-4711");

// A widget that does not exist counts as not visible, so a check for false passes for a hidden
// widget and for one that was not built.
bool visible(QWidget* root, const QString& key) {
  auto* w = byKey(root, key);
  return w && w->isVisibleTo(root);
}

// Members are destroyed in reverse order, so the anonymous client goes before the network manager
// and the timers it was given. Clients made inside a test body are locals and go earlier still.
struct Net : ::testing::Test {
  DevServer server{{"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword}};
  base::QtTimers timers;
  base::QtClock clock;
  QNetworkAccessManager nam;
  UiMetrics metrics;
  std::unique_ptr<TovrinApi> anonymous;

  // A failed ASSERT here keeps the test body from running, so the tests can use the server and the
  // anonymous client without checking them.
  void SetUp() override {
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    anonymous = std::make_unique<TovrinApi>(server.url(), nam, std::nullopt, timers);
  }
  // Trades the shared demo password for a token and gives that token to a new client. The clients
  // differ by token alone; the network manager and the timers are common to them.
  std::unique_ptr<TovrinApi> as(const QString& user) {
    const QString token = await(anonymous->login(user, kPassword)).token;
    return std::make_unique<TovrinApi>(server.url(), nam, token, timers);
  }
  // A new member through one of ann's invites.
  std::unique_ptr<TovrinApi> newMember(const TovrinApi& ann, const QString& name) {
    // The code is made with ann's token, but the registration goes through the anonymous client,
    // since the newcomer has no token yet.
    const QString code = await(ann.createInvite()).code;
    const QString token = await(anonymous->register_(code, name, kPassword)).token;
    return std::make_unique<TovrinApi>(server.url(), nam, token, timers);
  }
};

TEST_F(Net, InvitesLimitRefusalReloadsAndTheCopiedLinkKeepsThePort) {
  auto ann = as("ann");
  // Bring ann to 4 open links.
  while (await(ann->invites()).invites.size() < 4) {
    // The count is read from the server in each round, so the demo data may start with any number
    // up to 4. A start above 4 would fail the wait for exactly 4 below.
    await(ann->createInvite());
  }
  SessionGeneration session;
  // The lambda holds ann by reference, so she has to outlive the book; declaring her first takes
  // care of that.
  InviteBook book(inviteOps([&ann] { return ann.get(); }), session, clock);
  QStringList copied;
  InviteSection section(metrics, book, server.url(), strings(AppLanguage::en),
                        [&copied](const QString& t) { copied << t; });
  section.resize(800, 400);
  section.show();
  // Idle alone is not enough: a book that has not received its first list has no invites, and the
  // size check keeps the wait going until it has.
  ASSERT_TRUE(spinUntil([&] { return !book.busy() && book.invites().size() == 4; }));
  auto* mint = byKey<QPushButton>(&section, "invite-new");
  ASSERT_TRUE(mint->isEnabled());

  // Another device makes the fifth: the server refuses ours, and the list is read again.
  await(ann->createInvite());
  // The fifth link was made past the book, which still counts 4, so the button is enabled and it
  // is the server that says no.
  mint->click();
  // Had the server accepted this click too, the list would hold 6. Exactly 5 means a refusal
  // followed by a fresh read.
  ASSERT_TRUE(spinUntil([&] { return !book.busy() && book.invites().size() == 5; }));
  EXPECT_TRUE(visible(&section, "invite-error"));
  EXPECT_EQ(labelText(&section, "invite-error"), "You have 5 unused links. Send one before making another.");
  EXPECT_FALSE(byKey<QPushButton>(&section, "invite-new")->isEnabled());

  byKey<QPushButton>(&section, "invite-copy-0")->click();
  ASSERT_EQ(copied.size(), 1);
  // The port is taken from the running server, so a link built from the host alone would not
  // match.
  const QString origin = QStringLiteral("http://127.0.0.1:%1/#invite=").arg(server.port());
  EXPECT_TRUE(copied[0].startsWith(origin)) << copied[0].toStdString();
  // What follows the origin must be the code and nothing more; row 0 of the section stands for
  // invite 0 of the book.
  EXPECT_EQ(copied[0].mid(origin.size()), book.invites()[0].code);
  EXPECT_EQ(labelText(&section, "invite-link-0"), copied[0]) << "the row shows the link it copies";
  EXPECT_TRUE(visible(&section, "invite-copied"));
}

TEST_F(Net, ProfileStatusAccentUploadAndAHugePasteUnsent) {
  auto ann = as("ann");
  auto world = testing::sampleWorld()->_copy();
  world->profilesSupported = true;
  int puts = 0;
  SessionGeneration session;
  ProfileEditor::Deps deps;
  bindProfileRest(deps, [&ann] { return ann.get(); });
  // The REST put is copied out before it is wrapped. A wrapper that called deps.put would end up
  // calling itself.
  auto put = deps.put;
  deps.put = [&puts, put](ProfileUpdate u) {
    ++puts;
    return put(std::move(u));
  };
  // This reads the same world entry that the saved callback writes, so a stored profile is what
  // the next read returns. Without an entry, an empty profile of user 1 stands in.
  deps.current = [&world]() -> std::optional<Profile> {
    return world->profiles.value(1).value_or(Profile{1, {}, {}, {}});
  };
  deps.saved = [&world](const Profile& p) { world->profiles.insert(1, p); };
  ProfileEditor editor(deps, session, timers);
  QByteArray clipboard;
  ProfilePageInputs in;
  in.userId = 1;
  in.world = world;
  in.texts = strings(AppLanguage::en);
  in.editor = &editor;
  in.pictures.paste = [&clipboard] { return clipboard; };
  ProfilePage page(metrics, in);
  page.resize(800, 900);
  page.show();
  const auto rebuild = [&] {
    in.world = world;
    page.setInputs(in);
  };
  // A saved profile lands in the world, not in the page, so a change of the editor hands the page
  // its inputs again. The page is the connection's context, which ends the connection when the
  // page goes.
  QObject::connect(&editor, &ProfileEditor::changed, &page, rebuild);

  auto* field = byKey<QLineEdit>(&page, "profile-status-field");
  field->setFocus();
  // One key more than the field takes: of the 81 typed characters, the last is dropped.
  QTest::keyClicks(field, QString(81, 'z'));
  EXPECT_EQ(field->text().size(), 80);
  byKey<QPushButton>(&page, "profile-status-save")->click();
  ASSERT_TRUE(spinUntil([&] { return !editor.busy() && world->profiles.value(1)->status == QString(80, 'z'); }));

  byKey<QPushButton>(&page, "accent-violet")->click();
  ASSERT_TRUE(spinUntil([&] { return !editor.busy() && world->profiles.value(1)->accent.has_value(); }));
  EXPECT_FALSE(editor.error().has_value());
  EXPECT_TRUE(byKey(&page, "accent-violet")->property("selected").toBool());

  // The paste callback reads the clipboard variable when it is called, so the PNG written here is
  // what the next click picks up.
  QImage picture(200, 120, QImage::Format_RGB32);
  picture.fill(Qt::darkGreen);
  QBuffer sink(&clipboard);
  sink.open(QIODevice::WriteOnly);
  picture.save(&sink, "PNG");
  byKey<QPushButton>(&page, "profile-picture-paste")->click();
  ASSERT_TRUE(spinUntil([&] { return !editor.busy() && world->profiles.value(1)->avatar.has_value(); }));
  EXPECT_TRUE(visible(&page, "profile-picture-remove"));

  const int before = puts;
  // These bytes are not a picture either, yet the size line is expected, so the size has to be
  // judged before the format.
  clipboard = QByteArray(20 * 1024 * 1024, 'p');
  byKey<QPushButton>(&page, "profile-picture-paste")->click();
  ASSERT_TRUE(spinUntil([&] { return visible(&page, "profile-error"); }));
  EXPECT_EQ(labelText(&page, "profile-error"), "That picture is too large.");
  EXPECT_EQ(puts, before) << "nothing sent";
}

TEST_F(Net, FeedbackSendVoteRefusedAndTryAgain) {
  auto ann = as("ann");
  auto bob = as("bob");
  auto cat = as("cat");
  // Together with bob and cat the three newcomers make five voters. The entry then starts at 5 for
  // ann, and her own vote is the sixth.
  auto dan = newMember(*ann, "dan");
  auto eve = newMember(*ann, "eve");
  auto fay = newMember(*ann, "fay");
  NewFeedback idea{FeedbackKind::feature, QStringLiteral("Dark mode for the tray"), QString(), "0.205.0"};
  const qint64 id = await(bob->postFeedback(idea)).id;
  for (auto* voter : {bob.get(), cat.get(), dan.get(), eve.get(), fay.get()}) {
    await(voter->voteFeedback(id));
  }
  // The page gets the real clock but fake timers that are not advanced, so the notice after a send
  // cannot time out before it is checked.
  base::FakeTime fake;
  SessionGeneration session;
  FeedbackBook book(feedbackOps([&ann] { return ann.get(); }), session);
  FeedbackPageInputs in;
  in.book = &book;
  in.texts = strings(AppLanguage::en);
  FeedbackPage page(metrics, clock, fake, in);
  page.resize(800, 900);
  page.show();
  const QString voteKey = QStringLiteral("feedback-vote-%1").arg(id);
  ASSERT_TRUE(spinUntil([&] { return !book.loading() && byKey(&page, voteKey); }));
  EXPECT_EQ(byKey<QPushButton>(&page, voteKey)->text(), "5");

  // Every connection dropped, the client's own retries included.
  ASSERT_TRUE(server.control("drop 9"));
  byKey<QPushButton>(&page, voteKey)->click();
  // Read straight after the click, with no spinning in between: the page counts the vote before
  // the server has answered.
  EXPECT_EQ(byKey<QPushButton>(&page, voteKey)->text(), "6");
  // Dropping has to last until the vote has failed for good. Switched off earlier, a retry could
  // get through and the vote would stand.
  ASSERT_TRUE(spinUntil([&] { return book.voting().empty(); }));
  ASSERT_TRUE(server.control("drop 0"));
  EXPECT_EQ(byKey<QPushButton>(&page, voteKey)->text(), "5") << "refused: back";
  EXPECT_TRUE(visible(&page, "feedback-error"));
  byKey<QPushButton>(&page, voteKey)->click();
  ASSERT_TRUE(spinUntil([&] { return book.voting().empty(); }));
  EXPECT_EQ(byKey<QPushButton>(&page, voteKey)->text(), "6");
  EXPECT_TRUE(byKey(&page, voteKey)->property("voted").toBool());

  auto* text = byKey<QPlainTextEdit>(&page, "feedback-text");
  text->setPlainText("Crash on join\nwhen muted");
  byKey<QPushButton>(&page, "feedback-send")->click();
  ASSERT_TRUE(spinUntil([&] { return !book.sending(); }));
  EXPECT_TRUE(text->toPlainText().isEmpty());
  EXPECT_TRUE(visible(&page, "feedback-sent"));
  ASSERT_FALSE(book.items().isEmpty());
  EXPECT_EQ(book.items()[0].title, "Crash on join");
  EXPECT_EQ(book.items()[0].body, "when muted");

  // A fresh book whose first load fails offers Try again.
  FeedbackBook other(feedbackOps([&ann] { return ann.get(); }), session);
  in.book = &other;
  // Opening a page starts the load of its book, so the connections must be dropping before the
  // second page is built.
  ASSERT_TRUE(server.control("drop 9"));
  FeedbackPage second(metrics, clock, fake, in);
  second.resize(800, 900);
  second.show();
  ASSERT_TRUE(spinUntil([&] { return !other.loading(); }));
  ASSERT_TRUE(server.control("drop 0"));
  ASSERT_TRUE(visible(&second, "feedback-retry"));
  byKey<QPushButton>(&second, "feedback-retry")->click();
  ASSERT_TRUE(spinUntil([&] { return !other.loading(); }));
  EXPECT_FALSE(visible(&second, "feedback-error"));
  EXPECT_TRUE(visible(&second, voteKey));
}

TEST_F(Net, ReportNothingLoggedThenALongerTimeIsSentOnce) {
  auto ann = as("ann");
  // 2025-03-07T12:00:00Z; the day's log has one line from 20 minutes before.
  base::FakeTime fake(1'741'348'800'000);
  QTemporaryDir dir;
  FileDetailedLogStore store(dir.path() + QStringLiteral("/logs"), fake, fake);
  DetailedLogSettings settings;
  DetailedLogs logs(
      store, QStringLiteral("linux"), [&settings](const DetailedLogSettings& s) { settings = s; }, [](bool) {},
      [&settings] { return settings; }, fake, fake, nullptr,
      [] {
        return TodayLog{QDate(2025, 3, 7), QStringLiteral("11:40:00.000 INFO voice: cut out\n")};
      });
  int uploads = 0;
  // The body is taken by value and so lives in the coroutine across the await. A refusal by the
  // server becomes a Failure in the outcome instead of an exception leaving the task.
  logs.setUpload([&ann, &uploads](NewLogUpload body) -> QCoro::Task<LogUploadOutcome> {
    ++uploads;
    try {
      auto sent = ann->postLogs(body);
      const LogUploadCreated created = co_await std::move(sent);
      co_return LogUploadOutcome{created.id, std::nullopt};
    } catch (const ApiException& e) {
      co_return LogUploadOutcome{std::nullopt, Failure::api(int(e.status()), e.code(), e.message())};
    }
  });
  QWidget window;
  window.resize(900, 700);
  window.show();
  int notices = 0;
  auto* dialog = showReportProblem(
      metrics, logs, [] { return strings(AppLanguage::en); }, &window, [&notices] { ++notices; });
  // The dialog may be deleted while the test still asks about it. The QPointer turns null then,
  // where the raw pointer would dangle.
  QPointer<ReportProblemDialog> alive(dialog);
  EXPECT_EQ(dialog->minutes(), 15);
  // Five minutes back from 12:00 is 11:55, after the single line at 11:40, so there is nothing to
  // send. Sixty minutes reach back to 11:00 and take it in.
  byKey<QPushButton>(dialog, "report-minutes-5")->click();
  byKey<QPushButton>(dialog, "report-send")->click();
  ASSERT_TRUE(spinUntil([&] { return !dialog->sending(); }));
  EXPECT_EQ(uploads, 0);
  EXPECT_EQ(labelText(dialog, "report-error"), strings(AppLanguage::en)->text(TextKey::reportNothingLoggedLine));
  byKey<QPushButton>(dialog, "report-minutes-60")->click();
  EXPECT_EQ(dialog->minutes(), 60);
  byKey<QPushButton>(dialog, "report-send")->click();
  ASSERT_TRUE(spinUntil([&] { return !alive || !alive->isVisible(); }));
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(notices, 1);
  // A deletion asked for with deleteLater waits as an event. Sending those events by hand makes
  // the null check below independent of the event loop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(alive) << "closed and gone";
}

}  // namespace
}  // namespace tovrin::app
