// The shell's views offscreen: sidebar marks, people sections, layout by width and scale, the
// name field's edits and failures, the switcher's rows and keys.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>
#include <QVBoxLayout>

#include <stdexcept>

#include "app/net/api_exception.h"
#include "app/state/unread_model.h"
#include "app/tests/ui/shell_fixture.h"
#include "app/ui/chat/network_images.h"
#include "app/ui/shell/people_list.h"
#include "app/ui/shell/phone_layout.h"
#include "app/ui/shell/quick_switcher.h"
#include "app/ui/shell/shell.h"
#include "app/ui/shell/sidebar.h"
#include "app/ui/widgets/avatar.h"
#include "app/ui/widgets/folder_dialog.h"
#include "app/ui/widgets/hover_row.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_bits.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {
namespace {

using testing::byKey;
using testing::channelRows;
using testing::clickChannelPiece;
using testing::labelText;
using testing::sampleWorld;

// Fills the shell's views with prepared worlds and reads back what they show: widgets found by
// object name, rows asked of the painted channel widget, and pixels grabbed from a widget. A test
// changes a copy of a world, passes new inputs to setInputs, runs the event loop where layout or
// late deletion matters, and often compares widget pointers to tell a kept row from a rebuilt one.
// The sidebar fixture's count and mute callbacks read its own hashes, which the tests change
// before the setInputs call that should show them. The theme tests alter the whole application's
// style and put it back at the end.
struct SidebarTest : ::testing::Test {
  UiMetrics metrics;
  Sidebar sidebar{metrics};
  QHash<qint64, qint64> unread, mentions;
  QSet<qint64> muted;

  // Each call builds a new sample world. The callbacks capture the fixture and look the counts up
  // when asked, with 0 for a channel that has no entry, so a hash changed after this call still
  // counts. Inputs not set here, such as showPeople or onSetDnd, keep their defaults until a test
  // fills them.
  SidebarInputs inputs() {
    SidebarInputs in;
    in.world = sampleWorld();
    in.texts = strings(AppLanguage::en);
    in.unreadCount = [this](qint64 id) { return unread.value(id); };
    in.mentionCount = [this](qint64 id) { return mentions.value(id); };
    in.channelMuted = [this](qint64 id) { return muted.contains(id); };
    return in;
  }
};

// Takes widget pointers before an update and compares them after it: the same pointer means a kept
// widget, another one a rebuilt row. Cat's row has to survive because nothing about Cat changes,
// while bob's has to be new because the first flag of his badge goes from false to true.
TEST_F(SidebarTest, AChangeRedrawsOnlyItsRowsAndANewChannelKeepsTheOthers) {
  sidebar.resize(240, 700);
  sidebar.show();
  sidebar.setInputs(inputs());
  ChannelRows* texts = channelRows(&sidebar, QStringLiteral("channel-10"));
  QWidget* cat = byKey(&sidebar, QStringLiteral("member-20-3"));
  QWidget* bob = byKey(&sidebar, QStringLiteral("member-20-2"));
  ASSERT_NE(texts, nullptr);
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(channelRows(&sidebar, QStringLiteral("channel-11")), texts) << "one widget paints the text channels";
  // One for the text channels plus one each for rooms 20 and 21 makes 3. Channel 12 has an unknown
  // kind and adds none.
  EXPECT_EQ(sidebar.findChildren<ChannelRows*>().size(), 3)
      << "the text channels, and each voice channel above its members";

  // A new message in #general and bob muted: those two rows change, the rest stay.
  unread[10] = 3;
  auto w = sampleWorld()->_copy();
  RoomState lounge = *w->rooms.find(20);
  lounge.states.insert(2, VoiceBadge{true, true});
  w->rooms.insert(20, lounge);
  auto in = inputs();
  in.world = w;
  qint64 selected = 0;
  in.onSelect = [&](qint64 id) { selected = id; };
  sidebar.setInputs(in);
  EXPECT_EQ(channelRows(&sidebar, QStringLiteral("channel-11")), texts) << "the painted rows take the new rows";
  EXPECT_EQ(byKey(&sidebar, QStringLiteral("member-20-3")), cat);
  EXPECT_EQ(texts->keyText(QStringLiteral("unread-10")), QStringLiteral("3"));
  EXPECT_FALSE(texts->keyRect(QStringLiteral("unread-11")));
  EXPECT_NE(byKey(&sidebar, QStringLiteral("member-20-2")), bob);
  EXPECT_NE(byKey(&sidebar, QStringLiteral("muted-2")), nullptr);
  // The row's own key serves as the piece as well, so the click lands in the middle of the whole
  // row. The first inputs had no onSelect, so 11 can arrive only through the second ones.
  ASSERT_TRUE(clickChannelPiece(&sidebar, QStringLiteral("channel-11"), QStringLiteral("channel-11")));
  EXPECT_EQ(selected, 11) << "a kept row acts on the newest inputs";

  // A channel made elsewhere is added at the end; the rows before it are kept.
  auto more = w->_copy();
  // The last field is 1, the same as random's. The order checked below puts art after random,
  // which comes earlier in the list.
  more->channels.append({13, QStringLiteral("art"), ChannelKind::text, 1});
  in.world = more;
  sidebar.setInputs(in);
  EXPECT_EQ(channelRows(&sidebar, QStringLiteral("channel-13")), texts);
  QCoreApplication::processEvents();
  // The map sorts by top edge, so values() reads from top to bottom. Two rows at the same height
  // would overwrite each other and leave the list too short, so the comparison catches overlap as
  // well as wrong order.
  QMap<int, QString> byTop;
  for (const char* key : {"text-menu-row-10", "text-menu-row-11", "text-menu-row-13"}) {
    const auto box = texts->keyRect(QString::fromLatin1(key));
    ASSERT_TRUE(box) << key;
    byTop.insert(box->top(), QString::fromLatin1(key));
  }
  EXPECT_EQ(byTop.values(), (QStringList{"text-menu-row-10", "text-menu-row-11", "text-menu-row-13"}));
  EXPECT_GE(texts->height(), texts->keyRect(QStringLiteral("channel-13"))->bottom()) << "the third row is in sight";
}

// What a mouse, the keyboard and a screen reader each reach on a painted row.
TEST_F(SidebarTest, MemberRowsFooterAndPeopleRowsShowTheUploadedPictureAndKeyTheirPiecesByName) {
  // Answers a fetch before returning, with a small green picture, so the avatars have theirs
  // without a network or a wait. The file names asked for are kept for the check at the end; the
  // number and the object passed in are not used.
  struct Images : NetworkImages {
    QStringList asked;
    void fetch(const QUrl& url, int, QObject*, std::function<void(const QImage&)> done) override {
      asked.append(url.fileName());
      QImage picture(8, 8, QImage::Format_RGB32);
      picture.fill(Qt::green);
      done(picture);
    }
  } images;
  auto w = sampleWorld()->_copy();
  // User 1 is the signed-in one shown in the foot, and user 2 is the one looked at both as a room
  // member and in the people list.
  for (const qint64 id : {1, 2}) {
    w->profiles.insert(id, Profile{id, std::nullopt, QStringLiteral("pic-%1.png").arg(id), QString()});
  }
  RoomState lounge = *w->rooms.find(20);
  lounge.states.insert(2, VoiceBadge{true, true});
  // With both badge flags set, a camera here and a place in speaking below, bob carries all four
  // marks of the table at once, so one row is enough to check them.
  lounge.cameras = {2};
  w->rooms.insert(20, lounge);
  SidebarInputs in = inputs();
  in.world = w;
  in.speaking = {2};
  in.showPeople = true;
  in.avatarFiles =
      AvatarFiles{[](const QString& name) { return QUrl(QStringLiteral("http://s/files/") + name); }, &images, {}};
  sidebar.resize(240, 900);
  sidebar.setInputs(in);
  sidebar.show();

  QWidget* member = byKey(&sidebar, QStringLiteral("member-20-2"));
  ASSERT_NE(member, nullptr);
  QWidget* hover = byKey<HoverRow>(member, QStringLiteral("member-row-bob"));
  ASSERT_NE(hover, nullptr);
  const struct {
    const char* outer;
    const char* inner;
  } pieces[] = {{"member-speaking-bob", "speaking-2"},
                {"member-muted-bob", "muted-2"},
                {"member-deafened-bob", "deafened-2"},
                {"member-camera-bob", "camera-2"}};
  // Looks each mark up in two steps, first the wrapper keyed by name inside the hover row, then
  // the widget keyed by id inside that wrapper. A mark that hangs elsewhere in the sidebar does
  // not pass.
  for (const auto& piece : pieces) {
    QWidget* outer = byKey(hover, QString::fromLatin1(piece.outer));
    ASSERT_NE(outer, nullptr) << piece.outer;
    EXPECT_NE(byKey(outer, QString::fromLatin1(piece.inner)), nullptr) << piece.inner << " inside " << piece.outer;
  }

  for (const auto& [where, root] :
       {std::pair{"member row", member}, std::pair{"footer", byKey(&sidebar, QStringLiteral("open-profile"))},
        std::pair{"people row", byKey(&sidebar, QStringLiteral("online-2"))}}) {
    ASSERT_NE(root, nullptr) << where;
    auto* avatar = root->findChild<Avatar*>();
    ASSERT_NE(avatar, nullptr) << where;
    EXPECT_FALSE(avatar->picture().isNull()) << where << " shows the initial";
  }
  EXPECT_TRUE(images.asked.contains(QStringLiteral("pic-1.png"))) << "the footer is my own picture";
}

// Takes a text row and a voice row through the mouse, the accessibility interface and, for the
// text rows, the keyboard. opened and joined gather ids over the whole test, so the last list
// includes the earlier press: one 11 from the screen reader, then 11 and 10 from the keys.
TEST_F(SidebarTest, PaintedRowsOpenJoinAndShowTheirMenuToMouseKeysAndScreenReaders) {
  sidebar.resize(240, 700);
  sidebar.show();
  QList<qint64> opened, joined;
  auto in = inputs();
  auto w = sampleWorld()->_copy();
  // User 2's stream in channel 21 gives the Games row its "1 live" text. The counts set just
  // below, four unread with one mention, give channel 11 "random, @, 4".
  LiveStreamInfo live;
  live.channelId = 21;
  w->streams.insert(2, live);
  in.world = w;
  unread[11] = 4;
  mentions[11] = 1;
  in.onSelect = [&](qint64 id) { opened << id; };
  in.onJoinVoice = [&](qint64 id) { joined << id; };
  sidebar.setInputs(in);

  // The pointer over a row shows its menu mark; the mark opens the row's own menu.
  struct Case {
    const char* row;
    const char* mark;
    const char* item;  // an entry of its menu
    const char* text;  // what a screen reader reads
  } cases[] = {{"channel-11", "channel-menu-11", "channel-mute-11", "random, @, 4"},
               {"voice-21", "voice-menu-21", "voice-rename-21", "Games, 1 live"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const QString row = QString::fromLatin1(c.row);
    ChannelRows* rows = channelRows(&sidebar, row);
    ASSERT_NE(rows, nullptr);
    EXPECT_FALSE(rows->keyRect(QString::fromLatin1(c.mark))) << "no mark before the pointer comes";
    // This works although the mark has no place yet: clickChannelPiece first sends a mouse move
    // over the row and asks for the mark's rectangle after that.
    ASSERT_TRUE(clickChannelPiece(&sidebar, row, QString::fromLatin1(c.mark)));
    // Finds the first menu under the sidebar, whichever row it belongs to. For this reason each
    // menu is closed and its deferred deletion sent before the next one is opened; otherwise the
    // old menu could be found again.
    auto* menu = sidebar.findChild<QMenu*>();
    ASSERT_TRUE(menu);
    EXPECT_TRUE(menu->findChild<QAction*>(QString::fromLatin1(c.item)));
    QEvent leave(QEvent::Leave);  // the pointer goes to the menu: the mark stays with it
    QCoreApplication::sendEvent(rows, &leave);
    EXPECT_TRUE(rows->keyRect(QString::fromLatin1(c.mark)));
    menu->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(rows->keyRect(QString::fromLatin1(c.mark))) << "the mark goes with the menu";
    EXPECT_EQ(rows->tipAt(rows->keyRect(QString::fromLatin1(c.row))->topLeft() + QPoint(2, 2)), QString())
        << "no tip over the icon";

    // A screen reader: one list item per row, named with the row's text, pressable.
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(rows);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->role(), QAccessible::List);
    QAccessibleInterface* item = nullptr;
    // Searches by the full text and not by position. The index found this way is then compared
    // with the painted rows' own index for the key, which ties the order a screen reader hears to
    // the order on screen.
    for (int i = 0; i < list->childCount(); ++i) {
      if (list->child(i)->text(QAccessible::Name) == QString::fromUtf8(c.text)) {
        item = list->child(i);
      }
    }
    ASSERT_TRUE(item) << "no list item reads " << c.text;
    EXPECT_EQ(item->role(), QAccessible::ListItem);
    EXPECT_EQ(list->indexOfChild(item), *rows->indexOf(row));
    const QRect box = *rows->keyRect(row);
    // Accessible rectangles are in screen coordinates while keyRect is local to the widget, so the
    // corner is mapped first. childAt takes screen coordinates too.
    EXPECT_EQ(item->rect().topLeft(), rows->mapToGlobal(box.topLeft()));
    EXPECT_EQ(list->childAt(item->rect().center().x(), item->rect().center().y()), item);
    auto* action = item->actionInterface();
    ASSERT_TRUE(action);
    // A press has to do what a click on the row does: call onSelect for the text channel and
    // onJoinVoice for the voice channel. Each list below then holds exactly one id.
    action->doAction(QAccessibleActionInterface::pressAction());
    action->doAction(QAccessibleActionInterface::showMenuAction());
    menu = sidebar.findChild<QMenu*>();
    ASSERT_TRUE(menu);
    EXPECT_TRUE(menu->findChild<QAction*>(QString::fromLatin1(c.item)));
    menu->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  EXPECT_EQ(opened, QList<qint64>{11});
  EXPECT_EQ(joined, QList<qint64>{21});

  // The keyboard: the arrows move between rows, Return presses the row.
  ChannelRows* texts = channelRows(&sidebar, QStringLiteral("channel-10"));
  texts->setFocus(Qt::TabFocusReason);
  // There are two text rows, so after two Downs the current row is 11 wherever it started. Return
  // opens 11, Up goes to 10, and Space opens that one.
  QTest::keyClick(texts, Qt::Key_Down);
  QTest::keyClick(texts, Qt::Key_Down);  // stays on the last row
  QTest::keyClick(texts, Qt::Key_Return);
  QTest::keyClick(texts, Qt::Key_Up);
  QTest::keyClick(texts, Qt::Key_Space);
  EXPECT_EQ(opened, (QList<qint64>{11, 11, 10}));

  // A row that went away tells a screen reader so.
  QAccessibleInterface* random = QAccessible::queryAccessibleInterface(texts)->child(1);
  ASSERT_TRUE(random && random->isValid());
  auto fewer = w->_copy();
  // Index 1 in the world's list is random too. The rows widget itself stays, and its child count
  // goes from 2 to 1.
  fewer->channels.removeAt(1);
  in.world = fewer;
  sidebar.setInputs(in);
  ASSERT_EQ(channelRows(&sidebar, QStringLiteral("channel-10")), texts);
  EXPECT_FALSE(random->isValid());
  EXPECT_EQ(QAccessible::queryAccessibleInterface(texts)->childCount(), 1);
}

TEST_F(SidebarTest, MemberMenuVolumeAndWatchingMark) {
  auto w = sampleWorld()->_copy();
  LiveStreamInfo live;
  live.channelId = 20;
  // User 3 streams in room 20 and user 2 is among the viewers, so the eye belongs on bob's row,
  // with Cat's name in its tip, and not on Cat's own.
  live.viewers = {2};
  w->streams.insert(3, live);
  SidebarInputs in = inputs();
  in.world = w;
  std::vector<std::pair<qint64, double>> set;
  in.volumeOf = [](qint64) { return 2.5; };
  // Each write is recorded. The size check further down expects exactly one entry after the slider
  // moves, so opening the menu with a clamped value must not write that value back.
  in.setVolume = [&set](qint64 id, double v) { set.emplace_back(id, v); };
  sidebar.setInputs(in);
  sidebar.show();
  auto* eye = byKey(&sidebar, QStringLiteral("watching-2"));
  ASSERT_TRUE(eye);
  EXPECT_EQ(eye->toolTip(), QStringLiteral("Watching Cat"));
  EXPECT_EQ(byKey(&sidebar, QStringLiteral("watching-3")), nullptr);

  // A non-admin gets the volume entry only, on others' rows.
  auto* row = byKey<HoverRow>(byKey(&sidebar, QStringLiteral("member-20-2")), QStringLiteral("member-row-bob"));
  // The handler is empty on a row without a menu, which the end of this test relies on. Calling it
  // directly does the work of a secondary click at that point of the row.
  ASSERT_TRUE(row && row->onSecondaryTapUp);
  row->onSecondaryTapUp(QPoint(10, 10));
  auto* menu = sidebar.findChild<QMenu*>();
  ASSERT_TRUE(menu);
  auto* slider = menu->findChild<QSlider*>(QStringLiteral("volume-2"));
  ASSERT_TRUE(slider);
  EXPECT_EQ(slider->value(), 40) << "a stored 2.5 opens clamped to 2";
  EXPECT_EQ(labelText(menu, QStringLiteral("volume-value-2")), QStringLiteral("200 %"));
  // One slider step is 5 percent: 40 means 2.0 or 200 %, and 39 means 39 × 0.05 = 1.95 or 195 %.
  slider->setValue(39);
  EXPECT_EQ(labelText(menu, QStringLiteral("volume-value-2")), QStringLiteral("195 %"));
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].first, 2);
  EXPECT_DOUBLE_EQ(set[0].second, 1.95);
  EXPECT_EQ(menu->actions().size(), 1) << "no admin entries";
  menu->close();

