// Renders every screen and state of the shell and login in Ukrainian and English to PNG files
// under the build folder, and fails on a character the loaded fonts cannot draw or a keyed
// control laid out outside the picture.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRawFont>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <functional>

#include <QTemporaryDir>

#include "app/controller/feedback_book.h"
#include "app/controller/invite_book.h"
#include "app/controller/profile_editor.h"
#include "app/diag/detailed_logs.h"
#include "app/net/api_exception.h"
#include "app/tests/ui/gallery_checks.h"
#include "app/tests/ui/shell_fixture.h"
#include "app/ui/feedback/detailed_logs_strip.h"
#include "app/ui/feedback/feedback_page.h"
#include "app/ui/feedback/report_problem.h"
#include "app/ui/login/login_view.h"
#include "app/ui/profile/invite_section.h"
#include "app/ui/profile/profile_page.h"
#include "app/ui/shell/connecting_view.h"
#include "app/ui/shell/password_reset_strip.h"
#include "app/ui/shell/phone_top_bar.h"
#include "app/ui/shell/quick_switcher.h"
#include "app/ui/shell/shell.h"
#include "app/ui/shell/sidebar.h"
#include "app/ui/shell/update_banner.h"
#include "app/ui/widgets/app_fonts.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"
#include "app/update/update_controller.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

using testing::byKey;

struct Gallery : ::testing::Test {
  // Fonts are loaded once for the suite and the family names shared by its tests, while the clock,
  // the metrics and the folder name below are new for each test.
  static inline QStringList families;
  static void SetUpTestSuite() { families = loadAppFonts(QStringLiteral(TOVRIN_ASSET_DIR)); }

  // This clock moves when a test advances it, so views that depend on time look the same on each
  // run.
  base::FakeTime time;
  UiMetrics metrics;
  QString dir = QStringLiteral(TOVRIN_GALLERY_DIR);

  void SetUp() override {
    // A fatal failure here keeps the test body from running; without these fonts the glyph checks
    // would judge substitutes.
    ASSERT_TRUE(families.contains(QStringLiteral("IBM Plex Sans"))) << families.join(", ").toStdString();
    ASSERT_TRUE(families.contains(QStringLiteral("lucide")));
    applyTovrinTheme(*qApp, metrics);
    QDir().mkpath(dir);
  }

  // Shows `root` at the size, checks glyphs and placement, saves "<name>-<lang>.png".
  void shoot(QWidget* root, QSize size, const QString& name) {
    // The style rule below selects by object name, so a root without a name gets one. Selecting by
    // name also keeps the background off the child widgets, which a bare declaration would reach.
    root->setObjectName(root->objectName().isEmpty() ? QStringLiteral("page") : root->objectName());
    // A QWidget subclass does not paint a style sheet background by itself unless this attribute
    // is set.
    root->setAttribute(Qt::WA_StyledBackground);
    root->setStyleSheet(QStringLiteral("QWidget#%1 { background: #0E1013; }").arg(root->objectName()));
    root->resize(size);
    root->show();
    // The first round shows the page and lays it out. Objects given to deleteLater() are then
    // removed explicitly, since processEvents() may leave them when no event loop is running, and
    // the last round settles the layout without them. Otherwise replaced widgets could still be
    // found by the checks and drawn in the picture.
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    const QStringList problems = gallery::pictureProblems(root);
    // A non-fatal check, so the picture is still saved and can be looked at when a problem is
    // found.
    EXPECT_TRUE(problems.isEmpty()) << name.toStdString() << ": " << problems.join("; ").toStdString();
    const QString file = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    EXPECT_TRUE(root->grab().save(file)) << file.toStdString();
  }
};

// The tests loop over both languages and put the language name in the file name, so one language's
// pictures do not overwrite the other's.
const AppLanguage kLanguages[] = {AppLanguage::uk, AppLanguage::en};

