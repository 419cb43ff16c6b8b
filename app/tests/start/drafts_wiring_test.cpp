// The composer's unsent work as the program keeps it: the module's own start-up and screens, a
// signed-in user who answers a message, pastes a picture and writes half a line, then looks
// elsewhere. The display, the clipboard and the local server are real.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTest>

#include "app/tests/start/module_run.h"
#include "app/tests/ui/shell_fixture.h"
#include "app/ui/chat/chat_list_view.h"
#include "app/ui/chat/chat_pane.h"

namespace tovrin::app::testing {
namespace {

using tovrin::testing::DevServer;

// Given to the server through its environment and typed again at sign-in; the two must match.
const QString kPassword = QStringLiteral("demo-pass-4711");

// The user's view of one running program: its window, as they see and click it.
struct Screen {
  // Borrowed from the running program, which must outlive this struct.
  QWidget& window;

  ChatPane* pane() const {
    // A replaced pane goes after its event.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Looked up afresh on each call, because a channel switch or a page may replace the pane;
    // callers should not keep the pointer across such a step. Null while no chat pane exists.
    return window.findChild<ChatPane*>();
  }
  QPlainTextEdit* input() const {
    ChatPane* p = pane();
    // Null together with the pane, so tests wait for it once before they type.
    return p ? p->findChild<QPlainTextEdit*>(QStringLiteral("composer-input")) : nullptr;
  }
  /// What the pane shows, for a failure's message.
  QString state() const {
    ChatPane* p = pane();
    if (!p) {
      QStringList shown;
      for (QWidget* w : window.findChildren<QWidget*>())
        if (w->isVisible() && w->property("paneKey").isValid())
          shown << w->property("paneKey").toString();
      return QStringLiteral("no chat pane; shown: ") + shown.join(QStringLiteral(", "));
    }
    return QStringLiteral("channel %1%2, composer \"%3\"%4%5")
        .arg(p->channel().id)
        .arg(p->isVisible() ? QString() : QStringLiteral(" (hidden)"))
        .arg(input() ? input()->toPlainText() : QString())
        .arg(has(QStringLiteral("pending-0")) ? QStringLiteral(", a picture") : QString())
        .arg(has(QStringLiteral("reply-bar")) ? QStringLiteral(", a reply bar") : QString());
  }
  bool showsChannel(qint64 channel) const {
    ChatPane* p = pane();
    // Visibility is part of the answer because a pane hidden behind another page is still found by
    // the lookup.
    return p && p->channel().id == channel && p->isVisible();
  }
  bool has(const QString& name) const {
    ChatPane* p = pane();
    return p && p->findChild<QWidget*>(name) != nullptr;
  }
  bool click(const QString& name) const {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Pending deletes go first so that a dying widget is not found by name, then pending layouts,
    // so that the rectangle clicked below is the current one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (testing::channelRows(&window, name)) {  // a row of the painted channel list
      return testing::clickChannelPiece(&window, name, name);
    }
    QWidget* w = window.findChild<QWidget*>(name);
    // Returns false and not a test failure, so a caller can repeat the click under spinUntil until
    // the widget is ready.
    if (!w || !w->isVisible() || w->rect().isEmpty())
      return false;
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    return true;
  }
  bool pressInList(const QString& key, qint64 hover) const {
    // Null both when there is no pane and when its list is of another type; either way the press
    // is refused.
    auto* list = pane() ? dynamic_cast<ChatListView*>(&pane()->list()) : nullptr;
    if (!list)
      return false;
    // The order matters: pending list work is flushed first, then the message is hovered, then its
    // action is pressed by key.
    list->flushFrame();
    list->setHovered(hover);
    return list->press(key);
  }
  // A picture of one colour on the clipboard, pasted with Ctrl+V.
  bool pastePicture(QSize size, QColor colour) const {
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(colour);
    QByteArray png;
    QBuffer sink(&png);
    sink.open(QIODevice::WriteOnly);
    if (!picture.save(&sink, "PNG"))
      return false;
    // The clipboard takes ownership of this object in setMimeData, so it is not deleted here.
    auto* data = new QMimeData;
    data->setData(QStringLiteral("image/png"), png);
    QGuiApplication::clipboard()->setMimeData(data);
    input()->setFocus();
    QTest::keyClick(input(), Qt::Key_V, Qt::ControlModifier);
    // Waits for the attachment to show, so text typed after this call is added to a draft that
    // already holds the picture.
    return spinUntil([&] { return has(QStringLiteral("pending-0")); });
  }
};

// Builds one draft out of text, a picture and a reply target, leaves it in three different ways,
// and checks after each that all three parts are back. The draft is then sent, and must not come
// back. The steps share one session, so each way out starts from the draft the one before it left.
TEST(DraftsWiring, AnUnsentAnswerWithItsPictureOutlivesAChannelSwitchAPageAndADroppedLink) {
  DevServer server({QStringLiteral("--demo")}, {QStringLiteral("TOVRIN_DEMO_PASSWORD=") + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  QTemporaryDir dir;
  ModuleRun& run = ModuleRun::start(
      dataDirIn(dir, QStringLiteral(R"({"server": "%1", "language": "en"})").arg(server.url().toString())));
  ASSERT_EQ(run.code.value_or(-1), 0);
  ASSERT_TRUE(run.signIn(server.url(), QStringLiteral("ann"), kPassword));
  AppController& c = run.controller();
  run.host.window.resize(1100, 760);
  Screen screen{run.host.window};
  ASSERT_TRUE(spinUntil([&] { return screen.input() != nullptr; })) << "the home view shows a chat pane";
  // The channel the home view opened by itself; the draft belongs to it from here on.
  const qint64 general = screen.pane()->channel().id;
  std::optional<qint64> other;
  for (const Channel& ch : c.world()->channels) {
    // The check on other keeps the first match, so later text channels do not replace it.
    if (ch.kind == ChannelKind::text && ch.id != general && !other)
      other = ch.id;
  }
  ASSERT_TRUE(other) << "the demo server has a second text channel";

  // A message to answer.
  screen.input()->setFocus();
  QTest::keyClicks(screen.input(), QStringLiteral("lunch at noon?"));
  QTest::keyClick(screen.input(), Qt::Key_Return);
  std::optional<qint64> asked;
  ASSERT_TRUE(spinUntil([&] {
    const auto log = c.world()->logs.value(general);
    // A missing log and an empty one both start at -1, which skips the loop and leaves asked unset
    // for the next try.
    for (qsizetype i = log ? log->messages.size() - 1 : -1; i >= 0; --i) {
      if (log->messages.at(i).content == QStringLiteral("lunch at noon?"))
        asked = log->messages.at(i).id;
    }
    return asked.has_value();
  }));

  // The message id serves twice, in the key of the reply action and as the row to hover. The press
  // is retried until the list accepts it.
  ASSERT_TRUE(spinUntil([&] { return screen.pressInList(QStringLiteral("reply-%1").arg(*asked), *asked); }));
  ASSERT_TRUE(spinUntil([&] { return screen.has(QStringLiteral("reply-bar")); }));
  ASSERT_TRUE(screen.pastePicture(QSize(40, 30), QColor(245, 185, 66)));
  QTest::keyClicks(screen.input(), QStringLiteral("sure, and"));

  const auto kept = [&] {
    // showsChannel comes first because it proves the pane exists; with no pane input() would be
    // null and the next term would dereference it.
    return screen.showsChannel(general) && screen.input()->toPlainText() == QStringLiteral("sure, and") &&
           screen.has(QStringLiteral("pending-0")) && screen.has(QStringLiteral("reply-bar"));
  };
  // Each entry leaves the draft and starts the way back; the loop below waits for the arrival. An
  // ASSERT inside a lambda returns from that lambda alone, so the loop still runs its own check
  // afterwards.
  const std::vector<std::pair<const char*, std::function<void()>>> away = {
      {"a channel switch",
       [&] {
         ASSERT_TRUE(screen.click(QStringLiteral("channel-%1").arg(*other)));
         // The other channel must be on screen before the click back, or the draft would be
         // checked without ever having been left.
         ASSERT_TRUE(spinUntil([&] { return screen.showsChannel(*other); }));
         EXPECT_TRUE(screen.input()->toPlainText().isEmpty()) << "the other channel has a draft of its own";
         EXPECT_FALSE(screen.has(QStringLiteral("pending-0")));
         ASSERT_TRUE(screen.click(QStringLiteral("channel-%1").arg(general)));
       }},
      {"the settings page",
       [&] {
         ASSERT_TRUE(screen.click(QStringLiteral("open-settings")));
         // Either outcome counts as gone: the pane removed, or kept and hidden.
         ASSERT_TRUE(spinUntil([&] { return !screen.pane() || !screen.pane()->isVisible(); }));
         ASSERT_TRUE(spinUntil([&] { return screen.click(QStringLiteral("settings-close")); }));
       }},
      {"a dropped link",
       [&] {
         // The same session comes back: the same drafts.
         const qint64 epoch = c.world()->epoch;
         ASSERT_TRUE(server.control(QStringLiteral("close-user ann")));
         // Both terms are needed. The link may still read as ready just after the close, so a
         // higher epoch proves that a new connection was made, and ready proves that it can be
         // used.
         ASSERT_TRUE(spinUntil([&] { return c.world()->epoch > epoch && c.linkState() == LinkState::ready; }, 60000));
       }},
  };
  for (const auto& [what, go] : away) {
    SCOPED_TRACE(what);
    go();
    // Polled, since the pane, its text and its picture need not all return in the same turn of the
    // event loop; the screen's state goes into the message on failure.
    EXPECT_TRUE(spinUntil(kept)) << "after " << what << ": " << screen.state().toStdString();
  }

  // Sent at last, the draft is spent: a switch away and back finds an empty composer.
  QTest::keyClick(screen.input(), Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] {
    const auto log = c.world()->logs.value(general);
    if (!log || log->messages.isEmpty())
      return false;
    const Message last = log->messages.last();
    // Reads the newest message, which works because nobody else writes in this channel during the
    // test. Text, reply target and picture must all be on that one message, not spread over
    // several.
    return last.content == QStringLiteral("sure, and") && last.reply && last.reply->id == *asked &&
           last.attachments.size() == 1;
  })) << "the answer goes out with its picture and reply target";
  ASSERT_TRUE(screen.click(QStringLiteral("channel-%1").arg(*other)));
  ASSERT_TRUE(spinUntil([&] { return screen.showsChannel(*other); }));
  ASSERT_TRUE(screen.click(QStringLiteral("channel-%1").arg(general)));
  ASSERT_TRUE(spinUntil([&] { return screen.showsChannel(general); }));
  // A draft left behind by the send would be put back by this return, as it was after each way out
  // above.
  EXPECT_TRUE(screen.input()->toPlainText().isEmpty());
  EXPECT_FALSE(screen.has(QStringLiteral("reply-bar")));
  EXPECT_FALSE(screen.has(QStringLiteral("pending-0")));
}

// Typing ends with the caret at 11, and no text changes after that. The test therefore fails if a
// draft is stored on text edits alone, because the later caret and selection would be lost at the
// switch.
TEST(DraftsWiring, TheCaretMovedAloneComesBackWhereItWasLeft) {
  DevServer server({QStringLiteral("--demo")}, {QStringLiteral("TOVRIN_DEMO_PASSWORD=") + kPassword});
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  QTemporaryDir dir;
  ModuleRun& run = ModuleRun::start(
      dataDirIn(dir, QStringLiteral(R"({"server": "%1", "language": "en"})").arg(server.url().toString())));
  ASSERT_EQ(run.code.value_or(-1), 0);
  ASSERT_TRUE(run.signIn(server.url(), QStringLiteral("ann"), kPassword));
  AppController& c = run.controller();
  run.host.window.resize(1100, 760);
  Screen screen{run.host.window};
  ASSERT_TRUE(spinUntil([&] { return screen.input() != nullptr; }));
  const qint64 general = screen.pane()->channel().id;
  std::optional<qint64> other;
  for (const Channel& ch : c.world()->channels) {
    if (ch.kind == ChannelKind::text && ch.id != general && !other)
      other = ch.id;
  }
  ASSERT_TRUE(other);

  screen.input()->setFocus();
  QTest::keyClicks(screen.input(), QStringLiteral("hello world"));
  // Only the caret moves: to after "hello", then a word selected backwards.
  QTest::keyClick(screen.input(), Qt::Key_Home);
  // Home puts the caret at 0 and five steps right put it at 5, between "hello" and the space.
  for (int i = 0; i < 5; ++i)
    QTest::keyClick(screen.input(), Qt::Key_Right);
  // Confirmed before leaving, so a later mismatch points to the draft and not to the key presses.
  ASSERT_EQ(screen.input()->textCursor().position(), 5);
  ASSERT_TRUE(screen.click(QStringLiteral("channel-%1").arg(*other)));
  ASSERT_TRUE(spinUntil([&] { return screen.showsChannel(*other); }));
  ASSERT_TRUE(screen.click(QStringLiteral("channel-%1").arg(general)));
  ASSERT_TRUE(spinUntil([&] { return screen.showsChannel(general); }));
  EXPECT_EQ(screen.input()->toPlainText(), QStringLiteral("hello world"));
  // A caret stored with the last typed letter would come back as 11.
  EXPECT_EQ(screen.input()->textCursor().position(), 5) << "the caret was kept at the end of the typing";

  // Shift keeps the anchor at 5 while the caret goes to 4 and then 3, which selects the last two
  // letters of "hello".
  QTest::keyClick(screen.input(), Qt::Key_Left, Qt::ShiftModifier);
  QTest::keyClick(screen.input(), Qt::Key_Left, Qt::ShiftModifier);
  ASSERT_TRUE(screen.click(QStringLiteral("channel-%1").arg(*other)));
  ASSERT_TRUE(spinUntil([&] { return screen.showsChannel(*other); }));
  ASSERT_TRUE(screen.click(QStringLiteral("channel-%1").arg(general)));
  ASSERT_TRUE(spinUntil([&] { return screen.showsChannel(general); }));
  // Compares the selected text, so both ends of the selection must have been kept; a bare caret
  // position would give an empty string.
  EXPECT_EQ(screen.input()->textCursor().selectedText(), QStringLiteral("lo"));
}

}  // namespace
}  // namespace tovrin::app::testing