  // Without voice a non-admin has no menu at all.
  in.volumeOf = {};
  in.setVolume = {};
  sidebar.setInputs(in);
  // Looks the row up again instead of using the pointer from above, since the new inputs may have
  // rebuilt the row and deleted the old one.
  EXPECT_FALSE(byKey<HoverRow>(byKey(&sidebar, QStringLiteral("member-20-2")), QStringLiteral("member-row-bob"))
                   ->onSecondaryTapUp);
}

TEST_F(SidebarTest, AMemberRowTakesATapAHoldAndTheKeyboard) {
  SidebarInputs in = inputs();
  in.volumeOf = [](qint64) { return 1.0; };
  in.setVolume = [](qint64, double) {};
  QList<qint64> opened;
  in.onOpenProfile = [&](qint64 id) { opened.append(id); };
  sidebar.setInputs(in);
  sidebar.show();
  auto* row = byKey<HoverRow>(byKey(&sidebar, QStringLiteral("member-20-2")), QStringLiteral("member-row-bob"));
  ASSERT_TRUE(row);
  // Counts a menu only while it is visible, as a closed one can remain a child of the sidebar
  // until its deferred deletion runs.
  const auto openMenu = [&] {
    auto* menu = sidebar.findChild<QMenu*>();
    return menu && menu->isVisible() ? menu : nullptr;
  };

  QTest::mouseClick(row, Qt::LeftButton);
  EXPECT_EQ(opened, QList<qint64>{2});
  EXPECT_EQ(openMenu(), nullptr);

  // Held, the row opens the member menu where it was pressed, and the release is no tap.
  const QPoint at(6, 5);
  QTest::mousePress(row, Qt::LeftButton, {}, at);
  // The wait keeps the event loop running, which lets the hold be noticed while the button is
  // still down. The 20 seconds are an upper limit; the wait ends as soon as the menu is there.
  QTRY_VERIFY_WITH_TIMEOUT(openMenu() != nullptr, 20000);
  QTest::mouseRelease(row, Qt::LeftButton, {}, at);
  EXPECT_EQ(opened, QList<qint64>{2});
  openMenu()->close();

  row->setFocus();
  QTest::keyClick(row, Qt::Key_Return);
  QTest::keyClick(row, Qt::Key_Space);
  // One entry from the click at the start, one from Return and one from Space. The hold added
  // none.
  EXPECT_EQ(opened, (QList<qint64>{2, 2, 2}));

  EXPECT_FALSE(row->hover());
  // Enter and leave are sent by hand, so the result does not depend on where the real pointer
  // happens to be.
  QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), row->mapToGlobal(QPointF(3, 3)));
  QApplication::sendEvent(row, &enter);
  EXPECT_TRUE(row->hover()) << "the pointer over a row tints it";
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(row, &leave);
  EXPECT_FALSE(row->hover());
}

