// The REST client against a raw loopback socket that records each request and answers with
// canned bytes, so that what goes on the wire and every failure path can be checked exactly.
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <memory>

#include "app/net/tovrin_api.h"
#include "app/tests/net/api_outcome.h"
#include "app/tests/net/endless_server.h"
#include "base/fake_time.h"
#include "tests/support/dev_server.h"

namespace tovrin::app {
namespace {

using tovrin::testing::spinUntil;

struct Seen {
  QByteArray requestLine;
  QList<QByteArray> headers;
  QByteArray body;
  // Looks the name up without regard to case and gives the trimmed value of the first match. The
  // colon belongs to the prefix, so content does not match Content-Type. A missing header reads as
  // empty, just like one without a value.
  QByteArray header(const QByteArray& name) const {
    for (const QByteArray& h : headers) {
      if (h.toLower().startsWith(name.toLower() + ":"))
        return h.mid(name.size() + 1).trimmed();
    }
    return {};
  }
};

// Answers every request with `answer` (nothing at all when empty) and keeps what it got.
class RawServer {
 public:
  // Port 0 lets the system pick a free port, which url() reads back. The handlers capture this, so
  // the object has to stay in place while it listens.
  RawServer() {
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        // Each connection has its own buffer, kept alive by the lambda that fills it; with s as
        // the context, that lambda goes when the socket does.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
          buffer->append(s->readAll());
          // A request can arrive in pieces. Until the blank line is there, and below until the
          // body is complete, the handler returns and the next readyRead goes on from the same
          // buffer.
          const qsizetype end = buffer->indexOf("\r\n\r\n");
          if (end < 0)
            return;
          Seen seen;
          QList<QByteArray> lines = buffer->left(end).split('\n');
          seen.requestLine = lines.takeFirst().trimmed();
          qsizetype length = 0;
          for (const QByteArray& l : lines) {
            seen.headers.append(l.trimmed());
            // 15 is the length of the prefix with its colon: for "Content-Length: 33" the rest is
            // " 33", trimmed to 33. Without the header the length stays 0 and the request ends at
            // the blank line.
            if (l.toLower().startsWith("content-length:"))
              length = l.mid(15).trimmed().toLongLong();
          }
          // The 4 is for the bytes of the separator found above. With end at 100 and a length of
          // 33 the body starts at 104, and the request is complete at 137 bytes.
          if (buffer->size() < end + 4 + length)
            return;
          seen.body = buffer->mid(end + 4, length);
          buffer->clear();
          requests.push_back(seen);
          // With no answer set, the socket stays open, so the client sees silence and not a closed
          // connection; the time-out test needs that.
          if (!answer.isEmpty()) {
            s->write(answer);
            // Closes once the written bytes are out. For an answer that promises more than it
            // holds, this close is what cuts the reply short.
            s->disconnectFromHost();
          }
        });
      }
    });
  }
  QUrl url(const QString& path = {}) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path));
  }

  QTcpServer server;
  QByteArray answer;
  std::vector<Seen> requests;
};

