// The settings books against a real tovrin-devserver: an answer that comes back after the session
// was dropped lands nowhere, and the next session's answers show.
#include <QNetworkAccessManager>

#include <gtest/gtest.h>
#include <memory>

#include "app/controller/invite_book.h"
#include "app/controller/session_drop.h"
#include "app/net/tovrin_api.h"
#include "app/tests/net/api_outcome.h"
#include "app/tests/net/await_call.h"
#include "base/qt/qt_time.h"
#include "tests/support/dev_server.h"

namespace tovrin::app {
namespace {

using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

const QString kPassword = QStringLiteral("demo-pass-4711");

using test::await;

TEST(BooksNet, LateAnswersAfterADropLandNowhere) {
  DevServer server({"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  base::QtTimers timers;
  base::QtClock clock;
  QNetworkAccessManager nam;
  const TovrinApi anonymous(server.url(), nam, std::nullopt, timers);
  const QString annToken = await(anonymous.login("ann", kPassword)).token;
  const QString bobToken = await(anonymous.login("bob", kPassword)).token;
  const TovrinApi annApi(server.url(), nam, annToken, timers);
  // Ann has open invites (the demo made one); bob has none.
  ASSERT_FALSE(await(annApi.invites()).invites.isEmpty());

  std::unique_ptr<TovrinApi> current = std::make_unique<TovrinApi>(server.url(), nam, annToken, timers);
  SessionGeneration session;
  InviteBook invites(inviteOps([&current] { return current.get(); }), session, clock);

  ASSERT_TRUE(server.control("delay 1500"));
  invites.load();
  ASSERT_TRUE(invites.busy());

  // The drop: the session moves on and the next account signs in while ann's answer is on its way.
  session.raise();
  invites.clear();
  current = std::make_unique<TovrinApi>(server.url(), nam, bobToken, timers);
  ASSERT_TRUE(server.control("delay 0"));
  // Ann's answer arrives (1.5 s) and must not show as bob's.
  ASSERT_TRUE(spinUntil([&] { return !invites.busy(); }, 5000));
  EXPECT_TRUE(invites.invites().isEmpty());
  EXPECT_FALSE(invites.error().has_value());

  invites.load();
  ASSERT_TRUE(spinUntil([&] { return !invites.busy(); }));
  EXPECT_TRUE(invites.invites().isEmpty());  // bob's own list
  invites.mint();
  ASSERT_TRUE(spinUntil([&] { return !invites.busy(); }));
  EXPECT_EQ(invites.invites().size(), 1);
}

}  // namespace
}  // namespace tovrin::app
