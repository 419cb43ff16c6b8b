// What the signed-in window looks like as the program builds it: the module's own start-up and
// screens, signed in to a real local server. The size keys go through the display's own key
// path; the picture goes up as the profile page sends it.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QBuffer>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QImage>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include "app/controller/controller_preferences.h"
#include "app/controller/profile_editor.h"
#include "app/tests/start/module_run.h"
#include "app/tests/start/signed_in.h"
#include "app/ui/chat/chat_list_view.h"
#include "app/ui/chat/chat_pane.h"
#include "app/ui/widgets/avatar.h"

namespace tovrin::app::testing {
namespace {

// The boxes that show whether the chat follows the size: a message row and its time, the
// channel header, the composer's field and the typing line.
struct ChatSizes {
  QRectF row;
  QRectF time;
  int header = 0;
  int field = 0;
  int typing = 0;
};

// Gives nothing while a widget is not shown or the message has no row or time yet, so callers poll
// it with spinUntil() instead of failing on the first try.
std::optional<ChatSizes> measure(const SignedIn& s, qint64 message) {
  ChatListView* list = s.list();
  QWidget* header = s.shown(QStringLiteral("chat-header"));
  auto* field = s.shown<QPlainTextEdit>(QStringLiteral("composer-input"));
  QWidget* typing = s.shown(QStringLiteral("typing-line"));
  if (!list || !header || !field || !typing)
    return std::nullopt;
  // Posted layout requests are delivered and the list's frame is flushed first, so the heights and
  // rectangles read below belong to the current size and not to one still waiting to be laid out.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  list->flushFrame();
  const auto row = list->keyRect(QStringLiteral("message-%1").arg(message));
  const auto time = list->keyRect(QStringLiteral("time-%1").arg(message));
  if (!row || !time)
    return std::nullopt;
  return ChatSizes{*row, *time, header->height(), field->height(), typing->height()};
}

TEST(WindowLooksWiring, TheSizeKeysScaleTheChatWithTheRestOfTheWindow) {
  SignedIn s;
  ASSERT_TRUE(s.start({1400, 900})) << s.server.error().toStdString();
  AppController& c = s.controller();
  s.window().activateWindow();
  ASSERT_TRUE(spinUntil([&] { return s.window().isActiveWindow(); }));
  const qint64 channel = s.pane()->channel().id;

  // A line of one's own to measure.
  auto* field = s.shown<QPlainTextEdit>(QStringLiteral("composer-input"));
  ASSERT_NE(field, nullptr);
  field->setFocus();
  QTest::keyClicks(field, QStringLiteral("a line to measure"));
  QTest::keyClick(field, Qt::Key_Return);
  std::optional<qint64> sent;
  // The id is taken when the newest message carries the typed text, so a message already in the
  // demo channel is not measured by mistake.
  ASSERT_TRUE(spinUntil([&] {
    const auto log = c.world()->logs.value(channel);
    if (log && !log->messages.isEmpty() && log->messages.last().content == QStringLiteral("a line to measure"))
      sent = log->messages.last().id;
    return sent.has_value();
  }));
  std::optional<ChatSizes> before;
  ASSERT_TRUE(spinUntil([&] { return (before = measure(s, *sent)).has_value(); }));
  QWidget* sidebarFooter = s.shown(QStringLiteral("open-profile"));
  ASSERT_NE(sidebarFooter, nullptr);
  const int footerBefore = sidebarFooter->height();

  // Ctrl+= five times: 125 %.
  for (int step = 1; step <= 5; ++step) {
    // The key goes to the focused window, not to a widget. This needs the window to be active,
    // which was waited for above.
    QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Equal, Qt::ControlModifier);
    // Each step is awaited before the next key, so a lost key press names its step: after the
    // third the scale must be 1.15. The tolerance is there because multiples of 0.05 are not exact
    // in binary.
    ASSERT_TRUE(spinUntil([&] { return std::abs(c.settings()->uiScale - (1.0 + 0.05 * step)) < 1e-9; }))
        << "step " << step << " reached " << c.settings()->uiScale;
  }
  std::optional<ChatSizes> after;
  // The setting changes before the layout has to, so a changed header height is the sign that the
  // new scale has reached the chat.
  ASSERT_TRUE(spinUntil([&] {
    after = measure(s, *sent);
    return after && after->header != before->header;
  })) << "the channel header keeps its height";
  // Widget heights are whole pixels, hence the rounding: a 50 px header would be 62.5 px at 125 %
  // and is expected at 63.
  EXPECT_EQ(after->header, std::lround(before->header * 1.25));
  EXPECT_EQ(after->typing, std::lround(before->typing * 1.25));
  EXPECT_NEAR(after->row.height(), before->row.height() * 1.25, 1.0) << "the message row";
  EXPECT_NEAR(after->time.width(), before->time.width() * 1.25, 1.0) << "the message's text";
  // The width is the exception: it is bound to the viewport and must not grow with the scale.
  EXPECT_NEAR(after->row.width(), static_cast<QAbstractScrollArea*>(s.list())->viewport()->width(), 1.0)
      << "the row still fills the list";
  // Only a lower bound: a field of 40 px has to pass 46 px, though the full factor would give 50.
  EXPECT_GT(after->field, before->field * 1.15) << "the composer's field";
  EXPECT_GT(s.shown(QStringLiteral("open-profile"))->height(), footerBefore) << "and the sidebar, as before";

