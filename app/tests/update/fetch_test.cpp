// The manifest request and the package download against a canned loopback HTTP server that
// answers each request with the reply set for it, and can cut the connection mid-body or send a
// body that never ends.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/net/error_detail.h"
#include "app/tests/update/package_zip.h"
#include "app/update/manifest.h"
#include "app/update/updater.h"
#include "base/qt/qt_time.h"
#include "tests/support/dev_server.h"

namespace tovrin::app {
namespace {

using tovrin::testing::spinUntil;

// A server on the test's own event loop: it answers while wait() spins, with whatever reply was
// set last, whichever path is asked for.
struct Canned {
  QTcpServer server;
  QByteArray head;  // status line and headers, without the blank line
  QByteArray body;
  qsizetype cutAfter = -1;  // close after this many body bytes
  bool endless = false;     // no length, and the body goes on until the client closes
  int requests = 0;
  Canned() {
    // Port 0 lets the system pick a free port, which url() and the tests then read back from the
    // server.
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      QTcpSocket* socket = server.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        if (!socket->readAll().contains("\r\n\r\n") || socket->property("answered").toBool())
          return;
        // Marks the connection so that later data on it does not set off a second reply or raise
        // the count again.
        socket->setProperty("answered", true);
        ++requests;
        if (endless) {
          const QByteArray part(64 * 1024, 'x');
          socket->write(head + "\r\nConnection: close\r\n\r\n" + part);
          // Refills when less than one part is waiting, so under 128 KiB is queued at a time
          // although the body has no end.
          QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [socket, part] {
            if (socket->bytesToWrite() < part.size())
              socket->write(part);
          });
          return;
        }
        // Content-Length below still states the full body, so a cut reply looks like a lost
        // connection and not like a smaller file.
        const QByteArray sent = cutAfter >= 0 ? body.left(cutAfter) : body;
        socket->write(head + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + sent);
        // Closes after the queued bytes are sent, so the reply itself is not lost.
        socket->disconnectFromHost();
      });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    });
  }
  QUrl url() const { return QUrl(QString("http://127.0.0.1:%1").arg(server.serverPort())); }
  // Also resets the cut and the endless flag, so a test has to set those two after this call.
  void reply(const QByteArray& statusAndHeaders, const QByteArray& content) {
    head = statusAndHeaders;
    body = content;
    cutAfter = -1;
    endless = false;
  }
};

// What a finished task left: its value or its exception. Both stay empty when the wait ran out of
// time.
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr failure;
};

// Runs a coroutine to its end from plain test code by spinning the event loop. The result and the
// flag are shared pointers because after a timeout the task may still finish when this function
// has returned.
template <typename T>
Outcome<T> wait(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  auto done = std::make_shared<bool>(false);
  // The lambda captures nothing and takes its state as parameters: those are kept in the
  // coroutine's frame, while captures would go with the lambda object at the end of this
  // statement.
  [](QCoro::Task<T> t, std::shared_ptr<Outcome<T>> o, std::shared_ptr<bool> d) -> QCoro::Task<void> {
    try {
      o->value = co_await std::move(t);
    } catch (...) {
      // Kept and not rethrown, so that each test can look into the failure by itself.
      o->failure = std::current_exception();
    }
    *d = true;
  }(std::move(task), out, done);
  EXPECT_TRUE(spinUntil([&] { return *done; }));
  return *out;
}

// The hash is in capitals so that the test can see it turned to lower case. `extra` goes in front
// of the closing brace and has to bring its own comma.
QByteArray manifestBody(const QString& url, const QByteArray& extra = {}) {
  return R"({"version":"0.206.0","url":")" + url.toUtf8() + R"(","sha256":"ABCDEF","size":12,"date":"2026-12-15")" +
         extra + "}";
}