TEST_F(SidebarTest, PillsFollowCountsMutesAndSelection) {
  // One entry is one state of channel 11 with what its row should show. Counts are cut above 99,
  // so 99 stays "99" and 100 becomes "99+". One mention is a bare "@", two are "@2" and a hundred
  // "@99+". The name is strong only when there are unread messages and the channel is neither
  // muted nor selected.
  struct Case {
    qint64 unread, mentions;
    bool muted, selected;
    const char* unreadPill;  // "" for none
    const char* mentionPill;
    bool strong;
    const char* color;
  } cases[] = {
      {100, 0, false, false, "99+", "", true, "#ffffff"},   {99, 1, false, false, "99", "@", true, "#ffffff"},
      {3, 2, true, false, "3", "@2", false, "#c3c9d3"},      // muted: regular, soft, grey pill, mentions still amber
      {5, 100, false, true, "5", "@99+", false, "#ffffff"},  // selected: regular weight, white
      {0, 0, false, false, "", "", false, "#c3c9d3"},
  };
  sidebar.resize(240, 700);
  sidebar.show();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.unread << "/" << c.mentions << " muted " << c.muted);
    // Both hashes are replaced as a whole, so nothing from the case before is left in them.
    unread = {{11, c.unread}};
    mentions = {{11, c.mentions}};
    muted = c.muted ? QSet<qint64>{11} : QSet<qint64>{};
    auto in = inputs();
    // A case that is not selected selects channel 10 instead of nothing, so the list has a
    // selected row in every case.
    in.selectedChannel = c.selected ? 11 : 10;
    sidebar.setInputs(in);
    QCoreApplication::processEvents();  // lays out rows made while shown
    ChannelRows* rows = channelRows(&sidebar, QStringLiteral("channel-11"));
    ASSERT_NE(rows, nullptr);
    const int row = *rows->indexOf(QStringLiteral("channel-11"));
    EXPECT_EQ(rows->keyText(QStringLiteral("unread-11")), QString::fromUtf8(c.unreadPill));
    EXPECT_EQ(rows->keyText(QStringLiteral("mention-11")), QString::fromUtf8(c.mentionPill));
    EXPECT_EQ(rows->keyRect(QStringLiteral("channel-muted-11")).has_value(), c.muted);
    EXPECT_EQ(rows->nameLook(row).strong, c.strong);
    EXPECT_EQ(rows->nameLook(row).color.name(), QString::fromLatin1(c.color));
    // The pills are painted in their grounds: amber for mentions, mint for unread, grey when muted.
    const QImage shot = rows->grab().toImage();
    // Reads the colour three pixels in from the pill's left edge at mid height, where the ground
    // shows beside the text, and gives an empty string when there is no pill. Widget coordinates
    // are used directly as picture pixels, so this counts on a device pixel ratio of 1.
    const auto groundOf = [&](const char* key) {
      const auto box = rows->keyRect(QString::fromLatin1(key));
      return box ? shot.pixelColor(box->left() + 3, box->center().y()).name() : QString();
    };
    // An empty expected text is false through its first character, and then the colour has to be
    // empty as well. Muting turns the unread pill grey but leaves the mention pill amber, so the
    // check below does not look at muted.
    EXPECT_EQ(groundOf("unread-11"),
              *c.unreadPill ? (c.muted ? QStringLiteral("#232830") : QStringLiteral("#34d399")) : QString());
    EXPECT_EQ(groundOf("mention-11"), *c.mentionPill ? QStringLiteral("#f5b942") : QString());
  }
}

// Two odd entries of the sample world matter here. Channel 12 has an unknown kind and must have no
// row under either key prefix. Bob is listed in rooms 20 and 21 and must show under 20 alone,
// while dan, listed only in 21, shows there.
TEST_F(SidebarTest, ListsKnownKindsAndEachMemberOnce) {
  sidebar.setInputs(inputs());
  EXPECT_NE(channelRows(&sidebar, QStringLiteral("channel-10")), nullptr);
  EXPECT_EQ(channelRows(&sidebar, QStringLiteral("channel-12")), nullptr);
  EXPECT_EQ(channelRows(&sidebar, QStringLiteral("voice-12")), nullptr);
  EXPECT_NE(channelRows(&sidebar, QStringLiteral("voice-20")), nullptr);
  EXPECT_NE(byKey(&sidebar, QStringLiteral("member-20-2")), nullptr);
  EXPECT_EQ(byKey(&sidebar, QStringLiteral("member-21-2")), nullptr);
  EXPECT_NE(byKey(&sidebar, QStringLiteral("member-21-4")), nullptr);
  EXPECT_NE(byKey(&sidebar, QStringLiteral("muted-2")), nullptr);
  // No status support: no status menu; the settings button stays.
  auto in = inputs();
  sidebar.setInputs(in);
  EXPECT_EQ(byKey(&sidebar, QStringLiteral("status-menu")), nullptr);
  EXPECT_NE(byKey(&sidebar, QStringLiteral("open-settings")), nullptr);
  // The menu depends on a handler being set, and an empty one is enough. The text about another
  // device comes from dndElsewhere together with the dnd status.
  in.onSetDnd = [](bool) {};
  in.myStatus = UserStatus::dnd;
  in.dndElsewhere = true;
  sidebar.setInputs(in);
  EXPECT_NE(byKey(&sidebar, QStringLiteral("status-menu")), nullptr);
  EXPECT_EQ(labelText(&sidebar, QStringLiteral("my-status")), QStringLiteral("Do not disturb (another device)"));
}

TEST_F(SidebarTest, TheFootIsKeptUntilWhatItShowsChanges) {
  sidebar.show();
  SidebarInputs in = inputs();
  sidebar.setInputs(in);
  QWidget* foot = byKey(&sidebar, QStringLiteral("sidebar-footer"));
  ASSERT_NE(foot, nullptr);
  // Neither an unread count nor a new callback changes what the foot shows, so its widget has to
  // be the same one after the update.
  unread[10] = 2;
  int opened = 0;
  in.onOpenFeedback = [&] { ++opened; };
  sidebar.setInputs(in);
  EXPECT_EQ(byKey(&sidebar, QStringLiteral("sidebar-footer")), foot) << "an unread mark leaves the foot alone";
  QTest::mouseClick(byKey(&sidebar, QStringLiteral("open-feedback")), Qt::LeftButton);
  EXPECT_EQ(opened, 1) << "a kept foot calls the newest inputs";

  // Each entry changes one thing the foot shows and names the widget that appears with it. The
  // change goes into a copy, and the plain inputs are set again afterwards, so the cases do not
  // add up and the widget's removal is checked too.
  const struct {
    const char* what;
    std::function<void(SidebarInputs&)> change;
    QString key;
  } cases[] = {
      {"unseen feedback", [](SidebarInputs& i) { i.feedbackUnseen = true; }, QStringLiteral("feedback-new-dot")},
      {"a game", [](SidebarInputs& i) { i.myActivity = QStringLiteral("Chess"); }, QStringLiteral("my-playing")},
      {"away", [](SidebarInputs& i) { i.myStatus = UserStatus::away; }, QStringLiteral("my-status")},
      {"a status menu", [](SidebarInputs& i) { i.onSetDnd = [](bool) {}; }, QStringLiteral("status-menu")},
  };
  for (const auto& c : cases) {
    SidebarInputs changed = in;
    c.change(changed);
    sidebar.setInputs(changed);
    EXPECT_NE(byKey(&sidebar, c.key), nullptr) << c.what;
    sidebar.setInputs(in);
    EXPECT_EQ(byKey(&sidebar, c.key), nullptr) << c.what << " gone again";
  }
}

TEST_F(SidebarTest, PeopleInTheNarrowSidebarKeepTheirRowsAndOpenWithTheNewInputs) {
  sidebar.resize(240, 700);  // the people rows are made in and near the view
  sidebar.show();
  SidebarInputs in = inputs();
  in.showPeople = true;
  sidebar.setInputs(in);
  QWidget* bob = byKey(&sidebar, QStringLiteral("online-2"));
  QWidget* cat = byKey(&sidebar, QStringLiteral("online-3"));
  ASSERT_NE(bob, nullptr);
  ASSERT_NE(cat, nullptr);

  auto w = in.world->_copy();
  // Cat is away in the sample world, so this changes what an existing row shows without moving
  // anyone between online and offline.
  w->statuses.insert(3, UserStatus::dnd);
  in.world = w;
  qint64 opened = 0;
  in.onOpenProfile = [&](qint64 id) { opened = id; };
  sidebar.setInputs(in);
  EXPECT_EQ(byKey(&sidebar, QStringLiteral("online-2")), bob) << "an unchanged person keeps the row";
  QWidget* changed = byKey(&sidebar, QStringLiteral("online-3"));
  ASSERT_NE(changed, nullptr);
  EXPECT_NE(changed, cat);
  EXPECT_EQ(byKey(changed, QStringLiteral("people-status-Cat"))->toolTip(), QStringLiteral("Do not disturb"));
  // The click goes to the pointer taken before the update. The first inputs had no onOpenProfile,
  // so 2 can arrive only if the kept row reaches the handler that was set later.
  QTest::mouseClick(bob, Qt::LeftButton);
  EXPECT_EQ(opened, 2) << "a kept row calls the newest inputs";
}