TEST_F(Gallery, LoginModes) {
  // One row per picture state. With seven rows, two languages and two window widths, the loops
  // below save 28 pictures.
  struct Mode {
    const char* name;
    LoginView::Mode mode;
    LoginResetStage stage;
    bool message;
  } modes[] = {{"login", LoginView::Mode::login, LoginResetStage::idle, false},
               {"login-error", LoginView::Mode::login, LoginResetStage::idle, true},
               {"create", LoginView::Mode::create, LoginResetStage::idle, false},
               {"reset-ask", LoginView::Mode::reset, LoginResetStage::idle, false},
               {"reset-waiting", LoginView::Mode::reset, LoginResetStage::waiting, false},
               {"reset-approved", LoginView::Mode::reset, LoginResetStage::approved, false},
               {"reset-unsupported", LoginView::Mode::reset, LoginResetStage::unsupported, false}};
  for (auto language : kLanguages) {
    for (const auto& m : modes) {
      LoginView view(metrics);
      LoginInputs in;
      in.texts = strings(language);
      in.serverText = QStringLiteral("http://127.0.0.1:8470/");
      in.username = QStringLiteral("ann");
      in.login = [](QString, QString, QString, bool, QString) {};
      in.askReset = [](QString, QString) {};
      if (m.message) {
        in.message = UserLine::fixed(TextKey::loginWrongLine);
      }
      // Inputs go in twice. This first call has the idle reset stage; after the mode is switched,
      // the second brings the row's stage and code, so the view receives them as an update while
      // it is already in reset mode.
      view.setInputs(in);
      if (m.mode != LoginView::Mode::login) {
        view.setMode(m.mode);
      }
      in.resetStage = m.stage;
      in.resetCode = QStringLiteral("K7QX");
      in.resetDecidedBy = QStringLiteral("bob");
      view.setInputs(in);
      shoot(&view, {1120, 720}, QStringLiteral("login-%1-%2").arg(QString::fromLatin1(m.name), languageName(language)));
      // A window of 956 px, where a link below the form was cut.
      shoot(&view, {956, 720},
            QStringLiteral("login-%1-956-%2").arg(QString::fromLatin1(m.name), languageName(language)));
      // Runs after the second picture, so it measures the view at 956 px. The check inside shoot()
      // finds widgets placed outside the picture, but not text cut inside its own widget.
      const QStringList cut = gallery::cutTexts(&view);
      EXPECT_TRUE(cut.isEmpty()) << m.name << " at 956: " << cut.join("; ").toStdString();
    }
  }
}

TEST_F(Gallery, ConnectingAndSlowConnecting) {
  for (auto language : kLanguages) {
    ConnectingView view(metrics, time);
    view.setInputs(strings(language), QStringLiteral("https://chat.example"), [] {});
    shoot(&view, {1120, 720}, QStringLiteral("connecting-%1").arg(languageName(language)));
    // Moves the fake clock by exactly the view's own threshold, so the same view turns to its slow
    // state without any real waiting.
    time.advance(ConnectingView::kSlowAfterMs);
    shoot(&view, {1120, 720}, QStringLiteral("connecting-slow-%1").arg(languageName(language)));
  }
}

WorldPtr richWorld() {
  // Works on a copy, so the additions stay out of the sample world that other tests ask for.
  auto w = testing::sampleWorld()->_copy();
  w->admins.insert(1);
  LiveStreamInfo live;
  // The stream belongs to user 3, the key it is inserted under, and user 2 watches it. The call
  // test below relies on both this stream and room 20.
  live.channelId = 20;
  live.title = QStringLiteral("Speedrun");
  live.viewers = {2};
  w->streams.insert(3, live);
  w->activities.insert(2, QStringLiteral("Factorio"));
  Profile p;
  p.user = 3;
  p.accent = QStringLiteral("#F472B6");
  w->profiles.insert(3, p);
  PasswordResetInfo r;
  r.id = QStringLiteral("r1");
  r.username = QStringLiteral("dan");
  r.code = QStringLiteral("K7QX");
  // Far enough ahead that the request does not run out under the fake clock, while half the
  // maximum leaves room for arithmetic on it without overflow.
  r.expiresAt = std::numeric_limits<qint64>::max() / 2;
  w->passwordResets = {r};
  return w;
}

