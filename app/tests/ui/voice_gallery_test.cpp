// Renders the voice panel's states and the video pane in Ukrainian and English to PNG files
// under the build folder, failing on a character the loaded fonts cannot draw.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QRawFont>

#include <set>

#include "app/tests/ui/gallery_checks.h"
#include "app/ui/voice/video_pane.h"
#include "app/ui/voice/voice_panel.h"
#include "app/ui/widgets/app_fonts.h"
#include "app/ui/widgets/health_line.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"
#include "app/voice/health_finding.h"

namespace tovrin::app {
namespace {

// Makes a test frame whose brightness rises from left to right under a flat tint. At width 320 the
// luma runs from 40 to 40 + 319 * 160 / 320 = 199, which fits in a byte.
std::shared_ptr<room::I420Buffer> gradient(int width, int height) {
  auto b = std::make_shared<room::I420Buffer>(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      b->y()[y * width + x] = static_cast<std::uint8_t>(40 + (x * 160) / width);
  }
  // The chroma planes have their own, smaller size, so they are filled in a separate loop; both
  // hold the same number of samples.
  for (int i = 0; i < b->chroma_width() * b->chroma_height(); ++i) {
    b->u()[i] = 150;
    b->v()[i] = 110;
  }
  return b;
}

// The fonts are loaded once for the suite, while the theme is applied before each test. A missing
// icon font fails in SetUp, so the test body does not run and no pictures with wrong glyphs are
// saved.
struct VoiceGallery : ::testing::Test {
  static inline QStringList families;
  static void SetUpTestSuite() { families = loadAppFonts(QStringLiteral(TOVRIN_ASSET_DIR)); }

  UiMetrics metrics;
  QString dir = QStringLiteral(TOVRIN_GALLERY_DIR);

  void SetUp() override {
    ASSERT_TRUE(families.contains(QStringLiteral("lucide")));
    applyTovrinTheme(*qApp, metrics);
    QDir().mkpath(dir);
  }

