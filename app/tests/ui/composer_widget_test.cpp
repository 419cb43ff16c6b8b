/*
 * Drives the composer and its text field as real widgets: key and input method events go in
 * through QApplication, and the results are read from the field's text and height, from labels
 * found by object name, or from grabbed pixels. The field is made outside the composer and handed
 * to it by reference, so the tests can type into it directly. Some checks run with nothing on
 * screen, while those about layout or repainting show the widget and let events run first. A
 * QApplication has to exist before any of these widgets is constructed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPlainTextEdit>
#include <QTest>

#include "app/ui/chat/composer.h"
#include "app/ui/widgets/theme.h"

namespace tovrin::app {
namespace {

// Holds what a Composer refers to. Each test makes its Composer as a local, so it is gone before
// the field and texts it was given.
class ComposerWidget : public ::testing::Test {
 protected:
  // The hooks for Escape and other keys decline, so Enter reaches the composer's own handling.
  // Tests change the returned copy before building the Composer.
  ComposerInputs inputs() {
    ComposerInputs in;
    in.actions.submit = [this] { ++submits; };
    in.actions.escape = [] { return false; };
    in.actions.key = [](const ComposerKey&) { return false; };
    in.hint = QStringLiteral("Message #general");
    return in;
  }
  // Sends a press and its release synchronously, so the effect can be checked on the next line.
  // Return carries "\r" as from a keyboard, which lets an unhandled Enter act on the text as it
  // would in use.
  void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent down(QEvent::KeyPress, key, modifiers, key == Qt::Key_Return ? QStringLiteral("\r") : QString());
    QApplication::sendEvent(&field, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(&field, &up);
  }
  // Leaves a composition open: the text is shown in the field but is not yet part of its document,
  // so toPlainText() does not contain it.
  void preedit(const QString& text) {
    QInputMethodEvent event(text, {});
    QApplication::sendEvent(&field, &event);
  }

  AppLocalizationsEn texts;
  ComposerField field;
  int submits = 0;
};

TEST_F(ComposerWidget, EnterWaitsForTheInputMethodToCommit) {
  Composer composer(field, inputs(), texts);
  preedit(QStringLiteral("ni"));
  press(Qt::Key_Return);  // an input method would take this Enter to commit
  EXPECT_EQ(submits, 0);
  // Its preedit text is empty, so delivering it ends the composition as well as committing the
  // character.
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("你"));
  QApplication::sendEvent(&field, &commit);
  field.setPlainText(QStringLiteral("你"));
  // setPlainText() puts the caret at the start. Without this move the Shift+Enter below would
  // break the line before the character, not after it.
  field.moveCursor(QTextCursor::End);
  press(Qt::Key_Return);
  EXPECT_EQ(submits, 1);
  EXPECT_EQ(field.toPlainText(), QStringLiteral("你"));  // Enter inserted no line break
  // Shift+Enter is not taken by the composer, so the field inserts the break itself and the submit
  // count stays at 1.
  press(Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(submits, 1);
  EXPECT_EQ(field.toPlainText(), QStringLiteral("你\n"));
}

TEST_F(ComposerWidget, ShowsTheRowsItsInputsAskFor) {
  ComposerInputs in = inputs();
  in.editing = true;
  // A name and an excerpt of the message. With an empty excerpt the bar shows just the name.
  in.replyTarget = std::make_pair(QStringLiteral("ann"), QString());
  in.actions.sending = true;
  in.notice = QStringLiteral("Message is too long.");
  Composer composer(field, in, texts);
  const auto text = [&](const char* key) {
    auto* label = composer.findChild<QLabel*>(QString::fromUtf8(key));
    // A missing row shows up as a readable mismatch instead of a null pointer crash.
    return label ? label->text() : QStringLiteral("<none>");
  };
  EXPECT_EQ(text("edit-banner-text"), QStringLiteral("Editing message · Esc to cancel"));
  EXPECT_EQ(text("reply-bar-text"), QStringLiteral("Replying to ann"));
  EXPECT_EQ(text("composer-sending"), QStringLiteral("Sending…"));
  EXPECT_EQ(text("composer-notice"), QStringLiteral("Message is too long."));
  EXPECT_TRUE(field.isReadOnly());
  // The key event is sent directly to a field that is read-only during a send; it must not submit
  // again.
  press(Qt::Key_Return);
  EXPECT_EQ(submits, 0);
}

TEST_F(ComposerWidget, AReplyToALongMessageStaysOneLineInTheBar) {
  ComposerInputs in = inputs();
  // Two line breaks and 400 characters without a space: the text could grow the bar both downwards
  // and sideways.
  in.replyTarget = std::make_pair(QStringLiteral("ann"),
                                  QStringLiteral("first line\nsecond line\n") + QString(400, QLatin1Char('x')));
  Composer composer(field, in, texts);
  composer.resize(320, composer.sizeHint().height());
  composer.show();
  // Lets the layout run, since the label has no final height before that.
  QApplication::processEvents();
  auto* label = composer.findChild<QLabel*>(QStringLiteral("reply-bar-text"));
  ASSERT_TRUE(label);
  // A label's minimum width normally follows its text, which would push the composer far beyond
  // 320 here.
  EXPECT_LE(composer.minimumSizeHint().width(), 320) << "the excerpt never widens the composer";
  EXPECT_LE(label->height(), label->fontMetrics().height() + 2) << "one line";
  // Just the beginning is compared, so the check does not depend on where the excerpt is cut.
  EXPECT_TRUE(label->text().startsWith(QStringLiteral("Replying to ann")));
}

TEST_F(ComposerWidget, TheCounterAppearsPast1800) {
  Composer composer(field, inputs(), texts);
  auto* counter = composer.findChild<QLabel*>(QStringLiteral("composer-counter"));
  ASSERT_TRUE(counter);
  field.setPlainText(QString(1800, QLatin1Char('a')));
  // isHidden() tells whether the label itself was hidden. The composer is never shown in this
  // test, so isVisible() would be false in both states.
  EXPECT_TRUE(counter->isHidden());
  field.setPlainText(QString(2001, QLatin1Char('a')));
  EXPECT_FALSE(counter->isHidden());
  EXPECT_EQ(counter->text(), QStringLiteral("2001 / 2000"));
}

TEST_F(ComposerWidget, TheFieldGrowsFromOneToSixLines) {
  Composer composer(field, inputs(), texts);
  // Reads the height straight after setting the text, with no event processing between, so the
  // field has to resize itself within setPlainText().
  const auto heightOf = [&](int lines) {
    QStringList text;
    for (int i = 0; i < lines; ++i) {
      text << QStringLiteral("line");
    }
    field.setPlainText(text.join(QLatin1Char('\n')));
    return field.height();
  };
  // Includes the field's margins, so the later checks add whole line spacings to it: three lines
  // are one + 2 * line, six are one + 5 * line.
  const int one = heightOf(1);
  const int line = field.fontMetrics().lineSpacing();
  EXPECT_LT(one, 3 * line) << "an empty or one-line message takes one line";
  EXPECT_EQ(heightOf(3), one + 2 * line);
  EXPECT_EQ(heightOf(6), one + 5 * line);
  EXPECT_EQ(heightOf(40), heightOf(6)) << "past six lines the field scrolls";
  // The height must also come back down, not just grow.
  field.clear();
  EXPECT_EQ(field.height(), one);
}

// The kept hint looks as the edit's own placeholder does: the same pixels, wrapped or not, and
// never a stale line after the hint or the width changes.
TEST(ComposerFieldHint, DrawsAsTheEditsOwnPlaceholder) {
  struct Case {
    const char* hint;
    QSize size;
  };
  // Plain Latin, Cyrillic, a hint that wraps over several lines, and a field too small to hold the
  // text, where the cut must fall in the same place.
  const Case cases[] = {
      {"Message #general", {320, 40}},
      {"Повідомлення #загальний", {320, 40}},
      {"A hint long enough to be wrapped onto a second and a third line of the field", {150, 90}},
      {"Cut where the field ends", {60, 20}},
  };
  // Gives both edits the same colours, frame and size, so a differing pixel can come just from how
  // the hint is drawn.
  const auto looks = [](QPlainTextEdit& edit, QSize size) {
    QPalette p = edit.palette();
    p.setColor(QPalette::Base, Qt::black);
    p.setColor(QPalette::PlaceholderText, QColor(0x8B, 0x93, 0xA1));
    edit.setPalette(p);
    edit.setFrameShape(QFrame::NoFrame);
    // show() then lays the widget out without putting a window on the screen.
    edit.setAttribute(Qt::WA_DontShowOnScreen);
    edit.resize(size);
    edit.show();  // the viewport takes the new size
    return edit.grab().toImage();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    QPlainTextEdit reference;
    reference.setPlaceholderText(QString::fromUtf8(c.hint));
    const QImage expected = looks(reference, c.size);
    ComposerField kept;
    // Drawn once before the real hint is set, so anything left over from the earlier text would
    // appear in the comparison.
    kept.setHint(QStringLiteral("an earlier hint"));
    looks(kept, c.size);
    kept.setHint(QString::fromUtf8(c.hint));
    EXPECT_EQ(looks(kept, c.size), expected);
    EXPECT_EQ(looks(kept, c.size), expected) << "drawn again from what was kept";
    // Both through the same sizes: a small edit's own scroll state follows its size history.
    const QSize wider(c.size.width() + 40, c.size.height());
    EXPECT_EQ(looks(kept, wider), looks(reference, wider)) << "laid out again for the width it has now";
    EXPECT_EQ(looks(kept, c.size), looks(reference, c.size)) << "and again when it narrows";
    // Any text hides the placeholder in both edits; a hint still painted in the kept field would
    // differ from the reference.
    kept.setPlainText(QStringLiteral("typed"));
    reference.setPlainText(QStringLiteral("typed"));
    EXPECT_EQ(looks(kept, c.size), looks(reference, c.size)) << "no hint over a typed text";
  }
}

// On a solid ground of its own the field's repaint (the caret's blink) stops at the field: the
// box behind it is not painted again, and the box looks as it does through a see-through field.
TEST(ComposerFieldGround, ARepaintOfTheFieldStopsAtTheField) {
  // Stands for the composer's box: fills itself with one colour and counts its own repaints.
  class Box : public QWidget {
   public:
    int paints = 0;

   protected:
    void paintEvent(QPaintEvent*) override {
      ++paints;
      QPainter(this).fillRect(rect(), palette::raised);
    }
  };
  class Paints : public QObject {
   public:
    int count = 0;
    // Counts and returns false, so the paint event still reaches the viewport.
    bool eventFilter(QObject*, QEvent* event) override {
      count += event->type() == QEvent::Paint ? 1 : 0;
      return false;
    }
  };
  for (const bool ground : {true, false}) {
    SCOPED_TRACE(ground ? "with a ground" : "see-through");
    Box box;
    box.resize(300, 60);
    auto* field = new ComposerField(&box);
    field->setFrameShape(QFrame::NoFrame);
    QPalette p = field->palette();
    // A transparent base lets the box show through, so the ground set below is the one difference
    // between the two runs.
    p.setColor(QPalette::Base, Qt::transparent);
    field->setPalette(p);
    field->setGeometry(10, 10, 280, 40);
    if (ground) {
      field->setGround(palette::raised);
    }
    box.show();
    // Repaints are delivered once the window is exposed; before that the counts below would mean
    // nothing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    Paints fieldPaints;
    // The viewport, not the edit, receives the paint events for the text area of a scroll area.
    field->viewport()->installEventFilter(&fieldPaints);
    // Showing the window has already painted the box, so counting starts again here.
    box.paints = 0;
    // A region the size of a caret, as a blink would ask for.
    field->viewport()->update(QRect(4, 4, 2, 16));
    // Runs the event loop until the field has painted. The box under a see-through child is
    // painted before the child, so its count is settled by then.
    QTRY_COMPARE(fieldPaints.count, 1);
    EXPECT_EQ(box.paints, ground ? 0 : 1);
    // The field spans x 10 to 290 and y 10 to 50, so this point lies inside it, right of any text.
    // grab() paints the box again, which is why the count is checked first.
    EXPECT_EQ(box.grab().toImage().pixelColor(210, 30), palette::raised) << "the same look either way";
  }
}

}  // namespace
}  // namespace tovrin::app
