// The voice panel, the video pane, the camera tiles and the renderer, offscreen, found by key.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>

#include <cmath>

#include "app/state/world.h"
#include "app/tests/voice/fake_transport.h"
#include "app/ui/voice/camera_renderer.h"
#include "app/ui/voice/camera_tile.h"
#include "app/ui/voice/video_grid.h"
#include "app/ui/voice/video_pane.h"
#include "app/ui/voice/voice_panel.h"
#include "app/ui/voice/voice_status.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"
#include "app/voice/call_controller.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

// Finds a descendant by object name. The root itself is not searched, and the result is null both
// when nothing has that name and when the widget found is not a T, so callers check it before use.
template <typename T = QWidget>
T* byKey(QWidget* root, const QString& key) {
  // Widgets dropped with deleteLater() stay in the tree until this event is sent, and
  // processEvents() outside a running event loop does not send it. Without this line an "is gone"
  // check could still find the old widget.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return root->findChild<T*>(key);
}

// Reads a label or a button. A missing key, or a widget of another kind, gives a text that names
// the key, so a failed comparison says what was absent instead of crashing on null.
QString textOf(QWidget* root, const QString& key) {
  auto* w = byKey(root, key);
  if (auto* l = qobject_cast<QLabel*>(w))
    return l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(w))
    return b->text();
  return QStringLiteral("<missing %1>").arg(key);
}

// Several rounds, because work done in one round can queue more for the next: setting a model
// leads to a layout, and the layout puts off its quality request until later.
void settle() {
  for (int i = 0; i < 4; ++i)
    QApplication::processEvents();
}

const auto kEn = strings(AppLanguage::en);
const auto kUk = strings(AppLanguage::uk);

// The plain connected call that the tables start from. Other fields keep their defaults, so push
// to talk without a change reads as having no key set.
VoiceStatusInput connectedIn(PttMode mode) {
  VoiceStatusInput in;
  in.phase = CallPhase::connected;
  in.mode = mode;
  return in;
}