  // Ctrl+0: back to 100 %, and every size with it.
  QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_0, Qt::ControlModifier);
  // Compared exactly, unlike the steps above: the reset has to give 1.0 itself, not a sum that
  // comes near it.
  ASSERT_TRUE(spinUntil([&] { return c.settings()->uiScale == 1.0; }));
  std::optional<ChatSizes> reset;
  ASSERT_TRUE(spinUntil([&] {
    reset = measure(s, *sent);
    return reset && reset->header == before->header && reset->field == before->field;
  }));
  EXPECT_NEAR(reset->row.height(), before->row.height(), 0.5);
  EXPECT_NEAR(reset->time.width(), before->time.width(), 0.5);
}

// Encodes a one-colour picture in memory, so the upload needs no file on disk.
QByteArray png(QSize size, QColor colour) {
  QImage picture(size, QImage::Format_RGB32);
  picture.fill(colour);
  QByteArray bytes;
  QBuffer sink(&bytes);
  sink.open(QIODevice::WriteOnly);
  picture.save(&sink, "PNG");
  return bytes;
}

// Turns a task into a flag that spinUntil() can poll. The coroutine holds its own share of the
// flag, so the flag outlives a test that returns early. If the task throws, the flag stays false.
QCoro::Task<void> flagged(QCoro::Task<void> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}

TEST(WindowLooksWiring, AnUploadedPictureShowsOnEveryAvatarOfThePerson) {
  SignedIn s;
  ASSERT_TRUE(s.start({1400, 900})) << s.server.error().toStdString();
  AppController& c = s.controller();
  const qint64 me = c.world()->me->id;

  auto done = std::make_shared<bool>(false);
  auto upload = flagged(c.profileEditor().setPicture(png({64, 64}, QColor(0x34, 0xD3, 0x99))), done);
  ASSERT_TRUE(spinUntil([&] { return *done; }));
  // The finished upload and the changed profile are awaited separately, since the client's own
  // copy of the profile is what has to show the avatar.
  ASSERT_TRUE(spinUntil([&] {
    const auto profile = c.world()->myProfile();
    return profile && profile->avatar;
  })) << "the server keeps the picture";

  // A missing widget counts as no picture yet, so the polling goes on until it appears. Without a
  // key the first avatar below the widget is checked.
  const auto showsPicture = [&](QWidget* around, const QString& key = {}) {
    if (!around)
      return false;
    auto* avatar = key.isEmpty() ? around->findChild<Avatar*>() : around->findChild<Avatar*>(key);
    return avatar && !avatar->picture().isNull();
  };
  EXPECT_TRUE(spinUntil([&] { return showsPicture(s.shown(QStringLiteral("open-profile"))); }))
      << "the sidebar's footer";
  EXPECT_TRUE(spinUntil([&] { return showsPicture(s.shown(QStringLiteral("online-%1").arg(me))); }))
      << "the people list";

  QWidget* footer = s.shown(QStringLiteral("open-profile"));
  ASSERT_NE(footer, nullptr);
  QTest::mouseClick(footer, Qt::LeftButton, {}, footer->rect().center());
  // The search covers the whole window and goes by name, because the page is not inside the footer
  // and other avatars already show the picture.
  EXPECT_TRUE(spinUntil([&] { return showsPicture(&s.window(), QStringLiteral("profile-avatar")); }))
      << "the profile page";
}

