/*
 * Checks that `failureOf` turns a thrown exception into a `Failure` value without losing what the
 * log and the user's line need. The first test sends each exception down two paths, straight
 * through `errorDetailCore` and through `failureOf` then `errorDetail`, and wants the same text
 * from both. It also asks `errorLine` for the line an image upload would show. The second test
 * covers a failure that the application words itself and the fields of an API refusal.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "app/copy/error_detail.h"
#include "app/copy/error_lines.h"
#include "app/copy/lines.h"
#include "app/net/api_exception.h"
#include "app/net/error_detail.h"
#include "app/net/failure_of.h"

namespace tovrin::app {
namespace {

// Stands for an exception type with no kind of its own, so it must land in `FailureKind::other`.
struct Odd : std::runtime_error {
  Odd() : std::runtime_error("odd") {}
};

// Each failure keeps its kind and the fields its line needs, and the log reads it as the
// general detail reader does; the network kinds get the network line in every context.
TEST(FailureOf, KeepsTheKindAndReadsAsTheDetailReaderDoes) {
  // One exception with what its `Failure` must hold; `osError` is empty where the exception
  // carries no system error number.
  struct Case {
    std::exception_ptr failure;
    FailureKind kind;
    std::optional<int> osError;
    UserLine uploadLine;
  };
  // Status 0 with code `network` keeps the kind `api` but reads as no server, while 413 has a line
  // of its own. The thrown `42` is not a `std::exception`, so it has no `what()` to read and must
  // still give a usable `Failure`.
  const Case cases[] = {
      {std::make_exception_ptr(ApiException(413, QStringLiteral("too_large"), QStringLiteral("big"))), FailureKind::api,
       std::nullopt, tooLargeText()},
      {std::make_exception_ptr(ApiException(0, QStringLiteral("network"), QStringLiteral("gone"))), FailureKind::api,
       std::nullopt, noServerLine()},
      {std::make_exception_ptr(SocketFailure("refused", ECONNREFUSED)), FailureKind::socket, ECONNREFUSED,
       noServerLine()},
      {std::make_exception_ptr(TlsFailure(QStringLiteral("handshake"), "bad cert")), FailureKind::tls, std::nullopt,
       noServerLine()},
      {std::make_exception_ptr(HttpClientFailure("aborted")), FailureKind::httpClient, std::nullopt, noServerLine()},
      {std::make_exception_ptr(HttpProtocolFailure("not http")), FailureKind::httpProtocol, std::nullopt,
       noServerLine()},
      {std::make_exception_ptr(TimeoutFailure()), FailureKind::timeout, std::nullopt, noServerLine()},
      {std::make_exception_ptr(FileFailure("write", ENOSPC, "No space left")), FailureKind::fileSystem, ENOSPC,
       imageUploadFailedLine()},
      {std::make_exception_ptr(NativeFailure("decoder")), FailureKind::other, std::nullopt, imageUploadFailedLine()},
      {std::make_exception_ptr(Odd()), FailureKind::other, std::nullopt, imageUploadFailedLine()},
      {std::make_exception_ptr(42), FailureKind::other, std::nullopt, imageUploadFailedLine()},
  };
  for (const Case& c : cases) {
    // `detail` comes from the exception itself and not from `f`, so the comparison below catches a
    // field lost in the conversion. It also names the row when a check fails.
    const Failure f = failureOf(c.failure);
    const QString detail = errorDetailCore(c.failure);
    EXPECT_EQ(f.kind, c.kind) << detail.toStdString();
    EXPECT_EQ(f.osError, c.osError) << detail.toStdString();
    // `errorDetail` gets its masking as an argument; with a function other than `cleanDetail` the
    // two texts could differ.
    EXPECT_EQ(errorDetail(f, cleanDetail), detail);
    EXPECT_EQ(errorLine(f, ErrorContext::imageUpload), c.uploadLine) << detail.toStdString();
  }
}

// A `WordedFailure` already carries a `Failure`, and `failureOf` hands that on instead of sorting
// the exception by its type, which would lose the `platformCall` kind.
TEST(FailureOf, TakesTheApplicationsOwnFailureAsItWordsItself) {
  const Failure carried = Failure::platformCall(QStringLiteral("locked"));
  const Failure f = failureOf(std::make_exception_ptr(WordedFailure(carried, "locked")));
  EXPECT_EQ(f.kind, FailureKind::platformCall);
  EXPECT_EQ(f.code, QStringLiteral("locked"));
  EXPECT_EQ(errorDetail(f, cleanDetail), QStringLiteral("platform: locked"));
  EXPECT_EQ(errorLine(f, ErrorContext::login), loginSaveLine());

  // Status, code and message must each arrive unchanged, since the code is what tells one 400 from
  // another.
  const ApiException refusal(400, QStringLiteral("weak_password"), QStringLiteral("short"));
  const Failure api = failureOf(std::make_exception_ptr(refusal));
  EXPECT_EQ(api.status, 400);
  EXPECT_EQ(api.code, QStringLiteral("weak_password"));
  EXPECT_EQ(api.message, QStringLiteral("short"));
}

}  // namespace
}  // namespace tovrin::app
