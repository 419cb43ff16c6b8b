// Two clients chat through their home views against a real tovrin-devserver: what one does in
// its chat pane the other sees in its own.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>

#include <cmath>

#include "app/tests/ui/chat_net_fixture.h"
#include "app/tests/ui/shell_fixture.h"

namespace tovrin::app {
namespace {

using testing::ChatClient;
using testing::kDemoPassword;
using tovrin::testing::DevServer;
using tovrin::testing::spinUntil;

struct ChatNet : ::testing::Test {
  DevServer server{{"--demo"}, {"TOVRIN_DEMO_PASSWORD=" + kDemoPassword}};
  std::unique_ptr<ChatClient> ann;
  std::unique_ptr<ChatClient> bob;

  void SetUp() override {
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    ann = std::make_unique<ChatClient>(server.url());
    bob = std::make_unique<ChatClient>(server.url());
    ASSERT_TRUE(ann->login(QStringLiteral("ann")));
    ASSERT_TRUE(bob->login(QStringLiteral("bob")));
    ASSERT_EQ(ann->channel(), bob->channel()) << "both start in the first text channel";
  }
  void TearDown() override {
    ann.reset();
    bob.reset();
  }
};

QString key(const char* prefix, qint64 id) {
  return QString::fromLatin1(prefix) + QString::number(id);
}

TEST_F(ChatNet, WhatOneClientDoesToAMessageTheOtherSees) {
  // Markup typed on one side shows formatted on the other.
  ann->type(QStringLiteral("**big** news"));
  const auto sent = bob->waitFor([](const Message& m) { return m.content == QStringLiteral("**big** news"); });
  ASSERT_TRUE(sent);
  const qint64 id = sent->id;
  ASSERT_TRUE(spinUntil([&] { return bob->shows(key("message-", id)); }));
  EXPECT_EQ(bob->list()->shownText(id), QStringLiteral("big news"));

  // A reply from the hover bar arrives quoting it.
  ASSERT_TRUE(bob->press(key("reply-", id), id));
  bob->type(QStringLiteral("agreed"));
  const auto reply = ann->waitFor([](const Message& m) { return m.content == QStringLiteral("agreed"); });
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->reply);
  EXPECT_EQ(reply->reply->id, id);
  EXPECT_TRUE(spinUntil([&] { return ann->shows(key("quote-", reply->id)); }));

  // A reaction from one, joined from its chip by the other.
  ASSERT_TRUE(ann->c->react(id, QStringLiteral("👍"), true));
  const QString chip = QStringLiteral("reaction-%1-👍").arg(id);
  ASSERT_TRUE(spinUntil([&] { return bob->shows(chip); }));
  ASSERT_TRUE(bob->press(chip));
  ASSERT_TRUE(spinUntil([&] {
    const auto m = ann->message([id](const Message& x) { return x.id == id; });
    return m && !m->reactions.isEmpty() && m->reactions.first().users.size() == 2;
  }));

  // A pin from the hover bar.
  ASSERT_TRUE(ann->press(key("pin-", id), id));
  EXPECT_TRUE(spinUntil([&] { return bob->shows(key("pinned-", id)); }));

  // An edit in the composer.
  ASSERT_TRUE(ann->press(key("edit-", id), id));
  ASSERT_TRUE(spinUntil([&] { return ann->input()->toPlainText() == QStringLiteral("**big** news"); }));
  ann->type(QStringLiteral("**bigger** news"), true);
  ASSERT_TRUE(spinUntil([&] {
    bob->list()->flushFrame();
    return bob->list()->shownText(id).startsWith(QStringLiteral("bigger news "));
  }));
  EXPECT_TRUE(bob->message([id](const Message& m) { return m.id == id; })->editedAt.has_value());