// The length is taken from the body, so these answers are complete; cut replies are written out by
// hand in the tests. Whatever goes into extra must be whole header lines, each with its own line
// end, because Content-Length follows directly.
QByteArray http(const QByteArray& statusLine, const QByteArray& body, const QByteArray& extra = {}) {
  return "HTTP/1.1 " + statusLine + "\r\n" + extra + "Content-Length: " + QByteArray::number(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

using test::capture;
using test::Outcome;

template <typename T>
std::shared_ptr<Outcome<T>> start(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  capture(std::move(task), out);
  return out;
}

// Waits for the end but drops the result of the wait, so a caller has to look at done, value or
// error itself. Nothing here advances the injected time, so the call's own limit is not what ends
// it.
template <typename T>
std::shared_ptr<Outcome<T>> finish(QCoro::Task<T> task) {
  auto out = start(std::move(task));
  spinUntil([&] { return out->done; });
  return out;
}

class ApiTest : public ::testing::Test {
 public:
  // The default prefix puts the server under a path, so the request lines below also show that
  // /chat is kept. The client works on the fixture's nam and time and must not outlive them.
  TovrinApi api(std::optional<QString> token = QStringLiteral("tok-1"), const QString& prefix = "/chat") {
    return TovrinApi(raw.url(prefix), nam, std::move(token), time);
  }
  base::FakeTime time;
  QNetworkAccessManager nam;
  RawServer raw;
};

TEST_F(ApiTest, EveryCallSendsItsMethodPathHeadersAndBody) {
  // An empty object is enough here: a call may well end in a failure for want of its keys, but
  // done is set either way and only the request is checked.
  raw.answer = http("200 OK", "{}");
  struct Case {
    const char* name;
    std::function<bool(const TovrinApi&)> call;  // runs the call to its end
    QByteArray requestLine;
    QByteArray contentType;
    bool signedCall;
    QByteArray body;
  };
  // The length is given as 10, the 0x89 byte plus nine characters. A lone 0x89 is not valid UTF-8,
  // so a body that went through text on its way would not compare equal.
  const QByteArray png("\x89PNG-bytes", 10);
  const Case cases[] = {
      {"login", [](const TovrinApi& a) { return finish(a.login("ann", "pw"))->done; }, "POST /chat/login HTTP/1.1",
       "application/json", false, R"({"username":"ann","password":"pw"})"},
      {"register", [](const TovrinApi& a) { return finish(a.register_("AB-12", "dan", "pw"))->done; },
       "POST /chat/register HTTP/1.1", "application/json", false,
       R"({"invite_code":"AB-12","username":"dan","password":"pw"})"},
      {"reset ask", [](const TovrinApi& a) { return finish(a.askPasswordReset("bob"))->done; },
       "POST /chat/password-reset HTTP/1.1", "application/json", false, R"({"username":"bob"})"},
      {"reset id is one segment", [](const TovrinApi& a) { return finish(a.passwordResetState("a/b c?"))->done; },
       "GET /chat/password-reset/a%2Fb%20c%3F HTTP/1.1", "", false, ""},
      {"reset complete", [](const TovrinApi& a) { return finish(a.completePasswordReset("r1", "new"))->done; },
       "POST /chat/password-reset/r1/complete HTTP/1.1", "application/json", false, R"({"password":"new"})"},
      {"profile",
       [](const TovrinApi& a) {
         // An accent that is set but empty is sent, which differs from one left unset; the unset
         // avatar and the empty status are left out, so the body is just the accent.
         return finish(a.putProfile(ProfileUpdate{QString(""), std::nullopt, ""}))->done;
       },
       "PUT /chat/profile HTTP/1.1", "application/json", true, R"({"accent":""})"},
      {"invites", [](const TovrinApi& a) { return finish(a.invites())->done; }, "GET /chat/invites HTTP/1.1", "", true,
       ""},
      {"new invite has no body", [](const TovrinApi& a) { return finish(a.createInvite())->done; },
       "POST /chat/invites HTTP/1.1", "", true, ""},
      {"diagnostics", [](const TovrinApi& a) { return finish(a.diagnostics())->done; },
       "GET /chat/diagnostics HTTP/1.1", "", true, ""},
      {"new channel", [](const TovrinApi& a) { return finish(a.createChannel("news", ChannelKind::text))->done; },
       "POST /chat/channels HTTP/1.1", "application/json", true, R"({"name":"news","kind":"text"})"},
      {"rename", [](const TovrinApi& a) { return finish(a.renameChannel(4, "old"))->done; },
       "PATCH /chat/channels/4 HTTP/1.1", "application/json", true, R"({"name":"old"})"},
      {"history page", [](const TovrinApi& a) { return finish(a.history(7, 120, 100))->done; },
       "GET /chat/channels/7/messages?before=120&limit=100 HTTP/1.1", "", true, ""},
      {"history without query", [](const TovrinApi& a) { return finish(a.history(7))->done; },
       "GET /chat/channels/7/messages HTTP/1.1", "", true, ""},
      {"history with a limit only", [](const TovrinApi& a) { return finish(a.history(7, std::nullopt, 5))->done; },
       "GET /chat/channels/7/messages?limit=5 HTTP/1.1", "", true, ""},
      {"pins", [](const TovrinApi& a) { return finish(a.pins(2))->done; }, "GET /chat/channels/2/pins HTTP/1.1", "",
       true, ""},
      {"search is form-encoded", [](const TovrinApi& a) { return finish(a.search(3, "a b&c+d/é"))->done; },
       "GET /chat/channels/3/search?q=a+b%26c%2Bd%2F%C3%A9 HTTP/1.1", "", true, ""},
      {"empty search is a bare key", [](const TovrinApi& a) { return finish(a.search(3, ""))->done; },
       "GET /chat/channels/3/search?q HTTP/1.1", "", true, ""},
      {"upload", [png](const TovrinApi& a) { return finish(a.upload(png, "image/png"))->done; },
       "POST /chat/upload HTTP/1.1", "image/png", true, png},
      {"named upload",
       [png](const TovrinApi& a) { return finish(a.upload(png, "audio/ogg", QString("my note.ogg")))->done; },
       "POST /chat/upload?name=my+note.ogg HTTP/1.1", "audio/ogg", true, png},
      {"feedback", [](const TovrinApi& a) { return finish(a.feedback())->done; }, "GET /chat/feedback HTTP/1.1", "",
       true, ""},
      {"post feedback",
       [](const TovrinApi& a) {
         return finish(a.postFeedback(NewFeedback{FeedbackKind::bug, "Crash", "", "0.205.0"}))->done;
       },
       "POST /chat/feedback HTTP/1.1", "application/json", true,
       R"({"kind":"bug","title":"Crash","client_version":"0.205.0"})"},
      {"vote has no body", [](const TovrinApi& a) { return finish(a.voteFeedback(9))->done; },
       "POST /chat/feedback/9/vote HTTP/1.1", "", true, ""},
      {"report",
       [](const TovrinApi& a) {
         // Unlike the feedback above, whose empty field is left out, a report sends its empty
         // fields: gpu as an empty string and the log as an empty array.
         return finish(a.postReport(NewReport{ReportKind::error, "0.205.0", "Linux", "", "setup-check", "m", {}}))
             ->done;
       },
       "POST /chat/reports HTTP/1.1", "application/json", true,
       R"({"kind":"error","client_version":"0.205.0","os":"Linux","gpu":"","context":"setup-check","message":"m","log":[]})"},
      {"logs",
       [](const TovrinApi& a) {
         return finish(a.postLogs(NewLogUpload{LogUploadKind::auto_, "0.205.0", "Linux", 1, 2, "H4s=", ""}))->done;
       },
       "POST /chat/logs HTTP/1.1", "application/json", true,
       R"({"kind":"auto","client_version":"0.205.0","os":"Linux","started_at":1,"ended_at":2,"gz_base64":"H4s="})"},
  };
  const TovrinApi client = api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that the count below is exactly this call's: a second request, such
    // as a repeat, would fail it.
    raw.requests.clear();
    EXPECT_TRUE(c.call(client));
    ASSERT_EQ(raw.requests.size(), 1u);
    const Seen& seen = raw.requests[0];
    EXPECT_EQ(seen.requestLine, c.requestLine);
    EXPECT_EQ(seen.header("x-tovrin-version"), "0.205.0");
    EXPECT_EQ(seen.header("content-type"), c.contentType);
    // Login, register and the three reset calls go out without the token even though this client
    // holds one.
    EXPECT_EQ(seen.header("authorization"), c.signedCall ? QByteArray("Bearer tok-1") : QByteArray());
    EXPECT_EQ(seen.body, c.body);
  }
  // A client without a token signs nothing, and lets the server answer 401.
  raw.requests.clear();
  finish(api(std::nullopt).invites());
  ASSERT_EQ(raw.requests.size(), 1u);
  EXPECT_EQ(raw.requests[0].header("authorization"), "");
}

TEST_F(ApiTest, RepliesBecomeRecordsOrOneApiException) {
  struct Case {
    const char* name;
    QByteArray answer;
    std::optional<ApiException> error;  // none: success
  };
  // An error body with both error and message supplies the code and the message, except that a 401
  // keeps unauthorized as its code. With no message, the other statuses give a code built from the
  // number and the reason phrase: 500 with just an error of boom gives http_500 and Internal
  // Server Error. A 2xx reply that cannot become the record gives bad_response under its own
  // status. The oversized row sends a few bytes of a declared 900000000 and must end as
  // bad_response, not as a cut reply.
  const Case cases[] = {
      {"ok", http("200 OK", R"({"code":"AB-CD","extra":1})"), std::nullopt},
      {"401 keeps the message, not the code",
       http("401 Unauthorized", R"({"error":"bad_credentials","message":"Wrong"})"),
       ApiException(401, "unauthorized", "Wrong")},
      {"401 without a body", http("401 Unauthorized", "<html>no</html>"),
       ApiException(401, "unauthorized", "Unauthorized")},
      {"html error page", http("404 Not Found", "<html><body>nope</body></html>", "Content-Type: text/html\r\n"),
       ApiException(404, "http_404", "Not Found")},
      {"server code", http("409 Conflict", R"({"error":"channel_name_taken","message":"Taken."})"),
       ApiException(409, "channel_name_taken", "Taken.")},
      {"error body without message", http("500 Internal Server Error", R"({"error":"boom"})"),
       ApiException(500, "http_500", "Internal Server Error")},
      // Qt flags these statuses as errors of its own; each is still the server's answer.
      {"400 with the server's reason", http("400 Bad Request", R"({"error":"bad_invite","message":"Unknown code."})"),
       ApiException(400, "bad_invite", "Unknown code.")},
      {"400 without a body", http("400 Bad Request", ""), ApiException(400, "http_400", "Bad Request")},
      {"403", http("403 Forbidden", R"({"error":"forbidden","message":"Admins only."})"),
       ApiException(403, "forbidden", "Admins only.")},
      {"405", http("405 Method Not Allowed", ""), ApiException(405, "http_405", "Method Not Allowed")},
      {"407", http("407 Proxy Authentication Required", R"({"error":"proxy","message":"P."})"),
       ApiException(407, "proxy", "P.")},
      {"410", http("410 Gone", R"({"error":"reset_gone","message":"Gone."})"),
       ApiException(410, "reset_gone", "Gone.")},
      {"413", http("413 Payload Too Large", R"({"error":"too_large","message":"Big."})"),
       ApiException(413, "too_large", "Big.")},
      {"418", http("418 I'm a teapot", ""), ApiException(418, "http_418", "I'm a teapot")},
      {"422", http("422 Unprocessable Entity", R"({"error":"weak_password","message":"Too short."})"),
       ApiException(422, "weak_password", "Too short.")},
      {"429", http("429 Too Many Requests", R"({"error":"rate_limited","message":"Slow down."})"),
       ApiException(429, "rate_limited", "Slow down.")},
      {"501", http("501 Not Implemented", ""), ApiException(501, "http_501", "Not Implemented")},
      {"502", http("502 Bad Gateway", ""), ApiException(502, "http_502", "Bad Gateway")},
      {"503", http("503 Service Unavailable", R"({"error":"busy","message":"Later."})"),
       ApiException(503, "busy", "Later.")},
      {"redirect is not followed", http("302 Found", "", "Location: http://127.0.0.1:9/steal\r\n"),
       ApiException(302, "http_302", "Found")},
      {"array", http("200 OK", "[1,2]"), ApiException(200, "bad_response", ApiException::kBadResponseMessage)},
      {"missing key", http("200 OK", R"({"other":1})"),
       ApiException(200, "bad_response", ApiException::kBadResponseMessage)},
      {"key of the wrong type", http("200 OK", R"({"code":5})"),
       ApiException(200, "bad_response", ApiException::kBadResponseMessage)},
      {"empty 204", http("204 No Content", ""), ApiException(204, "bad_response", ApiException::kBadResponseMessage)},
      {"not utf-8", http("200 OK", "{\"code\":\"\xff\xfe\"}"),
       ApiException(200, "bad_response", ApiException::kBadResponseMessage)},
      {"oversized", "HTTP/1.1 200 OK\r\nContent-Length: 900000000\r\n\r\n{\"code\":",
       ApiException(200, "bad_response", ApiException::kBadResponseMessage)},
  };
  const TovrinApi client = api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw.answer = c.answer;
    // This call takes no arguments and its record needs the text key code, so the answer alone
    // decides the outcome.
    const auto out = finish(client.createInvite());
    ASSERT_TRUE(out->done);
    if (!c.error) {
      ASSERT_TRUE(out->value.has_value()) << (out->error ? out->error->toString().toStdString() : "");
      EXPECT_EQ(out->value->code, "AB-CD");
    } else {
      ASSERT_TRUE(out->error.has_value());
      EXPECT_EQ(*out->error, *c.error) << out->error->toString().toStdString();
    }
  }
}