TEST(FetchManifest, ReadsChecksAndRefusesByTheTable) {
  Canned canned;
  QNetworkAccessManager nam;
  base::QtTimers timers;
  const QString port = QString::number(canned.server.serverPort());
  // One reply and what must come of it. PORT stands in body and expectation for the server's port,
  // which is known only at run time.
  struct Case {
    QByteArray head;
    QByteArray body;
    const char* expect;  // "url=<resolved>", "none", a refusal's text, or the failure's message
  } cases[] = {
      {"HTTP/1.1 200 OK", manifestBody("0.206.0.zip"), "url=http://127.0.0.1:PORT/dl/app/0.206.0.zip"},
      {"HTTP/1.1 200 OK", manifestBody("/files/p.zip"), "url=http://127.0.0.1:PORT/files/p.zip"},
      {"HTTP/1.1 200 OK", manifestBody("http://other.example:PORT/p.zip"), "ManifestRefused(foreignFile)"},
      {"HTTP/1.1 200 OK", manifestBody("http://127.0.0.1:1/p.zip"), "ManifestRefused(foreignFile)"},
      {"HTTP/1.1 200 OK", manifestBody("ftp://127.0.0.1:PORT/p.zip"), "ManifestRefused(foreignFile)"},
      {"HTTP/1.1 404 Not Found", "{}", "none"},
      {"HTTP/1.1 302 Found\r\nLocation: https://evil.example/x/v.json", "",
       "ManifestRefused(redirect) 302 evil.example/x/v.json"},
      {"HTTP/1.1 301 Moved", "", "ManifestRefused(redirect) 301 ?"},
      {"HTTP/1.1 500 Oops", "{}", "manifest status 500"},
      {"HTTP/1.1 200 OK", "[1]", "manifest is not an object"},
      // A NUL byte does not end the text: what follows it makes it no manifest.
      {"HTTP/1.1 200 OK", manifestBody("p.zip") + QByteArray("\0junk", 5), "manifest is not an object"},
      {"HTTP/1.1 200 OK", R"({"version":"0.206.0","url":"p.zip","sha256":"a","size":"12","date":"d"})",
       "manifest field \"size\""},
      {"HTTP/1.1 200 OK", R"({"version":"../0.206.0","url":"p.zip","sha256":"a","size":1,"date":"d"})",
       "manifest field \"version\""},
      {"HTTP/1.1 200 OK", R"({"version":"0.206","url":"p.zip","sha256":"a","size":1,"date":"d"})",
       "manifest field \"version\""},
      {"HTTP/1.1 200 OK", manifestBody("p.zip", R"(,"notes":null)"), "manifest field \"notes\""},
      {"HTTP/1.1 200 OK", manifestBody("p.zip", R"(,"notes_uk":["a",2])"), "manifest note"},
      // Nesting past the reader's cap is no manifest, however it nests.
      {"HTTP/1.1 200 OK", manifestBody("p.zip", R"(,"x":)" + QByteArray(100000, '[') + QByteArray(100000, ']')),
       "manifest is not an object"},
      // A body past the cap is not read whole, even a valid one.
      {"HTTP/1.1 200 OK", manifestBody("p.zip", R"(,"notes":[")" + QByteArray(kMaxManifestBytes, 'n') + R"("])"),
       "manifest too large"},
      // A size no package has is refused with the manifest, before anything is offered.
      {"HTTP/1.1 200 OK", R"({"version":"0.206.0","url":"p.zip","sha256":"a","size":9223372036854775807,"date":"d"})",
       "manifest field \"size\""},
      {"HTTP/1.1 200 OK", R"({"version":"0.206.0","url":"p.zip","sha256":"a","size":2147483649,"date":"d"})",
       "manifest field \"size\""},
  };
  for (const Case& c : cases) {
    const QString expect = QString(c.expect).replace("PORT", port);
    SCOPED_TRACE(expect.toStdString());
    // The body is copied first because replace() works in place and the row is const.
    canned.reply(c.head, QByteArray(c.body).replace("PORT", port.toUtf8()));
    // The base address has a path of its own, yet the first row resolves to /dl/app/0.206.0.zip:
    // files are looked up from the root of the server and not below /community.
    const auto got = wait(fetchManifest(nam, timers, QUrl(canned.url().toString() + "/community")));
    QString seen;
    if (got.failure) {
      // Turns the failure into the text of the table. A refusal with a status adds it and the
      // target: the 302 row ends in "302 evil.example/x/v.json", and the 301 row, which has no
      // Location header, in "301 ?".
      try {
        std::rethrow_exception(got.failure);
      } catch (const ManifestRefused& r) {
        seen = r.toString();
        if (r.status())
          seen += QString(" %1 %2").arg(*r.status()).arg(r.target().value_or("?"));
      } catch (const std::exception& e) {
        seen = e.what();
      }
    } else if (!got.value || !*got.value) {
      // No manifest and no failure, as for a 404. A timeout ends up here too, but wait() has
      // already failed the test by then.
      seen = "none";
    } else {
      seen = "url=" + (*got.value)->url.toString();
      // The rows that get this far all use manifestBody without extras, so one hash and empty
      // notes fit each of them.
      EXPECT_EQ((*got.value)->sha256, "abcdef");
      EXPECT_TRUE((*got.value)->notes.isEmpty());
    }
    EXPECT_EQ(seen, expect);
  }
  // Plain http to anything but this machine is never asked.
  const int before = canned.requests;
  const auto remote = wait(fetchManifest(nam, timers, QUrl("http://chat.example")));
  ASSERT_FALSE(remote.failure);
  // An address that may not be asked counts as "no update" and not as an error.
  EXPECT_FALSE(*remote.value);
  EXPECT_EQ(canned.requests, before);
}