TEST_F(Gallery, ShellWideNarrowAndEditing) {
  for (auto language : kLanguages) {
    const QString lang = languageName(language);
    struct Variant {
      const char* name;
      QSize size;
      double scale;
    } variants[] = {
        {"shell-wide", {1120, 720}, 1.0}, {"shell-narrow", {800, 600}, 1.0}, {"shell-scaled", {1200, 800}, 1.5}};
    for (const auto& v : variants) {
      // Set before the widgets are built, so they take their sizes from this scale from the start.
      // The metrics are shared by the whole test, so the scale goes back to 1.0 before the pages
      // that follow the loop.
      metrics.setScale(v.scale);
      QWidget page;
      auto* column = new QVBoxLayout(&page);
      column->setContentsMargins(0, 0, 0, 0);
      column->setSpacing(0);
      auto* resets = new PasswordResetStrip(metrics, time, time, &page);
      // One world feeds both the strip and the shell, so the two show the same state.
      const auto world = richWorld();
      resets->setInputs(strings(language), resetStripRequests(*world), {});
      column->addWidget(resets);
      auto* shell = new Shell(metrics, nullptr, &page);
      ShellInputs in;
      in.world = world;
      in.texts = strings(language);
      in.myStatus = UserStatus::dnd;
      in.setDnd = [](bool) {};
      in.myActivity = QStringLiteral("Tetris");
      shell->setInputs(in);
      // The stretch gives the shell the height that the strip above leaves over.
      column->addWidget(shell, 1);
      shoot(&page, v.size, QStringLiteral("%1-%2").arg(QString::fromLatin1(v.name), lang));
    }
    metrics.setScale(1.0);
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    column->setContentsMargins(0, 0, 0, 0);
    auto* shell = new Shell(metrics, nullptr, &page);
    ShellInputs in;
    in.world = testing::sampleWorld();
    in.texts = strings(language);
    // The co_return after the throw is not reached, but it makes the lambda a coroutine: the
    // exception is kept in the task and surfaces where the shell awaits it, not at the call. The
    // refusal comes whatever name is typed.
    in.ops.create = [](QString, ChannelKind) -> QCoro::Task<Channel> {
      throw ApiException(409, QStringLiteral("name_taken"), QString());
      co_return Channel{};
    };
    shell->setInputs(in);
    column->addWidget(shell);
    page.resize(1120, 720);
    page.show();
    // The click comes before the lookup of the name field, because the field belongs to the
    // editing that the click starts.
    byKey<QAbstractButton>(shell, QStringLiteral("new-text-channel"))->click();
    auto* field = byKey<QLineEdit>(shell, QStringLiteral("channel-name-field"));
    QTest::keyClicks(field, QStringLiteral("general"));
    // Return submits the name; the event rounds inside shoot() give the refusal time to appear
    // before the picture is taken.
    QTest::keyClick(field, Qt::Key_Return);
    shoot(&page, {1120, 720}, QStringLiteral("shell-name-error-%1").arg(lang));

    auto w = testing::sampleWorld()->_copy();
    // The braces copy the fourth channel into a new list before the old list is replaced, so
    // reading from the list being assigned is fine. The sample must hold at least four channels.
    w->channels = {w->channels[3]};
    in.world = w;
    // The same shell gets the new world, so this picture shows an update of a running shell and
    // not a fresh one.
    shell->setInputs(in);
    shoot(&page, {1120, 720}, QStringLiteral("shell-no-text-channels-%1").arg(lang));
  }
}