TEST_F(ApiTest, CutRepliesRefusedConnectionsAndTimeOutsAreNetworkFailures) {
  const TovrinApi client = api();
  // Promises 100 bytes and sends 8 before the socket closes. The 200 has already arrived, yet the
  // outcome must be status 0 with network, since a partial reply is no answer.
  raw.answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"code\":";
  auto cut = finish(client.createInvite());
  ASSERT_TRUE(cut->error.has_value());
  EXPECT_EQ(cut->error->status(), 0);
  EXPECT_EQ(cut->error->code(), "network");
  EXPECT_TRUE(cut->error->message().startsWith("http: ")) << cut->error->message().toStdString();
  // A refusal cut short is no answer either.
  raw.answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 100\r\n\r\n{\"error\":";
  const auto cutRefusal = finish(client.createInvite());
  ASSERT_TRUE(cutRefusal->error.has_value());
  EXPECT_EQ(cutRefusal->error->status(), 0);
  EXPECT_EQ(cutRefusal->error->code(), "network");

  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost, 0);
  // Read while still listening, as a closed server reports port 0. Closing then leaves a port
  // where nothing listens, so the connection is refused.
  const quint16 deadPort = closed.serverPort();
  closed.close();
  const auto refused =
      finish(TovrinApi(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(deadPort)), nam, "t", time).invites());
  ASSERT_TRUE(refused->error.has_value());
  EXPECT_EQ(*refused->error, ApiException(0, "network", "socket: Connection refused (os 111)"));

  // No answer at all: the call's own limit ends it, on the injected timers.
  raw.answer.clear();
  // Uses start() and not finish(): with no answer the call ends only once the test moves the time.
  const auto silent = start(client.history(1));
  ASSERT_TRUE(spinUntil([&] { return !raw.requests.empty(); }));
  // One millisecond short of the limit: the events are run so that an early end would show, and
  // the last millisecond then has to end the call.
  time.advance(TovrinApi::kTimeoutMs - 1);
  QCoreApplication::processEvents();
  EXPECT_FALSE(silent->done);
  time.advance(1);
  ASSERT_TRUE(spinUntil([&] { return silent->done; }));
  ASSERT_TRUE(silent->error.has_value());
  EXPECT_EQ(*silent->error, ApiException(0, "network", "The server did not answer in time."));

  // Uploads and log uploads have their own, longer limits.
  const auto upload = start(client.upload("x", "image/png"));
  const auto logs = start(client.postLogs(NewLogUpload{}));
  ASSERT_TRUE(spinUntil([&] { return raw.requests.size() >= 3; }));
  // Both calls started at the same injected time, so the steps add up: kTimeoutMs first, then a
  // difference that makes exactly kLogUploadTimeoutMs, then one that makes exactly
  // kUploadTimeoutMs. This needs the three limits to rise in that order.
  time.advance(TovrinApi::kTimeoutMs);
  QCoreApplication::processEvents();
  EXPECT_FALSE(upload->done);
  EXPECT_FALSE(logs->done);
  time.advance(TovrinApi::kLogUploadTimeoutMs - TovrinApi::kTimeoutMs);
  ASSERT_TRUE(spinUntil([&] { return logs->done; }));
  EXPECT_FALSE(upload->done);
  time.advance(TovrinApi::kUploadTimeoutMs - TovrinApi::kLogUploadTimeoutMs);
  ASSERT_TRUE(spinUntil([&] { return upload->done; }));
  EXPECT_EQ(upload->error->code(), "network");
}

