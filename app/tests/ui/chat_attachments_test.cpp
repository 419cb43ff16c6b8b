/*
 * Checks how a chat row shows attachments, from the size of a tile to the download of its picture.
 * The plain tests call the size, waveform and decode functions directly. The fixture's tests put
 * one message into a real ChatListView, find its parts by key, press them and read the resulting
 * actions, with a fake image source that answers only when told to. The last tests run the real
 * HttpImages against local HTTP servers and need the event loop to turn for a picture to arrive.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <QBuffer>
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>

#include "app/l10n/app_localizations.h"
#include "app/state/voice_player.h"
#include "app/tests/net/endless_server.h"
#include "app/ui/chat/attachment_view.h"
#include "app/ui/chat/chat_list_view.h"
#include "app/ui/chat/http_images.h"
#include "app/ui/chat/network_images.h"
#include "tests/support/dev_server.h"

namespace tovrin::app {
namespace {

// A fixed number of rounds, enough for queued calls that queue another. It does not wait for
// timers or the network.
void pump() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
  }
}

// A width and height of 0 stand for an attachment whose size is unknown. The duration stays empty,
// and voice tests set it themselves.
Attachment attachment(const QString& id, const QString& mime, qint64 w = 0, qint64 h = 0) {
  return Attachment{id, id + QStringLiteral(".bin"), mime, 100, w, h, std::nullopt};
}

// The scale is the smallest of 1, the room or 360 over the width, and 320 over the height. 4000 x
// 3000 takes 360/4000 = 0.09 and gives 360 x 270; 100 x 1000 takes 320/1000 = 0.32 and gives 32 x
// 320. 100000 x 1 would come to a height of 0.0036, which is raised to 1.
TEST(AttachmentTile, FitsTheColumnAndIsNeverEnlarged) {
  const struct {
    qint64 w, h;
    std::optional<double> room;
    QSizeF shown;
  } cases[] = {
      {4000, 3000, 600.0, {360, 270}},   // a wide column still stops at 360
      {100, 1000, 600.0, {32, 320}},     // a tall one at 320 high
      {0, 0, 600.0, {240, 160}},         // no size: 240 x 160
      {-5, 100, 600.0, {240, 160}},      // a size at or below 0 counts as none
      {4000, 3000, 120.0, {120, 90}},    // a narrow column
      {50, 40, std::nullopt, {50, 40}},  // small ones keep their size
      {100000, 1, 600.0, {360, 1}},      // at least one pixel
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachmentTileSize(attachment(QStringLiteral("a"), QStringLiteral("image/png"), c.w, c.h), c.room),
              c.shown)
        << c.w << "x" << c.h;
  }
}

// Of 40 bars, bar i has its middle at (i + 0.5) / 40. At 0.0125 the first bar has just been
// reached, while the second waits for 0.0375 and the last for 0.9875.
TEST(AttachmentTile, BarsCountAsPlayedByTheirMiddle) {
  EXPECT_FALSE(voiceBarPlayed(0, 0));
  EXPECT_TRUE(voiceBarPlayed(0, 0.5 / 40));
  EXPECT_FALSE(voiceBarPlayed(1, 0.5 / 40));
  EXPECT_TRUE(voiceBarPlayed(39, 1));
}

// Keeps each request unanswered, so a test can look at the tile before its picture arrives and
// choose between a picture and a null image. The context object is ignored, so `done` may only be
// called while the view exists.
struct FakeImages : NetworkImages {
  struct Ask {
    QUrl url;
    int width;
    std::function<void(const QImage&)> done;
  };
  QList<Ask> asked;
  void fetch(const QUrl& url, int width, QObject*, std::function<void(const QImage&)> done) override {
    asked.append({url, width, std::move(done)});
  }
};

// Every call finishes at once and plays nothing, which leaves the player's own state as the only
// thing that changes.
class FakeClip : public VoiceClipControl {
 public:
  QCoro::Task<> play(const QString&, qint64) override { co_return; }
  QCoro::Task<> pause() override { co_return; }
  QCoro::Task<> resume() override { co_return; }
  QCoro::Task<> seek(qint64) override { co_return; }
  QCoro::Task<> stop() override { co_return; }
  QCoro::Task<> setVolume(double) override { co_return; }
};

// `texts` is declared before `view`, which is built from it. The view is shown and pumped here so
// that it has its size before the first model comes.
class Attachments : public ::testing::Test {
 protected:
  Attachments() : view(*texts) {
    view.resize(800, 600);
    view.show();
    view.onAction = [this](const ListAction& a) { actions.append(a); };
    pump();
  }
  // Replaces the whole list with one message and flushes the frame, so that `keyRect` and `press`
  // work on the new layout at once. Each model gets a higher generation than the one before.
  void show(const Message& m, VoicePlayer* player = nullptr) {
    ChatListModel model;
    model.top = TopRow::more;
    model.rows = buildRows(QList<Message>{m}, std::nullopt);
    model.fileUri = [](const QString& id) { return QUrl(QStringLiteral("http://s/files/") + id); };
    model.voicePlayer = player;
    model.generation = ++generation;
    view.setModel(model);
    view.flushFrame();
  }
  // The message id is the same each time, so a second `show` changes the attachments of one
  // message and does not add another.
  static Message with(QList<Attachment> attachments) {
    Message m;
    m.id = 5;
    m.authorId = 2;
    m.author = QStringLiteral("ann");
    m.attachments = std::move(attachments);
    return m;
  }

  std::shared_ptr<const AppLocalizations> texts = strings(AppLanguage::en);
  ChatListView view;
  QList<ListAction> actions;
  int generation = 0;
};

TEST_F(Attachments, ImageTilesLoadAtTheTileWidthThenShowOrBreak) {
  FakeImages images;
  // The image source handed over with the avatar files also serves the attachment tiles.
  view.setAvatarFiles(AvatarFiles{{}, &images, {}});
  show(with({attachment(QStringLiteral("a1"), QStringLiteral("image/png"), 4000, 3000),
             attachment(QStringLiteral("a2"), QStringLiteral("image/webp")),
             attachment(QStringLiteral("a3"), QStringLiteral("application/zip"))}));
  const auto tile = view.keyRect(QStringLiteral("attachment-a1"));
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->size(), QSizeF(360, 270));
  EXPECT_EQ(view.keyRect(QStringLiteral("attachment-a2"))->size(), QSizeF(240, 160));
  EXPECT_TRUE(view.keyRect(QStringLiteral("attachment-a3")));
  EXPECT_FALSE(view.keyRect(QStringLiteral("open-attachment-a3"))) << "an unknown type opens nothing";
  // Tiles ask for their pictures while painting, and `repaint` paints before it returns. Only the
  // two images ask; the zip file has no picture.
  view.QAbstractScrollArea::viewport()->repaint();
  ASSERT_EQ(images.asked.size(), 2);
  const QUrl first(QStringLiteral("http://s/files/a1"));
  EXPECT_EQ(images.asked[0].url, first);
  // The width is asked in device pixels: a 360 wide tile asks for 360 at a ratio of 1 and for 540
  // at 1.5.
  EXPECT_EQ(images.asked[0].width,
            static_cast<int>(std::ceil(view.QAbstractScrollArea::viewport()->devicePixelRatioF() * 360)));
  EXPECT_TRUE(view.picture(first, images.asked[0].width).isNull());
  QImage picture(360, 270, QImage::Format_RGB32);
  picture.fill(Qt::red);
  images.asked[0].done(picture);
  // A null image is how a failed fetch is reported. It must be remembered as failed, or the next
  // paint would ask again.
  images.asked[1].done(QImage());
  EXPECT_FALSE(view.picture(first, images.asked[0].width).isNull());
  EXPECT_TRUE(view.pictureFailed(images.asked[1].url, images.asked[1].width));
  view.QAbstractScrollArea::viewport()->repaint();
  EXPECT_EQ(images.asked.size(), 2) << "each picture is fetched once";
  ASSERT_TRUE(view.press(QStringLiteral("open-attachment-a1")));
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions[0].kind, ListAction::Kind::openAttachment);
  EXPECT_EQ(actions[0].url, first);
}

TEST_F(Attachments, AVoiceMessagePlaysSeeksAndStopsTakingTapsOnAFailure) {
  int fetches = 0;
  bool failDownloads = false;
  // Captures the counter and the switch by reference, so turning `failDownloads` on later reaches
  // the same player.
  VoicePlayer::Fetch fetch = [&](const QUrl&) -> QCoro::Task<QByteArray> {
    ++fetches;
    if (failDownloads) {
      throw std::runtime_error("gone");
    }
    co_return QByteArray("ogg");
  };
  // Writes no file. The player only needs the path, the length and the waveform bytes that come
  // back.
  VoicePlayer::CacheWriter write = [](const QString& key, const QByteArray&) -> QCoro::Task<VoiceNoteMeta> {
    co_return VoiceNoteMeta{QStringLiteral("/tmp/") + key + QStringLiteral(".wav"), 4000, QByteArray(96, '\x80')};
  };
  FakeClip clip;
  VoicePlayer player(fetch, write, clip);
  Attachment note = attachment(QStringLiteral("v1"), QStringLiteral("audio/ogg"));
  note.durationMs = 4000;
  show(with({note}), &player);
  // The download starts when the row is shown and finishes through the event loop; the flush then
  // lays out the row with the result.
  pump();
  view.flushFrame();
  EXPECT_EQ(fetches, 1) << "prepared once when shown";
  for (const char* key : {"voice-note-v1", "voice-play-v1", "voice-wave-v1", "voice-time-v1"}) {
    EXPECT_TRUE(view.keyRect(QString::fromUtf8(key))) << key;
  }
  const QRectF wave = *view.keyRect(QStringLiteral("voice-wave-v1"));
  EXPECT_EQ(wave.size(), QSizeF(kVoiceWaveWidth, kVoiceWaveHeight));
  ASSERT_TRUE(view.press(QStringLiteral("voice-play-v1")));
  // The press position within the waveform becomes the seek fraction: x = 0 gives 0.0 and x = the
  // full width gives 1.0.
  ASSERT_TRUE(view.press(QStringLiteral("voice-wave-v1"), QPointF(0, 12)));
  ASSERT_TRUE(view.press(QStringLiteral("voice-wave-v1"), QPointF(kVoiceWaveWidth, 12)));
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0].kind, ListAction::Kind::voiceToggle);
  EXPECT_EQ(actions[0].key, QStringLiteral("v1"));
  EXPECT_EQ(actions[0].url, QUrl(QStringLiteral("http://s/files/v1")));
  EXPECT_EQ(actions[1].kind, ListAction::Kind::voiceSeek);
  EXPECT_EQ(actions[1].fraction, 0.0);
  EXPECT_EQ(actions[2].fraction, 1.0);
  show(with({note}), &player);  // a rebuild asks for nothing more
  pump();
  EXPECT_EQ(fetches, 1);

  // A note whose download fails: no taps on the button or the waveform.
  failDownloads = true;
  // A new id, since v1 is already prepared and would not be downloaded again.
  Attachment broken = attachment(QStringLiteral("v2"), QStringLiteral("audio/ogg"));
  show(with({broken}), &player);
  pump();
  view.flushFrame();
  ASSERT_TRUE(player.failureOf(QStringLiteral("v2")));
  actions.clear();
  // `press` returns false when the key has nothing to take the press, so no action may reach
  // `onAction` either.
  EXPECT_FALSE(view.press(QStringLiteral("voice-play-v2")));
  EXPECT_FALSE(view.press(QStringLiteral("voice-wave-v2")));
  EXPECT_TRUE(actions.isEmpty());
}

TEST_F(Attachments, WithoutAPlayerAVoiceMessageIsALine) {
  Attachment note = attachment(QStringLiteral("v1"), QStringLiteral("audio/ogg"));
  // No player is passed, so the row falls back to its text line and offers no play button.
  show(with({note}));
  EXPECT_TRUE(view.keyRect(QStringLiteral("voice-elsewhere-v1")));
  EXPECT_FALSE(view.keyRect(QStringLiteral("voice-play-v1")));
}

TEST(HttpImagesDecode, DecodesAtTheWidthAskedNeverLargerAndRefusesBrokenBytes) {
  QImage own(400, 300, QImage::Format_RGB32);
  own.fill(Qt::blue);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(own.save(&buffer, "PNG"));
  // The height follows the width: 300 x 100 / 400 = 75. A width of 0 asks for the picture's own
  // size, and one above it does not enlarge.
  EXPECT_EQ(HttpImages::decode(png, 100).size(), QSize(100, 75));
  EXPECT_EQ(HttpImages::decode(png, 0).size(), QSize(400, 300));
  EXPECT_EQ(HttpImages::decode(png, 800).size(), QSize(400, 300));
  EXPECT_TRUE(HttpImages::decode(QByteArray("not an image at all"), 100).isNull());
  // A PNG header that claims 100000 x 100000 pixels: refused, never allocated.
  QByteArray bomb = png;
  // 0x000186A0 is 100000, high byte first as PNG stores it. The casts are needed because 0x86 and
  // 0xA0 do not fit a signed char in a braced list.
  const char huge[] = {0x00, 0x01, static_cast<char>(0x86), static_cast<char>(0xA0)};
  // The width stands at byte 16, after the 8-byte signature and the header chunk's length and type
  // of 4 bytes each. The height follows at byte 20.
  bomb.replace(16, 4, QByteArray(huge, 4));
  bomb.replace(20, 4, QByteArray(huge, 4));
  EXPECT_TRUE(HttpImages::decode(bomb, 0).isNull());
}

// A flood of pictures through an open channel: the rows keep pictures up to their bound, the
// newest among them, and a shown row whose picture went asks the image cache again.
TEST_F(Attachments, ThePicturesTheRowsKeepAreBoundedAndTheNewestStays) {
  FakeImages images;
  view.setAvatarFiles(AvatarFiles{{}, &images, {}});
  QImage big(1000, 1000, QImage::Format_RGB32);
  big.fill(Qt::blue);
  // Enough pictures to fill the bound three times over, so the early ones have to be let go. One
  // picture is 1000 x 1000 x 4 = 4,000,000 bytes.
  const int pictures = int(3 * ChatListView::kMostPictureBytes / big.sizeInBytes());
  for (int i = 0; i < pictures; ++i) {
    show(with({attachment(QStringLiteral("p%1").arg(i), QStringLiteral("image/png"), 1000, 1000)}));
    view.QAbstractScrollArea::viewport()->repaint();
    ASSERT_EQ(images.asked.size(), i + 1);
    // QImage shares its pixels between copies, so handing out `big` itself would give every row
    // the same memory and the flood would hold only one picture.
    QImage own = big.copy();  // a picture of its own, as each decode makes
    images.asked.last().done(own);
    EXPECT_LE(view.heldPictureBytes(), ChatListView::kMostPictureBytes) << i;
  }
  // A reference into `asked`, valid only until the next request is appended by the repaint below.
  const FakeImages::Ask& last = images.asked.last();
  EXPECT_FALSE(view.picture(last.url, last.width).isNull()) << "the shown row lost its picture";
  EXPECT_TRUE(view.picture(images.asked.first().url, images.asked.first().width).isNull());
  // A row shown again asks for its picture again.
  show(with({attachment(QStringLiteral("p0"), QStringLiteral("image/png"), 1000, 1000)}));
  view.QAbstractScrollArea::viewport()->repaint();
  // One request for each picture of the flood and one more for p0, whose picture had been let go.
  EXPECT_EQ(images.asked.size(), pictures + 1);
}

// The PNG `own` for every path asked, to a client that closes after each answer.
void servePicture(QTcpServer& server, const QByteArray& png) {
  QObject::connect(&server, &QTcpServer::newConnection, [&server, png] {
    QTcpSocket* s = server.nextPendingConnection();
    QObject::connect(s, &QTcpSocket::readyRead, s, [s, png] {
      // Answers only once the blank line that ends the request's header has arrived.
      if (!s->readAll().contains("\r\n\r\n"))
        return;
      s->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + QByteArray::number(png.size()) +
               "\r\nConnection: close\r\n\r\n" + png);
      // Closes after the written bytes have gone out, so the picture is not cut short.
      s->disconnectFromHost();
    });
  });
}

// Once quiet, the cache lets its least recently used pictures go down to its quiet size; the
// newest stays and is served from the cache without a download.
TEST(HttpImagesFetch, AShrinkKeepsTheNewestPicturesWithinTheQuietSize) {
  QImage own(1024, 1024, QImage::Format_RGB32);  // 4 MiB decoded
  own.fill(Qt::green);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(own.save(&buffer, "PNG"));
  QTcpServer plain;
  ASSERT_TRUE(plain.listen(QHostAddress::LocalHost, 0));
  servePicture(plain, png);
  int served = 0;
  // Each answer closes its connection, so the number of connections is the number of downloads.
  QObject::connect(&plain, &QTcpServer::newConnection, [&] { ++served; });

  QNetworkAccessManager nam;
  HttpImages images(nam);
  QObject context;
  auto url = [&](int i) {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/files/%2.png").arg(plain.serverPort()).arg(i));
  };
  const int count = 10;
  for (int i = 0; i < count; ++i) {
    bool done = false;
    // `done` is a local of this round, which is safe to capture because the wait below does not go
    // on before the callback has run. A null image leaves it false, so a failed download fails the
    // test.
    images.fetch(url(i), 0, &context, [&](const QImage& image) { done = !image.isNull(); });
    ASSERT_TRUE(tovrin::testing::spinUntil([&] { return done; })) << i;
  }
  // All ten pictures, 40 MiB decoded, are still held before the shrink.
  ASSERT_GE(images.cachedBytes(), count * own.sizeInBytes());
  images.shrink();
  EXPECT_LE(images.cachedBytes(), HttpImages::kQuietCacheBytes);
  const int servedBefore = served;
  bool hit = false;
  // There is no wait after this call: a cached picture has to reach the callback before `fetch`
  // returns.
  images.fetch(url(count - 1), 0, &context, [&](const QImage& image) { hit = !image.isNull(); });
  EXPECT_TRUE(hit) << "the newest picture was not kept";
  EXPECT_EQ(served, servedBefore);
  // The bound is back at its full size: the next pictures are kept again.
  for (int i = count; i < count + 4; ++i) {
    bool done = false;
    images.fetch(url(i), 0, &context, [&](const QImage& image) { done = !image.isNull(); });
    ASSERT_TRUE(tovrin::testing::spinUntil([&] { return done; })) << i;
  }
  EXPECT_GT(images.cachedBytes(), HttpImages::kQuietCacheBytes);
}

TEST(HttpImagesFetch, APictureArrivesAndAnEndlessOneIsHeldBackWhileTheLoopIsBusyThenDropped) {
  QImage own(40, 30, QImage::Format_RGB32);
  own.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(own.save(&buffer, "PNG"));
  QTcpServer plain;
  ASSERT_TRUE(plain.listen(QHostAddress::LocalHost, 0));
  QObject::connect(&plain, &QTcpServer::newConnection, [&] {
    QTcpSocket* s = plain.nextPendingConnection();
    QObject::connect(s, &QTcpSocket::readyRead, s, [s, png] {
      if (!s->readAll().contains("\r\n\r\n"))
        return;
      s->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + QByteArray::number(png.size()) +
               "\r\nConnection: close\r\n\r\n" + png);
      s->disconnectFromHost();
    });
  });

  QNetworkAccessManager nam;
  HttpImages images(nam);
  QObject context;
  // Empty until the callback runs, which tells a fetch still under way from one that ended with a
  // null image.
  std::optional<QImage> got;
  images.fetch(QUrl(QStringLiteral("http://127.0.0.1:%1/files/a.png").arg(plain.serverPort())), 0, &context,
               [&](const QImage& image) { got = image; });
  ASSERT_TRUE(tovrin::testing::spinUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got->size(), QSize(40, 30));

  // The header gives no length, so the size cannot be judged up front and the limit has to act on
  // the bytes as they arrive.
  test::EndlessServer endless("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n");
  got.reset();
  images.fetch(endless.url(QStringLiteral("/files/b.png")), 0, &context, [&](const QImage& image) { got = image; });
  ASSERT_TRUE(tovrin::testing::spinUntil([&] { return endless.asked(); }));
  // This thread stands still as a busy UI thread does: the download waits at the socket.
  const qint64 cap = HttpImages::kMaxDownloadBytes;
  // The server offers twice the limit while this thread runs no events. What it can get rid of is
  // only what the buffers on the way take, and that has to stay below one limit.
  EXPECT_LT(endless.takenWhileBusy(2 * cap), cap) << "the picture was read on while the UI thread was busy";
  // Now the loop runs again, the download goes past the limit and is given up, and the callback
  // gets a null image instead of never being called.
  ASSERT_TRUE(tovrin::testing::spinUntil([&] { return got.has_value(); }));
  EXPECT_TRUE(got->isNull());
}

}  // namespace
}  // namespace tovrin::app