// The shell in a call over a fixed call: the panel at the sidebar's foot, the live member's chips,
// the strip back to the video over the chat, then the video pane.
TEST_F(Gallery, ShellInACall) {
  for (auto language : kLanguages) {
    const QString lang = languageName(language);
    auto w = richWorld()->_copy();
    // Copies the room out of the shared pointer, changes the copy and inserts it again, so other
    // worlds holding the same room keep theirs. Room 20 must exist in the sample, or this
    // dereferences null.
    RoomState lounge = *w->rooms.value(20);
    lounge.members = {3, 2, 1};
    lounge.cameras.insert(3);
    w->rooms.insert(20, lounge);
    w->streams.insert(3, w->streams.value(3)->withRecording(true));
    const WorldPtr world = std::move(w);
    // The shell asks for its call state through these functions. They return fixed answers, so no
    // real call or audio is needed, but the answers have to agree with one another and with the
    // world by hand.
    ShellVoice voice;
    voice.panel = [] {
      VoicePanelModel m;
      m.status.phase = CallPhase::connected;
      m.status.mode = PttMode::pushToTalk;
      m.status.keyLabel = QStringLiteral("F8");
      m.channelName = QStringLiteral("Lounge");
      m.status.muted = true;
      // Two cameras: the own one, set on the next line, and that of user 3. The count function and
      // the pane below describe the same two.
      m.cameraCount = 2;
      m.cameraOn = true;
      m.goLiveAvailable = true;
      m.watching = std::vector<VoiceWatchRow>{{QStringLiteral("Cat"), true, VoiceWatchRow::Control::none}};
      return m;
    };
    voice.actions = [](bool) { return VoicePanelActions{}; };
    voice.inCall = [] { return true; };
    voice.cameraCount = [] { return 2; };
    voice.pane = [] {
      VideoPaneModel p;
      VideoPaneFriend cat;
      cat.userId = 3;
      cat.name = QStringLiteral("Cat");
      cat.keyName = QStringLiteral("Cat");
      cat.speaking = true;
      p.friends.push_back(cat);
      p.cameraOn = true;
      p.ownName = QStringLiteral("ann");
      p.ownMuted = true;
      return p;
    };
    voice.speaking = [] { return QSet<qint64>{3}; };
    // Matches the room filled above; a different channel here would put the call somewhere other
    // than where its members are listed.
    voice.callChannel = [] { return std::optional<qint64>(20); };
    voice.canWatch = [](qint64 user) { return user == 3; };
    voice.watch = [](qint64) {};
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    column->setContentsMargins(0, 0, 0, 0);
    auto* shell = new Shell(metrics, nullptr, &page);
    ShellInputs in;
    in.world = world;
    in.texts = strings(language);
    in.voice = voice;
    shell->setInputs(in);
    column->addWidget(shell);
    shoot(&page, {1120, 720}, QStringLiteral("shell-call-%1").arg(lang));
    // Checked after the picture, when the events that build these parts have run and the file is
    // there to look at if a check fails.
    ASSERT_NE(byKey(shell, QStringLiteral("voice-panel")), nullptr);
    ASSERT_NE(byKey(shell, QStringLiteral("video-return")), nullptr);
    // Switches the same shell from the chat to the video, so the second picture covers the way
    // there as well as the pane itself.
    shell->showVideo();
    shoot(&page, {1120, 720}, QStringLiteral("shell-call-video-%1").arg(lang));
    ASSERT_NE(byKey(shell, QStringLiteral("video-pane")), nullptr);
  }
}

