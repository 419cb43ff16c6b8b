// The shell's channel editor on a real tovrin-devserver: an admin makes a channel, a taken name
// and a member's rename come back as the editor's lines.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QTest>

#include <memory>

#include "app/net/tovrin_api.h"
#include "app/tests/net/await_call.h"
#include "app/tests/ui/shell_fixture.h"
#include "app/ui/shell/shell.h"
#include "app/ui/shell/sidebar.h"
#include "app/ui/widgets/ui_metrics.h"
#include "base/qt/qt_time.h"
#include "tests/support/dev_server.h"

namespace tovrin::app {
namespace {

using test::await;
using testing::byKey;
using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

// Runs the shell's channel editor against a live server process, so each outcome comes from the
// server's answer. The fixture starts the server in SetUp, logIn stores an API object that carries
// one user's token, and inputs() hands the shell create and rename tasks that call that object. A
// test logs in before it edits, types into the name field, and spins the event loop until the edit
// has an outcome.
const QString kPassword = QStringLiteral("demo-pass-4711");

struct ShellNet : ::testing::Test {
  DevServer server{{"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword}};
  base::QtTimers timers;
  QNetworkAccessManager nam;
  UiMetrics metrics;
  Shell shell{metrics, nullptr};
  std::unique_ptr<TovrinApi> api;
  WorldPtr world = testing::sampleWorld();
  QList<Channel> made;

  void SetUp() override { ASSERT_TRUE(server.start()) << server.error().toStdString(); }

  // Logs in through a client without a token, then replaces api with one that carries the token.
  // The operations read api when they run, so a later login also changes the user for inputs built
  // earlier.
  void logIn(const QString& user) {
    TovrinApi anonymous(server.url(), nam, std::nullopt, timers);
    const QString token = await(anonymous.login(user, kPassword)).token;
    api = std::make_unique<TovrinApi>(server.url(), nam, token, timers);
  }
  ShellInputs inputs() {
    ShellInputs in;
    in.world = world;
    in.texts = strings(AppLanguage::en);
    in.ops.create = [this](QString name, ChannelKind kind) -> QCoro::Task<Channel> {
      auto call = api->createChannel(name, kind);
      Channel c = co_await std::move(call);
      // Reached only when the await returns a channel: a refused name throws past this line and
      // leaves made as it was.
      made.append(c);
      co_return c;
    };
    in.ops.rename = [this](qint64 id, QString name) -> QCoro::Task<Channel> {
      auto call = api->renameChannel(id, name);
      co_return co_await std::move(call);
    };
    return in;
  }
  QLineEdit* field() { return byKey<QLineEdit>(&shell, QStringLiteral("channel-name-field")); }
  // Empty both when the label is absent and when it is hidden, so an empty result does not tell
  // whether an editor is open.
  QString error() {
    auto* e = byKey<QLabel>(&shell, QStringLiteral("channel-name-error"));
    return e && !e->isHidden() ? e->text() : QString();
  }
  // True while an editor is open with no request under way. A failed save ends in this state; a
  // successful one closes the editor instead.
  bool settled() { return shell.edit() && !shell.edit()->saving(); }
  void create(const QString& name) {
    byKey<QAbstractButton>(&shell, QStringLiteral("new-text-channel"))->click();
    ASSERT_NE(field(), nullptr);
    QTest::keyClicks(field(), name);
    QTest::keyClick(field(), Qt::Key_Return);
  }
};

TEST_F(ShellNet, AnAdminMakesAChannelAndATakenNameStaysInTheEditor) {
  logIn(QStringLiteral("ann"));
  shell.setInputs(inputs());
  shell.show();
  create(QStringLiteral("news"));
  ASSERT_TRUE(spinUntil([&] { return !made.isEmpty(); }));
  EXPECT_GT(made[0].id, 0);
  EXPECT_EQ(made[0].name, QStringLiteral("news"));
  // made grows before the task hands its channel to the shell, so the loop runs once more before
  // the editor is checked.
  QApplication::processEvents();
  EXPECT_FALSE(shell.edit().has_value()) << "a made channel closes the editor";

  create(QStringLiteral("news"));
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_EQ(error(), QStringLiteral("Another channel already has that name."));
  EXPECT_FALSE(field()->isReadOnly());
  EXPECT_EQ(made.size(), 1);
}

TEST_F(ShellNet, AMembersRenameIsRefusedAndTheTypedNameStays) {
  logIn(QStringLiteral("ann"));
  const Channel news = await(api->createChannel(QStringLiteral("news"), ChannelKind::text));
  // The shell takes its channels from the world it is given, so the new channel is added to a copy
  // by hand.
  auto w = world->_copy();
  w->channels.append(news);
  world = w;
  // From here api carries bob's token, and the rename goes out as his.
  logIn(QStringLiteral("bob"));
  shell.setInputs(inputs());
  shell.show();
  byKey<Sidebar>(&shell, QStringLiteral("sidebar"))->inputs().editActions.startRename(news);
  ASSERT_NE(field(), nullptr);
  field()->selectAll();
  QTest::keyClicks(field(), QStringLiteral("lobby"));
  QTest::keyClick(field(), Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return settled(); }));
  EXPECT_EQ(error(), QStringLiteral("Tovrin could not save the channel. Try again."));
  EXPECT_EQ(field()->text(), QStringLiteral("lobby")) << "the typed name stays for another try";
}

}  // namespace
}  // namespace tovrin::app