// Thousands of people in the narrow sidebar: a screenful of row widgets wherever the list is
// scrolled, laid end to end under the voice channels, and a change made while a row was off
// screen shows when it comes into view.
TEST_F(SidebarTest, ThousandsOfPeopleInTheNarrowSidebarMakeRowsOnlyNearTheView) {
  sidebar.resize(240, 600);
  sidebar.show();
  SidebarInputs in = inputs();
  in.showPeople = true;
  auto w = in.world->_copy();
  QList<qint64> online;
  // Ids 100 to 3099 make 3000 people: 2000 online up to 2099 and 1000 offline. Names are padded to
  // four digits, so that name order equals id order; p0100 comes before p1000.
  for (qint64 id = 100; id < 3100; ++id) {
    w->users.insert(id, User{id, QStringLiteral("p%1").arg(id, 4, 10, QLatin1Char('0'))});
    if (id < 2100) {
      online.append(id);
    }
  }
  // The set is built anew from this list, so the sample world's online users are carried over.
  // Without this line they would all count as offline.
  online.append(w->online.values());
  w->online = PersistentSet<qint64>::of(online);
  in.world = w;
  sidebar.setInputs(in);

  auto* scroll = sidebar.findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  QScrollBar* bar = scroll->verticalScrollBar();
  // Sends the deferred deletions first, because rows let go by the view would otherwise still be
  // found as children and counted. The prefixes leave out the voice members, whose rows are of the
  // same class.
  const auto rows = [&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QList<QWidget*> made;
    for (auto* row : sidebar.findChildren<HoverRow*>()) {
      const QString key = row->objectName();
      if (key.startsWith(QLatin1String("online-")) || key.startsWith(QLatin1String("offline-"))) {
        made.append(row);
      }
    }
    return made;
  };
  // Gives the place within the scrolled content and not within the viewport, so that it can be
  // compared with the scroll bar's value.
  const auto top = [&](QWidget* widget) { return widget->mapTo(scroll->widget(), QPoint(0, 0)).y(); };
  QCoreApplication::processEvents();
  EXPECT_LT(rows().size(), 80) << "a screenful, not 3000 rows";
  QWidget* header = byKey(&sidebar, QStringLiteral("people-online-header"));
  QWidget* lastMember = byKey(&sidebar, QStringLiteral("member-21-4"));
  QWidget* offlineHeader = byKey(&sidebar, QStringLiteral("people-offline-header"));
  ASSERT_NE(header, nullptr);
  ASSERT_NE(offlineHeader, nullptr);
  ASSERT_NE(lastMember, nullptr);
  EXPECT_EQ(top(header), top(lastMember) + lastMember->height()) << "the people follow the voice channels";

  const int middle = bar->maximum() / 2;
  // The second stop lies above the first, so the list is also scrolled back up before it jumps to
  // its end.
  for (const int y : {middle, bar->maximum() / 3, bar->maximum()}) {
    bar->setValue(y);
    QCoreApplication::processEvents();
    const QList<QWidget*> made = rows();
    EXPECT_LT(made.size(), 80) << "at " << y;
    // The view is covered by rows that lie end to end.
    QMap<int, QWidget*> byTop;
    // Sorted by top edge, so that neighbours in the map are neighbours on screen.
    for (QWidget* row : made) {
      byTop.insert(top(row), row);
    }
    for (auto it = byTop.begin(); std::next(it) != byTop.end(); ++it) {
      const QString below = std::next(it).value()->objectName();
      // Only the offline header stands between the two sections.
      const bool sections =
          it.value()->objectName().startsWith(QLatin1String("online-")) && below.startsWith(QLatin1String("offline-"));
      // The space between one row's lower edge and the next row's top is 0 within a section. Where
      // online turns to offline it is exactly the offline header's height.
      EXPECT_EQ(std::next(it).key() - (it.key() + it.value()->height()), sections ? offlineHeader->height() : 0)
          << "at " << y << ": before " << below.toStdString();
    }
    ASSERT_FALSE(byTop.isEmpty());
    EXPECT_LE(byTop.firstKey(), y) << "nothing drawn at the view's top";
    // The rows have to reach the lower edge of the view or, at the end of the list, the lower edge
    // of the content less its margin of 8 logical pixels, whichever comes first.
    EXPECT_GE(byTop.lastKey() + byTop.last()->height(),
              std::min(y + scroll->viewport()->height(), scroll->widget()->height() - metrics.px(8)));
  }

  // A person in the middle changes while far from the view, and shows it when scrolled to.
  bar->setValue(middle);
  QCoreApplication::processEvents();
  QWidget* shown = scroll->widget()->childAt(20, middle + scroll->viewport()->height() / 2);
  // childAt may hit a label inside a row, so this climbs the parents until it reaches the row
  // itself. It ends with null when the point was not on an online row.
  while (shown && !shown->objectName().startsWith(QLatin1String("online-"))) {
    shown = shown->parentWidget();
  }
  ASSERT_NE(shown, nullptr);
  const QString key = shown->objectName();
  // Skips the seven characters of "online-", so "online-1500" gives 1500.
  const qint64 id = key.mid(7).toLongLong();
  bar->setValue(0);
  QCoreApplication::processEvents();
  ASSERT_EQ(byKey(&sidebar, key), nullptr) << "let go far from the view";
  // The change is made while the person has no row at all, so the dot found later can only come
  // from a row made from the newer world.
  auto next = w->_copy();
  next->statuses.insert(id, UserStatus::away);
  in.world = next;
  sidebar.setInputs(in);
  bar->setValue(middle);
  QCoreApplication::processEvents();
  auto* dot = byKey(&sidebar, QStringLiteral("people-status-p%1").arg(id, 4, 10, QLatin1Char('0')));
  ASSERT_NE(dot, nullptr);
  EXPECT_EQ(dot->toolTip(), QStringLiteral("Away"));

  bar->setValue(bar->maximum());
  QCoreApplication::processEvents();
  QWidget* last = byKey(&sidebar, QStringLiteral("offline-3099"));
  ASSERT_NE(last, nullptr);
  // The content is as high as all rows together although few are made, so a wrong height assumed
  // for the others would show here as a gap or a cut at the end.
  EXPECT_EQ(top(last) + last->height(), scroll->widget()->height() - metrics.px(8)) << "the last row ends the list";
}

TEST_F(SidebarTest, AServerNameStaysPlainText) {
  auto in = inputs();
  auto w = in.world->_copy();
  // Holds both a tag and an ampersand. Treated as rich text, the tag would vanish from view and
  // make the word bold.
  w->channels[0].name = QStringLiteral("<b>bold</b> & co");
  in.world = w;
  sidebar.setInputs(in);
  ChannelRows* rows = channelRows(&sidebar, QStringLiteral("channel-10"));
  ASSERT_NE(rows, nullptr);
  // For the painted piece only the start is compared, while the row's text has to be the whole
  // name.
  EXPECT_TRUE(rows->keyText(QStringLiteral("channel-name-10")).startsWith(QStringLiteral("<b>")));
  EXPECT_EQ(rows->rowText(0), QStringLiteral("<b>bold</b> & co"));
}

// What a tooltip shows, read as QToolTip reads it.
QString shownTip(const QString& tip) {
  // Qt reads a tip as HTML only when this check says so, and shows it as it is otherwise. The
  // helper follows the same two ways, so an escaped tip and a plain one can both be compared with
  // the name as written.
  if (!Qt::mightBeRichText(tip)) {
    return tip;
  }
  QTextDocument doc;
  doc.setHtml(tip);
  return doc.toPlainText();
}

// Names from the server show in tooltips exactly as written, whatever they hold.
TEST_F(SidebarTest, TooltipsShowServerNamesAsWritten) {
  // The names take different ways through that check. Qt counts "a &lt; b" as rich text although
  // it has no tag, so it would show as "a < b" if passed on unchanged. "R&D" is plain text, and
  // escaping it without making the whole tip rich text would show the escape itself.
  const QString names[] = {QStringLiteral("R&D"), QStringLiteral("<b>bold</b> & co"), QStringLiteral("a &lt; b"),
                           QStringLiteral("plain")};
  for (const QString& written : names) {
    auto in = inputs();
    in.showPeople = true;
    auto w = in.world->_copy();
    w->channels[0].name = written;
    w->users.insert(3, User{3, written});
    in.world = w;
    sidebar.setInputs(in);
    ChannelRows* rows = channelRows(&sidebar, QStringLiteral("channel-10"));
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(shownTip(rows->tipAt(rows->keyRect(QStringLiteral("channel-name-10"))->center())), written)
        << written.toStdString();
    // The row is keyed by id, so it is found whatever the name holds.
    QWidget* person = byKey(&sidebar, QStringLiteral("online-3"));
    ASSERT_NE(person, nullptr);
    bool found = false;
    // The label with the name is not looked up by a key, so each label that has a tip is tried,
    // and one match is enough.
    for (const QLabel* label : person->findChildren<QLabel*>()) {
      if (!label->toolTip().isEmpty() && shownTip(label->toolTip()) == written) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << "the person's name tip: " << written.toStdString();
  }
}

TEST(TextStyle, ATooltipOverStyledTextIsDarkOnItsLightGround) {
  // The style sheet belongs to the application and so to the tests that run after this one; it is
  // kept here and put back at the end.
  const QString before = qApp->styleSheet();
  UiMetrics metrics;
  qApp->setStyleSheet(tovrinStyleSheet(metrics));
  QLabel name;
  applyStyle(&name, metrics, TovrinTextStyle::of(TextRole::bodyMedium).sized(13).colored(palette::soft));
  name.setText(QStringLiteral("bob"));
  name.show();
  QToolTip::showText(name.mapToGlobal(QPoint(2, 2)), QStringLiteral("bob"), &name);
  QWidget* tip = nullptr;
  // Qt shows a tooltip in a private top-level widget, which can be found by its class name among
  // the application's top-level widgets.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->inherits("QTipLabel") && w->isVisible()) {
      tip = w;
    }
  }
  ASSERT_NE(tip, nullptr);
  // A style sheet's colours reach the palette when the widget is polished, so this is forced
  // before the palette is read.
  tip->ensurePolished();
  // The tip was shown for the styled label, and Qt styles a tip through the widget it belongs to.
  // The label's soft colour must not pass on to the tip's text.
  EXPECT_EQ(tip->palette().color(QPalette::WindowText), QColor(0x0E, 0x10, 0x13));
  EXPECT_EQ(name.palette().color(QPalette::WindowText), palette::soft) << "the label keeps its own colour";
  QToolTip::hideText();
  qApp->setStyleSheet(before);
}