TEST_F(Gallery, SwitcherAndBanners) {
  for (auto language : kLanguages) {
    const QString lang = languageName(language);
    QuickSwitcher switcher(
        metrics, [language] { return strings(language); }, testing::sampleWorld()->channels,
        [](qint64 id) { return id == 11 ? 3 : 0; }, nullptr);
    shoot(&switcher, {420, 200}, QStringLiteral("switcher-%1").arg(lang));

    // The check below captures this by reference, so it is declared before the controller and
    // outlives it.
    std::optional<AppManifest> served;
    AppManifest m;
    m.version = QStringLiteral("0.206.0");
    m.url = QUrl(QStringLiteral("https://chat.example/dl.zip"));
    m.sha256 = QStringLiteral("00");
    m.size = 1;
    m.notes = {QStringLiteral("Faster start"), QStringLiteral("Voice fixes")};
    m.notesUk = {QString::fromUtf8("Швидший запуск"), QString::fromUtf8("Виправлення голосу")};
    served = m;
    // Both coroutines finish without suspending: the first installs nothing, the second returns
    // the manifest at once. The offer therefore depends on no network and no delay.
    UpdateController offer(
        [](AppManifest, std::function<void(double)>) -> QCoro::Task<void> { co_return; },
        [&]() -> QCoro::Task<std::optional<AppManifest>> { co_return std::optional<AppManifest>(served); }, time, time,
        {});
    offer.checkNow();
    // One controller serves both widths. Each page lives inside the loop, so its banner is gone
    // before the controller it points to.
    for (int width : {1120, 540}) {
      QWidget page;
      auto* v = new QVBoxLayout(&page);
      v->setContentsMargins(0, 0, 0, 0);
      auto* banner = new UpdateBanner(metrics, &page);
      banner->setInputs(&offer, strings(language), std::nullopt, std::nullopt, {});
      v->addWidget(banner);
      // Takes up the spare height below, so the banner keeps its natural height and is not
      // stretched to 140 px.
      v->addStretch(1);
      shoot(&page, {width, 140}, QStringLiteral("update-offer-%1-%2").arg(width).arg(lang));
    }
    UpdateController::Options options;
    // The rollback is handed in as start-up state. This controller's check finds no update, so no
    // offer competes with the notice.
    options.rolledBack = RolledBack{QStringLiteral("0.206.0"), QStringLiteral("0.205.0"), QStringLiteral("crash")};
    UpdateController rolled([](AppManifest, std::function<void(double)>) -> QCoro::Task<void> { co_return; },
                            []() -> QCoro::Task<std::optional<AppManifest>> { co_return std::nullopt; }, time, time,
                            std::move(options));
    QWidget page;
    auto* v = new QVBoxLayout(&page);
    v->setContentsMargins(0, 0, 0, 0);
    auto* banner = new UpdateBanner(metrics, &page);
    banner->setInputs(&rolled, strings(language), std::nullopt, std::nullopt, {});
    v->addWidget(banner);
    v->addStretch(1);
    shoot(&page, {1120, 140}, QStringLiteral("update-rolled-back-%1").arg(lang));
  }
}

Feedback galleryEntry(qint64 id, FeedbackKind kind, FeedbackStatus status, qint64 votes, bool voted, QString title,
                      QString body) {
  Feedback f;
  f.id = id;
  f.kind = kind;
  f.status = status;
  f.votes = votes;
  f.voted = voted;
  f.title = std::move(title);
  f.body = std::move(body);
  // The ampersand is there for the picture: Qt can take a single one as a shortcut mark and drop
  // it, so a wrong display shows at once. The markup in the first entry's title serves the same
  // end.
  f.author = QStringLiteral("bob & co");
  f.clientVersion = QStringLiteral("0.205.0");
  // A fixed moment, which together with the fake clock keeps the shown time from changing between
  // runs.
  f.createdAt = 1'699'990'000'000;
  return f;
}