  // Takes the exact size from the caller, then settles the layout, checks the glyphs and saves the
  // picture. A failure is recorded and the remaining pictures are still made.
  void shoot(QWidget* root, QSize size, const QString& name) {
    root->setObjectName(root->objectName().isEmpty() ? QStringLiteral("page") : root->objectName());
    root->setAttribute(Qt::WA_StyledBackground);
    root->setStyleSheet(root->styleSheet() +
                        QStringLiteral("QWidget#%1 { background: #14171C; }").arg(root->objectName()));
    root->resize(size);
    root->show();
    // One layout pass can post another, so the events are run several times before the widget is
    // judged.
    for (int i = 0; i < 4; ++i)
      QApplication::processEvents();
    // processEvents leaves deleteLater requests waiting; carrying them out here keeps replaced
    // children out of the glyph check and the picture.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QStringList problems = gallery::glyphProblems(root);
    EXPECT_TRUE(problems.isEmpty()) << name.toStdString() << ": " << problems.join("; ").toStdString();
    const QString file = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    EXPECT_TRUE(root->grab().save(file)) << file.toStdString();
  }
};

const AppLanguage kLanguages[] = {AppLanguage::uk, AppLanguage::en};

QString lang(AppLanguage language) {
  return language == AppLanguage::uk ? QStringLiteral("uk") : QStringLiteral("en");
}

TEST_F(VoiceGallery, PanelStates) {
  struct Shot {
    const char* name;
    VoicePanelModel model;
  };
  VoicePanelModel notice;
  notice.notice = UserLine::fixed(TextKey::cameraNotAllowedLine);
  VoicePanelModel rejoin;
  rejoin.rejoinChannel = QStringLiteral("Lounge");
  VoicePanelModel ptt;
  ptt.status.phase = CallPhase::connected;
  ptt.status.mode = PttMode::pushToTalk;
  ptt.channelName = QStringLiteral("Lounge");
  // Copied from ptt to keep the connected call and its channel name, then overridden. The later
  // resuming model also starts from ptt and so has none of these extras.
  VoicePanelModel busy = ptt;
  busy.status.mode = PttMode::open;
  busy.cameraOn = true;
  busy.cameraCount = 3;
  busy.status.muted = true;
  busy.notice = UserLine::fixed(TextKey::cameraBusyLine);
  busy.goLiveAvailable = true;
  busy.watching = std::vector<VoiceWatchRow>{{"ann", true, VoiceWatchRow::Control::granted},
                                             {"bob", false, VoiceWatchRow::Control::none}};
  VoicePanelModel resuming = ptt;
  resuming.status.phase = CallPhase::resuming;
  resuming.status.deafened = true;
  const Shot shots[] = {{"voice-panel-notice", notice},
                        {"voice-panel-rejoin", rejoin},
                        {"voice-panel-ptt", ptt},
                        {"voice-panel-busy", busy},
                        {"voice-panel-resuming", resuming}};
  for (auto language : kLanguages) {
    for (const auto& shot : shots) {
      // A new panel for each shot, so no state carries over from the previous model.
      VoicePanel panel(metrics, strings(language));
      panel.setModel(shot.model, {});
      // The panel with watch rows gets 300 pixels of height; the others fit in 120.
      shoot(&panel, {300, shot.model.watching ? 300 : 120}, QStringLiteral("%1-%2").arg(shot.name, lang(language)));
    }
  }
}

// The panel in a call with the health line's kinds: a fix, an alternative, and "Fixed." with Undo.
TEST_F(VoiceGallery, PanelHealthLines) {
  struct Shot {
    const char* name;
    HealthLineModel line;
    // The complete set of health buttons expected: one that is missing from the panel and one that
    // is there without being listed both fail.
    std::set<QString> buttons;
  };
  HealthLineModel muted;
  muted.finding = HealthFinding::micMuted;
  muted.text = findingText(HealthFinding::micMuted, QStringLiteral("Blue Yeti"));
  muted.fixLabel = fixLabelFor(HealthFinding::micMuted);
  HealthLineModel noAudio;
  noAudio.finding = HealthFinding::micNoAudio;
  noAudio.text = findingText(HealthFinding::micNoAudio, QStringLiteral("USB Audio"));
  noAudio.fixLabel = fixLabelFor(HealthFinding::micNoAudio);
  noAudio.altLabel = useMicrophoneLabel(QStringLiteral("Webcam"));
  HealthLineModel fixed;
  // No finding, text or fix label is set: the finished state needs only these two flags.
  fixed.undo = true;
  fixed.done = true;
  const Shot shots[] = {{"voice-panel-health-fix", muted, {"health-fix"}},
                        {"voice-panel-health-alt", noAudio, {"health-fix", "health-alt"}},
                        {"voice-panel-health-fixed", fixed, {"health-undo"}}};
  VoicePanelModel call;
  call.status.phase = CallPhase::connected;
  call.channelName = QStringLiteral("Lounge");
  for (auto language : kLanguages) {
    const auto texts = strings(language);
    for (const auto& shot : shots) {
      VoicePanel panel(metrics, texts);
      VoicePanelActions actions;
      // The line is built on request with the parent it is handed, which then owns it. The
      // captured shot, texts and metrics all outlive the panel.
      actions.healthLine = [&](QWidget* parent) -> QWidget* {
        return new HealthLine(metrics, healthLineInputsOf(shot.line, texts), parent);
      };
      VoicePanelModel model = call;
      model.healthShown = shot.name;
      panel.setModel(model, actions);
      // The sidebar's width: long labels wrap instead of widening the panel.
      const int width = metrics.px(240);
      // The height of 400 is provisional. The panel has to be laid out at its final width first,
      // because wrapped labels decide how tall it needs to be.
      panel.resize(width, 400);
      panel.show();
      // The button row learns its width at the first layout and asks for another.
      for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
      const int height = panel.hasHeightForWidth() ? panel.heightForWidth(width) : panel.sizeHint().height();
      shoot(&panel, {width, height}, QStringLiteral("%1-%2").arg(shot.name, lang(language)));
      // Qt does not let resize go below a widget's minimum, so a label that refused to wrap would
      // show up here as a wider panel.
      EXPECT_EQ(panel.width(), width) << shot.name;
      // Each visible descendant's rectangle is mapped into the panel's coordinates, however deep
      // it is nested, and must lie fully inside. Hidden ones are passed over, as their geometry
      // need not be current.
      for (const auto* w : panel.findChildren<QWidget*>()) {
        if (w->isVisible()) {
          const QRect box(w->mapTo(&panel, QPoint(0, 0)), w->size());
          EXPECT_TRUE(panel.rect().contains(box))
              << shot.name << " " << lang(language).toStdString() << " " << w->objectName().toStdString() << " at "
              << box.x() << "," << box.y() << " " << box.width() << "x" << box.height() << " in " << panel.width()
              << "x" << panel.height();
        }
      }
      for (const QString key : {"health-fix", "health-alt", "health-undo"}) {
        EXPECT_EQ(panel.findChild<QAbstractButton*>(key) != nullptr, shot.buttons.count(key) == 1)
            << shot.name << " " << key.toStdString();
      }
    }
  }
}

TEST_F(VoiceGallery, VideoPane) {
  for (auto language : kLanguages) {
    // The tracks below keep a pointer to these frames, so they are declared first and destroyed
    // last.
    room::CameraFrames frames;
    frames.push(gradient(320, 180));
    VideoPaneModel model;
    // The first friend has a video track; the other two have none and differ in their flags, so
    // the picture shows tiles with and without video.
    model.friends.push_back({1, QStringLiteral("Anna"), QStringLiteral("anna"),
                             std::make_shared<VideoTrack>("TR_a", &frames), false, false, true});
    model.friends.push_back({2, QStringLiteral("Bohdan"), QStringLiteral("bohdan"), nullptr, true, true, false});
    model.friends.push_back({3, QStringLiteral("Zed"), QStringLiteral("zed"), nullptr, false, false, false});
    model.cameraOn = true;
    // The user's own camera reads the same frames as the first friend's, so one pushed frame
    // serves both.
    model.ownCamera = std::make_shared<VideoTrack>("TR_me", &frames);
    VideoPane pane(metrics, strings(language), true, false);
    VideoPaneActions actions;
    actions.switchCamera = [] {};
    pane.setModel(model, actions);
    shoot(&pane, {960, 600}, QStringLiteral("video-pane-%1").arg(lang(language)));

    // setModel is not called on this pane, so the picture shows what it looks like before any
    // model arrives.
    VideoPane empty(metrics, strings(language), true, false);
    shoot(&empty, {640, 360}, QStringLiteral("video-pane-empty-%1").arg(lang(language)));
  }
}

}  // namespace
}  // namespace tovrin::app