struct Download : ::testing::Test {
  Canned canned;
  QNetworkAccessManager nam;
  base::QtTimers timers;
  QTemporaryDir dir;
  const QByteArray package = QByteArray("PK-package-bytes-").repeated(1000);

  // Size and hashed bytes are given apart, so that a case can make one of them wrong and leave the
  // other right.
  AppManifest manifest(std::int64_t size, const QByteArray& hashOf) const {
    AppManifest m;
    m.version = "0.206.0";
    m.url = QUrl(canned.url().toString() + "/dl/app/0.206.0.zip");
    m.sha256 = QString::fromLatin1(QCryptographicHash::hash(hashOf, QCryptographicHash::Sha256).toHex());
    m.size = size;
    return m;
  }
  // Each fetch gets a new Updater, so one case hands the next nothing but what lies on disk.
  // Waiting in here keeps the Updater alive while its coroutine runs.
  Outcome<QString> fetch(const AppManifest& m, std::vector<double>* progress) {
    Updater updater(nam, timers, dir.path(), "tovrin", {});
    return wait(updater.download(m, dir.path() + "/.update", [progress](double p) { progress->push_back(p); }));
  }
  // Finds which of the fixed user lines a failure leads to, so that a table can name it by key. No
  // failure gives nullopt; a line outside the list gives noServerLine, which no case expects and
  // which therefore fails the comparison.
  static std::optional<TextKey> lineOf(const std::exception_ptr& failure) {
    if (!failure)
      return std::nullopt;
    const UserLine line = updateLineOf(failure);
    for (TextKey key : {TextKey::updateDamagedLine, TextKey::updateStoppedLine, TextKey::updateDownloadFailedLine,
                        TextKey::updateFailedLine})
      if (line == UserLine::fixed(key))
        return key;
    return TextKey::noServerLine;
  }
};

TEST_F(Download, KeepsAPackageOfTheRightSizeAndHashOnly) {
  canned.reply("HTTP/1.1 200 OK", package);
  std::vector<double> progress;
  const auto ok = fetch(manifest(package.size(), package), &progress);
  ASSERT_FALSE(ok.failure) << updateDetailOf(ok.failure).toStdString();
  QFile file(*ok.value);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), package);
  ASSERT_FALSE(progress.empty());
  // The last report has to be exactly 1.0, not merely close to it, and the values may not fall on
  // the way.
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  // The package has 17 * 1000 = 17000 bytes. "one byte longer" declares 16999 and "shorter" 17001
  // while the server sends all 17000 with a matching Content-Length, so the manifest alone
  // disagrees. "cut off" ends the connection after 5000 of them.
  struct Case {
    const char* name;
    AppManifest m;
    qsizetype cutAfter;
    const char* head;
    TextKey line;
    bool endless = false;
  } cases[] = {
      {"wrong hash", manifest(package.size(), "other"), -1, "HTTP/1.1 200 OK", TextKey::updateDamagedLine},
      {"one byte longer", manifest(package.size() - 1, package), -1, "HTTP/1.1 200 OK", TextKey::updateDamagedLine},
      {"shorter", manifest(package.size() + 1, package), -1, "HTTP/1.1 200 OK", TextKey::updateDamagedLine},
      {"size 0", manifest(0, ""), -1, "HTTP/1.1 200 OK", TextKey::updateDamagedLine},
      {"cut off", manifest(package.size(), package), 5000, "HTTP/1.1 200 OK", TextKey::updateStoppedLine},
      {"refused", manifest(package.size(), package), -1, "HTTP/1.1 403 Forbidden", TextKey::updateDownloadFailedLine},
      {"endless", manifest(package.size(), package), -1, "HTTP/1.1 200 OK", TextKey::updateDamagedLine, true},
      // An error page that never ends is not read on: the refusal comes at its head.
      {"refused, endless", manifest(package.size(), package), -1, "HTTP/1.1 503 Busy",
       TextKey::updateDownloadFailedLine, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    canned.reply(c.head, package);
    canned.cutAfter = c.cutAfter;
    canned.endless = c.endless;
    progress.clear();
    const auto got = fetch(c.m, &progress);
    EXPECT_EQ(lineOf(got.failure), c.line);
    EXPECT_FALSE(QFile::exists(dir.path() + "/.update/0.206.0.zip"));  // no partial package stays
    // With a declared size of 0 there is no fraction to report.
    if (c.m.size == 0) {
      EXPECT_TRUE(progress.empty());
    }
    // Holds for the endless body as well, where more bytes than declared could otherwise push the
    // fraction above 1.
    EXPECT_TRUE(std::all_of(progress.begin(), progress.end(), [](double p) { return p >= 0 && p <= 1; }));
  }
}

