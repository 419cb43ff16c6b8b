// Renders the chat pane's panels, dialogs and small views in Ukrainian and English to PNG files
// under the build folder, for review.

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "app/l10n/app_localizations.h"
#include "app/state/history_loads.h"
#include "app/state/typing_model.h"
#include "app/state/voice_player.h"
#include "app/tests/ui/gallery_checks.h"
#include "app/ui/chat/chat_list_view.h"
#include "app/ui/chat/chat_pane.h"
#include "app/ui/chat/emoji_picker.h"
#include "app/ui/chat/mention_list.h"
#include "app/ui/chat/message_sheet.h"
#include "app/ui/chat/pending_strip.h"
#include "app/ui/chat/pins_panel.h"
#include "app/ui/chat/recording_strip.h"
#include "app/ui/chat/search_panel.h"
#include "app/ui/widgets/app_fonts.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/theme.h"
#include "app/ui/widgets/ui_metrics.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

// Turns the event loop five times, because handling one event can post the next: a change to a
// widget asks for a layout, and the layout asks for a paint. The count is fixed, so work that
// waits for a real timer may still be open when this returns.
void pump() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
  }
}

// The id is also the author's id and the number of minutes after 09:30, so rising ids mean rising
// times and different authors. msg(1, ...) is sent at 09:31, the time in the sheet's title further
// down. Local time keeps a clock text the same in every time zone.
Message msg(qint64 id, const QString& author, const QString& content) {
  Message m;
  m.id = id;
  m.channelId = 7;
  m.authorId = id;
  m.author = author;
  m.content = content;
  m.createdAt = QDateTime(QDate(2026, 3, 10), QTime(9, 30), Qt::LocalTime).toMSecsSinceEpoch() + id * 60000;
  return m;
}

// Takes the page by value so that the coroutine keeps its own copy; with a reference it could
// outlive the page it names.
QCoro::Task<HistoryResponse> answered(HistoryResponse page) {
  co_return page;
}

// The co_return is never reached, but it is what makes this a coroutine. Without it the exception
// would leave the call itself; with it the task stores the exception and throws it where the
// answer is awaited.
QCoro::Task<HistoryResponse> failing() {
  throw std::runtime_error("offline");
  co_return HistoryResponse{};
}

