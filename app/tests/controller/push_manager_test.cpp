/*
 * Checks when push is turned on, refused or turned off, and what is stored each time. The manager
 * reads the settings through one callback and replaces them through another, so the rig can count
 * the stores and tests can plant a value directly. What it may do depends on the server key given
 * to onReady and on the permission from the WebPush object. The fake's coroutines never suspend,
 * so the results are there as soon as a call returns.
 */
#include <gtest/gtest.h>

#include "app/controller/push_manager.h"
#include "app/tests/controller/log_lines.h"

namespace tovrin::app {
namespace {

class FakeWebPush final : public WebPush {
 public:
  QCoro::Task<std::optional<PushDevice>> subscribe() override {
    ++subscribes;
    // A copy: GCC 12 moves from a member named in co_return.
    std::optional<PushDevice> copy = device;
    co_return copy;
  }
  QCoro::Task<PushPermission> permission() override { co_return answer; }
  // Keeps the manager's callback so that a test can play the part of a clicked notice by calling
  // it with a channel id.
  void listenOpened(std::function<void(qint64)> opened) override { this->opened = std::move(opened); }

  std::optional<PushDevice> device;
  PushPermission answer = PushPermission::granted;
  int subscribes = 0;
  std::function<void(qint64)> opened;
};

struct PushRig {
  explicit PushRig(WebPush& webPush)
      : push(PushManager::Deps{webPush, [this] { return settings; },
                               [this](SettingsPtr s) {
                                 settings = std::move(s);
                                 ++stores;
                               },
                               [this] { ++notified; }, [this](qint64 id) { opened << id; }}) {}

  SettingsPtr settings = AppSettings::defaults();
  int stores = 0;
  int notified = 0;
  QList<qint64> opened;
  // Declared last because its callbacks use the members above. Members are initialised in
  // declaration order, so the settings hold their defaults before the manager is built.
  PushManager push;
};

TEST(PushManager, ThisPlatformStoresTheOptionsAndNeverSubscribes) {
  NoWebPush none;
  PushRig r(none);
  EXPECT_EQ(r.push.ui(), PushUi::unavailable);

  r.push.setEnabled(true);  // no key from the server yet: nothing at all
  EXPECT_EQ(r.stores, 0);
  EXPECT_EQ(r.notified, 0);

  r.push.onReady(QString("server-key"));
  EXPECT_EQ(r.push.permission(), PushPermission::unsupported);
  testing::LogLines logs;
  // Now the key is present, but the permission is unsupported: the request is logged and the
  // setting is neither changed nor stored.
  r.push.setEnabled(true);
  EXPECT_EQ(r.stores, 0);
  EXPECT_FALSE(r.settings->pushEnabled);
  EXPECT_EQ(logs.count("push: push not turned on: unsupported"), 1);

  // Planted directly, as if push had been turned on earlier. Turning it off must work even where
  // turning it on is refused.
  r.settings = r.settings->copyWith({.pushEnabled = true});
  r.push.setEnabled(false);
  EXPECT_FALSE(r.settings->pushEnabled);
  EXPECT_FALSE(r.push.device());
}

TEST(PushManager, OptionsAreStoredWithoutAKey) {
  NoWebPush none;
  PushRig r(none);
  r.push.setQuiet(false);
  r.push.setVoice(false);
  r.push.setMessages(PushMessages::mentions);
  EXPECT_FALSE(r.settings->pushQuiet);
  EXPECT_FALSE(r.settings->pushVoice);
  EXPECT_EQ(r.settings->pushMessages, PushMessages::mentions);
  // Each setter stores on its own, even before onReady has brought a key, so three calls make
  // three stores.
  EXPECT_EQ(r.stores, 3);
}

TEST(PushManager, ReadyWithPushOnFollowsThePermission) {
  FakeWebPush web;
  web.device = PushDevice{"https://push.example/1"};
  {
    PushRig r(web);
    r.settings = r.settings->copyWith({.pushEnabled = true});
    // A denied permission wins over the stored setting: push is switched off and the change
    // announced, with no attempt to subscribe.
    web.answer = PushPermission::denied;
    r.push.onReady(QString("key"));
    EXPECT_FALSE(r.settings->pushEnabled);
    EXPECT_EQ(web.subscribes, 0);
    EXPECT_EQ(r.notified, 1);
  }
  {
    // The fake is shared with the block above, where it was never asked to subscribe, so its
    // counter still starts at zero here.
    PushRig r(web);
    r.settings = r.settings->copyWith({.pushEnabled = true});
    web.answer = PushPermission::granted;
    r.push.onReady(QString("key"));
    EXPECT_TRUE(r.settings->pushEnabled);
    EXPECT_EQ(web.subscribes, 1);
    EXPECT_EQ(r.push.device(), web.device);
    r.push.onReady(std::nullopt);  // a server that stopped offering push: nothing is sent
    EXPECT_EQ(web.subscribes, 1);
    r.push.loggedOut();  // learns the current device while push is on
    EXPECT_EQ(web.subscribes, 2);
  }
}

TEST(PushManager, OpenedPushNoticesOpenTheirChannel) {
  FakeWebPush web;
  PushRig r(web);
  ASSERT_TRUE(web.opened);
  web.opened(42);
  EXPECT_EQ(r.opened, QList<qint64>{42});
}

}  // namespace
}  // namespace tovrin::app
