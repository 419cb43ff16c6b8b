/*
 * Runs the pins panel, the search panel and the mention list as real widgets while the test plays
 * the server. A panel opened through the fixture gets a loader that appends an Answer and suspends
 * on its gate, so the panel sits at its spinner until the test gives or fails that answer. Answers
 * are kept in request order, so answers[n] belongs to request n+1 of the test. Results are read
 * back through body(), lineText() and widgets looked up by object name.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "app/diag/logger.h"
#include "app/l10n/app_localizations.h"
#include "app/net/api_exception.h"
#include "app/state/history_loads.h"
#include "app/state/mentions.h"
#include "app/ui/chat/mention_list.h"
#include "app/ui/chat/pins_panel.h"
#include "app/ui/chat/search_panel.h"

namespace tovrin::app {
namespace {

// Runs the event loop a fixed number of times without waiting. Work queued during one pass gets a
// later pass to run in, while a timer that is not yet due stays pending.
void pump() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
  }
}

// Asks for activation again in each round, because a widget has focus only while its window is the
// active one and the window system may grant that late. After 50 rounds it returns false instead
// of hanging the test.
bool spinUntilFocus(QWidget* w) {
  for (int i = 0; i < 50 && !w->hasFocus(); ++i) {
    QApplication::setActiveWindow(w->window());
    pump();
  }
  return w->hasFocus();
}

// Builds a plain text message by "ann" in channel 7. Tests that need a pin or an attachment set it
// on the result.
Message msg(qint64 id, const QString& content) {
  Message m;
  m.id = id;
  m.channelId = 7;
  m.authorId = 2;
  m.author = QStringLiteral("ann");
  m.content = content;
  return m;
}

/// One answer the test gives when it likes.
struct Answer {
  // The loader coroutine waits on this gate, so a request stays open until give() or fail()
  // finishes it.
  HistoryLoadPtr gate = std::make_shared<HistoryLoad>();
  HistoryResponse page;
  // Read by await() once the gate has opened, so it has to be set before finish() is called.
  bool fails = false;
  QString query;

  // The page is stored before the gate opens, since the waiting coroutine copies it as soon as it
  // resumes. The pump afterwards lets the panel swap its spinner for the result before the test
  // looks.
  void give(QList<Message> messages) {
    page.messages = std::move(messages);
    gate->finish(true);
    pump();
  }
  void fail() {
    fails = true;
    gate->finish(false);
    pump();
  }
};

// Takes the shared pointer by value, so the coroutine frame keeps the Answer alive while it is
// suspended. The value passed to finish() is not looked at here: the fails flag decides between
// the exception and the page.
QCoro::Task<HistoryResponse> await(std::shared_ptr<Answer> a) {
  auto wait = a->gate->wait();
  co_await std::move(wait);
  if (a->fails) {
    throw ApiException(500, QStringLiteral("server_error"), QStringLiteral("boom"));
  }
  co_return a->page;
}

// Collects what the "chat" logger writes during this object's lifetime. Create it before the step
// that should log, as earlier records are not replayed.
class ChatLogLines {
 public:
  ChatLogLines() {
    id_ = LogRoot::instance().listen([this](const LogRecord& r) {
      if (r.loggerName == QLatin1String("chat")) {
        lines.append(r.message);
      }
    });
  }
  // The listener captured this, so it has to be cancelled before lines is destroyed.
  ~ChatLogLines() { LogRoot::instance().cancel(id_); }
  QStringList lines;

 private:
  LogRoot::Subscription id_;
};

class Panels : public ::testing::Test {
 protected:
  // Fails the requests a test left open, so that their coroutines run to an end instead of staying
  // suspended. This happens in the destructor body, while the window and the texts still exist.
  ~Panels() override {
    for (auto& a : answers) {
      if (!a->gate->done()) {
        a->fail();
      }
    }
  }
  // Opens the panel and returns with its load still pending. The loader runs again on a retry, and
  // that adds a second Answer instead of reusing the first.
  PinsPanel* pins() {
    auto* panel = new PinsPanel(
        QStringLiteral("general"),
        [this] {
          answers.append(std::make_shared<Answer>());
          return await(answers.back());
        },
        [](const Message& m) { return QStringLiteral("Name of ") + m.author; }, texts, &window);
    panel->open();
    pump();
    return panel;
  }
  // Unlike the pins loader, this one runs only once a query goes out, so answers gains nothing
  // from opening the panel.
  SearchPanel* search() {
    auto* panel = new SearchPanel(
        QStringLiteral("general"),
        [this](const QString& query) {
          answers.append(std::make_shared<Answer>());
          // Keeps the query exactly as the panel passed it on, which lets a test see that the
          // spaces around it were trimmed.
          answers.back()->query = query;
          return await(answers.back());
        },
        [](const Message& m) { return m.author; }, texts, &window);
    panel->open();
    pump();
    return panel;
  }
  static QString labelIn(QWidget* w, const char* name) {
    auto* label = w ? w->findChild<QLabel*>(QString::fromUtf8(name)) : nullptr;
    return label ? label->text() : QStringLiteral("<none>");
  }

  AppLocalizationsEn texts;
  QWidget window;
  // Shared with the suspended coroutines. Holding pointers also keeps an Answer at its address
  // when the list grows.
  QList<std::shared_ptr<Answer>> answers;
};

TEST_F(Panels, PinsWithoutAnyShowTheEmptyLineAndNoList) {
  PinsPanel* panel = pins();
  ASSERT_EQ(answers.size(), 1);
  EXPECT_EQ(panel->body(), MessagePanel::Body::spinner);
  answers[0]->give({});
  EXPECT_EQ(panel->body(), MessagePanel::Body::line);
  EXPECT_EQ(panel->lineText(), QStringLiteral("No pinned messages yet."));
  EXPECT_FALSE(panel->findChild<QWidget*>(QStringLiteral("pins-list")));
  EXPECT_EQ(labelIn(panel, "pins-title"), QStringLiteral("Pinned in #general"));
}

// Follows one panel through failure, retry and success. The retry has to go back to the spinner
// and issue a second request, and the rows come from that second answer.
TEST_F(Panels, AFailedPinsLoadLogsAndRetriesThroughTheSpinner) {
  ChatLogLines log;
  PinsPanel* panel = pins();
  answers[0]->fail();
  EXPECT_EQ(panel->lineText(), QStringLiteral("Tovrin could not load the pinned messages."));
  // The log line carries the exception's type and not its text "boom". QStringList::contains
  // compares whole entries, so additional text in the line would fail this.
  EXPECT_TRUE(log.lines.contains(QStringLiteral("pins not loaded: ApiException"))) << log.lines.join('|').toStdString();
  auto* again = panel->findChild<QToolButton*>(QStringLiteral("pins-retry"));
  ASSERT_TRUE(again);
  QTest::mouseClick(again, Qt::LeftButton);
  pump();
  ASSERT_EQ(answers.size(), 2);
  EXPECT_EQ(panel->body(), MessagePanel::Body::spinner);

  Message pinned = msg(11, QStringLiteral("hello"));
  pinned.pin = Pin{QStringLiteral("bob"), 0};
  // A message without text, whose excerpt has to come from its attachment.
  Message picture = msg(12, QString());
  picture.attachments.append(
      Attachment{QStringLiteral("a1"), QStringLiteral("cat.png"), QStringLiteral("image/png"), 10, 4, 3, std::nullopt});
  answers[1]->give({pinned, picture});
  EXPECT_EQ(panel->body(), MessagePanel::Body::list);
  QWidget* first = panel->findChild<QWidget*>(QStringLiteral("pins-row-11"));
  QWidget* second = panel->findChild<QWidget*>(QStringLiteral("pins-row-12"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(labelIn(first, "panel-author"), QStringLiteral("Name of ann"));
  EXPECT_EQ(labelIn(first, "panel-pinned-by"), QStringLiteral("Pinned by bob"));
  // This message carries no pin, so the label is left out altogether and not shown empty.
  EXPECT_EQ(labelIn(second, "panel-pinned-by"), QStringLiteral("<none>"));
  EXPECT_EQ(labelIn(second, "panel-excerpt"), messageExcerpt(texts, picture, 200));
  // Guards the comparison above, which would also hold if both excerpts were empty.
  EXPECT_FALSE(labelIn(second, "panel-excerpt").isEmpty());
}

TEST_F(Panels, ARowGivesItsIdAndEveryOtherCloseGivesNone) {
  enum class How { row, button, escape, outside };
  for (How how : {How::row, How::button, How::escape, How::outside}) {
    window.resize(900, 700);
    PinsPanel* panel = pins();
    // The fixture keeps the answers of earlier passes, so the current panel's request is the last
    // one and not answers[0].
    answers.back()->give({msg(5, QStringLiteral("five"))});
    QSignalSpy finished(panel, &QDialog::finished);
    // Starts as an engaged -1, so a handler that did not run cannot be mistaken for a panel that
    // closed without a choice.
    std::optional<qint64> result = -1;
    QObject::connect(panel, &QDialog::finished, [&] { result = panel->chosen(); });
    switch (how) {
      case How::row: {
        auto* row = panel->findChild<QWidget*>(QStringLiteral("pins-row-5"));
        ASSERT_TRUE(row);
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, 10));
        break;
      }
      case How::button:
        QTest::mouseClick(panel->findChild<QToolButton*>(QStringLiteral("pins-close")), Qt::LeftButton);
        break;
      case How::escape:
        QTest::keyClick(panel, Qt::Key_Escape);
        break;
      case How::outside:
        // The point lies near the panel's corner, on the barrier around the card, and the click
        // goes to the panel itself and not to a child.
        QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(2, 2));
        break;
    }
    pump();
    ASSERT_EQ(finished.size(), 1) << int(how);
    EXPECT_EQ(result, how == How::row ? std::optional<qint64>(5) : std::nullopt) << int(how);
    // The finished handler refers to locals of this pass, so the panel goes before they do.
    delete panel;
  }
}

TEST_F(Panels, SearchRunsOnlyOnEnterWithText) {
  SearchPanel* panel = search();
  EXPECT_EQ(panel->lineText(), QStringLiteral("Type and press Enter."));
  EXPECT_EQ(panel->field()->placeholderText(), QStringLiteral("Search #general"));
  // Neither an empty nor a blank field may start a request, and the hint stays where it was.
  for (const char* typed : {"", "   "}) {
    panel->field()->setText(QString::fromUtf8(typed));
    QTest::keyClick(panel->field(), Qt::Key_Return);
  }
  EXPECT_TRUE(answers.isEmpty());
  EXPECT_EQ(panel->lineText(), QStringLiteral("Type and press Enter."));
  panel->field()->setText(QStringLiteral("  cat  "));
  QTest::keyClick(panel->field(), Qt::Key_Return);
  ASSERT_EQ(answers.size(), 1);
  EXPECT_EQ(answers[0]->query, QStringLiteral("cat"));
  EXPECT_EQ(panel->body(), MessagePanel::Body::spinner);
  answers[0]->give({});
  EXPECT_EQ(panel->lineText(), QStringLiteral("Nothing found."));
}

// The limit counts code points, not UTF-16 units, and an insertion is cut so that no emoji is
// split.
TEST_F(Panels, TheQueryIsHeldAt100ScalarValues) {
  SearchPanel* panel = search();
  // Pasted or typed text goes through the field's own editing.
  const auto paste = [&](const QString& text) {
    panel->field()->clear();
    panel->field()->insert(text);
  };
  paste(QString(120, QLatin1Char('a')));
  EXPECT_EQ(panel->field()->text().size(), 100);
  // A character outside the basic plane is one value, two UTF-16 units.
  const QString face = QString::fromUcs4(U"😀", 1);
  QString mixed;
  for (int i = 0; i < 60; ++i) {
    mixed += face;
  }
  // Sixty faces are 120 UTF-16 units but 60 values, so the text is kept whole. A limit on size()
  // would have cut it.
  paste(mixed);
  EXPECT_EQ(panel->field()->text().toUcs4().size(), 60);
  mixed += QString(50, QLatin1Char('b'));
  // 60 faces and 50 letters make 110 values, so the last ten letters are cut and 100 remain.
  paste(mixed);
  EXPECT_EQ(panel->field()->text().toUcs4().size(), 100);
  EXPECT_TRUE(panel->field()->text().startsWith(face));
  // An emoji of four code points that does not fit is left out whole.
  paste(QString(99, QLatin1Char('c')));
  // One place is free, but filling it with the first code point alone would leave a different
  // emoji. The text therefore stays at 99.
  panel->field()->insert(QString::fromUcs4(U"👩\u200D💻", 3) + QString::fromUcs4(U"\uFE0F", 1));
  EXPECT_EQ(panel->field()->text(), QString(99, QLatin1Char('c')));
}

// Answers may arrive in another order than their requests. Here the third comes before the second,
// and the panel has to keep showing the result of the newest search.
TEST_F(Panels, ANewSearchReplacesTheOldOneWhoseLateAnswerIsDropped) {
  ChatLogLines log;
  SearchPanel* panel = search();
  panel->field()->setText(QStringLiteral("one"));
  panel->_go();
  answers[0]->give({msg(1, QStringLiteral("one"))});
  EXPECT_TRUE(panel->findChild<QWidget*>(QStringLiteral("search-row-1")));
  panel->field()->setText(QStringLiteral("two"));
  panel->_go();
  EXPECT_EQ(panel->body(), MessagePanel::Body::spinner);
  panel->field()->setText(QStringLiteral("three"));
  panel->_go();
  ASSERT_EQ(answers.size(), 3);
  answers[2]->give({msg(3, QStringLiteral("three"))});
  answers[1]->give({msg(2, QStringLiteral("two"))});  // late: no longer shown
  EXPECT_TRUE(panel->findChild<QWidget*>(QStringLiteral("search-row-3")));
  EXPECT_FALSE(panel->findChild<QWidget*>(QStringLiteral("search-row-2")));
  // The field still holds "three", so the same query runs again as the fourth request.
  panel->_go();
  answers[3]->fail();
  EXPECT_EQ(panel->lineText(), QStringLiteral("Tovrin could not search. Try again."));
  EXPECT_TRUE(log.lines.contains(QStringLiteral("search failed: ApiException")));
  EXPECT_FALSE(panel->findChild<QToolButton*>(QStringLiteral("pins-retry")));
}

TEST(MentionListView, ShowsTheWindowWithTheSelectedRowAndOnlineDots) {
  QList<User> users;
  for (int i = 0; i < 10; ++i) {
    users.append(User{100 + i, QStringLiteral("user%1").arg(i)});
  }
  // Four rows of 30 px fit in 14 + 120.
  const struct {
    // The window moves just far enough to hold the selected row. With 5 selected and four rows in
    // view it starts at 5 - 4 + 1 = 2, so user2 to user5 show; with 1 selected it starts at the
    // top.
    int selected;
    QStringList shown;
  } cases[] = {
      {0, {"user0", "user1", "user2", "user3"}},
      {5, {"user2", "user3", "user4", "user5"}},
      {9, {"user6", "user7", "user8", "user9"}},
      {1, {"user0", "user1", "user2", "user3"}},
  };
  for (const auto& c : cases) {
    MentionList list({users, c.selected, {101}, nullptr, false, 134.0});
    EXPECT_EQ(list.shownNames(), c.shown) << c.selected;
  }
  User picked;
  // 40 - 14 leaves 26 px, less than one 30 px row, yet one row is kept, and it is the selected
  // one.
  MentionList list({users, 1, {101}, [&](const User& u) { picked = u; }, false, 40.0});
  EXPECT_EQ(list.shownNames(), QStringList{"user1"});  // never fewer than one row
  auto* row = list.findChild<QWidget*>(QStringLiteral("mention-option-user1"));
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->property("selected").toBool());
  EXPECT_TRUE(row->findChild<QWidget*>(QStringLiteral("mention-online")));
  EXPECT_TRUE(row->findChild<QLabel*>(QStringLiteral("mention-name"))->styleSheet().contains("color: #ffffff;"));
  QTest::mouseClick(row, Qt::LeftButton);
  EXPECT_EQ(picked.id, 101);

  // Without a height limit both users show. The flag before it gives rows at least 48 px high, and
  // with no online ids there is no dot.
  MentionList few({users.mid(0, 2), 0, {}, nullptr, true, std::nullopt});
  EXPECT_EQ(few.shownNames().size(), 2);
  auto* offline = few.findChild<QWidget*>(QStringLiteral("mention-option-user1"));
  ASSERT_TRUE(offline);
  EXPECT_FALSE(offline->findChild<QWidget*>(QStringLiteral("mention-online")));
  EXPECT_EQ(offline->minimumHeight(), 48);
}

}  // namespace
}  // namespace tovrin::app

namespace tovrin::app {
namespace {

// With 1, 5 and 50 results the list is as high as its rows up to the card's greatest height,
// and only then scrolls; the search field has the focus when the panel opens.
TEST_F(Panels, TheListIsAsHighAsItsRowsUpToTheCardsLimit) {
  window.resize(900, 800);
  // The window has to be visible for the focus check and for the layout to give the list its real
  // size.
  window.show();
  for (const int n : {1, 5, 50}) {
    SCOPED_TRACE(n);
    SearchPanel* panel = search();
    EXPECT_TRUE(spinUntilFocus(panel->field()));
    panel->field()->setText(QStringLiteral("m"));
    panel->_go();
    QList<Message> found;
    for (int i = 1; i <= n; ++i) {
      found.append(msg(i, QStringLiteral("message %1 with a few words in it").arg(i)));
    }
    answers.back()->give(found);
    pump();
    auto* list = panel->findChild<QScrollArea*>(QStringLiteral("search-list"));
    ASSERT_TRUE(list);
    // The height is asked for at the viewport's width, since the height the rows need can depend
    // on how wide they are.
    const int rowsHigh = list->widget()->heightForWidth(list->viewport()->width());
    const int range = list->verticalScrollBar()->maximum();
    QWidget* card = panel->card();
    if (n < 50) {
      EXPECT_EQ(range, 0) << "every row shows without scrolling";
      EXPECT_GE(list->viewport()->height(), rowsHigh);
      EXPECT_LT(card->height(), 600);
      for (int i = 1; i <= n; ++i) {
        auto* row = panel->findChild<QWidget*>(QStringLiteral("search-row-%1").arg(i));
        ASSERT_TRUE(row);
        // Maps the row into viewport coordinates, so the check below fails if even part of the row
        // is cut off.
        const QRect inList(row->mapTo(list->viewport(), QPoint(0, 0)), row->size());
        EXPECT_TRUE(list->viewport()->rect().contains(inList)) << "row " << i;
      }
    } else {
      EXPECT_EQ(card->height(), 600) << "at most 600 high";
      EXPECT_GT(range, 0) << "the rest scrolls";
    }
    // Removes this panel before the next pass opens its own and waits for the focus.
    delete panel;
  }
}

TEST_F(Panels, OnePinGetsACardWithoutAScrollbar) {
  window.resize(900, 800);
  window.show();
  PinsPanel* panel = pins();
  Message pinned = msg(3, QStringLiteral("the one pin"));
  pinned.pin = Pin{QStringLiteral("bob"), 0};
  answers.back()->give({pinned});
  pump();
  auto* list = panel->findChild<QScrollArea*>(QStringLiteral("pins-list"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->verticalScrollBar()->maximum(), 0);
  auto* row = panel->findChild<QWidget*>(QStringLiteral("pins-row-3"));
  ASSERT_TRUE(row);
  // A scroll range of 0 alone does not show that the row is in full view, so the heights are
  // compared as well.
  EXPECT_GE(list->viewport()->height(), row->height());
}

// The barrier is opaque: a picture of the window below, dimmed, never see-through, since
// without a compositing manager see-through shows black.
TEST_F(Panels, TheBarrierShowsTheWindowBelowDimmed) {
  window.resize(600, 500);
  window.setAutoFillBackground(true);
  QPalette p = window.palette();
  p.setColor(QPalette::Window, QColor(200, 40, 40));
  window.setPalette(p);
  window.show();
  PinsPanel* panel = pins();
  answers.back()->give({});
  pump();
  EXPECT_FALSE(panel->testAttribute(Qt::WA_TranslucentBackground));
  // grab() renders the panel alone, without what lies behind it on the screen. Red in this image
  // therefore has to be painted by the panel itself.
  const QImage shot = panel->grab().toImage();
  const QColor corner = shot.pixelColor(3, 3);
  EXPECT_EQ(corner.alpha(), 255);
  // The window's red is 200. A value between 60 and 200 means the colour is still there but
  // darker; solid black would fail the lower bound and an undimmed copy the upper one.
  EXPECT_GT(corner.red(), 60) << "the red window shows through the dim";
  EXPECT_LT(corner.red(), 200) << "dimmed";
  EXPECT_LT(corner.green(), 40);
}

}  // namespace
}  // namespace tovrin::app
