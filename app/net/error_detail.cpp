/*
 * Turns a caught failure into a short text for diagnostics. The kind of failure is found by a
 * chain of casts and gives the prefix, such as "socket: " or "tls: ", and message text goes
 * through cleanDetail, which shortens it and masks what matches a pattern. A failure of no listed
 * kind is described by its type name alone, without its message.
 */
#include "app/net/error_detail.h"

#include <QRegularExpression>

#include <cxxabi.h>
#include <typeinfo>

#include "app/net/api_exception.h"

namespace tovrin::app {

namespace {
constexpr qsizetype kMaxDetail = 200;

const QRegularExpression& hidingPattern() {
  // \w is ASCII here (no UseUnicodePropertiesOption), as the pattern intends.
  static const QRegularExpression re(
      QStringLiteral(
          R"((eyJ[\w.\-]+)|([?&;]?(token|ticket|secret|password|invite)=[^\s&;]+)|)"
          R"(((?<![A-Za-z])[A-Za-z]:[\\/][^\r\n]*)|(/(?:home|Users)/[^\r\n]*)|(/(?:var|opt|etc|tmp|root)/\S*))"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

QString clean(const char* utf8) {
  return cleanDetail(QString::fromUtf8(utf8));
}

QString withOs(QString line, const std::optional<int>& osError) {
  if (osError)
    line += QStringLiteral(" (os %1)").arg(*osError);
  return line;
}

// Hours are neither padded nor wrapped at a day, the other parts have fixed widths: 3725000042
// microseconds read "1:02:05.000042".
QString duration(std::chrono::microseconds us) {
  const std::int64_t total = us.count();
  const std::int64_t secs = total / 1000000;
  return QStringLiteral("%1:%2:%3.%4")
      .arg(secs / 3600)
      .arg((secs / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(secs % 60, 2, 10, QLatin1Char('0'))
      .arg(total % 1000000, 6, 10, QLatin1Char('0'));
}
}  // namespace

QString cleanDetail(const QString& text) {
  // Cut before masking, so the pattern runs over at most 201 characters: 200 and the ellipsis.
  QString out = text.size() > kMaxDetail ? text.left(kMaxDetail) + QChar(0x2026) : text;
  out.replace(hidingPattern(), QStringLiteral("<hidden>"));
  return out;
}

QString typeName(const std::type_info& type) {
  int status = 0;
  char* plain = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // If demangling fails the raw name is used. The text is copied here, so the buffer, which
  // __cxa_demangle takes from malloc, can be freed next; freeing null does nothing.
  QString name = QString::fromLatin1(status == 0 && plain ? plain : type.name());
  std::free(plain);
  const qsizetype colons = name.lastIndexOf(QStringLiteral("::"));
  // Keeps what follows the last "::", so tovrin::app::ApiException reads "ApiException".
  return colons < 0 ? name : name.mid(colons + 2);
}

QString exceptionTypeName(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // Caught by reference, so typeid sees the type that was thrown and not std::exception.
    return typeName(typeid(e));
  } catch (...) {
    return QStringLiteral("unknown");
  }
}

// The first cast that fits decides, so a type derived from another listed one would have to be
// tested before its base.
QString errorDetailCore(const std::exception& failure) {
  if (const auto* api = dynamic_cast<const ApiException*>(&failure)) {
    return QStringLiteral("api %1 %2: ").arg(api->status()).arg(api->code()) + cleanDetail(api->message());
  }
  if (const auto* socket = dynamic_cast<const SocketFailure*>(&failure)) {
    return withOs(QStringLiteral("socket: ") + clean(socket->what()), socket->osError);
  }
  if (const auto* tls = dynamic_cast<const TlsFailure*>(&failure)) {
    return QStringLiteral("tls: ") + tls->kind + QStringLiteral(": ") + clean(tls->what());
  }
  if (const auto* timeout = dynamic_cast<const TimeoutFailure*>(&failure)) {
    return timeout->duration ? QStringLiteral("timeout ") + duration(*timeout->duration) : QStringLiteral("timeout");
  }
  if (dynamic_cast<const HttpClientFailure*>(&failure) || dynamic_cast<const HttpProtocolFailure*>(&failure)) {
    return QStringLiteral("http: ") + clean(failure.what());
  }
  if (const auto* file = dynamic_cast<const FileFailure*>(&failure)) {
    // With an OS error number the system's own message is used and the number added, as in "file:
    // ... (os 2)"; otherwise what() serves.
    if (file->osError) {
      return withOs(QStringLiteral("file: ") + cleanDetail(QString::fromStdString(file->osMessage)), file->osError);
    }
    return QStringLiteral("file: ") + clean(file->what());
  }
  if (const auto* native = dynamic_cast<const NativeFailure*>(&failure)) {
    return QStringLiteral("native: ") + clean(native->what());
  }
  if (const auto* panic = dynamic_cast<const NativePanic*>(&failure)) {
    return QStringLiteral("native panic: ") + clean(panic->what());
  }
  return typeName(typeid(failure));
}

QString errorDetailCore(const std::exception_ptr& failure) {
  try {
    // Rethrowing is the way to reach the object inside the pointer, which must not be null. A
    // thrown value not derived from std::exception ends as "unknown".
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return errorDetailCore(e);
  } catch (...) {
    return QStringLiteral("unknown");
  }
}

}  // namespace tovrin::app