// A styled label's text keeps its colour through what polishes it anew (the sheet rebuilt at a
// change of scale, a move under a widget with a sheet of its own), and on a button's ground.
TEST(TextStyle, AStyledLabelKeepsItsColourWhereverItIsPolished) {
  // The theme call acts on the whole application, so its sheet, palette and font are all kept and
  // put back after the last case.
  const QString before = qApp->styleSheet();
  const QPalette beforePalette = qApp->palette();
  const QFont beforeFont = qApp->font();
  UiMetrics metrics;
  applyTovrinTheme(*qApp, metrics);
  enum class Then { nothing, scaleChanges, movesUnderASheet };
  // styledAfterShown picks the side of show() on which applyStyle runs. shown takes its default
  // from ink, so a case names it only when a later sheet should win, as mint does in the last one.
  // Members are initialised in order, so shown has to stay below ink.
  struct Case {
    const char* name;
    bool styledAfterShown;
    Then then;
    bool onAButton;
    QColor ink;
    QString sheetBefore = {};  // replaced by the style
    QString sheetAfter = {};   // decides over it
    QColor shown = ink;
  };
  const QString mintSheet = QStringLiteral("color: #34D399;");
  const Case cases[] = {
      {"styled, then shown", false, Then::nothing, false, palette::amber},
      {"shown, then styled, then the scale changes", true, Then::scaleChanges, false, palette::amber},
      {"shown, then styled, then moved", true, Then::movesUnderASheet, false, palette::soft},
      {"on a button", false, Then::scaleChanges, true, palette::soft},
      {"styled over a sheet", true, Then::scaleChanges, false, palette::amber, mintSheet},
      {"given a sheet once styled", true, Then::scaleChanges, false, palette::amber, {}, mintSheet, palette::mint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    // Lets show() polish and lay out the window without putting it on the screen.
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.setObjectName(QStringLiteral("page"));
    auto* column = new QVBoxLayout(&window);
    auto* chip = new QPushButton(&window);
    // A widget's sheet also takes part in styling its descendants, so a label on this button is
    // polished under one more sheet than a label in the window.
    chip->setStyleSheet(QStringLiteral("QPushButton { border: none; }"));
    chip->setMinimumSize(200, 40);
    column->addWidget(chip);
    // On the button the label is in no layout and takes its size from the minimum set below. In
    // the window the column places it.
    auto* label = new QLabel(QStringLiteral("MMMM"), c.onAButton ? static_cast<QWidget*>(chip) : &window);
    label->setMinimumSize(200, 40);
    if (!c.onAButton) {
      column->addWidget(label);
    }
    const TovrinTextStyle style = TovrinTextStyle::of(TextRole::headline).colored(c.ink);
    label->setStyleSheet(c.sheetBefore);
    if (!c.styledAfterShown) {
      applyStyle(label, metrics, style);
    }
    window.show();
    if (c.styledAfterShown) {
      applyStyle(label, metrics, style);
    }
    if (!c.sheetAfter.isEmpty()) {
      label->setStyleSheet(c.sheetAfter);
    }
    // Stays alive until the end of the round, past the grab. Once the label has moved here, this
    // widget owns it and deletes it, and the window no longer does.
    QWidget sheeted;
    if (c.then == Then::scaleChanges) {
      metrics.setScale(1.25);
      applyTovrinTheme(*qApp, metrics);
    } else if (c.then == Then::movesUnderASheet) {
      sheeted.setStyleSheet(QStringLiteral("QWidget#other { background: #14171C; }"));
      label->setParent(&sheeted);
      // Qt hides a widget when its parent changes, so it has to be shown again.
      label->show();
    }
    const QImage shot = label->grab().toImage();
    QColor brightest;
    for (int y = 0; y < shot.height(); ++y) {
      for (int x = 0; x < shot.width(); ++x) {
        const QColor p = shot.pixelColor(x, y);
        // On a dark ground the smoothed edges of a letter are a mix and darker than the ink, so
        // the pixel with the largest sum of red, green and blue is from a full stroke. The search
        // starts from a fresh QColor, which counts as 0.
        if (p.red() + p.green() + p.blue() > brightest.red() + brightest.green() + brightest.blue()) {
          brightest = p;
        }
      }
    }
    EXPECT_EQ(brightest.name(), c.shown.name()) << "the text's full strokes are in its colour";
    // Goes back to scale 1, so that the next case that changes the scale really changes it, from
    // 1.0 to 1.25.
    metrics.setScale(1.0);
    applyTovrinTheme(*qApp, metrics);
  }
  qApp->setStyleSheet(before);
  qApp->setPalette(beforePalette);
  qApp->setFont(beforeFont);
}

// Fills the sidebar and a separate people column from the same world and the same callbacks, so
// that both have to agree on which chips and which button Cat gets in each case.
TEST_F(SidebarTest, ALiveMemberCarriesItsChipsAndAWatchButtonOnlyWhenWatchable) {
  struct Case {
    const char* what;
    bool recording;
    bool watchable;
  };
  const Case cases[] = {{"live", false, false}, {"live and recorded", true, false}, {"watchable", false, true}};
  for (const auto& c : cases) {
    auto w = sampleWorld()->_copy();
    LiveStreamInfo stream;
    stream.channelId = 20;
    stream.title = QStringLiteral("Chess");
    stream.recording = c.recording;
    w->streams.insert(3, stream);
    WorldPtr world = std::move(w);
    QList<qint64> watched;
    const auto canWatch = [&](qint64 user) { return c.watchable && user == 3; };
    const auto onWatch = [&](qint64 user) { watched << user; };

    SidebarInputs in = inputs();
    in.world = world;
    in.canWatch = canWatch;
    in.onWatch = onWatch;
    sidebar.setInputs(in);
    PeopleList people(metrics);
    PeopleInputs p;
    p.world = world;
    p.texts = strings(AppLanguage::en);
    p.canWatch = canWatch;
    p.onWatch = onWatch;
    people.setInputs(p);

    // Holds the keys that one view uses for the same three pieces, which lets one loop check both
    // views.
    struct Place {
      QWidget* root;
      QString live, rec, watch;
    };
    for (const Place& at : {Place{&sidebar, "member-live-Cat", "voice-member-rec-Cat", "member-watch-Cat"},
                            Place{&people, "people-live-Cat", "people-rec-Cat", "people-watch-Cat"}}) {
      auto* live = byKey(at.root, at.live);
      ASSERT_NE(live, nullptr) << c.what << " " << at.live.toStdString();
      EXPECT_EQ(byKey(live, QStringLiteral("live-3"))->toolTip(), QStringLiteral("Chess"));
      EXPECT_EQ(byKey(at.root, at.rec) != nullptr, c.recording) << c.what << " " << at.rec.toStdString();
      auto* watch = byKey(at.root, at.watch);
      EXPECT_EQ(watch != nullptr, c.watchable) << c.what << " " << at.watch.toStdString();
      if (watch) {
        // The keyed widget may be the button itself or hold the button under the id key; either is
        // accepted.
        auto* button = qobject_cast<QAbstractButton*>(watch);
        if (!button) {
          button = byKey<QAbstractButton>(watch, QStringLiteral("watch-3"));
        }
        ASSERT_NE(button, nullptr);
        button->click();
      }
    }
    // One press in each of the two views gives {3, 3}. Without a watchable stream there is no
    // button to press, and the list stays empty.
    EXPECT_EQ(watched, c.watchable ? QList<qint64>({3, 3}) : QList<qint64>()) << c.what;
    EXPECT_EQ(byKey(&sidebar, QStringLiteral("member-live-bob")), nullptr) << "bob is not live";
  }
}

TEST(PeopleRowsTest, SectionsSortByDisplayNameWithWorldOrderTies) {
  UiMetrics metrics;
  PeopleList list(metrics);
  PeopleInputs in;
  auto w = sampleWorld()->_copy();
  // Differs from bob in case alone, so the two tie, and user 2 comes before user 5 in the world.
  // Case is ignored for Cat as well: by character code the capital C would sort ahead of ann.
  w->users.insert(5, User{5, QStringLiteral("BOB")});
  w->online.insert(5);
  w->online.insert(77);  // unknown to the users map: "user 77"
  in.world = w;
  in.texts = strings(AppLanguage::en);
  list.setInputs(in);
  QStringList order;
  // The keys are gathered in child order, without sorting by place, so the rows have to be made in
  // the order they are listed. Users 1, 2, 5, 3 and 77 make the 5 in the online header.
  for (auto* row : list.findChildren<QWidget*>()) {
    const QString key = row->objectName();
    if (key.startsWith(QLatin1String("online-")) || key.startsWith(QLatin1String("offline-"))) {
      order.append(key);
    }
  }
  EXPECT_EQ(order, (QStringList{"online-1", "online-2", "online-5", "online-3", "online-77", "offline-4"}));
  EXPECT_EQ(labelText(&list, QStringLiteral("people-online-header")), QString::fromUtf8("ONLINE — 5"));
  EXPECT_EQ(labelText(&list, QStringLiteral("people-offline-header")), QString::fromUtf8("OFFLINE — 1"));
  auto* away = byKey(&list, QStringLiteral("people-status-Cat"));
  ASSERT_NE(away, nullptr);
  EXPECT_EQ(away->toolTip(), QStringLiteral("Away"));
  // Bob has no entry in statuses, and a person who is simply online gets no dot.
  EXPECT_EQ(byKey(&list, QStringLiteral("people-status-bob")), nullptr);
}

TEST(PeopleRowsTest, APresenceChangeRedrawsOnlyThatRowAndKeptRowsOpenWithTheNewInputs) {
  UiMetrics metrics;
  PeopleList list(metrics);
  list.resize(220, 600);
  list.show();
  PeopleInputs in;
  in.world = sampleWorld();
  in.texts = strings(AppLanguage::en);
  list.setInputs(in);
  QWidget* bob = byKey(&list, QStringLiteral("online-2"));
  QWidget* cat = byKey(&list, QStringLiteral("online-3"));
  ASSERT_NE(bob, nullptr);
  ASSERT_NE(cat, nullptr);

  auto w = in.world->_copy();
  w->statuses.insert(3, UserStatus::dnd);
  // The name sorts before ann, so the new row has to go in above rows that are kept, and the
  // online count goes from 3 to 4.
  w->users.insert(6, User{6, QStringLiteral("abe")});
  w->online.insert(6);
  in.world = w;
  qint64 opened = 0;
  in.onOpenProfile = [&](qint64 id) { opened = id; };
  list.setInputs(in);
  EXPECT_EQ(byKey(&list, QStringLiteral("online-2")), bob) << "an unchanged row is kept";
  EXPECT_NE(byKey(&list, QStringLiteral("online-3")), cat) << "a changed row is made anew";
  EXPECT_EQ(byKey(&list, QStringLiteral("people-status-Cat"))->toolTip(), QStringLiteral("Do not disturb"));
  EXPECT_EQ(labelText(&list, QStringLiteral("people-online-header")), QString::fromUtf8("ONLINE — 4"));

  // The column shows kept and new rows in name order.
  QCoreApplication::processEvents();
  QMap<int, QString> byTop;
  // Kept rows are older than new ones, so child order says nothing about their place here. The
  // visible rows are sorted by their top edge instead.
  for (auto* row : list.findChildren<QWidget*>()) {
    if (row->objectName().startsWith(QLatin1String("online-")) && row->isVisible()) {
      byTop.insert(row->mapTo(&list, QPoint(0, 0)).y(), row->objectName());
    }
  }
  EXPECT_EQ(byTop.values(), (QStringList{"online-6", "online-1", "online-2", "online-3"}));

  QTest::mouseClick(bob, Qt::LeftButton);
  EXPECT_EQ(opened, 2) << "a kept row calls the newest inputs";
}

// A few hundred people: widgets only near the view; while scrolling through, the rows made lie end
// to end in name order under their headers, taller rows push the rest down, and a change made
// while a row was off screen shows when it comes into view.
TEST(PeopleRowsTest, ALongColumnMakesRowsNearTheViewAndLaysThemEndToEnd) {
  UiMetrics metrics;
  PeopleList list(metrics);
  list.resize(220, 400);
  list.show();
  auto w = World::empty()->_copy();
  QList<qint64> online;
  // The whole column as it should read from top to bottom: a header, 200 online rows, a second
  // header and 100 offline rows. An index into this list is used below as a row's place.
  QStringList order{QStringLiteral("people-online-header")};
  for (qint64 id = 1; id <= 300; ++id) {
    // Padded to three digits, so that name order equals id order.
    w->users.insert(id, User{id, QStringLiteral("p%1").arg(id, 3, 10, QLatin1Char('0'))});
    if (id <= 200) {
      online.append(id);
    }
    if (id == 201) {
      order.append(QStringLiteral("people-offline-header"));
    }
    order.append(QStringLiteral("%1-%2").arg(id <= 200 ? "online" : "offline").arg(id));
  }
  w->online = PersistentSet<qint64>::of(online);
  // Gives eleven people in the middle, 150 to 160, an activity, so the column holds rows of more
  // than one kind.
  for (qint64 id = 150; id <= 160; ++id) {
    w->activities.insert(id, QStringLiteral("Chess"));
  }
  PeopleInputs in;
  in.world = w;
  in.texts = strings(AppLanguage::en);
  list.setInputs(in);
  // These changes come while the view, 400 high, is still at the top and far from rows 180 and
  // 190. They have to show once scrolling reaches those rows.
  auto next = w->_copy();
  next->statuses.insert(180, UserStatus::away);
  LiveStreamInfo stream;
  stream.channelId = 20;
  stream.title = QStringLiteral("Chess");
  next->streams.insert(190, stream);  // a taller row than the one measured for its shape
  in.world = next;
  list.setInputs(in);

  auto* scroll = list.findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  QScrollBar* bar = scroll->verticalScrollBar();
  QWidget* column = scroll->widget();
  // Maps each visible piece of the column to its index in order. The search takes direct children
  // alone, so labels inside a row are left out, and deferred deletions are sent first so that
  // dropped rows are not counted.
  const auto shown = [&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QMap<int, QWidget*> byOrder;
    for (QWidget* child : column->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (child->isVisible() && order.contains(child->objectName())) {
        byOrder.insert(int(order.indexOf(child->objectName())), child);
      }
    }
    return byOrder;
  };
  QCoreApplication::processEvents();
  EXPECT_LT(shown().size(), 60) << "a screenful, not 300 rows";
  // The checks on rows 180 and 190 run only at steps where those rows are made. These flags prove
  // at the end that such steps came, so the checks cannot be skipped unnoticed.
  bool sawAway = false;
  bool sawLive = false;
  int steps = 0;
  // Moves by half a viewport, so each stretch of the column is seen at more than one step. The
  // maximum is read anew each time, since it can move when a row turns out taller than assumed.
  for (int y = 0;; y = std::min(y + scroll->viewport()->height() / 2, bar->maximum())) {
    bar->setValue(y);
    QCoreApplication::processEvents();
    const auto rows = shown();
    // Made rows are one run of the order (headers are always there), end to end.
    int last = -1;
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      const bool header = it.value()->objectName().endsWith(QLatin1String("-header"));
      // A header is exempt, since it may stand far from the rows that are made. Between two rows
      // the index has to go up by exactly one.
      if (last >= 0 && !header && !order[last].endsWith(QLatin1String("-header"))) {
        EXPECT_EQ(it.key(), last + 1) << "at " << y << ": a gap before " << order[it.key()].toStdString();
      }
      if (last >= 0 && it.key() == last + 1) {
        // bottom() is the last pixel line inside a rectangle, so a row that follows directly
        // starts one below it.
        EXPECT_EQ(it.value()->y(), rows[last]->geometry().bottom() + 1)
            << "at " << y << ": " << order[it.key()].toStdString() << " does not follow " << order[last].toStdString();
      }
      last = it.key();
    }
    // The view is covered from its top to its bottom, inside the column's margins.
    for (int at : {y + metrics.px(8), y + scroll->viewport()->height() - 1}) {
      // childAt can return a label inside a row, so the loop below climbs to the column's direct
      // child; a bare spot gives null. The point is kept above the lower margin, because at the
      // end of the column nothing is drawn there.
      QWidget* hit = column->childAt(20, std::min(at, column->height() - metrics.px(9)));
      while (hit && hit->parentWidget() != column) {
        hit = hit->parentWidget();
      }
      EXPECT_NE(hit, nullptr) << "nothing drawn at " << at;
    }
    if (byKey(&list, QStringLiteral("online-180"))) {
      auto* dot = byKey(&list, QStringLiteral("people-status-p180"));
      ASSERT_NE(dot, nullptr);
      EXPECT_EQ(dot->toolTip(), QStringLiteral("Away"));
      sawAway = true;
    }
    if (byKey(&list, QStringLiteral("online-190"))) {
      EXPECT_NE(byKey(&list, QStringLiteral("people-live-p190")), nullptr) << "at " << y;
      sawLive = true;
    }
    // Stops at the end of the column. The limit of 200 steps keeps the loop from running on if the
    // maximum kept moving away.
    if (y == bar->maximum() || ++steps > 200) {
      break;
    }
  }
  EXPECT_TRUE(sawAway);
  EXPECT_TRUE(sawLive);
  auto* lastRow = byKey(&list, QStringLiteral("offline-300"));
  ASSERT_NE(lastRow, nullptr);
  // The loop ends at the bottom of the column, so the last row has to lie within the view there.
  EXPECT_LE(lastRow->geometry().bottom(), bar->value() + scroll->viewport()->height());
}