TEST_F(Gallery, FeedbackPageStates) {
  for (auto language : kLanguages) {
    const QString lang = languageName(language);
    struct State {
      const char* name;
      std::optional<FeedbackListResponse> list;  // none: the load fails
      QString text;
    } states[] = {
        {"feedback-empty", FeedbackListResponse{}, {}},
        {"feedback-load-failed", std::nullopt, {}},
        {"feedback-list",
         FeedbackListResponse{{galleryEntry(1, FeedbackKind::bug, FeedbackStatus::planned, 5, true,
                                            QStringLiteral("Crash when <b>joining</b>"), QStringLiteral("Every time.")),
                               galleryEntry(2, FeedbackKind::feature, FeedbackStatus::open, 0, false,
                                            QStringLiteral("Dark tray icon"), {}),
                               galleryEntry(3, FeedbackKind::feature, FeedbackStatus::done, 12, false,
                                            QStringLiteral("Push to talk"), QStringLiteral("Done in 0.204."))}},
         QStringLiteral("Echo on join\nSince the last update")},
        {"feedback-too-long", FeedbackListResponse{}, QStringLiteral("Title\n") + QString(4001, 'x')},
    };
    for (const auto& st : states) {
      SessionGeneration session;
      // The lambda below keeps its own copy of the list, so the book can load again without
      // reaching back into the table.
      const auto list = st.list;
      // The load either fails with a 503 or returns the row's list. The other two operations are
      // left empty, so nothing in this test may set them off.
      FeedbackBook book(FeedbackBook::Ops{[list]() -> QCoro::Task<FeedbackListResponse> {
                                            if (!list) {
                                              throw ApiException(503, QStringLiteral("unavailable"), QString());
                                            }
                                            co_return *list;
                                          },
                                          {},
                                          {}},
                        session);
      FeedbackPageInputs in;
      in.book = &book;
      in.texts = strings(language);
      in.report = [] {};
      // Built after the session and the book and destroyed before them, as it reaches the book
      // through a pointer.
      FeedbackPage page(metrics, time, time, in);
      if (!st.text.isEmpty()) {
        // Typed in after construction, as a user would. The last row's second line has 4001
        // characters, which brings out the page's too-long state. The lookup is not checked for
        // null, so the field has to keep this object name.
        page.findChild<QPlainTextEdit*>(QStringLiteral("feedback-text"))->setPlainText(st.text);
      }
      shoot(&page, {900, 900}, QStringLiteral("%1-%2").arg(QString::fromLatin1(st.name), lang));
    }
  }
}

TEST_F(Gallery, ProfilePages) {
  for (auto language : kLanguages) {
    const QString lang = languageName(language);
    auto world = richWorld()->_copy();
    world->profilesSupported = true;
    Profile mine;
    mine.user = 1;
    // The ampersand and the tags should appear as typed; a page that read them as markup would
    // show italics instead.
    mine.status = QStringLiteral("Raiding & <i>chilling</i>");
    mine.accent = QStringLiteral("#34D399");
    world->profiles.insert(1, mine);
    world->nicknames.insert(2, QStringLiteral("Bobby"));
    SessionGeneration session;
    // Saving and uploading finish at once with empty results and the last callback does nothing,
    // so the editor is complete enough for the page without a server.
    ProfileEditor editor(ProfileEditor::Deps{[](ProfileUpdate) -> QCoro::Task<Profile> { co_return Profile{}; },
                                             [](QByteArray) -> QCoro::Task<Attachment> { co_return Attachment{}; },
                                             [] {
                                               return std::optional<Profile>(Profile{1, {}, {}, {}});
                                             },
                                             [](const Profile&) {}},
                         session, time);
    // User 1 is the page's owner, user 2 has a nickname and an activity, and user 3 is streaming
    // and has an accent colour. They get the same callbacks, so differences between the pictures
    // come from the user and the world.
    for (qint64 user : {1, 2, 3}) {
      ProfilePageInputs in;
      in.userId = user;
      in.world = world;
      in.texts = strings(language);
      in.editor = &editor;
      in.actions.setNickname = [](qint64, const std::optional<QString>&) {};
      in.actions.myChannel = [] { return std::optional<qint64>(20); };
      in.actions.join = [](qint64) {};
      // A value other than 1.0, so the picture shows that the control follows this callback and
      // not a default.
      in.actions.volumeOf = [](qint64) { return 1.25; };
      in.actions.setVolume = [](qint64, double) {};
      in.actions.canWatch = [](qint64) { return true; };
      in.actions.watch = [](qint64) {};
      in.onAdmin = [](bool) {};
      ProfilePage page(metrics, in);
      shoot(&page, {900, 900}, QStringLiteral("profile-%1-%2").arg(user).arg(lang));
    }
    // The server keeps no profiles: the own page says so.
    world->profilesSupported = false;
    // The earlier pages are gone by now, so changing the flag in the shared world touches this
    // page alone. Fresh inputs also leave out the actions set in the loop.
    ProfilePageInputs in;
    in.userId = 1;
    in.world = world;
    in.texts = strings(language);
    in.editor = &editor;
    ProfilePage page(metrics, in);
    shoot(&page, {900, 600}, QStringLiteral("profile-not-kept-%1").arg(lang));
  }
}

