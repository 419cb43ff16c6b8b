#pragma once

#include <QString>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace tovrin::app {

// Failures of the platform layers, each with the fields its detail line needs. Messages are UTF-8.

/// A socket failure (refused, reset, unreachable ...), with the OS error number when known.
struct SocketFailure : std::runtime_error {
  SocketFailure(const std::string& message, std::optional<int> osError = std::nullopt)
      : std::runtime_error(message), osError(osError) {}
  std::optional<int> osError;
};

/// A TLS failure; `kind` names its sort ("handshake", "certificate", ...).
struct TlsFailure : std::runtime_error {
  TlsFailure(QString kind, const std::string& message) : std::runtime_error(message), kind(std::move(kind)) {}
  QString kind;
};

/// A time limit that passed.
struct TimeoutFailure : std::exception {
  explicit TimeoutFailure(std::optional<std::chrono::microseconds> duration = std::nullopt) : duration(duration) {}
  const char* what() const noexcept override { return "timeout"; }
  std::optional<std::chrono::microseconds> duration;
};

/// A failure the HTTP client reports itself (closed before the reply was complete, ...).
struct HttpClientFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// An HTTP protocol failure of the platform (a reply that is not HTTP, ...).
struct HttpProtocolFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A file-system failure; the OS message and number when the OS reported one. Never holds the path.
struct FileFailure : std::runtime_error {
  FileFailure(const std::string& message, std::optional<int> osError = std::nullopt, std::string osMessage = {})
      : std::runtime_error(message), osError(osError), osMessage(std::move(osMessage)) {}
  std::optional<int> osError;
  std::string osMessage;
};

/// The error a failed call of the native audio library delivers, and a crash inside one.
struct NativeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct NativePanic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Cuts a free text to 200 UTF-16 units plus "…", then hides token-like words, secret URL
/// parameters and local paths as "<hidden>".
QString cleanDetail(const QString& text);

/// One short technical line for a failure, safe for logs.
QString errorDetailCore(const std::exception& failure);
QString errorDetailCore(const std::exception_ptr& failure);

/// The plain name of a type, without its namespaces.
QString typeName(const std::type_info& type);
/// The type name of a caught failure; "unknown" when it is not a std::exception.
QString exceptionTypeName(const std::exception_ptr& failure);

}  // namespace tovrin::app