TEST_F(Download, AnInstallFolderThatCannotBeWrittenFailsBeforeTheDownload) {
  // Root writes into read-only folders, but not into /sys.
  const QString locked = ::geteuid() == 0 ? QString("/sys") : dir.path() + "/locked";
  QDir().mkpath(locked);
  if (::geteuid() != 0)
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
  // A good reply is ready, so that the zero count below means the folder was tested first and not
  // that the server had nothing to give.
  canned.reply("HTTP/1.1 200 OK", package);
  Updater updater(nam, timers, locked, "tovrin", {});
  // The task returns a dummy int because Outcome holds an optional of the result type, which
  // cannot be void.
  const auto got = wait([](Updater& u, AppManifest m) -> QCoro::Task<int> {
    co_await u.install(std::move(m), [](double) {});
    co_return 0;
  }(updater, manifest(package.size(), package)));
  EXPECT_EQ(updateLineOf(got.failure), UserLine::fixed(TextKey::updateOwnFolderLine));
  EXPECT_EQ(canned.requests, 0);
  if (::geteuid() != 0)
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST_F(Download, AnInstallSwapsThenHandsOverAndASecondOneOnlyHandsOverAgain) {
  const QString app = dir.path() + "/app";
  testing::writeTree(app, {{"tovrin", "A", 0100755}});
  // The package file lies next to the install folder, not in it, so it does not turn up in the
  // tree compared below.
  ASSERT_TRUE(testing::writeZip(dir.path() + "/p.zip", {{"tovrin", "B", 0100755}}));
  QFile zip(dir.path() + "/p.zip");
  ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
  const QByteArray bytes = zip.readAll();
  canned.reply("HTTP/1.1 200 OK", bytes);
  int handOvers = 0;
  Updater::Options options;
  // Takes the place of the real hand-over, so no program is started and the test can count the
  // calls.
  options.handOver = [&](std::function<WatchResult()>) -> QCoro::Task<void> {
    ++handOvers;
    co_return;
  };
  Updater updater(nam, timers, app, "tovrin", options);
  auto install = [](Updater& u, AppManifest m) -> QCoro::Task<int> {
    co_await u.install(std::move(m), [](double) {});
    co_return 0;
  };
  const auto first = wait(install(updater, manifest(bytes.size(), bytes)));
  ASSERT_FALSE(first.failure) << updateDetailOf(first.failure).toStdString();
  // The old program is still there as tovrin.old: after the swap nothing has confirmed the new
  // version yet.
  EXPECT_EQ(testing::readTree(app),
            (std::vector<testing::ZipItem>{{"tovrin", "B", 0100755}, {"tovrin.old", "A", 0100755}}));
  // The same version is installed again through the same Updater. It has to see that the swap is
  // done: the hand-over count goes to 2 while the server still has 1 request.
  const auto second = wait(install(updater, manifest(bytes.size(), bytes)));
  ASSERT_FALSE(second.failure);
  EXPECT_EQ(handOvers, 2);
  EXPECT_EQ(canned.requests, 1);
}

}  // namespace
}  // namespace tovrin::app