// The rows fix which line wins when several apply: the joining phases beat muted, a failed
// microphone beats deafened, deafened beats muted, and muted beats the line of the mode.
TEST(VoiceStatus, EachPhaseAndModeInBothLanguages) {
  struct Case {
    VoiceStatusInput in;
    const char* en;
    const char* uk;
    // What voiceStatusGood() must say. It is true for a working call even when muted or deafened,
    // and false for the empty status, the waiting phases and the faults. The panel's status colour
    // differs between the two kinds.
    bool good;
  };
  // Takes the input by value and returns the changed copy, so a row can alter several fields in
  // one expression without touching any other row.
  auto with = [](VoiceStatusInput in, auto change) {
    change(in);
    return in;
  };
  const Case cases[] = {
      {VoiceStatusInput{}, "", "", false},
      {with(VoiceStatusInput{}, [](auto& i) { i.phase = CallPhase::joining; }), "Connecting…", "З’єднання…", false},
      {with(VoiceStatusInput{}, [](auto& i) { i.phase = CallPhase::connecting; }), "Connecting…", "З’єднання…", false},
      {with(VoiceStatusInput{}, [](auto& i) { i.phase = CallPhase::resuming; }), "Reconnecting…", "Відновлення", false},
      {with(connectedIn(PttMode::open), [](auto& i) { i.reconnecting = true; }), "Reconnecting…", "Відновлення", false},
      {with(connectedIn(PttMode::pushToTalk), [](auto& i) { i.micFailed = true; }), "Microphone unavailable",
       "Мікрофон недоступний", false},
      {with(connectedIn(PttMode::pushToTalk), [](auto& i) { i.keyBroken = true; }),
       "Your key does not work: see Settings", "Клавіша не працює: дивись налаштування", false},
      {connectedIn(PttMode::pushToTalk), "Push to talk: no key set", "Натисни й говори: клавішу не вибрано", true},
      {with(connectedIn(PttMode::pushToMute), [](auto& i) { i.keyLabel = QStringLiteral("F8"); }), "Push to mute: F8",
       "Натисни й мовчи: F8", true},
      // A broken key matters only in the key modes.
      {with(connectedIn(PttMode::voiceActivity), [](auto& i) { i.keyBroken = true; }), "Voice activity", "За голосом",
       true},
      {connectedIn(PttMode::open), "Connected", "З’єднано", true},
      // Muted or deafened, friends hear nothing whatever the mode; deafened says more.
      {with(connectedIn(PttMode::open), [](auto& i) { i.muted = true; }), "Muted", "Мікрофон вимкнено", true},
      {with(connectedIn(PttMode::pushToTalk), [](auto& i) { i.muted = true; }), "Muted", "Мікрофон вимкнено", true},
      {with(connectedIn(PttMode::voiceActivity),
            [](auto& i) {
              i.muted = true;
              i.deafened = true;
            }),
       "Deafened", "Звук вимкнено", true},
      // A fault outranks the user's own choice.
      {with(connectedIn(PttMode::open),
            [](auto& i) {
              i.micFailed = true;
              i.deafened = true;
            }),
       "Microphone unavailable", "Мікрофон недоступний", false},
      {with(VoiceStatusInput{},
            [](auto& i) {
              i.phase = CallPhase::connecting;
              i.muted = true;
            }),
       "Connecting…", "З’єднання…", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(voiceStatus(*kEn, c.in), QString::fromUtf8(c.en)) << c.en;
    // The key's status line is the shared table's own Ukrainian text.
    const QString uk = c.in.keyBroken && c.in.mode == PttMode::pushToTalk && !c.in.micFailed
                           ? kUk->text(TextKey::pttKeyStatus)
                           : QString::fromUtf8(c.uk);
    EXPECT_EQ(voiceStatus(*kUk, c.in), uk) << c.uk;
    EXPECT_EQ(voiceStatusGood(c.in), c.good) << c.en;
  }
}

// One item stands alone, two to four go in rows of two, and five or more in rows of three. Only
// the last row may be short: 3 gives 2+1, 5 gives 3+2 and 7 gives 3+3+1.
TEST(VideoGrid, RowsOfOneTwoOrThreeWithOnlyTheLastShorter) {
  struct Case {
    int items;
    std::vector<std::size_t> rows;
  };
  const Case cases[] = {{0, {}},     {1, {1}},    {2, {2}},       {3, {2, 1}},       {4, {2, 2}},
                        {5, {3, 2}}, {6, {3, 3}}, {7, {3, 3, 1}}, {10, {3, 3, 3, 1}}};
  for (const auto& c : cases) {
    std::vector<int> items(static_cast<std::size_t>(c.items));
    // Each item holds its own index, so the order can be checked after the split.
    for (int i = 0; i < c.items; ++i)
      items[static_cast<std::size_t>(i)] = i;
    const auto rows = videoGrid(items);
    std::vector<std::size_t> sizes;
    // Runs on across the rows instead of restarting. For seven items the rows must read 0 1 2,
    // then 3 4 5, then 6, which catches a lost, repeated or moved item.
    int next = 0;
    for (const auto& row : rows) {
      sizes.push_back(row.size());
      for (int v : row)
        EXPECT_EQ(v, next++) << "order, " << c.items << " items";
    }
    EXPECT_EQ(sizes, c.rows) << c.items << " items";
  }
}

// Both bounds belong to the higher quality: 320 is already medium and 720 already high, while
// 319.9 is not rounded up. NaN is not less than any bound, so it must end at high.
TEST(CameraQualityForWidth, LowUnder320MediumUnder720HighFromThere) {
  const std::pair<double, CameraQuality> cases[] = {{0, CameraQuality::low},      {319, CameraQuality::low},
                                                    {319.9, CameraQuality::low},  {320, CameraQuality::medium},
                                                    {719, CameraQuality::medium}, {720, CameraQuality::high},
                                                    {4000, CameraQuality::high},  {std::nan(""), CameraQuality::high}};
  for (const auto& [width, quality] : cases)
    EXPECT_EQ(cameraQualityForWidth(width), quality) << width;
}

// The idle phase wins over the other two arguments, so three friends and an own camera still give
// 0. In a call the own camera adds one: 2 friends and the own one make 3, also while resuming.
TEST(CameraCount, IdleIsZeroAndTheOwnCameraCountsOne) {
  EXPECT_EQ(cameraCount(CallPhase::idle, 3, true), 0);
  EXPECT_EQ(cameraCount(CallPhase::connected, 0, false), 0);
  EXPECT_EQ(cameraCount(CallPhase::connected, 0, true), 1);
  EXPECT_EQ(cameraCount(CallPhase::resuming, 2, true), 3);
}

// ---- the model of the pane, from a call over the fake transport ----

class PaneModelTest : public ::testing::Test {
 protected:
  // Brings a call to connected without a server. The join comes first, then the token for the same
  // channel 5 arrives as if from the server, and settle() lets the queued connection steps run
  // before a test looks at the phase.
  PaneModelTest() {
    CallDeps deps;
    deps.channelName = [](std::int64_t) { return QStringLiteral("Lounge"); };
    deps.playCue = [](Cue) {};
    deps.livekitUrl = [] { return std::optional<QString>(QStringLiteral("wss://lk")); };
    deps.myVoiceChannel = [] { return std::optional<std::int64_t>(5); };
    deps.userName = [](std::int64_t id) { return QStringLiteral("user%1").arg(id); };
    deps.send = [](const ClientMsg&) { return true; };
    call = std::make_unique<CallController>(std::move(deps), transport, time);
    call->join(5);
    ServerVoiceToken t;
    t.channelId = 5;
    t.room = QStringLiteral("voice-5");
    t.token = QStringLiteral("tok");
    call->onServer(t);
    settle();
  }
  // Reports the whole set of remote cameras, keyed by user id, the way the transport would. It
  // settles before returning, so the call has handled the event when the test builds its model.
  void cameras(std::map<std::int64_t, RemoteCamera> map) {
    TransportEvent event = CamerasChanged{std::move(map)};
    transport.emitEvent(std::move(event));
    settle();
  }

  // The call is built with the clock and the transport. Members are destroyed in reverse order, so
  // it must stay declared after them to go first.
  base::FakeTime time;
  testing::FakeVoiceTransport transport;
  std::unique_ptr<CallController> call;
};

TEST_F(PaneModelTest, FriendsInCodeUnitOrderNamedByTheWorldWithBadgesAndTheOwnName) {
  ASSERT_EQ(call->phase(), CallPhase::connected);
  World world;
  world.users.insert(1, User{1, QStringLiteral("zed")});
  world.users.insert(2, User{2, QStringLiteral("anna")});
  world.users.insert(3, User{3, QStringLiteral("Anna")});
  world.nicknames.insert(1, QStringLiteral("Zed Z"));
  world.me = User{10, QStringLiteral("me-user")};
  RoomState room;
  // Members and badges are looked up under room 5, the channel the fixture joined. User 10 is the
  // own user and has no entry among the remote cameras, so the list of friends must not contain
  // it.
  room.members = {1, 2, 3, 10};
  // Only the second flag of the badge is set, and that alone must make the friend count as muted
  // in the model.
  room.states.insert(3, VoiceBadge{false, true});
  world.rooms.insert(5, room);
  // User 3 has a hidden camera with no track. User 9 is in neither the world's users nor the room,
  // yet the camera must still get a tile, under a name made from the id.
  cameras({{1, {}}, {2, {}}, {3, RemoteCamera{nullptr, true}}, {9, {}}});

  // Sorting compares code units of the shown names: A is 0x41, Z is 0x5A, a is 0x61 and u is 0x75.
  // The nickname "Zed Z" therefore comes before "anna", though the account name "zed" would come
  // after it.
  const auto model = VideoPaneModel::of(*call, world);
  ASSERT_EQ(model.friends.size(), 4u);
  QStringList names;
  for (const auto& f : model.friends)
    names << f.name;
  // Capitals before small letters; the unknown user is "u9".
  EXPECT_EQ(names, (QStringList{"Anna", "Zed Z", "anna", "u9"}));
  EXPECT_EQ(model.friends[0].keyName, "Anna");
  EXPECT_TRUE(model.friends[0].muted);
  EXPECT_TRUE(model.friends[0].hidden);
  EXPECT_EQ(model.friends[1].keyName, "zed");  // the account name, not the nickname
  EXPECT_FALSE(model.friends[1].muted);
  EXPECT_EQ(model.friends[3].keyName, "u9");
  EXPECT_EQ(model.ownName, "me-user");
  EXPECT_FALSE(model.cameraOn);
}

// ---- the pane ----

struct Recorded {
  // One list for every action, so the order between different actions can be checked too. The
  // callbacks capture this object by pointer, so it has to outlive the pane that holds them.
  QStringList calls;
  VideoPaneActions actions() {
    VideoPaneActions a;
    // The flag is written as a number: "hide 100 1" hides the camera of user 100, and "hide 100 0"
    // shows it again.
    a.hideCamera = [this](std::int64_t user, bool hide) { calls << QStringLiteral("hide %1 %2").arg(user).arg(hide); };
    // The quality is written as its enum number, which the tests read as 0 for low, 1 for medium
    // and 2 for high.
    a.setCameraQuality = [this](std::int64_t user, CameraQuality q) {
      calls << QStringLiteral("quality %1 %2").arg(user).arg(static_cast<int>(q));
    };
    a.onBack = [this] { calls << QStringLiteral("back"); };
    return a;
  }
};

// Friends without tracks, with ids from 100 up. The shown name F0 and the key name f0 differ in
// case on purpose of the checks: widget keys such as "camera-tile-f0" come from the key name,
// labels and tooltips from the shown one.
VideoPaneModel friendsModel(int count) {
  VideoPaneModel m;
  for (int i = 0; i < count; ++i) {
    VideoPaneFriend f;
    f.userId = 100 + i;
    f.name = QStringLiteral("F%1").arg(i);
    f.keyName = QStringLiteral("f%1").arg(i);
    m.friends.push_back(f);
  }
  return m;
}

class PaneTest : public ::testing::Test {
 protected:
  // The theme is applied before a test creates its pane, so the first layout already uses it.
  void SetUp() override { applyTovrinTheme(*qApp, metrics); }
  // A fixed size and show() are needed, since the tests read real tile geometry and a hidden pane
  // asks for no quality. The header flag decides whether the back button exists.
  std::unique_ptr<VideoPane> pane(bool header = true) {
    auto p = std::make_unique<VideoPane>(metrics, kEn, header, false);
    p->resize(960, 600);
    p->show();
    return p;
  }
  UiMetrics metrics;
  Recorded recorded;
};

TEST_F(PaneTest, GridRowsEqualWidthsAndScrollingFromThreeRows) {
  struct Case {
    int tiles;
    int rows;
    bool scrolls;
  };
  for (const auto& c : {Case{1, 1, false}, Case{4, 2, false}, Case{5, 2, false}, Case{7, 3, true}}) {
    // A new pane for each count, so no tiles, widths or scroll state carry over from the row
    // before.
    auto p = pane();
    p->setModel(friendsModel(c.tiles), recorded.actions());
    settle();
    EXPECT_EQ(p->rowCount(), c.rows) << c.tiles;
    EXPECT_EQ(p->scrolls(), c.scrolls) << c.tiles;
    // A set keeps one entry per distinct width, so a size of one proves that the tiles are equally
    // wide.
    std::set<int> widths;
    for (int i = 0; i < c.tiles; ++i) {
      auto* tile = byKey(p.get(), QStringLiteral("camera-tile-f%1").arg(i));
      ASSERT_TRUE(tile) << i;
      widths.insert(tile->width());
      // Whole-pixel sizes cannot hit 16:9 exactly, so ratios from about 1.73 to 1.83 pass. The
      // max() keeps a tile of zero height from dividing by zero, and such a tile then fails the
      // check.
      EXPECT_NEAR(tile->width() / double(std::max(tile->height(), 1)), 16.0 / 9.0, 0.05) << c.tiles;
    }
    // The shorter last row keeps the width of the full rows.
    EXPECT_EQ(widths.size(), 1u) << c.tiles << " tiles, widths " << *widths.begin() << ".." << *widths.rbegin();
  }
}

TEST_F(PaneTest, QualityFollowsTheTileWidthOncePerWidthAfterTheFrame) {
  auto p = pane();
  p->setModel(friendsModel(1), recorded.actions());
  settle();
  // The real layout asked for its width already.
  ASSERT_EQ(recorded.calls.size(), 1);
  // Only the start is compared, because the quality at the end depends on the width the real
  // layout gave the tile.
  EXPECT_TRUE(recorded.calls[0].startsWith("quality 100 "));
  recorded.calls.clear();

  // 320 and 719 are both medium, yet the second must ask again: repeats are dropped by equal
  // width, not by equal quality.
  const std::pair<double, int> widths[] = {{319, 0}, {320, 1}, {719, 1}, {720, 2}};
  for (const auto& [width, quality] : widths) {
    // Called directly to choose an exact width. The request may not go out inside this call, only
    // once events have run.
    p->tileLaidOut(100, width);
    EXPECT_TRUE(recorded.calls.isEmpty()) << "asked inside the layout";
    settle();
    EXPECT_EQ(recorded.calls, QStringList{QStringLiteral("quality 100 %1").arg(quality)}) << width;
    recorded.calls.clear();
    // The same user and width again must be dropped, or repeated layouts would repeat the request.
    p->tileLaidOut(100, width);
    settle();
    EXPECT_TRUE(recorded.calls.isEmpty()) << "the same width asks again, " << width;
  }
  // A pane no longer on screen asks nothing.
  p->tileLaidOut(100, 100);
  // Hidden before events run, so the request is still waiting when the pane leaves the screen. It
  // must then be dropped, though the width 100 stays noted for user 100.
  p->hide();
  settle();
  EXPECT_TRUE(recorded.calls.isEmpty());
  EXPECT_EQ(p->askedWidths().at(100), 100);
}

TEST_F(PaneTest, HiddenTilesOfferShowOthersHideAndTheOwnTileComesLast) {
  auto p = pane();
  auto model = friendsModel(2);
  model.friends[1].hidden = true;
  model.cameraOn = true;  // starting: no track yet
  p->setModel(model, recorded.actions());
  settle();
  EXPECT_TRUE(byKey(p.get(), "camera-hide-f0"));
  EXPECT_FALSE(byKey(p.get(), "camera-show-f0"));
  EXPECT_FALSE(byKey(p.get(), "camera-hide-f1"));
  // The cast to a button is needed for click(). The two clicks run in the opposite order to the
  // tiles, and the list below expects that same order.
  auto* show = byKey<QAbstractButton>(p.get(), "camera-show-f1");
  ASSERT_TRUE(show);
  show->click();
  byKey<QAbstractButton>(p.get(), "camera-hide-f0")->click();
  // The layout has recorded quality requests in the same list, so only the hide entries are
  // compared.
  EXPECT_EQ(recorded.calls.filter("hide"), (QStringList{"hide 101 0", "hide 100 1"}));
  EXPECT_EQ(byKey<QAbstractButton>(p.get(), "camera-hide-f0")->toolTip(), "Hide F0");

  // The own tile has a fixed key. Its label, view and switch are then looked up inside it, because
  // friends' tiles use the same child names.
  auto* own = byKey<CameraTile>(p.get(), "camera-tile-me");
  ASSERT_TRUE(own);
  EXPECT_EQ(textOf(own, "camera-name"), "You");
  EXPECT_FALSE(byKey(own, "camera-view"));  // the avatar while starting
  EXPECT_FALSE(byKey(own, "camera-flip"));  // no switch offered
  // Last in the grid: right of or below every friend's tile.
  for (const char* key : {"camera-tile-f0", "camera-tile-f1"}) {
    // Two friends and the own tile make rows of two and one, so the own tile starts the second
    // row. Either a greater y or a greater x is accepted, so the check does not depend on how a
    // short row is aligned.
    const auto* t = byKey(p.get(), key);
    EXPECT_TRUE(own->y() > t->y() || own->x() > t->x()) << key;
  }
  byKey<QAbstractButton>(p.get(), "video-back")->click();
  EXPECT_TRUE(recorded.calls.contains("back"));
}

TEST_F(PaneTest, NoCamerasSaysSoAndTheOwnPictureIsMirrored) {
  auto p = pane(false);
  // An empty model must still give a visible line of text, and a pane made without a header must
  // have no back button.
  p->setModel({}, recorded.actions());
  settle();
  EXPECT_EQ(textOf(p.get(), "video-none"), "No cameras on");
  EXPECT_FALSE(byKey(p.get(), "video-back"));

  // Both tracks point to this one frame source. No picture is pushed: having a track is enough for
  // a tile to hold a camera view in place of the avatar.
  room::CameraFrames frames;
  VideoPaneModel model = friendsModel(1);
  model.friends[0].track = std::make_shared<VideoTrack>("TR_f", &frames);
  model.cameraOn = true;
  model.ownCamera = std::make_shared<VideoTrack>("TR_me", &frames);
  model.ownMuted = true;
  p->setModel(model, recorded.actions());
  settle();
  // Both tiles have a child called "camera-view", so each search starts at its own tile. Searching
  // from the pane would return one of the two for both.
  auto* own = byKey<CameraView>(byKey(p.get(), "camera-tile-me"), "camera-view");
  auto* theirs = byKey<CameraView>(byKey(p.get(), "camera-tile-f0"), "camera-view");
  ASSERT_TRUE(own && theirs);
  EXPECT_TRUE(own->mirrored());
  EXPECT_FALSE(theirs->mirrored());
  // Only the own side was set to muted in the model, so the mark must appear on that tile and not
  // on the friend's.
  EXPECT_TRUE(byKey(byKey(p.get(), "camera-tile-me"), "camera-muted"));
  EXPECT_FALSE(byKey(byKey(p.get(), "camera-tile-f0"), "camera-muted"));
}

// ---- the renderer ----

std::shared_ptr<room::I420Buffer> halves(int width, int height, std::uint8_t left, std::uint8_t right) {
  // Builds a picture whose left and right halves have different brightness, so cropping and
  // mirroring show up in single pixels. Rows are addressed by the width, so the luma plane is
  // taken as having no padding.
  auto b = std::make_shared<room::I420Buffer>(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      b->y()[y * width + x] = x < width / 2 ? left : right;
  }
  // 128 is the neutral chroma value. It makes the picture grey, so the brightness read back
  // depends on luma alone.
  std::fill_n(b->u(), b->chroma_width() * b->chroma_height(), 128);
  std::fill_n(b->v(), b->chroma_width() * b->chroma_height(), 128);
  return b;
}

TEST(CameraRenderer, PaintsOnlyTheNewestPictureCroppedToCoverAndMirroredWhenAsked) {
  room::CameraFrames frames;
  auto track = std::make_shared<VideoTrack>("TR", &frames);
  CameraView plain(track, false);
  CameraView mirrored(track, true);
  // A square view of a 160x90 picture forces a crop at the sides, so the checks below cover
  // cropping and mirroring together.
  plain.resize(90, 90);
  mirrored.resize(90, 90);
  plain.show();
  mirrored.show();
  // Lets the first paints, still without a picture, finish before frames are pushed, so that they
  // do not mix with the counts below.
  settle();
  // No events run between the two pushes, so the first picture cannot be painted. It has the
  // opposite brightness to the second, which makes a stale picture visible in the pixels.
  frames.push(halves(160, 90, 30, 220));
  frames.push(halves(160, 90, 220, 30));  // replaces the first before any paint
  settle();
  const QImage a = plain.grab().toImage();
  const QImage b = mirrored.grab().toImage();
  EXPECT_GE(plain.painted() + mirrored.painted(), 1);
  EXPECT_LE(plain.painted(), 1);
  // One of the two pushed pictures was replaced unseen, and the source counts it once, not once
  // for each of the two views.
  EXPECT_EQ(frames.skipped(), 1u);
  // The newest picture: bright on the left, dark on the right; mirrored the other way round.
  EXPECT_GT(qGray(a.pixel(5, 45)), 180);
  EXPECT_LT(qGray(a.pixel(84, 45)), 60);
  EXPECT_LT(qGray(b.pixel(5, 45)), 60);
  EXPECT_GT(qGray(b.pixel(84, 45)), 180);

  // The view's shape is cut from the middle of the picture: at full height 90 the width is 90,
  // which leaves (160 - 90) / 2 = 35 on each side.
  EXPECT_EQ(coverSource({160, 90}, {90, 90}), QRectF(35, 0, 90, 90));
  EXPECT_EQ(coverSource({1280, 720}, {640, 360}), QRectF(0, 0, 1280, 720));
  // The larger scale wins, 200 / 100 = 2 against 50 / 100. The view then needs 50 / 2 = 25 source
  // rows, starting at (100 - 25) / 2 = 37.5.
  EXPECT_EQ(coverSource({100, 100}, {200, 50}), QRectF(0, 37.5, 100, 25));
  // A picture without size must give an empty rectangle rather than a division by zero.
  EXPECT_TRUE(coverSource({0, 0}, {10, 10}).isEmpty());
}

// ---- the panel ----

struct PanelRecord {
  QStringList calls;
  VoicePanelActions actions() {
    VoicePanelActions a;
    // Makes a callback that adds one fixed word to the list. It keeps only the pointer, which
    // holds as long as callers pass string literals.
    auto rec = [this](const char* what) { return [this, what] { calls << QString::fromLatin1(what); }; };
    a.dismissNotice = rec("dismissNotice");
    a.rejoin = rec("rejoin");
    a.dismissRejoin = rec("dismissRejoin");
    a.toggleCamera = rec("camera");
    a.toggleMute = rec("mute");
    a.toggleDeafen = rec("deafen");
    a.leave = rec("leave");
    a.onVideo = rec("video");
    a.goLive = rec("goLive");
    a.dismissRecordSaved = rec("dismissRecordSaved");
    // The watch actions carry the name of the streamer, so the tests can tell which row was
    // clicked.
    a.showWatch = [this](const QString& s) { calls << "show " + s; };
    a.stopWatch = [this](const QString& s) { calls << "stop " + s; };
    return a;
  }
};

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    applyTovrinTheme(*qApp, metrics);
    panel = std::make_unique<VoicePanel>(metrics, kEn);
    panel->resize(300, 200);
    panel->show();
  }
  // Hands over the whole model again, as the tests change a few fields of one model between steps.
  // The wait lets the panel finish rebuilding before anything is looked up.
  void set(const VoicePanelModel& m) {
    panel->setModel(m, record.actions());
    settle();
  }
  // A missing widget gives an invalid colour, which matches no expected colour, so the comparison
  // fails without touching null.
  QColor colorOf(const QString& key) {
    auto* w = byKey(panel.get(), key);
    return w ? w->palette().color(QPalette::WindowText) : QColor();
  }
  // The panel is declared last and so destroyed first, while the metrics and the record that its
  // callbacks write to still exist.
  UiMetrics metrics;
  PanelRecord record;
  std::unique_ptr<VoicePanel> panel;
};