// Tab walks the long column in name order, past rows made later above it and rows not made yet.
TEST(PeopleRowsTest, TabWalksALongColumnInNameOrder) {
  UiMetrics metrics;
  PeopleList list(metrics);
  list.resize(220, 300);
  list.show();
  auto w = World::empty()->_copy();
  QList<qint64> online;
  for (qint64 id = 1; id <= 120; ++id) {
    w->users.insert(id, User{id, QStringLiteral("p%1").arg(id, 3, 10, QLatin1Char('0'))});
    online.append(id);
  }
  w->online = PersistentSet<qint64>::of(online);
  PeopleInputs in;
  in.world = w;
  in.texts = strings(AppLanguage::en);
  list.setInputs(in);
  // Keyboard focus belongs to the active window, so the list is made active by hand; otherwise
  // focusWidget() could be null below.
  QApplication::setActiveWindow(&list);
  // Down into the middle and a little back up: the rows made last sit above rows made before.
  QScrollBar* bar = list.findChild<QScrollArea*>()->verticalScrollBar();
  QCoreApplication::processEvents();
  bar->setValue(bar->maximum() / 2);
  QCoreApplication::processEvents();
  bar->setValue(bar->maximum() / 2 - 200);
  QCoreApplication::processEvents();
  qint64 top = 0;
  // Takes the lowest id that has a row now, with 0 for none. The check after it wants more than 1,
  // which shows that the rows at the top were let go and the walk starts inside the column.
  for (qint64 id = 1; id <= 120 && !top; ++id) {
    if (byKey(&list, QStringLiteral("online-%1").arg(id))) {
      top = id;
    }
  }
  ASSERT_GT(top, 1);
  byKey(&list, QStringLiteral("online-%1").arg(top))->setFocus(Qt::TabFocusReason);
  // Each Tab is sent to whatever has the focus at that moment, and the events then run so that the
  // column can scroll and make further rows before the next Tab. Checking the name every time
  // stops the walk at the first skipped or repeated person.
  for (qint64 id = top + 1; id <= 120; ++id) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCoreApplication::processEvents();
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    ASSERT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("online-%1").arg(id));
  }
}