  // A delete, confirmed: gone on the other side, and the reply's quote says so.
  ASSERT_TRUE(ann->press(key("delete-", id), id));
  ASSERT_TRUE(ann->press(QStringLiteral("confirm-delete")));
  ASSERT_TRUE(spinUntil([&] { return !bob->message([id](const Message& m) { return m.id == id; }); }));
  EXPECT_FALSE(bob->shows(key("message-", id)));
  EXPECT_TRUE(bob->message([&](const Message& m) { return m.id == reply->id; })) << "the reply stays";
}

TEST_F(ChatNet, APastedPictureIsSentAndShownOnTheOtherSide) {
  QImage picture(300, 200, QImage::Format_RGB32);
  picture.fill(QColor(52, 211, 153));
  QByteArray png;
  QBuffer sink(&png);
  sink.open(QIODevice::WriteOnly);
  ASSERT_TRUE(picture.save(&sink, "PNG"));
  auto* data = new QMimeData;
  data->setData(QStringLiteral("image/png"), png);
  QGuiApplication::clipboard()->setMimeData(data);

  // Ctrl+V in the composer attaches the clipboard's picture; Enter sends it.
  QPlainTextEdit* field = ann->input();
  field->setFocus();
  QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return ann->pane()->findChild<QWidget*>(QStringLiteral("pending-0")) != nullptr; }));
  QTest::keyClick(field, Qt::Key_Return);

  const auto sent = bob->waitFor([](const Message& m) {
    return m.attachments.size() == 1 && m.attachments.first().mime == QStringLiteral("image/png");
  });
  ASSERT_TRUE(sent);
  const Attachment& a = sent->attachments.first();
  EXPECT_EQ(a.name, QStringLiteral("pasted-image.png"));
  ASSERT_TRUE(spinUntil([&] { return bob->shows(QStringLiteral("attachment-") + a.id); }));
  // The tile's picture comes over the client's own connection, at the tile's decode width.
  const QUrl url = bob->c->fileUri(a.id).value_or(QUrl());
  const int width = static_cast<int>(std::ceil(bob->list()->devicePixelRatioF() * 360));
  ASSERT_TRUE(spinUntil([&] {
    bob->list()->flushFrame();
    static_cast<QAbstractScrollArea*>(bob->list())->viewport()->repaint();
    return !bob->list()->picture(url, width).isNull();
  }));
  EXPECT_EQ(bob->list()->picture(url, width).size(), QSize(300, 200));
  EXPECT_EQ(bob->list()->picture(url, width).pixelColor(150, 100), QColor(52, 211, 153));
}

// The named widget of an open dialog, once it is there.
template <typename T = QWidget>
T* inDialogs(const QString& name) {
  T* found = nullptr;
  spinUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* f = w->findChild<T*>(name); f && f->isVisible())
        found = f;
    return found != nullptr;
  });
  return found;
}

TEST_F(ChatNet, PinAndSearchPanelsJumpToAMessageFarBack) {
  // An old pinned message with a word of its own, then a screenful and more of newer ones.
  ann->type(QStringLiteral("the quokka report"));
  const auto old = ann->waitFor([](const Message& m) { return m.content == QStringLiteral("the quokka report"); });
  ASSERT_TRUE(old);
  ASSERT_TRUE(ann->c->pin(old->id, true));
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(
        ann->c->send(ClientMsg(ClientMsgSend{ann->channel(), QStringLiteral("filler %1").arg(i), {}, std::nullopt})));
  ASSERT_TRUE(bob->waitFor([](const Message& m) { return m.content == QStringLiteral("filler 59"); }));
  ASSERT_TRUE(spinUntil([&] {
    return bob->shows(
        key("message-", bob->message([](const Message& m) { return m.content == QStringLiteral("filler 59"); })->id));
  }));
  EXPECT_FALSE(bob->shows(key("message-", old->id))) << "the old message is off screen";

  struct Case {
    const char* panel;
    const char* button;
  } cases[] = {{"pins", "pins-open"}, {"search", "search-open"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.panel);
    bob->list()->jumpTo(bob->list()->maxExtent());
    bob->list()->flushFrame();
    ASSERT_FALSE(bob->shows(key("message-", old->id)));
    auto* open = bob->pane()->findChild<QAbstractButton*>(QString::fromLatin1(c.button));
    ASSERT_NE(open, nullptr);
    open->click();
    if (QString::fromLatin1(c.panel) == QLatin1String("search")) {
      auto* field = inDialogs<QLineEdit>(QStringLiteral("search-field"));
      ASSERT_NE(field, nullptr);
      QTest::keyClicks(field, QStringLiteral("quokka"));
      QTest::keyClick(field, Qt::Key_Return);
    }
    QWidget* row = inDialogs(QString::fromLatin1(c.panel) + QStringLiteral("-row-") + QString::number(old->id));
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(10, 10));
    // The pane jumps to the message and marks it.
    ASSERT_TRUE(spinUntil([&] { return bob->shows(key("message-", old->id)); }));
    EXPECT_EQ(bob->pane()->jumpHighlight(), old->id);
  }
}

}  // namespace
}  // namespace tovrin::app