// Outside a call the panel shows one thing at a time. With both a notice and a channel to rejoin
// set, only the notice may appear, and the offer follows once the notice is gone.
TEST_F(PanelTest, OutOfACallTheNoticeComesBeforeTheRejoinOffer) {
  VoicePanelModel m;
  m.notice = UserLine::fixed(TextKey::cameraFailedLine);
  m.rejoinChannel = QStringLiteral("Lounge");
  set(m);
  ASSERT_TRUE(byKey(panel.get(), "voice-notice"));
  EXPECT_FALSE(byKey(panel.get(), "rejoin-panel"));
  EXPECT_FALSE(byKey(panel.get(), "voice-panel"));
  EXPECT_EQ(textOf(panel.get(), "notice-text"), "Tovrin could not start the camera. Try again.");
  auto* notice = byKey(panel.get(), "voice-notice");
  // The notice takes a click anywhere on itself, so a mouse event is sent to the widget instead of
  // calling click() on a button.
  QTest::mouseClick(notice, Qt::LeftButton);
  EXPECT_EQ(record.calls, QStringList{"dismissNotice"});

  // The click only calls the action. Taking the notice out of the model is left to the panel's
  // user, which is the test at this point.
  m.notice.reset();
  set(m);
  EXPECT_FALSE(byKey(panel.get(), "voice-notice"));
  ASSERT_TRUE(byKey(panel.get(), "rejoin-panel"));
  EXPECT_EQ(textOf(panel.get(), "rejoin-voice"), "Rejoin Lounge");
  byKey<QAbstractButton>(panel.get(), "rejoin-voice")->click();
  byKey<QAbstractButton>(panel.get(), "rejoin-dismiss")->click();
  EXPECT_EQ(record.calls, (QStringList{"dismissNotice", "rejoin", "dismissRejoin"}));

  set(VoicePanelModel{});
  // With no call, notice or offer there is nothing to show, and the panel hides itself instead of
  // leaving an empty box.
  EXPECT_FALSE(panel->isVisible());
}

