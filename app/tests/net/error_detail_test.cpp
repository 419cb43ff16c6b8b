/*
 * Checks the two steps that turn a failure into log text: `cleanDetail` shortens and masks free
 * text, and `errorDetailCore` turns an exception into one line that starts with its kind. Both
 * tests run a table of inputs against the exact text wanted, so a change of one character in the
 * wording fails a row. The API row with a path in its message ties the two together, since the
 * line must come out already masked.
 */
#include <gtest/gtest.h>

#include "app/net/api_exception.h"
#include "app/net/error_detail.h"

namespace tovrin::app {
namespace {

// What a mask swallows differs by pattern. A `token=` value ends at `&` or `;`, so `&x=1`
// survives, and only the `token` part of `access_token` goes. Paths under a user's folder are
// hidden to the end of the line, because names there may hold spaces, while `/tmp` and `/etc`
// paths stop at the first space. In the long token row 190 letters and ` token=` make 197
// characters, so just `012` of the value is left at the cut.
TEST(CleanDetail, CutsFirstThenHidesTokensSecretsAndPaths) {
  const QString x200(200, 'x');
  const std::pair<QString, QString> cases[] = {
      {"plain text", "plain text"},
      {x200, x200},
      {QString(250, 'y'), QString(200, 'y') + QChar(0x2026)},
      {"bad jwt eyJhbGciOi.eyJzdWIi.sig-_x here", "bad jwt <hidden> here"},
      {"GET https://h/ws?token=abc123&x=1", "GET https://h/ws<hidden>&x=1"},
      {"form &PassWord=hunter2 done", "form <hidden> done"},
      {"access_token=zzz;rest", "access_<hidden>;rest"},
      {"join ?invite=AB-CD", "join <hidden>"},
      {"opening C:\\Users\\ann\\file.txt failed\nnext", "opening <hidden>\nnext"},
      {"wss://host/ws stays", "wss://host/ws stays"},
      {"at /Users/ann/a b c", "at <hidden>"},
      {"at /home/ann/x y\nline two", "at <hidden>\nline two"},
      {"in /tmp/abc def", "in <hidden> def"},
      {"cfg /etc/tovrin.conf ok", "cfg <hidden> ok"},
      // A secret cut by the 200-character limit is hidden as far as it survived, the mark of the cut with it.
      {QString(190, 'a') + " token=0123456789abcdef", QString(190, 'a') + " <hidden>"},
      {QString(195, 'a') + " a b c d e", QString(195, 'a') + " a b " + QChar(0x2026)},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(cleanDetail(in), want) << in.toStdString();
}

// A type `errorDetailCore` has no case for. Its text must stay out of the line, which is the bare
// class name without a namespace.
struct Odd : std::runtime_error {
  Odd() : std::runtime_error("holds useful text") {}
};

TEST(ErrorDetailCore, OneLinePerKindOfFailure) {
  using namespace std::chrono_literals;
  // A file failure with a system text shows that text and drops its own message, which here holds
  // a path; without one the message is shown. Durations are hours, minutes, seconds and six digits
  // of microseconds: 3723 s and 5 us give `1:02:03.000005`.
  const std::pair<std::exception_ptr, QString> cases[] = {
      {std::make_exception_ptr(ApiException(0, "network", "The server did not answer in time.")),
       "api 0 network: The server did not answer in time."},
      {std::make_exception_ptr(ApiException(401, "unauthorized", "")), "api 401 unauthorized: "},
      {std::make_exception_ptr(ApiException(400, "x", "see /tmp/secret.txt now")), "api 400 x: see <hidden> now"},
      {std::make_exception_ptr(SocketFailure("Connection refused", 111)), "socket: Connection refused (os 111)"},
      {std::make_exception_ptr(SocketFailure("Host not found")), "socket: Host not found"},
      {std::make_exception_ptr(TlsFailure("handshake", "bad cert")), "tls: handshake: bad cert"},
      {std::make_exception_ptr(TimeoutFailure()), "timeout"},
      {std::make_exception_ptr(TimeoutFailure(10s)), "timeout 0:00:10.000000"},
      {std::make_exception_ptr(TimeoutFailure(3723s + 5us)), "timeout 1:02:03.000005"},
      {std::make_exception_ptr(HttpClientFailure("closed early")), "http: closed early"},
      {std::make_exception_ptr(HttpProtocolFailure("bad status line")), "http: bad status line"},
      {std::make_exception_ptr(FileFailure("cannot open /home/ann/x", 13, "Permission denied")),
       "file: Permission denied (os 13)"},
      {std::make_exception_ptr(FileFailure("disk gone")), "file: disk gone"},
      {std::make_exception_ptr(NativeFailure("no device")), "native: no device"},
      {std::make_exception_ptr(NativePanic("index out of range")), "native panic: index out of range"},
      {std::make_exception_ptr(Odd()), "Odd"},
      {std::make_exception_ptr(std::out_of_range("x")), "out_of_range"},
  };
  for (const auto& [failure, want] : cases)
    EXPECT_EQ(errorDetailCore(failure), want);
  EXPECT_EQ(ApiException(404, "http_404", "Not Found").toString(), "ApiException(404, http_404, Not Found)");
}

}  // namespace
}  // namespace tovrin::app
