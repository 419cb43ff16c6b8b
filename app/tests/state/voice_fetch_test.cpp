/*
 * Runs the voice note download against a small HTTP server on the local machine. The server sends
 * a fixed reply, a coroutine stores the body or the error text in an outcome, and a loop drives
 * Qt's events until that outcome is done. The download's time limit runs on a fake clock, so the
 * timeout is reached by moving the clock and not by waiting it out.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <QCoro/QCoroTask>

#include "app/net/error_detail.h"
#include "app/state/voice_player_fetch.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

/// Answers every request with one canned reply (none: keeps the connection silent).
class CannedServer {
 public:
  // Port 0 lets the system pick a free port, which url() then reads back.
  explicit CannedServer(QByteArray reply) : reply_(std::move(reply)) {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      QTcpSocket* socket = server_.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        socket->readAll();
        if (!reply_.isEmpty()) {
          socket->write(reply_);
          socket->flush();
        }
      });
    });
  }
  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/files/n1").arg(server_.serverPort())); }

 private:
  QByteArray reply_;
  QTcpServer server_;
};

// done is set last, after success and failure alike, so the loop can wait on it alone.
struct Outcome {
  bool done = false;
  QByteArray body;
  QString error;
};

// The task writes through out, which must therefore outlive it. Errors are turned into text here,
// so a test can compare them like any other result.
QCoro::Task<> fetchInto(VoicePlayer::Fetch fetch, QUrl url, Outcome& out) {
  try {
    out.body = co_await fetch(url);
  } catch (const TimeoutFailure&) {
    out.error = QStringLiteral("timeout");
  } catch (const std::exception& e) {
    out.error = QString::fromUtf8(e.what());
  }
  out.done = true;
}

// Runs the event loop until the fetch ends (10 s at most); with `time`, lets the fake clock pass
// the download's limit once the request is under way.
void spinUntil(const Outcome& out, base::FakeTime* time = nullptr) {
  QElapsedTimer elapsed;
  elapsed.start();
  bool advanced = false;
  QTimer tick;
  tick.start(10);  // wakes the loop below
  while (!out.done && elapsed.elapsed() < 10'000) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Waits 300 ms of real time so that the request has begun and its limit is counting; a jump
    // made before that would not use up the limit. The flag keeps it to one jump.
    if (time && !advanced && elapsed.elapsed() > 300) {
      advanced = true;
      time->advance(kVoiceNoteFetchMs);
    }
  }
}

TEST(VoiceNoteFetch, TakesOnlyA200WithinTheCaps) {
  struct Case {
    const char* what;
    QByteArray reply;
    QByteArray body;
    QString error;
  };
  // 8388609 is 8 x 1024 x 1024 + 1. Only four bytes of that body are sent, so the refusal has to
  // come from the announced length.
  const Case cases[] = {
      {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nogg!", "ogg!", {}},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", {}, "voice message: HTTP 404"},
      {"announced too large",
       "HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\nxxxx",
       {},
       "voice message: larger than 8 MiB"},
  };
  for (const Case& c : cases) {
    base::FakeTime time;
    QNetworkAccessManager client;
    CannedServer server(c.reply);
    Outcome out;
    auto task = fetchInto(voiceNoteFetch(client, time), server.url(), out);
    spinUntil(out);
    ASSERT_TRUE(out.done) << c.what;
    EXPECT_EQ(out.body, c.body) << c.what;
    EXPECT_EQ(out.error, c.error) << c.what;
  }
}

TEST(VoiceNoteFetch, ASilentServerIsGivenUpAfterItsTime) {
  base::FakeTime time;
  QNetworkAccessManager client;
  CannedServer server({});
  Outcome out;
  auto task = fetchInto(voiceNoteFetch(client, time), server.url(), out);
  spinUntil(out, &time);
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.error, QStringLiteral("timeout"));
}

}  // namespace
}  // namespace tovrin::app