// Fixture for the whole shell. create and rename are filled by the tests that need them and looked
// up when called, so they can also be set after setInputs, as the rename test does. Calling one
// that was left empty throws std::bad_function_call. world is read when inputs() runs, so a
// changed world reaches the shell with the next setInputs.
struct ShellTest : ::testing::Test {
  UiMetrics metrics;
  Shell shell{metrics, nullptr};
  WorldPtr world = sampleWorld();
  std::function<QCoro::Task<Channel>(QString, ChannelKind)> create;
  std::function<QCoro::Task<Channel>(qint64, QString)> rename;

  ShellInputs inputs() {
    ShellInputs in;
    in.world = world;
    in.texts = strings(AppLanguage::en);
    in.ops.create = [this](QString n, ChannelKind k) { return create(n, k); };
    in.ops.rename = [this](qint64 id, QString n) { return rename(id, n); };
    return in;
  }
  // Looked up for each use and not kept, because the editor can be rebuilt while a name is being
  // typed.
  QLineEdit* field() { return byKey<QLineEdit>(&shell, QStringLiteral("channel-name-field")); }
  QString error() {
    auto* e = byKey<QLabel>(&shell, QStringLiteral("channel-name-error"));
    return e && !e->isHidden() ? e->text() : QString();
  }
};

TEST_F(ShellTest, PeopleColumnNeedsWideLogicalWidth) {
  shell.setInputs(inputs());
  shell.show();
  // What counts is the width divided by the scale, with the limit at 822. 1000 / 1.25 = 800 is
  // narrow, 1233 / 1.5 = 822 is just wide, and 821 at scale 1 is one short. The second case keeps
  // the size of the first, so there the layout has to follow the scale alone.
  struct Case {
    int width;
    double scale;
    bool wide;
  } cases[] = {{1000, 1.0, true}, {1000, 1.25, false}, {822, 1.0, true}, {821, 1.0, false}, {1233, 1.5, true}};
  for (const auto& c : cases) {
    metrics.setScale(c.scale);
    shell.resize(c.width, 700);
    QApplication::processEvents();
    EXPECT_EQ(shell.wide(), c.wide) << c.width << " at " << c.scale;
    EXPECT_EQ(byKey(&shell, QStringLiteral("people-list"))->isHidden(), !c.wide);
    // Narrow: the people rows follow the voice channels inside the sidebar.
    EXPECT_EQ(byKey(byKey(&shell, QStringLiteral("sidebar")), QStringLiteral("online-1")) != nullptr, !c.wide);
  }
}

TEST_F(ShellTest, BeforeItHasASizeTheSidebarMakesNoRowPerPerson) {
  // A shell is filled before its window lays it out; a guess of narrow would build every person's
  // row in the sidebar only to drop them at the first resize.
  shell.setInputs(inputs());
  auto* sidebar = byKey(&shell, QStringLiteral("sidebar"));
  EXPECT_EQ(byKey(sidebar, QStringLiteral("online-1")), nullptr);
  // 700 is narrow at scale 1, so with its first real size the shell puts the people into the
  // sidebar that was found above.
  shell.resize(700, 700);
  shell.show();
  QApplication::processEvents();
  EXPECT_FALSE(shell.wide());
  EXPECT_NE(byKey(sidebar, QStringLiteral("online-1")), nullptr) << "a narrow window still lists people in the sidebar";
}

// The phone layout needs three things at once: a layout passed to setDrawerLayout, the drawer
// capability and a narrow width. The test starts with the capability alone, swaps it for the
// layout, has all three, and finally takes the narrow width away.
TEST_F(ShellTest, PhoneLayoutOnlyWhenGivenOneAndWithTheDrawerCapability) {
  UnreadModel unread;
  unread.onRefetched(10, 30, 0);
  unread.onRefetched(11, 90, 0);
  ShellInputs in = inputs();
  in.unread = &unread;
  in.capabilities.drawer = true;
  shell.setInputs(in);
  shell.resize(390, 800);
  shell.show();
  QApplication::processEvents();
  EXPECT_FALSE(shell.drawerMode()) << "the desktop module has no phone layout";
  // Outside drawer mode the call is allowed and leaves everything as it is.
  shell.openDrawer();
  EXPECT_FALSE(shell.drawerOpen());
  EXPECT_EQ(byKey(&shell, QStringLiteral("sidebar-drawer")), nullptr);

  in.capabilities.drawer = false;
  shell.setInputs(in);
  shell.setDrawerLayout(std::make_unique<PhoneLayout>(metrics));
  EXPECT_FALSE(shell.drawerMode()) << "off on this platform";
  EXPECT_EQ(byKey(&shell, QStringLiteral("phone-top-bar")), nullptr);

  in.capabilities.drawer = true;
  shell.setInputs(in);
  ASSERT_TRUE(shell.drawerMode());
  auto* bar = byKey(&shell, QStringLiteral("phone-top-bar"));
  ASSERT_TRUE(bar && bar->isVisibleTo(&shell));
  EXPECT_EQ(labelText(bar, QStringLiteral("bar-title")), QStringLiteral("# general"));
  // general's own 30 are on screen: only random's 90 count.
  EXPECT_EQ(labelText(bar, QStringLiteral("drawer-unread-count")), QStringLiteral("90"));
  EXPECT_EQ(byKey(bar, QStringLiteral("bar-room")), nullptr) << "no call";
  byKey<QAbstractButton>(bar, QStringLiteral("open-drawer"))->click();
  EXPECT_TRUE(shell.drawerOpen());
  EXPECT_TRUE(byKey(&shell, QStringLiteral("sidebar-drawer"))->isVisible());
  shell.openSettings();
  EXPECT_FALSE(shell.drawerOpen()) << "opening a page closes the drawer";
  // Looked up again, as the bar may have been rebuilt when the page changed.
  bar = byKey(&shell, QStringLiteral("phone-top-bar"));
  EXPECT_EQ(labelText(bar, QStringLiteral("bar-title")), QStringLiteral("Settings"));
  // With no channel on screen both counts are added: 30 + 90 = 120, which is cut to "99+".
  EXPECT_EQ(labelText(bar, QStringLiteral("drawer-unread-count")), QStringLiteral("99+"))
      << "the settings page covers general: its count comes back";
  ASSERT_TRUE(byKey(bar, QStringLiteral("settings-close")));
  byKey<QAbstractButton>(bar, QStringLiteral("settings-close"))->click();
  QApplication::processEvents();
  EXPECT_EQ(labelText(byKey(&shell, QStringLiteral("phone-top-bar")), QStringLiteral("bar-title")),
            QStringLiteral("# general"));

  // Wide again: the column layout, the navigation kept.
  shell.openFeedback();
  shell.resize(1100, 800);
  QApplication::processEvents();
  EXPECT_FALSE(shell.drawerMode());
  EXPECT_FALSE(byKey(&shell, QStringLiteral("phone-top-bar"))->isVisibleTo(&shell));
  // In the column layout the sidebar has to be a direct child of the shell again and not stay
  // inside the drawer.
  EXPECT_EQ(byKey(&shell, QStringLiteral("sidebar"))->parentWidget(), &shell);
}

TEST_F(ShellTest, CurrentChannelFallsBackAndNoTextChannelsShowsTheHint) {
  shell.setInputs(inputs());
  // Nothing has been selected yet, so the first text channel is the current one.
  EXPECT_EQ(shell.currentChannel(), 10);
  shell.select(11);
  EXPECT_EQ(shell.currentChannel(), 11);
  shell.openSettings();
  shell.select(10);  // selecting closes the settings page
  // The first widget in the centre carries the key of the page shown, so "chat-10" proves both
  // that the settings page is gone and that channel 10 is open.
  EXPECT_EQ(byKey(&shell, QStringLiteral("centre-pane"))->findChildren<QWidget*>().first()->property("paneKey"),
            QStringLiteral("chat-10"));
  auto w = world->_copy();
  // Index 3 is Lounge, a voice channel. No text channel is left, so the selected 10 is gone and
  // there is nothing to fall back to.
  w->channels = {w->channels[3]};
  world = w;
  shell.setInputs(inputs());
  EXPECT_EQ(shell.currentChannel(), std::nullopt);
  EXPECT_EQ(labelText(&shell, QStringLiteral("no-text-channels")),
            QStringLiteral("No text channels yet.\nUse + next to TEXT to make one."));
}