TEST(ApiEndlessReply, ABusyLoopHoldsTheBodyBackAndTheCapEndsIt) {
  base::FakeTime time;
  QNetworkAccessManager nam;
  struct Case {
    const char* name;
    // The heads give no Content-Length, so the size is not known up front and the cap has to be
    // found by counting what arrives.
    QByteArray head;
    ApiException error;
  };
  // Past the cap both bodies are useless, but the status still decides: a success becomes
  // bad_response, a refusal keeps its 400 with the reason phrase.
  const Case cases[] = {
      {"success", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       ApiException(200, "bad_response", ApiException::kBadResponseMessage)},
      {"refusal", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n",
       ApiException(400, "http_400", "Bad Request")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::EndlessServer server(c.head);
    const TovrinApi client(server.url("/"), nam, "t", time);
    const auto out = start(client.history(1));
    ASSERT_TRUE(spinUntil([&] { return server.asked(); }));
    // This thread does nothing else now, as a UI thread busy with other work: what the client
    // takes in meanwhile stays within the cap and the socket buffers, far from the limit.
    const qint64 cap = TovrinApi::kMaxReplyBytes;
    const qint64 taken = server.takenWhileBusy(2 * cap);
    EXPECT_LT(taken, cap) << "the client read on while its thread was busy";
    // The loop runs again here, so the client reads on up to the cap. The injected time has not
    // moved, so the cap ends the call and not its time-out.
    ASSERT_TRUE(spinUntil([&] { return out->done; }));
    ASSERT_TRUE(out->error.has_value());
    EXPECT_EQ(*out->error, c.error) << out->error->toString().toStdString();
  }
}

TEST(ApiAddress, UrlsKeepTheServerPathAndFileUrlsCarryNoToken) {
  base::FakeTime time;
  QNetworkAccessManager nam;
  // A trailing slash does not double, and a query on the server's address stays behind the added
  // path.
  const std::pair<const char*, const char*> cases[] = {
      {"https://chat.example", "https://chat.example/login"},
      {"https://chat.example/chat", "https://chat.example/chat/login"},
      {"https://chat.example/chat/", "https://chat.example/chat/login"},
      {"http://10.0.0.2:8080/x?keep=1", "http://10.0.0.2:8080/x/login?keep=1"},
  };
  for (const auto& [server, want] : cases) {
    EXPECT_EQ(TovrinApi(QUrl(server), nam, "t", time).uri("/login").toString(), want) << server;
  }
  const TovrinApi api(QUrl("https://chat.example/chat/"), nam, "t", time);
  // The slash inside the id becomes %2F, so it stays one segment. FullyEncoded shows the wire
  // form; the default would print %20 as a space.
  EXPECT_EQ(api.fileUri("a b/c.png").toString(QUrl::FullyEncoded), "https://chat.example/chat/files/a%20b%2Fc.png");
  // An empty value gives a bare key without an equals sign, as in the empty search above.
  EXPECT_EQ(api.uri("/x", {{"k", ""}, {"n", QVariant::fromValue<qlonglong>(42)}}).query(QUrl::FullyEncoded), "k&n=42");
}

}  // namespace
}  // namespace tovrin::app