TEST_F(Gallery, InviteSectionStates) {
  for (const double scale : {1.0, 1.25}) {
    metrics.setScale(scale);
    for (auto language : kLanguages) {
      // The suffix keeps the scaled pictures from overwriting the plain ones. Comparing doubles
      // for equality is fine here, since the value comes unchanged from the literals in the loop.
      const QString lang = languageName(language) + (scale == 1.0 ? QString() : QStringLiteral("-125"));
      for (int count : {2, 5}) {
        SessionGeneration session;
        InvitesResponse r;
        for (int i = 0; i < count; ++i) {
          // The codes differ in their last digit, from Q7XK-0 up, and the rows are looked up below
          // by the same running index.
          r.invites.append(OpenInvite{QStringLiteral("Q7XK-%1").arg(i), 0});
        }
        // The response is captured by value, so the book can load it repeatedly; making a new
        // invite gives an empty code and is not used here.
        InviteBook book(InviteBook::Ops{[r]() -> QCoro::Task<InvitesResponse> { co_return r; },
                                        []() -> QCoro::Task<InviteCode> { co_return InviteCode{}; }},
                        session, time);
        QWidget page;
        auto* v = new QVBoxLayout(&page);
        auto* section = new InviteSection(
            metrics, book, QUrl(QStringLiteral("http://127.0.0.1:8470/")), strings(language), [](const QString&) {},
            &page);
        v->addWidget(section);
        v->addStretch(1);
        shoot(&page, {640, 360}, QStringLiteral("invites-%1-%2").arg(count).arg(lang));
        // Copied, down to the card's width in the settings of a 1120 px window and narrower: the
        // link gives way, the copy button and the mark keep their whole text inside the card.
        QTest::mouseClick(byKey<QAbstractButton>(section, QStringLiteral("invite-copy-0")), Qt::LeftButton);
        ASSERT_NE(byKey(section, QStringLiteral("invite-copied")), nullptr);
        // Seven widths after the first picture make eight per combination, and with two scales,
        // two languages and two counts that is 64 pictures.
        for (int width : {640, 560, 520, 480, 460, 420, 380}) {
          const std::string where = lang.toStdString() + " " + std::to_string(width);
          // As the settings pane holds the card: at its width, whatever the card would ask for.
          page.setFixedWidth(width);
          // The fixed width matters because a window whose layout has a minimum size refuses to go
          // below it, and a plain resize to 380 px could then leave the card wider than the file
          // name says.
          shoot(&page, {width, 360}, QStringLiteral("invites-%1-copied-%2-%3").arg(count).arg(width).arg(lang));
          const QStringList cut = gallery::cutTexts(&page);
          EXPECT_TRUE(cut.isEmpty()) << where << ": " << cut.join("; ").toStdString();
          // Collected again at each width, so the pointers hold even if the section rebuilds its
          // rows. With five invites the list has six widgets: the mark and five buttons.
          QList<QWidget*> beside{byKey(section, QStringLiteral("invite-copied"))};
          for (int i = 0; i < count; ++i)
            beside << byKey(section, QStringLiteral("invite-copy-%1").arg(i));
          for (QWidget* w : beside) {
            ASSERT_NE(w, nullptr) << where;
            EXPECT_GE(w->width(), w->sizeHint().width()) << where << ": " << w->objectName().toStdString();
            // The mapped point lies just past the widget's last pixel, so equality is allowed: a
            // button at 300 that is 80 wide ends at 380 and fits a card of 380.
            EXPECT_LE(w->mapTo(section, QPoint(w->width(), 0)).x(), section->width())
                << where << ": " << w->objectName().toStdString() << " runs past the card's edge";
          }
          // Nothing of a row lies over its neighbour: the link ends before its copy button.
          for (int i = 0; i < count; ++i) {
            QWidget* link = byKey(section, QStringLiteral("invite-link-%1").arg(i));
            QWidget* copy = byKey(section, QStringLiteral("invite-copy-%1").arg(i));
            ASSERT_TRUE(link && copy) << where;
            // right() is the last pixel inside the link, that is left + width - 1. A link at 12
            // that is 200 wide ends at 211, so a button starting at 212 touches it and passes. The
            // comparison holds only while both share one parent.
            EXPECT_LT(link->geometry().right(), copy->geometry().left())
                << where << ": link " << i << " runs under its copy button";
          }
        }
      }
    }
  }
  metrics.setScale(1.0);
}