TEST_F(PanelTest, InACallTheControlsFollowTheCall) {
  VoicePanelModel m;
  m.status = connectedIn(PttMode::pushToTalk);
  m.channelName = QStringLiteral("Lounge");
  m.status.deafened = true;
  m.cameraOn = true;
  m.cameraCount = 2;
  set(m);
  ASSERT_TRUE(panel->isVisible());
  // In a call the panel itself carries this name. byKey() looks only below the root, so the name
  // is read directly.
  EXPECT_EQ(panel->objectName(), "voice-panel");
  EXPECT_EQ(textOf(panel.get(), "voice-status"), "Deafened");
  // Deafened is the user's choice and not a fault, so it keeps the colour of a good status. The
  // broken key further down must switch to the other colour.
  EXPECT_EQ(colorOf("voice-status"), QColor(0x34, 0xD3, 0x99));
  EXPECT_EQ(textOf(panel.get(), "voice-channel"), "Lounge");
  EXPECT_EQ(textOf(panel.get(), "voice-video"), "Video · 2");
  // Tooltips name what a click will do, not the present state, so a camera that is on offers
  // "Camera off".
  EXPECT_EQ(byKey(panel.get(), "voice-camera")->toolTip(), "Camera off");
  EXPECT_EQ(byKey(panel.get(), "mute")->toolTip(), "Unmute");  // deafened counts as muted
  EXPECT_EQ(byKey(panel.get(), "deafen")->toolTip(), "Undeafen");
  // Clicked in the same order as the expected list. The clicks do not change the model, so the
  // buttons stay as they are through the loop.
  for (const char* key : {"voice-camera", "mute", "deafen", "leave", "voice-video"}) {
    byKey<QAbstractButton>(panel.get(), key)->click();
  }
  EXPECT_EQ(record.calls, (QStringList{"camera", "mute", "deafen", "leave", "video"}));

  m.status.keyBroken = true;
  m.status.deafened = false;
  m.cameraOn = false;
  m.videoShown = true;
  // Without a channel name the line falls back to the plain word "Voice" and is not left empty.
  m.channelName.reset();
  set(m);
  EXPECT_EQ(textOf(panel.get(), "voice-status"), "Your key does not work: see Settings");
  EXPECT_EQ(colorOf("voice-status"), QColor(0xF5, 0xB9, 0x42));
  EXPECT_EQ(textOf(panel.get(), "voice-channel"), "Voice");
  EXPECT_FALSE(byKey(panel.get(), "voice-video"));  // the pane is on screen
  EXPECT_EQ(byKey(panel.get(), "voice-camera")->toolTip(), "Camera on");
  EXPECT_EQ(byKey(panel.get(), "mute")->toolTip(), "Mute");

  // The video button needs both conditions: at least one camera, and the pane not already shown.
  // The step before broke the second, this one breaks the first.
  m.videoShown = false;
  m.cameraCount = 0;
  set(m);
  EXPECT_FALSE(byKey(panel.get(), "voice-video"));
}