// Fonts are loaded once for the suite, while the theme and the parent window are set up anew for
// each test. SetUp() needs a QApplication that already exists, since it dereferences qApp.
struct ChatGallery : ::testing::Test {
  static void SetUpTestSuite() { loadAppFonts(QStringLiteral(TOVRIN_ASSET_DIR)); }
  void SetUp() override {
    applyTovrinTheme(*qApp, metrics);
    QDir().mkpath(dir);
  }
  // Lays the widget out at the given size, lets it settle, checks it and writes name.png. The
  // checks are non-fatal, so a picture with problems is still written and can be looked at next to
  // the message that lists them.
  void save(QWidget* w, QSize size, const QString& name, const QStringList& painted = {}) {
    w->resize(size);
    w->show();
    pump();
    // processEvents() called from outside a running loop leaves deleteLater() deletions waiting,
    // so they are sent by hand. Otherwise a child that has already been replaced would still be
    // checked and painted. The second pump() handles what the deletions cause, such as a new
    // layout.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    pump();
    QStringList problems = gallery::pictureProblems(w);
    // Texts a view paints itself (the message list) are checked against its own font.
    for (const QString& text : painted) {
      problems += gallery::missingGlyphs(w, text);
    }
    EXPECT_TRUE(problems.isEmpty()) << name.toStdString() << ": " << problems.join("; ").toStdString();
    const QImage picture = w->grab().toImage();
    EXPECT_FALSE(picture.isNull()) << name.toStdString();
    EXPECT_TRUE(picture.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"))) << name.toStdString();
  }
  QWidget* page() {
    auto* p = new QWidget(&window);
    p->setObjectName(QStringLiteral("page"));
    p->setAttribute(Qt::WA_StyledBackground);
    p->setStyleSheet(QStringLiteral("QWidget#page { background: #0E1013; }"));
    return p;
  }

  UiMetrics metrics;
  QString dir = QStringLiteral(TOVRIN_GALLERY_DIR);
  QWidget window;
};

const AppLanguage kLanguages[] = {AppLanguage::uk, AppLanguage::en};

// Keeps the two languages' files apart. Everything but uk gives "en", so a third language in
// kLanguages would overwrite the English pictures until it gets a tag here.
QString tag(AppLanguage language) {
  return language == AppLanguage::uk ? QStringLiteral("uk") : QStringLiteral("en");
}

TEST_F(ChatGallery, PinsAndSearchPanels) {
  for (AppLanguage language : kLanguages) {
    const auto texts = strings(language);
    HistoryResponse pins;
    Message pinned = msg(1, QStringLiteral("olena"), QStringLiteral("Зустріч о **10:00** у #general"));
    pinned.pin = Pin{QStringLiteral("taras"), 0};
    pins.messages = {pinned, msg(2, QStringLiteral("bob"), QStringLiteral("Release notes: https://example.org/notes"))};
    const auto name = [](const Message& m) { return m.author; };
    PinsPanel list(
        QStringLiteral("general"), [pins] { return answered(pins); }, name, *texts, &window);
    pump();
    save(&list, {800, 600}, QStringLiteral("chat-pins-") + tag(language));
    PinsPanel empty(
        QStringLiteral("general"), [] { return answered({}); }, name, *texts, &window);
    pump();
    save(&empty, {800, 600}, QStringLiteral("chat-pins-empty-") + tag(language));
    PinsPanel failed(
        QStringLiteral("general"), [] { return failing(); }, name, *texts, &window);
    pump();
    save(&failed, {800, 600}, QStringLiteral("chat-pins-failed-") + tag(language));
    // Nothing is typed and no search is run, so this shows the panel before its first search.
    SearchPanel prompt(
        QStringLiteral("general"), [](const QString&) { return answered({}); }, name, *texts, &window);
    save(&prompt, {800, 600}, QStringLiteral("chat-search-prompt-") + tag(language));
    SearchPanel found(
        QStringLiteral("general"), [pins](const QString&) { return answered(pins); }, name, *texts, &window);
    found.field()->setText(QStringLiteral("notes"));
    found._go();
    pump();
    save(&found, {800, 600}, QStringLiteral("chat-search-results-") + tag(language));
  }
}

TEST_F(ChatGallery, EmojiPanelMentionListStripsAndSheet) {
  const QByteArray data =
      R"([{"label":"grinning face","emoji":"😀","group":0,"order":1},{"label":"joy","emoji":"😂","group":0,"order":2},
          {"label":"heart eyes","emoji":"😍","group":0,"order":3},{"label":"thumbs up","emoji":"👍","group":1,"order":4}])";
  const auto catalog = EmojiCatalog::fromJson(data);
  // The panels get a pointer into catalog, so a failed parse must stop the test here, and catalog
  // must outlive the loop below.
  ASSERT_TRUE(catalog);
  for (AppLanguage language : kLanguages) {
    const auto texts = strings(language);
    EmojiPanel emoji(EmojiData{&*catalog, nullptr}, std::nullopt, false, *texts, &window);
    save(&emoji, {800, 600}, QStringLiteral("chat-emoji-") + tag(language));

    QWidget* composer = page();
    auto* column = new QVBoxLayout(composer);
    column->addWidget(new MentionList(
        {{User{1, QStringLiteral("olena")}, User{2, QStringLiteral("oleh")}, User{0, QStringLiteral("everyone")}},
         1,
         {1},
         nullptr,
         false,
         std::nullopt},
        composer));
    QImage red(64, 48, QImage::Format_RGB32);
    red.fill(QColor(0xC0, 0x40, 0x40));
    QByteArray png;
    {
      QBuffer buffer(&png);
      buffer.open(QIODevice::WriteOnly);
      red.save(&buffer, "PNG");
    }
    // The second image has bytes that are no picture although its type says image/png, so the
    // strip must also cope with an image it cannot decode.
    PendingImages pending{std::make_shared<PendingImage>(PendingImage{"a.png", png, "image/png", std::nullopt}),
                          std::make_shared<PendingImage>(PendingImage{"b.png", "broken", "image/png", std::nullopt})};
    column->addWidget(new PendingStrip(
        pending, [](int) {}, false, composer));
    column->addWidget(new RecordingStrip({63'000, 0.6, false, {}, {}}, *texts, composer));
    // The overlay is put in no layout here; its host takes the place in the column. A host without
    // a layout has no size of its own, and the minimum height keeps it from shrinking to nothing.
    auto* overlayHost = new QWidget(composer);
    overlayHost->setMinimumHeight(120);
    auto* overlay = new DropOverlay(overlayHost);
    overlay->setText(texts->text(TextKey::dropToAttachLabel));
    column->addWidget(overlayHost);
    save(composer, {640, 420}, QStringLiteral("chat-composer-views-") + tag(language));

    MessageSheet sheet(QStringLiteral("sheet-title-1"), QStringLiteral("olena · 10.03.2026 09:31"),
                       {{"sheet-reply-1", texts->text(TextKey::chatReplyLabel), icon::reply, false, {}},
                        {"sheet-pin-1", texts->text(TextKey::chatPinMessageLabel), icon::pin, false, {}},
                        {"sheet-delete-1", texts->text(TextKey::chatDeleteMessageLabel), icon::trash, true, {}}},
                       &window);
    save(&sheet, {480, 640}, QStringLiteral("chat-sheet-") + tag(language));
  }
}

TEST_F(ChatGallery, MessageRowsWithAttachments) {
  for (AppLanguage language : kLanguages) {
    const auto texts = strings(language);
    ChatListView list(*texts);
    Message image = msg(1, QStringLiteral("olena"), QStringLiteral("**Фото** з _зустрічі_ ||спойлер||"));
    image.attachments.append(Attachment{"a1", "a.png", "image/png", 1, 4000, 3000, std::nullopt});
    image.reactions.append(Reaction{QStringLiteral("👍"), {1, 2}});
    Message voice = msg(2, QStringLiteral("bob"), QString());
    voice.attachments.append(Attachment{"v1", "voice.ogg", "audio/ogg", 1, 0, 0, 4000});
    Message other = msg(3, QStringLiteral("taras"), QStringLiteral("`код` і https://example.org"));
    other.attachments.append(Attachment{"z1", "a.zip", "application/zip", 1, 0, 0, std::nullopt});
    ChatListModel model;
    model.top = TopRow::start;
    model.channelName = QStringLiteral("general");
    model.rows = buildRows(QList<Message>{image, voice, other}, std::nullopt);
    model.nameOf = [](qint64 id) { return QStringLiteral("#%1").arg(id); };
    model.generation = 1;
    list.setModel(model);
    // The contents go in with their markup, so the glyph check covers a few signs the rows do not
    // show, such as the stars around bold text.
    save(&list, {720, 720}, QStringLiteral("chat-rows-attachments-") + tag(language),
         {image.content, other.content, image.author, voice.author, other.author});
  }
}

// A whole chat pane as a user meets it: replies (one of them to a long message of several
// lines), reactions, an image, a voice message, a pinned message and the typing line.
TEST_F(ChatGallery, AWholePaneWithMessages) {
  for (AppLanguage language : kLanguages) {
    const bool uk = language == AppLanguage::uk;
    const auto texts = strings(language);
    // Noon on the day msg() gives its messages, so whatever the pane shows relative to now is the
    // same in each run.
    base::FakeTime time(QDateTime(QDate(2026, 3, 10), QTime(12, 0), Qt::LocalTime).toMSecsSinceEpoch());
    HistoryLoads loads;
    TypingModel typing;
    QList<Message> messages;
    Message plan = msg(1, QStringLiteral("olena"),
                       uk ? QStringLiteral("План на вечір:\nспершу **рейд**, потім _кіно_.\nХто з нами?")
                          : QStringLiteral("Plan for tonight:\nfirst a **raid**, then a _movie_.\nWho is in?"));
    plan.pin = Pin{QStringLiteral("olena"), 0};
    plan.reactions.append(Reaction{QStringLiteral("👍"), {2, 3}});
    plan.reactions.append(Reaction{QStringLiteral("🎉"), {1}});
    messages.append(plan);
    Message answer = msg(2, QStringLiteral("bob"), uk ? QStringLiteral("Я в ділі!") : QStringLiteral("Count me in!"));
    answer.reply = Quote{1, QStringLiteral("olena"), plan.content, false};
    messages.append(answer);
    Message photo =
        msg(3, QStringLiteral("taras"), uk ? QStringLiteral("Ось карта") : QStringLiteral("Here is the map"));
    photo.attachments.append(Attachment{"p1", "map.png", "image/png", 1, 1600, 900, std::nullopt});
    messages.append(photo);
    Message note = msg(4, QStringLiteral("bob"), QString());
    note.attachments.append(Attachment{"v1", "voice.ogg", "audio/ogg", 1, 0, 0, 7000});
    note.reply = Quote{3, QStringLiteral("taras"), photo.content, false};
    messages.append(note);
    Message mine =
        msg(5, QStringLiteral("ann"), uk ? QStringLiteral("До зустрічі о 20:00") : QStringLiteral("See you at 8"));
    // msg() set the author id to 5, from the message id; 1 is the id of w->me, which makes this
    // the user's own message.
    mine.authorId = 1;
    messages.append(mine);
    HistoryResponse page;
    page.messages = messages;
    auto w = World::empty()->_copy();
    w->me = User{1, QStringLiteral("ann")};
    w->channels = {Channel{7, QStringLiteral("general")}};
    for (const auto& u : {User{1, QStringLiteral("ann")}, User{2, QStringLiteral("bob")},
                          User{3, QStringLiteral("taras")}, User{4, QStringLiteral("olena")}}) {
      w->users.insert(u.id, u);
    }
    w->searchSupported = true;
    w->pinsSupported = true;
    // Channel 7 has to match the channel id msg() writes and the channel the pane is opened with,
    // or the pane would have no messages to show.
    WorldPtr world = World::withHistory(w, 7, page, false, true);
    ChatDeps deps;
    deps.loads = &loads;
    deps.typing = &typing;
    deps.typersIn = [](qint64) { return QStringList{QStringLiteral("olena"), QStringLiteral("taras")}; };
    deps.sendWith = [](const ClientMsg&, const QVariant&) { return true; };
    deps.send = deps.sendWith;
    ChatPaneEnv env;
    // Capturing the shared pointer keeps the texts alive for as long as the pane can ask for the
    // reference.
    env.texts = [texts]() -> const AppLocalizations& { return *texts; };
    // One fake time is both the clock and the timer source and is not advanced, so nothing timed
    // by it can change the pane before its picture is taken.
    env.clock = &time;
    env.timers = &time;
    env.voicePlaysHere = false;
    // This page is not a child of window: the pane is given the addresses of loads, typing and
    // time, which end with each pass of the loop, so the page is deleted at the end of the pass,
    // before them.
    auto* p = new QWidget;
    p->setObjectName(QStringLiteral("page"));
    p->setAttribute(Qt::WA_StyledBackground);
    p->setStyleSheet(QStringLiteral("QWidget#page { background: #0E1013; }"));
    auto* column = new QVBoxLayout(p);
    column->setContentsMargins(0, 0, 0, 0);
    auto* pane = new ChatPane(Channel{7, QStringLiteral("general")}, world, deps, nullptr, true, env, p);
    column->addWidget(pane);
    // The typing model itself is given no typers; the signal makes the pane read the names from
    // typersIn.
    emit typing.changed();
    QStringList painted;
    for (const Message& m : messages) {
      painted << m.content << m.author;
    }
    painted << texts->text(TextKey::chatPinnedByText, QStringLiteral("olena"));
    save(p, {900, 720}, QStringLiteral("chat-pane-") + tag(language), painted);
    auto* line = pane->findChild<QLabel*>(QStringLiteral("typing-line"));
    ASSERT_TRUE(line);
    // The expected text comes from typingLine() with the same two names typersIn returns, so the
    // check holds in both languages.
    EXPECT_EQ(line->text(), typingLine(*texts, {QStringLiteral("olena"), QStringLiteral("taras")}).value_or(QString()));
    delete p;
  }
}

}  // namespace
}  // namespace tovrin::app