TEST_F(ShellTest, RenameToTheSameNameClosesAndBlankNameStays) {
  shell.setInputs(inputs());
  shell.show();
  byKey<QAbstractButton>(&shell, QStringLiteral("new-text-channel"))->click();
  ASSERT_NE(field(), nullptr);
  // A lone space counts as blank and is refused, yet it stays in the field: the text after the
  // next key is " x", with the space in front.
  QTest::keyClick(field(), Qt::Key_Space);
  QTest::keyClick(field(), Qt::Key_Return);
  EXPECT_NE(field(), nullptr);
  EXPECT_EQ(error(), QStringLiteral("Type a name first."));
  // Typing clears the error; the typed text survives the rebuild.
  QTest::keyClicks(field(), QStringLiteral("x"));
  EXPECT_EQ(error(), QString());
  EXPECT_EQ(field()->text(), QStringLiteral(" x"));
  bool renameCalled = false;
  // Set after setInputs and still used, because the shell's operation looks rename up when it is
  // called. The flag has to stay false, as an unchanged name needs no request.
  rename = [&](qint64, QString) -> QCoro::Task<Channel> {
    renameCalled = true;
    co_return Channel{};
  };
  // A rename replaces the open creation; Enter on the unchanged name closes it without a request.
  byKey<Sidebar>(&shell, QStringLiteral("sidebar"))->inputs().editActions.startRename(world->channels[0]);
  ASSERT_NE(field(), nullptr);
  EXPECT_EQ(field()->text(), QStringLiteral("general"));
  EXPECT_EQ(shell.edit()->channelId(), 10);
  // The field takes the row's place while the name is edited. The painted row comes back when the
  // edit closes, as checked at the end.
  EXPECT_EQ(channelRows(&shell, QStringLiteral("channel-10")), nullptr);
  QTest::keyClick(field(), Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_FALSE(shell.edit().has_value());
  EXPECT_FALSE(renameCalled);
  EXPECT_NE(channelRows(&shell, QStringLiteral("channel-10")), nullptr);
}

// The name's limit of 32 counts characters: 32 emoji fit, a 33rd character does not.
TEST_F(ShellTest, TheNameFieldCountsCharactersNotCodeUnits) {
  shell.setInputs(inputs());
  shell.show();
  byKey<QAbstractButton>(&shell, QStringLiteral("new-text-channel"))->click();
  ASSERT_NE(field(), nullptr);
  QString emoji;
  // Each of these takes two UTF-16 code units, so 32 of them are 64 units long. A limit counted in
  // code units would have stopped after 16.
  for (int i = 0; i < 32; ++i) {
    emoji += QStringLiteral("🎮");
  }
  field()->insert(emoji);
  EXPECT_EQ(field()->text(), emoji);
  field()->insert(QStringLiteral("x"));
  EXPECT_EQ(field()->text(), emoji) << "a 33rd character is refused";
  field()->selectAll();
  // The text is refused as a whole and not cut to 32, and the selected text it would have replaced
  // stays.
  field()->insert(QString(33, QLatin1Char('a')));
  EXPECT_EQ(field()->text(), emoji) << "so is a pasted name of 33";
}

TEST_F(ShellTest, CreateFailuresUnlockTheFieldWithALine) {
  struct Case {
    std::function<void()> fail;
  } cases[] = {
      {[] { throw ApiException(400, QStringLiteral("name_taken"), QString()); }},
      {[] { throw std::runtime_error("boom"); }},  // not an ApiException: still fails the edit
  };
  for (const auto& c : cases) {
    // The co_return makes the lambda a coroutine although it is not reached. The exception is
    // therefore kept in the task and comes out where the shell awaits it; without the co_return it
    // would be thrown from the call itself.
    create = [&c](QString, ChannelKind) -> QCoro::Task<Channel> {
      c.fail();
      co_return Channel{};
    };
    shell.setInputs(inputs());
    shell.show();
    byKey<QAbstractButton>(&shell, QStringLiteral("new-voice-channel"))->click();
    QTest::keyClicks(field(), QStringLiteral("studio"));
    QTest::keyClick(field(), Qt::Key_Return);
    QApplication::processEvents();
    ASSERT_TRUE(shell.edit().has_value());
    EXPECT_FALSE(shell.edit()->saving());
    EXPECT_FALSE(error().isEmpty());
    EXPECT_FALSE(field()->isReadOnly());
    EXPECT_EQ(field()->text(), QStringLiteral("studio"));
    // Closes the failed edit, so the next case opens a new editor with an empty field.
    QTest::keyClick(field(), Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_FALSE(shell.edit().has_value());
  }
}

TEST_F(ShellTest, ACreatedTextChannelIsSelected) {
  // The new channel goes into the fixture's world, but the shell keeps its earlier inputs until
  // setInputs is called again. Channel 30 is thus picked before the shell's world holds it, and
  // the choice has to last until then.
  create = [this](QString name, ChannelKind kind) -> QCoro::Task<Channel> {
    Channel c{30, name, kind, 9};
    auto w = world->_copy();
    w->channels.append(c);
    world = w;
    co_return c;
  };
  shell.setInputs(inputs());
  shell.show();
  byKey<QAbstractButton>(&shell, QStringLiteral("new-text-channel"))->click();
  QTest::keyClicks(field(), QStringLiteral("news"));
  QTest::keyClick(field(), Qt::Key_Return);
  QApplication::processEvents();
  shell.setInputs(inputs());
  EXPECT_FALSE(shell.edit().has_value());
  EXPECT_EQ(shell.currentChannel(), 30);
}

TEST(QuickSwitcherTest, EightRowsArrowsWrapAndEnterChooses) {
  UiMetrics metrics;
  QList<Channel> channels;
  for (int i = 0; i < 12; ++i) {
    channels.append({100 + i, QStringLiteral("chan%1").arg(i), i % 2 ? ChannelKind::voice : ChannelKind::text, i});
  }
  QWidget parent;
  QuickSwitcher switcher(
      metrics, [] { return strings(AppLanguage::en); }, channels, [](qint64) { return 0; }, &parent);
  int rows = 0;
  for (auto* w : switcher.findChildren<QWidget*>()) {
    // Adds 1 for each widget whose key starts with the prefix. Twelve channels are given, so the
    // count shows the cut to kMaxRows.
    rows += w->objectName().startsWith(QLatin1String("switcher-row-"));
  }
  EXPECT_EQ(rows, QuickSwitcher::kMaxRows);
  auto* field = byKey<QLineEdit>(&switcher, QStringLiteral("switcher-field"));
  QTest::keyClick(field, Qt::Key_Up);  // from the first row to the last
  // The wrap ends on the last of the eight rows shown, index 7, and not on the last of the twelve
  // channels.
  EXPECT_EQ(switcher.selected(), 7);
  QTest::keyClick(field, Qt::Key_Down);
  EXPECT_EQ(switcher.selected(), 0);
  QTest::keyClick(field, Qt::Key_Down);
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(switcher.chosen().has_value());
  // One Down from the first row leads to index 1. With an empty field the rows follow the given
  // order, so that is channel 101.
  EXPECT_EQ(switcher.chosen()->id, 101);

  QuickSwitcher none(
      metrics, [] { return strings(AppLanguage::en); }, channels, [](qint64) { return 0; }, &parent);
  auto* f2 = byKey<QLineEdit>(&none, QStringLiteral("switcher-field"));
  QTest::keyClicks(f2, QStringLiteral("zzz"));
  EXPECT_EQ(labelText(&none, QStringLiteral("switcher-none")), QStringLiteral("No channel by that name."));
  QTest::keyClick(f2, Qt::Key_Return);  // nothing matches: the dialog stays open
  EXPECT_FALSE(none.chosen().has_value());
  // A dialog's result is 0 until it is accepted, so this shows that Return did not accept it.
  EXPECT_EQ(none.result(), 0);
}

TEST(QuickSwitcherTest, ALanguageSwitchRedrawsTheOpenDialog) {
  UiMetrics metrics;
  QWidget parent;
  AppLanguage language = AppLanguage::en;
  // The strings come from a function and not as a value, so the dialog can ask again once the
  // language has changed. The channel list is empty, which makes the line for no match show from
  // the start.
  QuickSwitcher switcher(
      metrics, [&] { return strings(language); }, {}, [](qint64) { return 0; }, &parent);
  switcher.open();
  auto* field = byKey<QLineEdit>(&switcher, QStringLiteral("switcher-field"));
  EXPECT_EQ(field->placeholderText(), QStringLiteral("Go to a channel"));
  language = AppLanguage::uk;
  // The event is sent to the dialog directly, and its texts have to be new by the time sendEvent
  // returns.
  QEvent change(QEvent::LanguageChange);
  QApplication::sendEvent(&switcher, &change);
  EXPECT_EQ(field->placeholderText(), QString::fromUtf8("Перейти до каналу"));
  EXPECT_EQ(labelText(&switcher, QStringLiteral("switcher-none")),
            strings(AppLanguage::uk)->text(TextKey::noChannelByNameLine));
}

}  // namespace
}  // namespace tovrin::app

namespace tovrin::app {
namespace {

TEST(FolderDialogPicker, OpensWithoutBlockingAtTheFolderAndACancelAnswersNone) {
  QWidget window;
  window.show();
  IoRecordFolders folders({}, {}, folderDialogPicker(&window));
  // One entry for each call of the callback, so the size tells how often a pick was answered, and
  // a cancelled pick differs from one still open.
  std::vector<std::optional<QString>> answers;
  folders.pick(QDir::tempPath(), [&](std::optional<QString> chosen) { answers.push_back(chosen); });
  auto* dialog = window.findChild<QFileDialog*>(QStringLiteral("record-folder-dialog"));
  ASSERT_NE(dialog, nullptr) << "open, and pick returned";
  EXPECT_TRUE(answers.empty());
  // Compares resolved paths on both sides, because the temporary folder can be reached through a
  // symbolic link.
  EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(QDir::tempPath()).canonicalPath());
  dialog->reject();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::nullopt);

  // The picker is made while the window lives and used after it is deleted. It has to notice this,
  // open no dialog and answer before pick returns, as the size is checked right after the call.
  QWidget* gone = new QWidget;
  IoRecordFolders orphan({}, {}, folderDialogPicker(gone));
  delete gone;
  orphan.pick(QDir::tempPath(), [&](std::optional<QString> chosen) { answers.push_back(chosen); });
  ASSERT_EQ(answers.size(), 2u) << "a closed window answers none at once";
  EXPECT_EQ(answers[1], std::nullopt);
}

}  // namespace
}  // namespace tovrin::app