TEST_F(PanelTest, StreamPartsShowOnlyWithTheirSources) {
  VoicePanelModel m;
  m.status = connectedIn(PttMode::open);
  set(m);
  for (const char* key : {"go-live", "live-error", "watch-notice", "voice-notice"}) {
    EXPECT_FALSE(byKey(panel.get(), key)) << key;
  }
  m.goLiveAvailable = true;
  m.notice = UserLine::fixed(TextKey::cameraBusyLine);
  m.liveError = QStringLiteral("Your stream stopped.");
  m.watchNotice = QStringLiteral("The stream ended.");
  // The flag in the middle decides whether the row can be shown: Ann's show button is disabled and
  // Bob's enabled, while stopping works for Ann all the same. The last value picks the wording of
  // the row.
  m.watching = std::vector<VoiceWatchRow>{{"ann", false, VoiceWatchRow::Control::none},
                                          {"bob", true, VoiceWatchRow::Control::controlling}};
  set(m);
  for (const char* key : {"go-live", "live-error", "watch-notice", "voice-notice"}) {
    EXPECT_TRUE(byKey(panel.get(), key)) << key;
  }
  EXPECT_FALSE(byKey<QAbstractButton>(panel.get(), "voice-watching-show-ann")->isEnabled());
  EXPECT_TRUE(byKey<QAbstractButton>(panel.get(), "voice-watching-stop-ann")->isEnabled());
  EXPECT_EQ(textOf(panel.get(), "voice-watching-control-ann"), "Watching ann");
  EXPECT_EQ(textOf(panel.get(), "voice-watching-control-bob"), "You control bob's game");
  // click() does nothing on a disabled button, so the recorded "show bob" also proves that Bob's
  // button is enabled.
  byKey<QAbstractButton>(panel.get(), "voice-watching-show-bob")->click();
  byKey<QAbstractButton>(panel.get(), "voice-watching-stop-ann")->click();
  EXPECT_EQ(record.calls, (QStringList{"show bob", "stop ann"}));

  // Ending: the controller is neither available-and-idle nor starting/live.
  m.goLiveAvailable = false;
  m.liveActive = false;
  set(m);
  EXPECT_FALSE(byKey(panel.get(), "go-live"));
}

