// The streaming views offscreen, found by key: the quality controls, the go-live dialog, the
// live strip and its texts, with screenshots in both languages.
#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QStandardItemModel>
#include <QTest>

#include <gtest/gtest.h>

#include "app/tests/stream/live_fixture.h"
#include "app/tests/ui/accessible_teardown.h"
#include "app/tests/ui/gallery_checks.h"
#include "app/ui/stream/go_live_dialog.h"
#include "app/ui/stream/live_strip.h"
#include "app/ui/stream/quality_controls.h"
#include "app/ui/widgets/app_fonts.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"

namespace tovrin::app {
namespace {

using testing::LiveFixture;

// The function-local static keeps what strings() returned alive until the process ends, so widgets
// and lambdas can hold the returned reference without caring about its lifetime.
const AppLocalizations& en() {
  static auto t = strings(AppLanguage::en);
  return *t;
}
const AppLocalizations& uk() {
  static auto t = strings(AppLanguage::uk);
  return *t;
}

// The application's own fonts and theme, as the running client shows them; before the views are made.
void useAppTheme() {
  // Several tests call this helper, but the static loads the fonts only on the first call; the
  // theme below is applied again each time.
  static const QStringList families = loadAppFonts(QStringLiteral(TOVRIN_ASSET_DIR));
  // An ASSERT in a helper returns from the helper only. If the icon font is absent, the theme is
  // not applied and the calling test goes on with a recorded failure.
  ASSERT_TRUE(families.contains(QStringLiteral("lucide")));
  static const UiMetrics metrics;
  applyTovrinTheme(*qApp, metrics);
}

// Gives the widget a dark page background, sizes and shows it, checks that its characters can be
// drawn, then saves a picture under the gallery folder. Failures are recorded without stopping the
// caller, so the remaining pictures are still made.
void shoot(QWidget& w, const QString& name) {
  const QString dir = QStringLiteral(TOVRIN_GALLERY_DIR);
  QDir().mkpath(dir);
  // The style rule below selects by object name, so an unnamed widget needs one. Selecting by name
  // also keeps the background off the child widgets.
  if (w.objectName().isEmpty()) {
    w.setObjectName(QStringLiteral("page"));
  }
  // A plain QWidget does not paint a style sheet background unless this attribute is set.
  w.setAttribute(Qt::WA_StyledBackground);
  // The rule is appended so that a style sheet the widget already carries stays in force.
  w.setStyleSheet(w.styleSheet() + QStringLiteral("QWidget#%1 { background: #14171C; }").arg(w.objectName()));
  // Width and height are raised separately: a hint of 300x500 becomes 420x500, and one of 600x80
  // becomes 600x120.
  w.resize(w.sizeHint().expandedTo(QSize(420, 120)));
  w.show();
  // Layout and polishing happen in the event loop, so the events run before the glyphs are checked
  // and the picture is taken.
  QApplication::processEvents();
  const QStringList problems = gallery::glyphProblems(&w);
  EXPECT_TRUE(problems.isEmpty()) << name.toStdString() << ": " << problems.join("; ").toStdString();
  EXPECT_TRUE(w.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"))) << name.toStdString();
}

// Searches all descendants of root, but not root itself, by object name and type. A miss is
// recorded as a failure and null is still returned, so the call also serves as a bare presence
// check when its result is dropped.
template <typename T>
T* byKey(QWidget& root, const QString& key) {
  T* w = root.findChild<T*>(key);
  EXPECT_NE(w, nullptr) << key.toStdString();
  return w;
}

TEST(StreamTexts, SizesAndTimesInBothLanguages) {
  // The argument is in milliseconds and is cut, not rounded: 3,599,999 ms is 59 minutes 59.999
  // seconds and shows 59:59. One millisecond more brings in the hours field.
  EXPECT_EQ(recordElapsed(3'599'999), QStringLiteral("59:59"));
  EXPECT_EQ(recordElapsed(3'600'000), QStringLiteral("1:00:00"));
  EXPECT_EQ(recordElapsed(0), QStringLiteral("0:00"));
  // The unit is chosen from the bytes before rounding. One byte short of 2^30 is still counted in
  // megabytes and rounds up to 1024 MB, while exactly 2^30 becomes 1.0 GB.
  EXPECT_EQ(recordSize(en(), 1'073'741'823), QStringLiteral("1024 MB"));
  EXPECT_EQ(recordSize(en(), 1'073'741'824), QStringLiteral("1.0 GB"));
  EXPECT_EQ(recordSize(uk(), 1'073'741'824), QStringLiteral("1,0 ГБ"));
  // 5 << 20 is 5,242,880 bytes, exactly 5 MB. The no-break space in the Ukrainian text keeps the
  // number and its unit on one line.
  EXPECT_EQ(recordSize(uk(), 5 << 20), QStringLiteral("5\u00A0МБ"));
  // 16,500 kbps is 16.5 Mbps, and the half rounds up to 17.
  EXPECT_EQ(mbpsLabel(en(), 16500), QStringLiteral("17 Mbps"));
  EXPECT_EQ(mbpsLabel(uk(), 16500), QStringLiteral("17\u00A0Мбіт/с"));
  EXPECT_EQ(watchersLine(en(), {}), QStringLiteral("Nobody watching yet"));
  EXPECT_EQ(watchersLine(uk(), {"bob", "cat"}), QStringLiteral("Дивляться: bob, cat"));
  // The codec is left at its default, which liveStatsLine prints as H.264. The rate of 59.6 is
  // chosen to show that both lines round it to 60.
  FromLiveStats s;
  s.fps = 59.6;
  s.height = 1080;
  s.kbps = 8000;
  EXPECT_EQ(liveQualityLine(en(), s), QStringLiteral("Sending 1080p at 60 fps"));
  EXPECT_EQ(liveQualityLine(uk(), s), QStringLiteral("Надсилання: 1080p, 60\u00A0кадр/с"));
  EXPECT_EQ(liveStatsLine(s), QStringLiteral("H.264 · 60 fps · 8000 kbps"));
}

TEST(QualityControls, EncoderWithoutX264AndTheUploadSlider) {
  QWidget root;
  std::optional<StreamEncoder> chosen;
  // The stored choice is x264 while the flag after the callback says x264 is not available, so the
  // menu has to fall back to the graphics card instead of showing the stored entry.
  QComboBox* enc = encoderMenu(
      en(), QStringLiteral("quality-encoder"), StreamEncoder::x264, [&](StreamEncoder e) { chosen = e; }, false, &root);
  EXPECT_EQ(enc->currentText(), QStringLiteral("Graphics card (recommended)"));
  auto* model = qobject_cast<QStandardItemModel*>(enc->model());
  ASSERT_TRUE(model);
  // The processor entry stays in the list but cannot be picked, which keeps the row numbers the
  // same whether or not x264 is there.
  EXPECT_FALSE(model->item(1)->isEnabled());
  EXPECT_EQ(enc->itemData(1, kOptionKeyRole).toString(), QStringLiteral("quality-encoder-option-x264"));

  // Two levels of optional keep two answers apart: the outer one says whether the callback ran at
  // all, the inner one holds the height, empty for the original size.
  std::optional<std::optional<std::int64_t>> height;
  QComboBox* size = sizeMenu(
      uk(), QStringLiteral("quality-size"), 1080, [&](auto h) { height = h; }, &root);
  EXPECT_EQ(size->currentText(), QStringLiteral("1080p"));
  // Qt emits activated for a user's pick and not for setCurrentIndex, so the test emits it by hand
  // to reach the menu's callback.
  emit size->activated(0);
  ASSERT_TRUE(height);
  EXPECT_FALSE(*height);  // native: no maximum height
  EXPECT_EQ(size->itemText(0), QStringLiteral("Оригінальна"));

  std::vector<std::int64_t> reported;
  QWidget* row = kbpsSlider(
      en(), QStringLiteral("quality-kbps"), 16500, [&](std::int64_t k) { reported.push_back(k); },
      QStringLiteral("Upload"), nullptr, &root);
  auto* slider = byKey<QSlider>(*row, QStringLiteral("quality-kbps"));
  auto* label = byKey<QLabel>(*row, QStringLiteral("quality-kbps-label"));
  // One slider position stands for 100 kbps, so 16,500 kbps sits at 165.
  EXPECT_EQ(slider->value(), 165);
  EXPECT_EQ(label->text(), QStringLiteral("17 Mbps"));
  slider->setValue(172);
  // Position 172 means 17,200 kbps, which is rounded to 17,000 before it is reported. The exact
  // comparison also proves that building the slider reports nothing and that one move reports
  // once.
  EXPECT_EQ(reported, std::vector<std::int64_t>{17000});
  // Positions outside the range are clamped: 500 would be 50,000 kbps and gives the 30,000
  // maximum, and 0 gives the 2,000 minimum.
  EXPECT_EQ(kbpsOfSliderPosition(500), 30000);
  EXPECT_EQ(kbpsOfSliderPosition(0), 2000);
}

// What the probe found decides whether the graphics card is offered (and recommended) at all.
TEST(QualityControls, TheGraphicsCardIsOfferedOnlyWhenTheProbeFoundAnEncoder) {
  // An empty hardware value means the answer is not known yet and is treated like a found encoder;
  // only a definite false drops the graphics card. The second row shows that a stored processor
  // choice outranks the recommendation.
  const struct {
    const char* what;
    std::optional<bool> hardware;
    StreamEncoder stored;
    QStringList items;
    QString shown;
  } cases[] = {
      {"not probed yet",
       std::nullopt,
       StreamEncoder::auto_,
       {"Graphics card (recommended)", "Processor"},
       "Graphics card (recommended)"},
      {"a hardware encoder", true, StreamEncoder::x264, {"Graphics card (recommended)", "Processor"}, "Processor"},
      {"no hardware encoder", false, StreamEncoder::auto_, {"Processor"}, "Processor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget root;
    // x264 is passed as available in each case, so only the probe's answer can change the items.
    QComboBox* enc = encoderMenu(
        en(), QStringLiteral("quality-encoder"), c.stored, [](StreamEncoder) {}, true, &root, c.hardware);
    QStringList items;
    for (int i = 0; i < enc->count(); ++i) {
      items << enc->itemText(i);
    }
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(enc->currentText(), c.shown);
  }
}

// The decoder menu the same way: it never recommends the graphics card on a machine whose probe
// found no graphics-card decoding.
TEST(QualityControls, TheDecoderMenuOffersTheGraphicsCardOnlyWhenItDecodes) {
  // In the last row the stored value is still auto_, yet the menu shows the processor, because
  // that is the one entry left to stand for it.
  const struct {
    const char* what;
    std::optional<bool> hardware;
    StreamDecoder stored;
    QStringList items;
    QString shown;
  } cases[] = {
      {"not probed yet",
       std::nullopt,
       StreamDecoder::auto_,
       {"Graphics card (recommended)", "Processor"},
       "Graphics card (recommended)"},
      {"hardware decoding", true, StreamDecoder::cpu, {"Graphics card (recommended)", "Processor"}, "Processor"},
      {"no hardware decoding", false, StreamDecoder::auto_, {"Processor"}, "Processor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget root;
    // Unlike encoderMenu, this call takes no key and no availability flag for the processor, which
    // is listed in all three cases.
    QComboBox* dec = decoderMenu(
        en(), c.stored, [](StreamDecoder) {}, &root, c.hardware);
    QStringList items;
    for (int i = 0; i < dec->count(); ++i) {
      items << dec->itemText(i);
    }
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(dec->currentText(), c.shown);
  }
}

// Each of the three sources can win by a different rule: the first by the remembered title, the
// second by its executable, the third by being detected. A preselection test can therefore tell
// from the index which rule decided.
QList<SourceInfo> sources() {
  QList<SourceInfo> list;
  for (int i = 0; i < 3; ++i) {
    SourceInfo s;
    s.id = QStringLiteral("w%1").arg(i);
    s.title = QStringLiteral("Window %1").arg(i);
    s.width = 1280;
    s.height = 720;
    s.exe = i == 1 ? QStringLiteral("game") : QStringLiteral("other");
    s.detected = i == 2;
    list << s;
  }
  // The asterisk is outside the base64 alphabet, so decoding this thumbnail has to fail.
  list[0].thumbnail = QStringLiteral("not*base64");
  return list;
}

TEST(GoLiveDialog, PreselectionConfirmAndThumbnails) {
  useAppTheme();
  StreamSettings st;
  st.lastSourceTitle = QStringLiteral("Window 0");
  st.lastSourceExe = QStringLiteral("game");
  EXPECT_EQ(preselectSource(sources(), st), 2);  // detected wins
  // With the detected mark removed, the remembered executable points to row 1 and the remembered
  // title to row 0, so the two rules compete directly.
  QList<SourceInfo> undetected = sources();
  undetected[2].detected = false;
  EXPECT_EQ(preselectSource(undetected, st), 1);  // the executable before the title

  ThumbnailCache cache;
  // Two lookups cost one decode, so a failed decode is remembered too. sources() builds a new list
  // on each call, which shows that the cache does not depend on the address of the SourceInfo.
  EXPECT_EQ(cache.bytes(sources()[0]), std::nullopt);
  EXPECT_EQ(cache.bytes(sources()[0]), std::nullopt);
  EXPECT_EQ(cache.decodes(), 1);

  for (const AppLocalizations* t : {&en(), &uk()}) {
    LiveFixture f;
    // Set before the dialog is built; the encoder hint looked up further down is the visible
    // result of x264 being absent.
    f.probe->x264 = false;
    std::optional<StreamSettings> saved;
    GoLiveDialog d(
        *f.live, st, [&](const StreamSettings& s) { saved = s; }, {"bob", "cat"}, "lounge", *t, false);
    auto* go = byKey<QPushButton>(d, QStringLiteral("go-live-confirm"));
    EXPECT_FALSE(go->isEnabled());  // still looking
    // An empty list is an answer, but it offers nothing to share, so the button stays disabled.
    // The button is looked up again after each setSources, because a rebuild would leave the
    // earlier pointer dangling.
    d.setSources({});
    EXPECT_FALSE(byKey<QPushButton>(d, QStringLiteral("go-live-confirm"))->isEnabled());
    d.setSources(sources());
    EXPECT_TRUE(byKey<QPushButton>(d, QStringLiteral("go-live-confirm"))->isEnabled());
    byKey<QWidget>(d, QStringLiteral("quality-encoder-hint"));
    shoot(d, QStringLiteral("go-live-dialog-") + t->localeCode());
    // Text that is not base64 shows the kind's glyph, not a picture.
    EXPECT_FALSE(byKey<SourceListView>(d, QStringLiteral("go-live-sources"))->showsPicture(0));
    // Confirming hands the settings to the save callback, moves the controller to starting and
    // sends stream_start. No row was picked by hand, so the title sent is that of the detected
    // source, Window 2.
    d.confirm();
    ASSERT_TRUE(saved);
    EXPECT_EQ(f.live->phase(), LivePhase::starting);
    EXPECT_EQ(f.lastFrame("stream_start")["d"]["title"], "Window 2");
  }
}

// A helper that lists twenty thousand sources: the dialog keeps the first thousand, makes no
// widget per source and draws only the rows in view; the keyboard, the mouse and a screen
// reader's press pick a row, and going live takes the one picked.
TEST(GoLiveDialog, AHugeSourceListIsCutAndDrawnOnlyWhereSeen) {
  // A real, tiny PNG, so that a drawn row has a thumbnail that decodes. A new QImage holds
  // undefined pixels until it is filled.
  QImage dot(4, 4, QImage::Format_RGB32);
  dot.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  dot.save(&buffer, "PNG");
  QList<SourceInfo> many;
  for (int i = 0; i < 20'000; ++i) {
    SourceInfo s;
    s.id = QStringLiteral("w%1").arg(i);
    s.title = QStringLiteral("Window %1").arg(i);
    s.width = 640;
    s.height = 480;
    s.thumbnail = QString::fromLatin1(png.toBase64());
    many << s;
  }
  LiveFixture f;
  GoLiveDialog d(
      *f.live, StreamSettings{}, [](const StreamSettings&) {}, {}, "lounge", en(), false);
  d.setSources(many);
  d.resize(520, 640);
  d.show();
  auto* list = byKey<SourceListView>(d, QStringLiteral("go-live-sources"));
  // Grabbing paints the list at once, which gives drawnRows something to count without waiting for
  // the window to be exposed.
  list->grab();
  EXPECT_EQ(list->count(), GoLiveDialog::kMostSources);
  EXPECT_LT(d.findChildren<QWidget*>().size(), 200) << "no widget per source";
  // The 2 allows for rows partly in view at the top and the bottom: a 400-pixel viewport with
  // 60-pixel rows would give 6 + 2 = 8.
  const int inView = list->viewport()->height() / SourceListView::kRowHeight + 2;
  EXPECT_GT(list->drawnRows(), 0);
  EXPECT_LE(list->drawnRows(), inView);
  EXPECT_TRUE(list->showsPicture(0));

  // Two steps down from the first row end on row 2.
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_EQ(list->selected(), 2);
  // The click goes to the viewport because that is the widget inside a scrolling view that
  // receives mouse events, and the row's rectangle is used in its coordinates.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(1).center());
  EXPECT_EQ(list->selected(), 1);

  // Qt's accessibility cache owns the interface it returns, so the test must not delete it.
  QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(list);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->role(), QAccessible::List);
  ASSERT_EQ(reader->childCount(), GoLiveDialog::kMostSources);
  QAccessibleInterface* row = reader->child(3);
  ASSERT_TRUE(row);
  // Only the start of the name is compared; more details follow the comma.
  EXPECT_TRUE(row->text(QAccessible::Name).startsWith(QStringLiteral("Window 3, ")))
      << row->text(QAccessible::Name).toStdString();
  // Accessible rectangles are in screen coordinates and rowRect is not, so only the sizes can be
  // compared.
  EXPECT_EQ(row->rect().size(), list->rowRect(3).size());
  EXPECT_EQ(reader->indexOfChild(row), 3);
  ASSERT_TRUE(row->actionInterface());
  // Pressing through the accessibility interface must move the same selection as the mouse and the
  // keyboard, which confirm() then reads.
  row->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(list->selected(), 3);
  EXPECT_TRUE(row->state().selected);

  d.confirm();
  EXPECT_EQ(f.lastFrame("stream_start")["d"]["title"], "Window 3");
}

// The fixture is on the heap so that it can be destroyed while the host widget, the dialog's
// parent, still lives. The host therefore cannot be what removes the dialog.
TEST(GoLiveDialog, AnOpenDialogGoesWithItsLiveController) {
  auto f = std::make_unique<LiveFixture>();
  QWidget host;
  showGoLiveDialog(
      &host, *f->live, [](const StreamSettings&) {}, {}, "lounge", StreamSettings{}, en(), false);
  // A QPointer turns null when its object is deleted, so the last check can look at the dialog
  // without touching freed memory.
  QPointer<GoLiveDialog> dialog = host.findChild<GoLiveDialog*>();
  ASSERT_TRUE(dialog);
  f.reset();
  // processEvents alone does not carry out deleteLater here, so the deferred deletions are sent
  // explicitly.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(dialog) << "no dialog is left over a controller that is gone";
}

// A list torn down while it has the focus tells the screen reader that the focus left it from
// inside its own teardown; what the reader then asks of the list and its rows reads no source.
// A helper whose source list never comes or cannot be read (cut, of the wrong shape, nested past
// any list) leaves no dialog waiting and no bare "Nothing to share": the dialog says why it is
// empty. A list that is really empty, or a full one, says nothing of the kind.
TEST(GoLiveDialog, ASourceListThatCannotBeReadIsSaidOnScreen) {
  // One hundred thousand opening brackets and as many closing ones: well-formed JSON, but far
  // deeper than a source list can be.
  const QString nested = QString(100'000, QLatin1Char('[')) + QString(100'000, QLatin1Char(']'));
  const struct {
    const char* what;
    // An empty optional stands for a helper that gives no answer, as distinct from one whose
    // answer is an unreadable text.
    std::optional<QString> answer;
    bool unread;
  } cases[] = {
      {"no answer", std::nullopt, true},
      {"nested", QStringLiteral("{\"sources\":") + nested + QStringLiteral("}"), true},
      {"wrong shape", QStringLiteral("{\"sources\":7}"), true},
      {"cut", QStringLiteral("{\"sources\":[{\"id\""), true},
      {"empty", QStringLiteral("{\"sources\":[]}"), false},
      {"one",
       QStringLiteral("{\"sources\":[{\"id\":\"w1\",\"kind\":\"window\",\"title\":\"Game\",\"width\":800,"
                      "\"height\":600,\"detected\":false}]}"),
       false},
  };
  for (const auto& c : cases) {
    for (const AppLocalizations* t : {&en(), &uk()}) {
      LiveFixture f;
      // The answer must be in place before the dialog is opened, since opening it is what asks the
      // helper for sources.
      f.launcher.onceAnswers = {c.answer};
      QWidget host;
      showGoLiveDialog(
          &host, *f.live, [](const StreamSettings&) {}, {}, "lounge", StreamSettings{}, *t, false);
      auto* dialog = host.findChild<GoLiveDialog*>();
      ASSERT_TRUE(dialog) << c.what;
      QCoreApplication::processEvents();
      EXPECT_TRUE(dialog->isVisible()) << c.what;
      // findChild is used directly because byKey would record a failure in the cases where the
      // label is rightly absent.
      auto* why = dialog->findChild<QLabel*>(QStringLiteral("go-live-sources-unread"));
      EXPECT_EQ(why != nullptr, c.unread) << c.what;
      if (why) {
        EXPECT_EQ(why->text(), t->text(TextKey::goLiveSourcesUnreadText));
        EXPECT_FALSE(byKey<QPushButton>(*dialog, QStringLiteral("go-live-confirm"))->isEnabled()) << c.what;
      }
      // The cases share one message, so a single picture per language is enough. Wrapping both
      // names in QLatin1String compares their characters and not their addresses.
      if (QLatin1String(c.what) == QLatin1String("nested")) {
        useAppTheme();
        shoot(*dialog, QStringLiteral("go-live-sources-unread-") + t->localeCode());
      }
      dialog->close();
    }
  }
}

// The source list torn down with the focus on it (as a rebuild of the dialog does): whatever a
// screen reader asks of the list and its rows meanwhile reads nothing of what is already gone.
TEST(GoLiveDialog, AScreenReaderAskingDuringTheSourceListsTeardownReadsNothingFreed) {
  QWidget window;
  ThumbnailCache thumbs;
  // The window owns the list through the parent argument, so the test has no delete of its own.
  auto* list = new SourceListView(
      en(), thumbs, [](int) {}, &window);
  list->setSources(sources(), 0);
  // Both widgets are given a definite size so that the rows have room before the teardown begins.
  window.resize(520, 400);
  list->resize(520, 400);
  testing::askedDuringTeardown(window, list);
}

TEST(LiveStrip, StartingRecordingAndInputPaused) {
  useAppTheme();
  for (const AppLocalizations* t : {&en(), &uk()}) {
    LiveFixture f;
    // The strip gets its texts and its world through callables and can ask again for the current
    // ones, so later changes to f.world can reach a strip that already exists.
    auto texts = [t]() -> const AppLocalizations& { return *t; };
    f.goLive();
    f.listMyStream({});
    LiveStrip strip(
        *f.live, [&f] { return WorldPtr(f.world); }, texts);
    EXPECT_EQ(byKey<QLabel>(strip, QStringLiteral("live-title"))->text(), t->text(TextKey::liveGoingLiveText));
    EXPECT_EQ(byKey<QLabel>(strip, QStringLiteral("live-viewers"))->text(), t->text(TextKey::liveNobodyWatchingText));

    ASSERT_TRUE(f.asks.answered(1));
    // The path from starting to live: the token arrives, the newest fake helper is taken from the
    // launcher, and that helper reports the live state.
    f.live->onToken(f.token());
    auto p = f.launcher.last();
    p->push(Json{{"t", "state"}, {"d", {{"state", "live"}}}});
    f.listMyStream({2});
    // Friend 2, shown as bob, is made the controller in the world, and the server's message names
    // the control id u2-control. The helper's report below carries the same id, which ties its
    // counts to that friend.
    f.world->streams.insert(1, f.world->streams.find(1)->withController(2));
    f.server(ServerStreamControl{1, 2, QStringLiteral("u2-control")});
    const Json control{{"t", "control"},
                       {"d",
                        {{"controller", "u2-control"},
                         {"in_front", false},
                         {"sent", 1},
                         {"not_in_front", 1},
                         {"refused", 0},
                         {"blocked", 0},
                         {"released", 0}}}};
    p->push(control);
    // The pause shows once input has been held back for 2,000 ms, counted from the first report.
    // The second report at 1,999 ms neither triggers it nor restarts the count.
    f.time.advance(1999);
    p->push(control);
    EXPECT_EQ(byKey<QLabel>(strip, QStringLiteral("live-controlled-by"))->text(),
              t->text(TextKey::liveControlledByText, QStringLiteral("bob")));
    // One more millisecond makes 2,000. No report is pushed here, so it is the clock that changes
    // the line.
    f.time.advance(1);
    EXPECT_EQ(byKey<QLabel>(strip, QStringLiteral("live-controlled-by"))->text(),
              t->text(TextKey::liveControlPausedText, QStringLiteral("bob")));
    // The button to take control back must still be there while input is paused.
    byKey<QPushButton>(strip, QStringLiteral("live-control-take-back"));
    shoot(strip, QStringLiteral("live-strip-") + t->localeCode());
  }
}

// The recording's line and the stream's numbers change every second; a control found on the
// strip must still be there to press after they do.
TEST(LiveStrip, TheSecondsOfARecordingKeepItsControls) {
  LiveFixture f;
  StreamSettings st = f.settings->streaming;
  st.record = true;
  // Recording is switched on in the settings before toLive(), so the stream goes live with it
  // already wanted.
  f.settings = f.settings->copyWith({.streaming = st});
  auto p = f.toLive();
  f.server(ServerStreamRecording{1, true});
  // The number the client put in its record request is read back and repeated in each report, so
  // that the reports belong to this recording.
  const qint64 seq = p->last("record")["d"]["spec"]["seq"].get<qint64>();
  // Plays one second of a helper's output: a recording report and a statistics report. Size stays
  // at 3 << 20 bytes, shown as 3 MB, while the time and the frame rate vary.
  auto tick = [&](qint64 ms, double fps) {
    p->push(Json{{"t", "recording"},
                 {"d",
                  {{"on", true},
                   {"ms", ms},
                   {"bytes", 3 << 20},
                   {"part", 1},
                   {"friends", true},
                   {"mic", false},
                   {"seq", seq}}}});
    p->push(Json{{"t", "stats"},
                 {"d",
                  {{"codec", "h264"},
                   {"width", 1920},
                   {"height", 1080},
                   {"fps", fps},
                   {"kbps", 6000},
                   {"target_kbps", 6000},
                   {"keyframes", 1},
                   {"game_audio", false}}}});
  };
  // The first reports come before the strip is built, so it starts out with the recording line and
  // the statistics label already in place.
  tick(1000, 30);
  LiveStrip strip(
      *f.live, [&f] { return WorldPtr(f.world); }, []() -> const AppLocalizations& { return en(); });
  // If an update replaced the buttons, these pointers would turn null even though new buttons with
  // the same keys existed.
  QPointer<QPushButton> stop = byKey<QPushButton>(strip, QStringLiteral("live-stop"));
  QPointer<QPushButton> recToggle = byKey<QPushButton>(strip, QStringLiteral("live-rec-toggle"));
  ASSERT_TRUE(stop && recToggle);
  ASSERT_NE(strip.findChild<QLabel*>(QStringLiteral("live-stats")), nullptr) << "the helper's numbers are shown";

  // 61,000 ms reads as 1:01, and the rate drops from 30 to 24, so both labels have to change while
  // the buttons stay.
  tick(61'000, 24);
  EXPECT_TRUE(stop && recToggle) << "the same buttons after a second of recording";
  EXPECT_EQ(byKey<QLabel>(strip, QStringLiteral("live-rec"))->text(), QStringLiteral("REC 1:01 · 3 MB"));
  FromLiveStats now;
  now.height = 1080;
  now.fps = 24;
  EXPECT_EQ(byKey<QLabel>(strip, QStringLiteral("live-stats"))->text(), liveQualityLine(en(), now));

  // A watcher coming changes what the strip holds: it is made again, with the numbers of the moment.
  f.listMyStream({2});
  tick(62'000, 24);
  ASSERT_NE(byKey<QLabel>(strip, QStringLiteral("live-viewer-bob")), nullptr);
  EXPECT_EQ(byKey<QLabel>(strip, QStringLiteral("live-rec"))->text(), QStringLiteral("REC 1:02 · 3 MB"));
  EXPECT_TRUE(byKey<QPushButton>(strip, QStringLiteral("live-stop"))->isEnabled());
  EXPECT_EQ(strip.findChild<QLabel*>(QStringLiteral("live-rec-saved")), nullptr) << "no saved line while it records";

  // Stopped, the strip says where the file went.
  byKey<QPushButton>(strip, QStringLiteral("live-rec-toggle"))->click();
  QLabel* saved = byKey<QLabel>(strip, QStringLiteral("live-rec-saved"));
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->text(), QStringLiteral("Recording saved to /home/ann/Videos/Tovrin"));
  EXPECT_EQ(strip.findChild<QLabel*>(QStringLiteral("live-rec")), nullptr);
}

}  // namespace
}  // namespace tovrin::app