// The attach button's file dialog speaks the window's language, and follows a change of it.
TEST(WindowLooksWiring, TheFileDialogSpeaksTheChosenLanguage) {
  SignedIn s;
  // Started in Ukrainian: the texts are there from the first dialog on.
  ASSERT_TRUE(s.start({1000, 700}, QStringLiteral("uk")));
  // The order matters, as all cases share one run: the first keeps the starting language, the
  // other two change it in each direction.
  struct Case {
    const char* what;
    AppLanguage language;
    const char* title;
    const char* cancel;
    const char* pngType;  // the file list's type column, from the system's type names
  } cases[] = {
      {"Ukrainian from the start", AppLanguage::uk, "Відкрити", "Скасувати", "зображення PNG"},
      {"back to English", AppLanguage::en, "Open", "Cancel", "PNG image"},
      {"Ukrainian again", AppLanguage::uk, "Відкрити", "Скасувати", "зображення PNG"},
  };
  QTemporaryDir pictures;
  ASSERT_TRUE(pictures.isValid());
  const QString png = pictures.filePath(QStringLiteral("a.png"));
  {
    // The block closes the file, so its bytes are written out before a dialog lists the folder.
    QFile file(png);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromHex("89504e470d0a1a0a"));
  }
  for (const Case& c : cases) {
    const char* what = c.what;
    s.controller().prefs().setLanguage(c.language);
    QToolButton* attach = nullptr;
    ASSERT_TRUE(spinUntil([&] {
      attach = s.shown<QToolButton>(QStringLiteral("attach"));
      return attach && attach->isEnabled();
    })) << what;
    attach->click();
    // A guarded pointer, because the dialog may be deleted once it closes. It then turns null,
    // which the last wait of the loop accepts as closed.
    QPointer<QFileDialog> dialog;
    ASSERT_TRUE(spinUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible())
          dialog = d;
      return dialog != nullptr;
    })) << what;
    auto* box = dialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr) << what;
    QPushButton* cancel = box->button(QDialogButtonBox::Cancel);
    ASSERT_NE(cancel, nullptr) << what;
    EXPECT_EQ(dialog->windowTitle().toStdString(), c.title) << what;
    EXPECT_EQ(cancel->text().toStdString(), c.cancel) << what;
    // The dialog is moved to the test's folder so that its model lists the picture.
    dialog->setDirectory(pictures.path());
    auto* files = dialog->findChild<QFileSystemModel*>();
    ASSERT_NE(files, nullptr) << what;
    std::string type;
    // The model gathers file details in the background, so the type may come late. The result of
    // the wait is left unused: on a timeout the comparison below reports the last type seen.
    spinUntil([&] {
      type = files->type(files->index(png)).toStdString();
      return type == c.pngType;
    });
    EXPECT_EQ(type, c.pngType) << what;
    dialog->reject();
    // The old dialog has to be gone before the next case, or the search for a visible one could
    // find it again with the previous language's texts.
    ASSERT_TRUE(spinUntil([&] { return !dialog || !dialog->isVisible(); })) << what;
  }
}

}  // namespace
}  // namespace tovrin::app::testing