TEST_F(PanelTest, WhereTheRecordingWentShowsInTheCallAndAfterItUntilDismissed) {
  VoicePanelModel m;
  m.status = connectedIn(PttMode::open);
  m.recordSaved = QStringLiteral("/home/ann/Videos/Tovrin");
  m.liveActive = true;
  set(m);
  EXPECT_FALSE(byKey(panel.get(), "live-rec-saved")) << "the live strip tells it while live";

  m.liveActive = false;
  set(m);
  QWidget* line = byKey(panel.get(), "live-rec-saved");
  ASSERT_TRUE(line);
  // The text is looked up inside this line, because the session notice has a child with the same
  // name.
  EXPECT_EQ(textOf(line, "notice-text"), "Recording saved to /home/ann/Videos/Tovrin");
  QTest::mouseClick(line, Qt::LeftButton);
  EXPECT_EQ(record.calls, QStringList{"dismissRecordSaved"});

  // Out of the call, after the session's own notice, before a rejoin offer.
  m.status = VoiceStatusInput{};
  m.rejoinChannel = QStringLiteral("Lounge");
  m.notice = UserLine::fixed(TextKey::cameraFailedLine);
  set(m);
  EXPECT_TRUE(byKey(panel.get(), "voice-notice"));
  EXPECT_FALSE(byKey(panel.get(), "live-rec-saved"));
  m.notice.reset();
  set(m);
  // Looked up again, because setting a model may have replaced the widget and left the earlier
  // pointer dangling.
  line = byKey(panel.get(), "live-rec-saved");
  ASSERT_TRUE(line);
  EXPECT_FALSE(byKey(panel.get(), "rejoin-panel"));
  EXPECT_EQ(textOf(line, "notice-text"), "Recording saved to /home/ann/Videos/Tovrin");
  QTest::mouseClick(line, Qt::LeftButton);
  EXPECT_EQ(record.calls, (QStringList{"dismissRecordSaved", "dismissRecordSaved"}));
}

}  // namespace
}  // namespace tovrin::app