TEST_F(Gallery, ReportDialogStripAndCard) {
  for (auto language : kLanguages) {
    const QString lang = languageName(language);
    QTemporaryDir dir;
    FileDetailedLogStore store(dir.path() + QStringLiteral("/logs"), time, time);
    // Stands in for saved settings: one callback writes it and the other reads it back on request,
    // so a change made directly to this variable reaches the logs as well.
    DetailedLogSettings settings;
    DetailedLogs logs(
        store, QStringLiteral("linux"), [&settings](const DetailedLogSettings& s) { settings = s; }, [](bool) {},
        [&settings] { return settings; }, time, time);
    {
      // The inner scope ends this dialog before the settings change, so the one at the end is
      // built afresh in the detailed state.
      ReportProblemDialog dialog(metrics, logs, [language] { return strings(language); });
      shoot(&dialog, {520, 420}, QStringLiteral("report-dialog-%1").arg(lang));
    }
    DetailedLogsCard offCard(metrics, time, DetailedLogsViewInputs{&logs, strings(language), {}});
    shoot(&offCard, {520, 160}, QStringLiteral("detailed-card-off-%1").arg(lang));
    // 86,400,000 ms is 24 hours. The fake clock is not advanced afterwards, so the detailed state
    // holds for the remaining pictures of this language.
    settings.until = time.now_ms() + 86'400'000;
    QWidget page;
    auto* v = new QVBoxLayout(&page);
    v->setContentsMargins(0, 0, 0, 0);
    auto* strip = new DetailedLogsStrip(metrics, time, &page);
    // The strip gets a callback here, while the cards are given an empty one.
    strip->setInputs(DetailedLogsViewInputs{&logs, strings(language), [] {}});
    v->addWidget(strip);
    auto* card = new DetailedLogsCard(metrics, time, DetailedLogsViewInputs{&logs, strings(language), {}}, &page);
    v->addWidget(card);
    v->addStretch(1);
    shoot(&page, {900, 240}, QStringLiteral("detailed-on-%1").arg(lang));
    {
      ReportProblemDialog dialog(metrics, logs, [language] { return strings(language); });
      shoot(&dialog, {520, 420}, QStringLiteral("report-dialog-detailed-%1").arg(lang));
    }
  }
}

TEST_F(Gallery, PhoneTopBar) {
  for (auto language : kLanguages) {
    const QString lang = languageName(language);
    for (bool call : {false, true}) {
      PhoneTopBar bar(metrics);
      PhoneTopBarInputs in;
      in.texts = strings(language);
      in.title = QStringLiteral("# general");
      // A badge with three characters, so the bar is drawn with a wide one next to the title.
      in.badge = QStringLiteral("99+");
      if (call) {
        BarCall c;
        c.channelId = 20;
        c.roomName = QStringLiteral("Lounge");
        c.connected = true;
        c.muted = true;
        in.call = c;
        // Replaces the chat title set above, so the call variant shows the bar over the settings
        // page, with a close key, while the call goes on.
        in.title = strings(language)->text(TextKey::barSettingsTitle);
        in.closeKey = QStringLiteral("settings-close");
      }
      bar.setInputs(in);
      shoot(&bar, {420, 48}, QStringLiteral("phone-bar-%1-%2").arg(call ? "call" : "chat", lang));
    }
  }
}

}  // namespace
}  // namespace tovrin::app