namespace tovrin::app {
namespace {

// Clicks a channel's row in the client's window.
bool click(ChatClient& client, const QString& key) {
  return testing::clickChannelPiece(client.top(), key, key);
}

// The pane shown is of this channel (a replaced pane goes after its event).
bool shown(ChatClient& client, qint64 channel) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return client.pane() && client.channel() == channel;
}

TEST_F(ChatNet, AfterADroppedLinkAReopenedChannelShowsNewAtTheFirstMessageMissed) {
  const qint64 general = bob->channel();
  ann->type(QStringLiteral("before the drop"));
  const auto seen = bob->waitFor([](const Message& m) { return m.content == QStringLiteral("before the drop"); });
  ASSERT_TRUE(seen);
  std::optional<qint64> other;
  for (const Channel& c : bob->c->world()->channels) {
    if (c.kind == ChannelKind::text && c.id != general && !other)
      other = c.id;
  }
  ASSERT_TRUE(other) << "the demo server has a second text channel";
  ASSERT_TRUE(click(*bob, QStringLiteral("channel-%1").arg(*other)));
  ASSERT_TRUE(spinUntil([&] { return shown(*bob, *other); }));

  // Bob's link drops and stays down while ann writes in #general.
  const qint64 epoch = bob->c->world()->epoch;
  ASSERT_TRUE(server.control(QStringLiteral("stall-ws 1")));  // the first redial hangs until its time-out
  ASSERT_TRUE(server.control(QStringLiteral("close-user bob")));
  ASSERT_TRUE(spinUntil([&] { return bob->c->linkState() != LinkState::ready; }));
  ann->type(QStringLiteral("missed one"));
  ann->type(QStringLiteral("missed two"));
  ASSERT_TRUE(ann->waitFor([](const Message& m) { return m.content == QStringLiteral("missed two"); }));

  // The link turns ready a turn before its ready frame reaches the World; a channel opened in
  // between is one that was open across the reconnect, which shows no marker by design.
  ASSERT_TRUE(spinUntil([&] { return bob->c->world()->epoch > epoch; }, 60000));
  ASSERT_TRUE(click(*bob, QStringLiteral("channel-%1").arg(general)));
  ASSERT_TRUE(spinUntil([&] { return shown(*bob, general); }));
  const auto missed = bob->waitFor([](const Message& m) { return m.content == QStringLiteral("missed one"); });
  ASSERT_TRUE(missed);
  ASSERT_TRUE(spinUntil([&] { return bob->shows(QStringLiteral("new-marker")); }));
  ASSERT_TRUE(bob->shows(key("message-", missed->id)));
  ASSERT_TRUE(bob->shows(key("message-", seen->id)));
  const QRectF marker = *bob->list()->keyRect(QStringLiteral("new-marker"));
  EXPECT_LE(marker.bottom(), bob->list()->keyRect(key("message-", missed->id))->top() + 1);
  EXPECT_GE(marker.top(), bob->list()->keyRect(key("message-", seen->id))->bottom() - 1)
      << "the marker sits between what bob saw and what he missed";
}

// A server that floods a channel: the client keeps the newest messages within its bound, shows
// the last one, and rebuilds far less often than frames came.
TEST_F(ChatNet, AFloodOfMessagesIsHeldWithinTheBoundAndShown) {
  const int flood = int(ChannelLog::kMostHeld) + 500;
  const std::int64_t before = ann->home->refreshes();
  ASSERT_TRUE(server.control(QStringLiteral("flood %1 bob").arg(flood)));
  const QString last = QStringLiteral("flood %1").arg(flood);
  // A busy machine with sanitizers takes its time over thousands of frames: wait for the last.
  std::optional<Message> shown;
  ASSERT_TRUE(
      spinUntil([&] { return (shown = ann->message([&](const Message& m) { return m.content == last; })).has_value(); },
                120'000));
  EXPECT_TRUE(spinUntil([&] { return ann->shows(key("message-", shown->id)); }));
  const auto log = ann->c->world()->logs.value(ann->channel());
  ASSERT_TRUE(log);
  EXPECT_LT(log->messages.size(), ChannelLog::kMostHeld + 64) << "the bound drops whole chunks of 64";
  EXPECT_TRUE(log->hasMore);
  EXPECT_LT(ann->home->refreshes() - before, flood / 2) << "frames that came together were rebuilt together";
}

}  // namespace
}  // namespace tovrin::app
